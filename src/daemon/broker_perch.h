// What the broker publishes into the perch of a session's endpoint, written to the
// perch's info.json under its lock. Failures are ignored: a perch that is missing or
// unreadable simply does not show the state.
#pragma once

#include <string>

namespace qiv::broker {

// input_backpressure: true while the session's input queue refuses input, absent
// otherwise. Nothing for an empty endpoint.
void publish_input_backpressure(const std::string& endpoint, bool on);

}  // namespace qiv::broker
