// The sessions this node's broker hosts for endpoints (`qiv endpoint run` brings one up),
// as the listings show them: `qiv endpoint list`, `qiv daemon status` and the picker.
//
// Asking never starts the daemon and never waits long: a daemon that is down hosts
// nothing, one that does not answer in time leaves the answer unknown.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/local/msg.h"
#include "qiv/endpoint/rows.h"

namespace qiv::hosted {

inline constexpr std::chrono::milliseconds kAskBound{2000};

// The broker's sessions that belong to an endpoint, in the broker's order: empty when
// the daemon is not running, none when it did not answer within `bound`.
std::optional<std::vector<msg::SessionInfo>> hosted_sessions(std::chrono::milliseconds bound = kAskBound);

// The rows of the listings, one per session.
std::vector<rows::HostedRow> hosted_rows(const std::vector<msg::SessionInfo>& sessions);

// Whether `sessions` holds one for the endpoint.
bool has_session(const std::vector<msg::SessionInfo>& sessions, std::string_view endpoint);

}  // namespace qiv::hosted
