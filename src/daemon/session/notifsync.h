// The end of a live session as the network host carries it out: the echo, then the
// teardown that takes the endpoint off the air. The teardown is a parameter so that the
// host can add its own withdrawal to it; today it is the removal of the ready marker.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/session/lifecycle.h"

namespace qiv::notifsync {

// Takes the endpoint of the context off the air; none on success, else the error's text.
using Teardown = std::function<std::optional<std::string>(const lifecycle::SessionLifecycle&)>;

// Removes the ready marker of the endpoint's perch (parent inferred from the id). A marker
// already gone is no failure.
std::optional<std::string> remove_ready_marker(const lifecycle::SessionLifecycle& lc);

// 1. With a session id, runs the echo step (lifecycle::echo_commune), remembering its
//    failure; 2. sleeps for `wait` when it is not zero; 3. runs the teardown, whatever the
//    echo gave. The echo's failure comes first ("echo failed during signoff: {}"), then the
//    teardown's ("teardown failed during signoff: {}"), else {echo ran, signed off}.
lifecycle::SignOffResult signoff(const lifecycle::SessionLifecycle& lc, std::optional<std::string_view> session_id,
                                 std::chrono::nanoseconds wait, const Teardown& teardown = remove_ready_marker);

}  // namespace qiv::notifsync
