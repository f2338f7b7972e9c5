// The peer pump's connecting half: keeps this node connected to the members of the
// subnets it serves, for as long as the network host runs.
//
// Every tick (1 s), while daemon.json's peer_pump is on (read afresh each tick):
//   - every live member of an attached subnet that no held connection names is dialled
//     at its roster address (else the one kept from pairing), one dial per peer at a
//     time; a failed dial waits before the next try, 1 s doubling up to 60 s, and a
//     connection that lasts resets the wait (one closed within 5 s of being made counts
//     as failed: the peer's gate refused this node);
//   - a held connection whose peer is tombstoned in a subnet here and a live member of
//     none (revoked, pruned away) is closed;
//   - the trigger identity/roster-round-now (dropped by a revoke, or a seed rotation)
//     dials every connected live member once more on a new connection, so the fresh
//     seed-proof exchange carries this node's roster, tombstones included, and its
//     current seeds to each of them; the host then keeps one of the two connections.
// The host's heartbeat is stamped each tick, for the status views.
//
// Lines on the daemon's standard error: "PEER_CONNECTED:{peer} conn {id}" for each
// connection made, "PEER_DIAL_FAIL:{peer}: {text}" when a peer's failure text changes
// (not on every retry), "PEER_CLOSED:{peer} conn {id}: {why}".
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "daemon/net/net_host.h"
#include "daemon/net/net_tasks.h"

namespace qiv::mesh {

inline constexpr std::chrono::milliseconds PUMP_TICK{1000};
inline constexpr std::chrono::milliseconds REDIAL_FIRST{1000};
inline constexpr std::chrono::milliseconds REDIAL_MAX{60'000};
// A connection gone within this long of being made counts as a failed dial: the peer's
// gate refused this node after this side had verified the peer.
inline constexpr std::chrono::milliseconds SHORT_LIVED{5'000};
inline constexpr std::string_view kClosedAtOnce =
    "the peer closed the connection right after it was made (its seed-proof gate refused this node)";

// identity/roster-round-now under the home root.
std::filesystem::path roster_round_trigger(const std::filesystem::path& home);

class PeerPump {
 public:
  PeerPump(std::shared_ptr<nethost::NetHost> host, std::filesystem::path home);
  // Stops the ticks and waits for the dials in flight (each within the op bound).
  ~PeerPump();
  PeerPump(const PeerPump&) = delete;
  PeerPump& operator=(const PeerPump&) = delete;

  // One tick now.
  void round();

 private:
  struct Peer {
    std::chrono::steady_clock::time_point next{};
    std::chrono::milliseconds wait = REDIAL_FIRST;
    std::string last_fail;
    std::optional<std::chrono::steady_clock::time_point> made_at;
    bool dialling = false;
  };
  void dial(const std::string& peer, const Json& address, bool fresh);
  // Under mu_: the failure noted (its line when the text is new) and the wait doubled.
  void failed(const std::string& peer, Peer& p, const std::string& why);

  std::shared_ptr<nethost::NetHost> host_;
  std::filesystem::path home_;
  std::mutex mu_;
  std::map<std::string, Peer> peers_;
  std::condition_variable cv_;
  bool stop_ = false;
  nethost::Tasks dials_;
  std::thread ticker_;
};

}  // namespace qiv::mesh
