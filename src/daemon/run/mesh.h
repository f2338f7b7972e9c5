// The peer mesh as `qiv daemon run` switches it on: the network host's options drawn
// from daemon.json and the home root's stores.
//
//   bind_mode "loopback"   the endpoint binds 127.0.0.1 and ::1 only
//   bind_port N            every interface on port N (otherwise ports the system picks,
//                          the port of the last run first: see previous_port)
//   no_local_discovery     no multicast-DNS announcing or asking
//   relay "disabled"       no relay in the own address (none is ever contacted)
//
// Every peer connection passes the seed-proof gate over the subnet store (detached
// subnets, and those a member revoked this node from, left out) with the roster and re-seed hooks of the stores; a peer that
// proves no subnet of this node's is refused. Pairing connections go to the pairing
// host, the broker's pair-join to the joiner, both with local discovery unless it is off.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "daemon/local/config.h"
#include "daemon/run/daemon_run.h"
#include "net/endpoint.h"

namespace qiv::mesh {

endpoint::BindMode bind_mode_of(const config::DaemonConfig& cfg);
// The port this node's endpoint had in its last run, as its own roster entry (the
// freshest lease of them) says; none for a node that wrote none. Members keep that
// address and dial it, so a node that comes back on the same port is found there even
// where nothing on the link tells them it is back (another network, no discovery, no
// relay) and every member restarted at once.
std::optional<uint16_t> previous_port(const std::filesystem::path& roster_path, std::string_view own_hex);
// "relay": "disabled" keeps relays out; else relay_url, when set, names the one relay.
endpoint::RelayChoice relay_choice_of(const config::DaemonConfig& cfg);

// The gate as the daemon runs it. `own` is filled once the network host is up, just
// after its endpoint began accepting: a gate asked before then does not answer yet (a
// refusal would read to the peer as one of its membership), it waits for the endpoint.
class OwnEndpoint {
 public:
  endpoint::Endpoint get();
  // The endpoint once it is known, or none when `until` came first.
  endpoint::Endpoint wait(endpoint::Deadline until);
  // Runs `fn` now when the endpoint is known, else on the thread that makes it known.
  void when_known(std::function<void()> fn);
  void set(endpoint::Endpoint ep);

 private:
  std::mutex mu_;
  std::condition_variable known_cv_;
  bool known_ = false;
  endpoint::Endpoint ep_;
  std::vector<std::function<void()>> waiting_;
};
nethost::ConnGate store_gate(std::shared_ptr<OwnEndpoint> own);
// The same gate's acceptor side, without a thread (see peerquic::accept_gate_async).
nethost::AcceptGate store_accept_gate(std::shared_ptr<OwnEndpoint> own);

// At daemon start: the live serving state becomes the saved default plus daemon.json's
// detached_subnets.
void reset_serving_state(const config::DaemonConfig& cfg);

// The network options of the daemon of `home_root`, from its daemon.json.
daemon::NetOptions daemon_net_options(const std::filesystem::path& home_root);

}  // namespace qiv::mesh
