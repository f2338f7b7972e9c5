// The digest log's event records: what was put in front of a live agent from outside its
// own transcript (each delivered message, each echo-commune output), one bounded line
// each, appended to digest.log of the endpoint's perch.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "store/history.h"

namespace qiv::live {

// The text with every run of Unicode white space collapsed to one space and the ends
// trimmed, then cut to its first 200 characters (Unicode scalar values) plus "…" when longer.
std::string digest_line(std::string_view text);

// Appends {"context_kind":..,"body":digest_line(body),"ts":now} to digest.log of the
// endpoint's perch, creating what is missing. Never fails: recording must not delay or
// refuse what it records. An id that is not an endpoint id records nothing.
void record_digest_event(std::string_view endpoint_id, std::string_view context_kind, std::string_view body);
// The same for several bodies at once, in order, in one append.
void record_digest_events(std::string_view endpoint_id, std::string_view context_kind,
                          std::span<const std::string> bodies);
// The same into the endpoint's digest.log held open by its caller (a listener).
void record_digest_events(history::HeldLog& log, std::string_view context_kind, std::span<const std::string> bodies);

}  // namespace qiv::live
