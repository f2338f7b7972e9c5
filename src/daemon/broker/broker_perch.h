// What the broker publishes into the perch of a session's endpoint, written to the
// perch's info.json under its lock. Failures are ignored: a perch that is missing or
// unreadable simply does not show the state.
#pragma once

#include <optional>
#include <string>

namespace qiv::broker {

// input_backpressure: true while the session's input queue refuses input, absent
// otherwise. Nothing for an empty endpoint.
void publish_input_backpressure(const std::string& endpoint, bool on);

// driven_by: the label of the session's controller, absent without one; viewer_count:
// the number of viewers, absent at 0. Only into a perch that exists: a session whose
// harness has not bound yet leaves no stray perch behind.
void publish_perch_driven_by(const std::string& endpoint, const std::optional<std::string>& by);
void publish_perch_viewer_count(const std::string& endpoint, uint64_t count);

}  // namespace qiv::broker
