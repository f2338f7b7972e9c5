// The peer pump's connecting half: keeps this node connected to the members of the
// subnets it serves, and keeps every member knowing where this node is, for as long as
// the network host runs.
//
// A round runs when something it reads changed (the home root or identity/, as the
// kernel tells; this machine's addresses; a connection made, closed or replaced; a dial
// ended; an announcement heard), when a wait it keeps runs out (a member's redial, a
// new connection's first SHORT_LIVED, a discovered address's FOUND_KEPT, the next
// ask), and at least every PUMP_FULL_ROUND; an idle mesh costs the pump no wake-up at
// all in between but one every PUMP_BACKSTOP that only stamps the heartbeat. Without those watches it runs every PUMP_TICK. Each round, while
// daemon.json's peer_pump is on (the files below read again only once they changed):
//   - this node's own roster entries are made to carry its current address (see
//     pairhost::refresh_self: a fresh lease epoch whenever the address changed, at
//     start, on a new port or interface), and a changed address is published to local
//     discovery, which announces it;
//   - every live member of an attached subnet that no held connection names is
//     dialled, one dial per peer at a time (a second beside it only for addresses the
//     first did not have), at every address known for it (candidates:
//     what discovery found lately, its roster entries, the address kept in
//     identity/peer-addrs.json, what the endpoint saw it on); a member with none is
//     looked up on local discovery first, and with none found is dialled through the
//     relay when there is one (by its id alone). A failed dial waits before the next
//     try, 1 s doubling up to 60 s, and a connection that lasts resets the wait (one closed
//     within 5 s of being made counts as failed: the peer's gate refused this node).
//     After a failure, or while a dial is still under way after SLOW_DIAL, the peer is
//     looked up again (local discovery after a failure, and the rosters of a few
//     connected members, asked for over the roster feed); an address not tried before
//     skips the wait. The address of a connection the pump made is kept in identity/peer-addrs.json;
//   - what changed in the roster since the last tick (this node's own entries, what
//     the gate's exchange or a roster feed merged) is handed on over the roster feed
//     to a few connected members, chosen at random each time, so a change spreads from
//     member to member, each passing it on once;
//   - a member's new connection is handed the admissions this node holds of the
//     subnets they share (net/roster_admission.h), once: the gate's exchange cannot
//     carry them, and a member that was away when a revoked node paired again would
//     otherwise keep refusing it;
//   - a held connection whose peer is tombstoned in a subnet here and a live member of
//     none (revoked, pruned away) is closed, once the peer was handed its tombstones
//     over the roster feed (so it learns at once that it is out);
//   - a member that stays one through another subnet is handed its own tombstones (and
//     the signed revocations) of the served subnets it is out of, once per connection
//     and again when more come: the connection it keeps makes no gate refusal to tell it,
//     and its roster's change spreads to it in no other subnet's records;
//   - a held connection whose peer is a live member of no subnet this node serves (this
//     node left or detached them, or was revoked from them) is closed: a subnet this
//     node does not serve carries no traffic either way;
//   - the trigger identity/roster-round-now (dropped by a revoke, or a seed rotation)
//     dials every connected live member once more on a new connection, so the fresh
//     seed-proof exchange carries this node's roster, tombstones included, and its
//     current seeds to each of them; the host then keeps one of the two connections.
// An announcement heard on local discovery from a member resets its wait and dials it
// at once, unless a connection to it is held: on a path the announcement lists, it is
// left alone; on another (the member started again on a new port, or moved), the member
// is given ANNOUNCER_DIALS to dial this node itself, as a starting node dials every
// member, and is dialled only if no connection on an announced path came by then.
// A member that closed its connection saying it stops is not dialled for STOPPED_WAIT,
// unless it announces itself meanwhile: it dials every member itself when it starts.
// The relay's connection made again (after an outage that may have outlasted the
// relayed connections) runs a round that dials every unconnected member at once, its
// wait reset: a member reached only through the relay is back within seconds, not at
// its next redial (up to REDIAL_MAX).
// The host's heartbeat is stamped each round, for the status views (which call a pump
// silent for 30 s stalled). Once the host's endpoint is closed (the daemon is stopping)
// nothing more is dialled or looked up.
//
// Lines on the daemon's standard error: "PEER_CONNECTED:{peer} conn {id}" for each
// connection made, "PEER_DIAL_FAIL:{peer}: {text}" when a peer's failure text changes
// (not on every retry), "PEER_CLOSED:{peer} conn {id}: {why}", and
// "ROSTER_SELF_SAVE_FAIL: {text}" when this node's entries could not be saved (once
// per text).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon/net/net_host.h"
#include "daemon/net/net_tasks.h"
#include "net/endpoint_addr.h"
#include "platform/addr_watch.h"
#include "platform/dir_watch.h"
#include "store/attachment.h"
#include "store/peeraddrs.h"
#include "store/roster.h"
#include "store/subnet.h"

namespace qiv::mesh {

inline constexpr std::chrono::milliseconds PUMP_TICK{1000};
inline constexpr std::chrono::milliseconds PUMP_BACKSTOP{10'000};
// A wake at PUMP_BACKSTOP with no news and no wait ended only stamps the heartbeat; a
// whole round runs at least this often all the same.
inline constexpr std::chrono::milliseconds PUMP_FULL_ROUND{60'000};
inline constexpr std::chrono::milliseconds WOKEN_ROUND_GAP{100};
inline constexpr std::chrono::milliseconds REDIAL_FIRST{1000};
inline constexpr std::chrono::milliseconds REDIAL_MAX{60'000};
// A connection gone within this long of being made counts as a failed dial: the peer's
// gate refused this node after this side had verified the peer. Not one that the peer's
// next run ended with a reset (killed and started again right after the dial): that
// member is dialled again at once.
inline constexpr std::chrono::milliseconds SHORT_LIVED{5'000};
// How long an address heard on local discovery stays first among a member's candidates.
inline constexpr std::chrono::seconds FOUND_KEPT{120};
// Members a roster change is handed to each tick; members asked for their roster after
// a failed dial, and how often at most.
inline constexpr size_t PUSH_FANOUT = 6;
inline constexpr size_t ASK_FANOUT = 3;
inline constexpr std::chrono::milliseconds ASK_GAP{5'000};
// A dial still under way this long most likely waits on an address the member left (it
// started again on a new port while this node was down too): connected members are
// asked where it is now, as after a failed dial, without waiting for the failure.
inline constexpr std::chrono::milliseconds SLOW_DIAL{2'000};
inline constexpr std::string_view kClosedAtOnce =
    "the peer closed the connection right after it was made (its seed-proof gate refused this node)";
// How long a revoked peer's connection stays after its tombstones were sent on it.
inline constexpr std::chrono::milliseconds TOLD_GRACE{500};
// A member announced on a path other than the connection held to it has started again
// (or moved), and dials every member itself: it is given this long to do so before this
// node dials it too, so a pair makes one connection and not two.
inline constexpr std::chrono::milliseconds ANNOUNCER_DIALS{4'000};
// How long a member that closed its connection saying it stops is left undialled, unless
// it announces itself first.
inline constexpr std::chrono::milliseconds STOPPED_WAIT{10'000};
// How long a dial's or a feed's thread waits for the next before it ends.
inline constexpr std::chrono::milliseconds DIAL_THREAD_LINGER{10'000};
inline constexpr std::string_view kNoAddress = "no address known for this node (roster, pairing, discovery)";

// identity/roster-round-now under the home root.
std::filesystem::path roster_round_trigger(const std::filesystem::path& home);

// Where the pump looks for one member.
struct Sources {
  std::vector<endpoint::TransportAddr> found;  // heard or looked up on local discovery lately
  std::vector<Json> roster;                    // the addresses of its roster entries
  std::optional<Json> kept;                    // identity/peer-addrs.json
  std::vector<endpoint::TransportAddr> learned;  // the endpoint's own handshakes
};
// The direct addresses to dial, freshest source first, each once; addresses that do not
// read are skipped.
std::vector<endpoint::TransportAddr> candidates(const Sources& s);
// Whether `now` lists an address that `tried` does not.
bool has_new(const std::vector<endpoint::TransportAddr>& now, const std::vector<endpoint::TransportAddr>& tried);

struct Wanted {
  std::map<std::string, Sources> members;  // live members of the served subnets but `own`
  std::set<std::string> revoked;           // tombstoned here and a live member of no subnet
};
// From the served subnets (detached ones already left out), the roster and the kept
// addresses; found and learned are left to the caller.
Wanted wanted_peers(const subnet::SubnetStore& served, const roster::RosterStore& roster,
                    const peeraddrs::PeerAddrStore& kept, std::string_view own);

// Local discovery as the pump uses it; either may be empty (no discovery).
struct PumpDiscovery {
  // Where the local network says a node is now (waits a little), or nothing.
  std::function<std::vector<endpoint::TransportAddr>(const identity::PublicKey&)> lookup;
  // Publishes this node's own address, announcing it when it changed.
  std::function<void(const endpoint::EndpointAddr&)> publish_self;
};

class PeerPump {
 public:
  PeerPump(std::shared_ptr<nethost::NetHost> host, std::filesystem::path home, PumpDiscovery discovery = {});
  // Stops the ticks and waits for the dials in flight (each within the op bound).
  ~PeerPump();
  PeerPump(const PeerPump&) = delete;
  PeerPump& operator=(const PeerPump&) = delete;

  // One round now.
  void round();
  // An announcement of `node` at `addrs`, heard on local discovery.
  void heard(const std::string& node, std::vector<endpoint::TransportAddr> addrs);

 private:
  using Steady = std::chrono::steady_clock;
  struct Peer {
    Steady::time_point next{};
    std::chrono::milliseconds wait = REDIAL_FIRST;
    std::string last_fail;
    std::optional<Steady::time_point> made_at;
    int dialling = 0;
    Steady::time_point dial_since{};  // when the dials under way began
    std::vector<endpoint::TransportAddr> tried;  // the addresses of the last dial
    std::vector<endpoint::TransportAddr> found;
    Steady::time_point found_at{};
    bool stale_path = false;  // announced elsewhere than the held connection's path
    Steady::time_point answer_by{};  // a stale path is dialled from then on
    // A short-lived connection's reset was taken for the member's next run: once, until a
    // connection lasts. A run that no longer holds a connection resets it too (a refusal
    // whose close was lost), and that must not be redialled at once again and again.
    bool reset_excused = false;
  };
  // `fresh`: a new connection even where one is held (its seed-proof exchange is
  // what the dial is for).
  void dial(const std::string& peer, endpoint::EndpointAddr target, bool fresh);
  bool stopping();
  // Something a round reads changed: the sleeping loop runs one.
  void poke();
  // Sleeps until `due` or news (a poke, a change of this machine's addresses), then
  // keeps rounds at least WOKEN_ROUND_GAP apart from `started`; none once stopping,
  // else whether news came.
  std::optional<bool> rest(Steady::time_point started, Steady::time_point due);
  // Whether the connection's path is one of the addresses `found` lists.
  bool on_found(uint64_t conn_id, const std::vector<endpoint::TransportAddr>& found);
  // Under mu_: the failure noted (its line when the text is new) and the wait doubled.
  void failed(const std::string& peer, Peer& p, const std::string& why);
  // This node's entries and its published address brought up to date; the roster as it
  // is now.
  roster::RosterStore refresh_self(const subnet::SubnetStore& served);
  // Hands a revoked peer its tombstones, then closes the connection (once per connection).
  void shut_out(const msg::NetConnInfo& c, const roster::RosterStore& roster);
  // Hands `text` to the peer over a held connection, on a stream of its own.
  void send_feed(uint64_t conn_id, std::string text);
  // Under mu_: up to n of the connected members, at random.
  std::vector<std::pair<std::string, uint64_t>> pick(const std::map<std::string, uint64_t>& from, size_t n);

  // What a round reads of the home root: daemon.json's switch and the identity stores.
  struct Files {
    bool peer_pump = true;
    subnet::SubnetStore subnets;
    attachment::AttachmentStore attached;
    roster::RosterStore roster;
    peeraddrs::PeerAddrStore kept;
  };

  std::shared_ptr<nethost::NetHost> host_;
  std::filesystem::path home_;
  PumpDiscovery discovery_;
  // Counts the changes the watch saw; a round reads the files again when it moved.
  std::atomic<uint64_t> changes_{1};
  uint64_t read_at_ = 0;  // the count the kept files were read at
  std::optional<Files> files_;
  std::unique_ptr<DirWatch> watch_;
  // Says when this machine's addresses changed; the own address is listed again then.
  std::unique_ptr<AddrWatch> addrs_ = AddrWatch::open();
  std::mutex round_mu_;  // one round at a time: the last_ members are its own
  std::mutex mu_;
  std::map<std::string, Peer> peers_;
  std::set<uint64_t> shutting_;  // revoked peers' connections being closed
  std::set<uint64_t> greeted_;   // members' connections handed this node's admissions
  std::map<uint64_t, size_t> told_out_;  // members' connections: own tombstones handed so far
  std::optional<roster::RosterStore> last_roster_;  // as the previous tick left it
  std::optional<endpoint::EndpointAddr> last_self_;
  uint64_t relay_connects_ = 0;  // under round_mu_: the relay's connections seen so far
  std::string self_save_fail_;  // the last failure to save this node's entries, once per text
  bool ask_due_ = false;
  Steady::time_point due_{};  // under round_mu_: when the next round is wanted by the last one
  bool waits_ = false;        // under round_mu_: due_ is a wait's end, not the backstop
  Steady::time_point last_ask_{};
  std::mt19937 rng_{std::random_device{}()};
  std::condition_variable cv_;
  bool stop_ = false;
  Fd news_;  // an eventfd: a poke
  uint64_t presence_watch_ = 0;
  // Spawns only: a thread per dial or feed under way, kept a while once done for the next.
  nethost::Tasks dials_{"qiv-pump-dial", 0, DIAL_THREAD_LINGER};
  std::thread ticker_;
};

}  // namespace qiv::mesh
