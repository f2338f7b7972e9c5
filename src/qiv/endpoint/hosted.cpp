/*
 * Asks the broker for its sessions under a time bound and reduces the answer to listing rows. An
 * empty list means the daemon is down, while nullopt means unknown: no connection, no reply or the
 * bound passed. hosted_rows and has_session work on the list already fetched and ask nothing
 * again.
 */
#include "qiv/endpoint/hosted.h"

#include "daemon/local/brain.h"
#include "daemon/local/daemon_start.h"
#include "daemon/local/transport_names.h"
#include "qiv/subnet/probe.h"

namespace qiv::hosted {

std::optional<std::vector<msg::SessionInfo>> hosted_sessions(std::chrono::milliseconds bound) {
  if (!daemon::is_up()) return std::vector<msg::SessionInfo>{};
  using Answer = std::optional<std::vector<msg::SessionInfo>>;
  // The socket name is looked up here and captured by value, so the bounded task holds its own
  // copy.
  return probe::run_bounded(bound, Answer{}, [socket = daemon::broker_socket_name()]() -> Answer {
    auto client = brain::BrainClient::connect(socket, brain::now_stamp());
    if (!client) return std::nullopt;
    auto sessions = client->sessions();
    if (!sessions) return std::nullopt;
    std::vector<msg::SessionInfo> out;
    for (auto& s : *sessions)
      if (!s.endpoint.empty()) out.push_back(std::move(s));
    return out;
  });
}

std::vector<rows::HostedRow> hosted_rows(const std::vector<msg::SessionInfo>& sessions) {
  std::vector<rows::HostedRow> out;
  for (const auto& s : sessions) out.push_back({s.endpoint, s.session_id, s.controller_by});
  return out;
}

bool has_session(const std::vector<msg::SessionInfo>& sessions, std::string_view endpoint) {
  for (const auto& s : sessions)
    if (s.endpoint == endpoint) return true;
  return false;
}

}  // namespace qiv::hosted
