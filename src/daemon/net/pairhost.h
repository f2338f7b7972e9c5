// The daemon's two halves of pairing, over the network host's endpoint.
//
// Host: PairHost keeps the node findable (per 30-second code step, one meet endpoint
// for every held subnet that is not detached nor revoked from (a meet whose subnet stops
// being served goes down within a second), answering probes with the network
// endpoint's address, published to local discovery while it is up) and serves each
// "qiv-core/pair/0" connection the accept loop hands it: one ceremony at a time on the
// node (a second connection is closed at once with code 1 "pairing busy"), the host
// side bounded to 60 s, and on success the joiner's address recorded and the joiner in
// the roster, which is then saved, once the joiner has ended its stream after the seed
// (it took it; one that refused it leaves the host as it was). Only the roster is ever
// written, and only after a successful ceremony.
//
// Joiner: pairing_join finds a machine that holds the subnet (a given address, or the
// meet over local discovery for up to 75 s), runs the joiner side bounded to 60 s,
// tries once more against the previous code step after a failed key confirmation (a
// retry that finds no host is no seed-holder found), and saves the subnet store, then the
// roster; a join names the member that hosted it. After
// a failure before the saves neither file changed.
//
// Both report on the daemon's standard error only; no line carries a code or a seed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "daemon/broker/broker_net.h"
#include "net/endpoint.h"
#include "net/pair_frames.h"
#include "net/pair_limits.h"
#include "net/peer_quic.h"
#include "platform/json.h"
#include "proto/keys.h"
#include "store/roster.h"
#include "store/subnet.h"

namespace qiv::pairhost {

inline constexpr std::chrono::seconds CEREMONY_LIMIT{60};
inline constexpr std::chrono::seconds CLOSING_GRACE{10};
inline constexpr std::chrono::seconds HOST_SEARCH_WINDOW{75};
inline constexpr std::chrono::milliseconds SEARCH_PAUSE{500};
inline constexpr std::chrono::milliseconds PREVIOUS_STEP_PAUSE{1200};
inline constexpr std::chrono::milliseconds PROBE_ANSWER_PAUSE{200};

// Local-network discovery as pairing uses it; any member may be empty (no discovery).
struct Discovery {
  std::function<void(const identity::PublicKey&, const std::vector<endpoint::TransportAddr>&)> publish;
  std::function<void(const identity::PublicKey&)> withdraw;
  peerquic::AddrLookup lookup;
};

// COMPUTERNAME, else the host name, trimmed; none when blank or not UTF-8.
std::optional<std::string> host_label();
// The connection's remote address as JSON; none when it lists no transport.
std::optional<Json> remote_addr_value(const endpoint::Connection& conn);
// Records that address under node_id in the peer address store; a store failure is a
// "PEER_ADDR_SEED_FAIL:{}: {}" line, never an error.
void seed_peer_addr(const endpoint::Connection& conn, std::string_view node_id);
// This node's address as its own roster entries carry it: the endpoint's direct
// addresses, loopback ones left out unless there are no others (a peer on another
// machine reaching a loopback address would reach itself); none when nothing is left.
std::optional<Json> self_address(const endpoint::EndpointAddr& own);
// Where a pairing meet is reached, its ports left out: a meet takes a fresh key and
// port every code step, so only this changing is news worth a log line.
std::string meet_hosts(const endpoint::EndpointAddr& meet);
// Whether two addresses list the same node and the same transports, in any order.
bool same_address(const std::optional<Json>& a, const std::optional<Json>& b);
// This node's fresh entry in every subnet of `subnets`, with `address` (lease epoch: the
// epoch counter's current value, not advanced). In memory.
void record_self(roster::RosterStore& roster, const subnet::SubnetStore& subnets, std::string_view own_id,
                 uint64_t now_secs, const std::optional<Json>& address);
// Keeps this node's entries naming where it is now. In every subnet of `subnets` where
// the roster has a live entry at all (a subnet nobody else was ever recorded in has
// nobody to tell), this node's entry must carry `address`; when one is missing or names
// another address, all of them are rewritten at one fresh lease epoch (the counter
// advanced, and above every lease an entry of this node already has), so the owner's
// version wins on every member under the roster's merge rule. Nothing changes when
// `address` is none. True when the roster changed. In memory.
// `next_lease` advances the epoch counter; its failure leaves the roster as it was.
bool refresh_self(roster::RosterStore& roster, const subnet::SubnetStore& subnets, std::string_view own_id,
                  const std::optional<Json>& address, uint64_t now_secs,
                  const std::function<IoResult<uint64_t>()>& next_lease);
// The joiner's own entries once it joined: as record_self, at a fresh lease epoch (as
// refresh_self takes one), so that they win over the entry at lease 0 the host wrote of
// it from what it saw at pairing (through a relay, say, the relay alone), on the host
// and on every member the host told; at the counter's current value when `next_lease`
// fails. In memory.
void record_self_after_join(roster::RosterStore& roster, const subnet::SubnetStore& subnets, std::string_view own_id,
                            uint64_t now_secs, const std::optional<Json>& address,
                            const std::function<IoResult<uint64_t>()>& next_lease);
// The joiner admitted into `subnet` (in memory): its tombstone there removed, and when
// this node knew the key there before (an entry or a tombstone: it pairs again) an
// admission signed with `key` (this node's, whose id is `own_id`) recorded, so that the
// other members lift their tombstones of it too (net/roster_admission.h). A missing key
// or a refused admission is said on standard error ("PAIRING_ADMISSION_FAIL:").
void readmit(roster::RosterStore& roster, std::string_view subnet, std::string_view joiner, std::string_view own_id,
             const std::optional<identity::SecretKey>& key, uint64_t now_ms);
// The joiner's entry at lease epoch 0: added when the pair is new, else left as it was.
void record_joiner(roster::RosterStore& roster, std::string_view subnet, std::string_view joiner_id,
                   const std::optional<pairing::Intro>& intro, const endpoint::Connection& conn, uint64_t now_secs);

struct MeetSettings {
  endpoint::RelayChoice relay;
  endpoint::BindMode bind_mode;  // the network endpoint's
};

class PairHost {
 public:
  PairHost(MeetSettings settings, Discovery discovery);
  // Stops the meet publisher and closes its meet endpoints.
  ~PairHost();
  // The same, at once; later calls do nothing.
  void stop();
  PairHost(const PairHost&) = delete;
  PairHost& operator=(const PairHost&) = delete;

  // The network endpoint, once bound; starts the meet publisher. Connections served
  // before it are closed unserved.
  void attach(endpoint::Endpoint ep);
  // Serves one pairing connection to its end (closing grace included).
  void serve(endpoint::Connection conn);

 private:
  void publish_meets();
  void serve_meet(std::shared_ptr<pairing::MeetListener> meet, std::string subnet, uint64_t step, Json host_addr,
                  std::shared_ptr<std::atomic<bool>> closed);

  MeetSettings settings_;
  Discovery discovery_;
  std::mutex ep_mu_;
  endpoint::Endpoint ep_;
  std::mutex admission_mu_;  // held while a ceremony runs: try-locked, never waited for
  pairing::RateLimiter limiter_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread publisher_;
};

// The joiner's whole operation, as the broker's pair-join runs it.
broker::PairJoinOutcome pairing_join(const endpoint::Endpoint& ep, const std::string& subnet, const std::string& code,
                                     const std::optional<endpoint::EndpointAddr>& responder,
                                     const peerquic::AddrLookup& lookup);

// The outcome class of a ceremony's error.
broker::PairJoinOutcome outcome_of(const pairing::PairingError& e);

}  // namespace qiv::pairhost
