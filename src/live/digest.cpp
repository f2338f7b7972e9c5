/*
 * Turns texts into bounded lines and appends them to an endpoint's digest log. The two functions
 * that take an endpoint id check it, resolve its perch and shorten the bodies themselves; the one
 * that takes an open log hands the bodies on as they are to append_mirrored_entries. The results
 * of the appends are dropped, so a caller does not learn of a failed write.
 */
#include "live/digest.h"

#include <vector>

#include "platform/utf8.h"
#include "proto/identity.h"
#include "store/history.h"
#include "store/perch.h"
#include "store/timefmt.h"

namespace qiv::live {

// The mirror body collapses every run to one space, the ends included; trimming first
// leaves no space at either end.
std::string digest_line(std::string_view text) { return history::mirror_body(utf8::trim(text)); }

void record_digest_event(std::string_view endpoint_id, std::string_view context_kind, std::string_view body) {
  // Checked before the path is resolved, since the id picks the directory that is written to.
  if (!validate_endpoint_id(endpoint_id)) return;
  auto dir = perch::resolve_perch_path(endpoint_id, perch::ParentHint::Infer());
  (void)history::append_entry(dir, context_kind, digest_line(body), timefmt::now_utc());
}

void record_digest_events(std::string_view endpoint_id, std::string_view context_kind,
                          std::span<const std::string> bodies) {
  if (bodies.empty() || !validate_endpoint_id(endpoint_id)) return;
  auto dir = perch::resolve_perch_path(endpoint_id, perch::ParentHint::Infer());
  std::vector<std::string> lines;
  lines.reserve(bodies.size());
  for (const auto& body : bodies) lines.push_back(digest_line(body));
  (void)history::append_entries(dir, context_kind, lines, timefmt::now_utc());
}

void record_digest_events(history::HeldLog& log, std::string_view context_kind, std::span<const std::string> bodies) {
  if (bodies.empty()) return;
  (void)history::append_mirrored_entries(log, context_kind, bodies, timefmt::now_utc());
}

}  // namespace qiv::live
