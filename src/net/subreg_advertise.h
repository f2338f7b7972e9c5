// This node's side of registry replication: what it says about its own endpoints and
// its own label, and handing that to each peer as a registry feed.
//
// One round (advertise):
//   1. The local endpoints are read from their perches (local_instances): one instance
//      per endpoint in every subnet this node holds where the endpoint is not hidden.
//   2. Each is compared with the instance the host already holds for it on this node;
//      only a changed record (any field but the epoch) draws a new epoch from the
//      node's counter, so an unchanged round replaces nothing on the peers. An endpoint
//      held but no longer present (or now hidden) is advertised once more as Offline.
//      The node label is versioned the same way.
//   3. The records go into the host (so this node's own registry files list its own
//      endpoints), then to the live roster members of the subnets: each peer receives
//      records of exactly the subnets it is a member of, labels first, one compact
//      JSON object per line.
//
// What a peer receives. Without a ledger, every record, every round (its host finds
// the unchanged ones Stale). With one (the daemon's), per peer and subnet, by what the
// peer last said it holds of this node's records (the `holds` digest of its own label
// lines, RegistryHost::report) and what this node last sent it (the ledger's mark):
//   - in step (its word, at most STALE_AFTER periods old, or the heartbeat spacing and
//     two periods when that is longer, matches this node's
//     records), or its last feed not yet answered (sent within STALE_AFTER periods,
//     and no word came more than REPORT_GRACE_MS after it): only what changed since
//     the records it holds or was sent, the records newer than their newest epoch;
//   - otherwise every record of the subnet: a peer that never said (it may be of an
//     older build, which never says), one whose word is old, and one whose word after
//     a feed shows that it did not take it (it restarted, evicted this node, or did
//     not count this node a member yet) — the ask for the whole again.
// A peer gets a feed when it lacks something, or when the heartbeat spacing (a few
// periods, see heartbeat_spacing) passed since its last one: then the label lines alone, which keep this node heard there (a node
// silent for the eviction window is dropped, on every build) and carry this node's own
// word on what it holds of that peer's records. Every label line carries that word.
//
// Only records about this node are sent: a node's instances reach others from that
// node alone, which is what lets eviction go by when the node was last heard.
//
// The network is not here: the caller passes the sending side (SendFeed), which the
// daemon's network host implements by opening one stream to the peer and writing the
// text with the stream finished. The daemon's registry pump calls advertise every
// period, and at once when take_advertise_trigger finds the trigger.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/subreg_host.h"
#include "store/perch_records.h"
#include "store/subnet.h"
#include "store/visibility.h"

namespace qiv::registryhost {

// What this node says about itself in every instance.
struct LocalNode {
  std::optional<std::string> label;  // the node's label (its host name)
  std::optional<std::string> machine_id;
  std::vector<std::string> shell_adapters;  // the shell adapters registered here
  // The endpoints this node's broker holds sessions for, each instance saying whether
  // it is one of them; none: not known, and the instances say nothing of it.
  std::optional<std::vector<std::string>> hosted;
};

// subnet -> endpoint id -> instance (epoch 0: versioning is advertise's business).
using LocalInstances = std::map<std::string, std::map<std::string, Instance>>;

// This node's endpoints under the perch root, nested ones included: every perch whose
// name is a valid endpoint id and whose info.json reads. Status: Suspended when its rest
// state is "suspended", otherwise Offline when the perch is not online, otherwise
// Dormant or Active by its rest state. resources, last_active_ms and the endpoint type
// (the perch's recorded kind) come from info.json, the rest (whether a session is
// hosted for it among them) from `self`. An endpoint `self` hosts a session for without a
// perch (its program never binds one) is an instance too: Active, hosted, nothing else
// said of it.
LocalInstances local_instances(const Path& ulkery_root, const subnet::SubnetStore& subnets,
                               const visibility::VisibilityStore& visibility, const LocalNode& self,
                               std::string_view self_node);
// The same from perches already read (info::PerchRecords keeps them), in their order.
LocalInstances local_instances(const std::vector<info::PerchRecord>& perches, const subnet::SubnetStore& subnets,
                               const visibility::VisibilityStore& visibility, const LocalNode& self,
                               std::string_view self_node);

// Hands one registry feed (complete lines) to a peer; false when it did not go out.
using SendFeed = std::function<bool(std::string_view peer_node, std::string_view lines)>;

struct AdvertiseReport {
  size_t records = 0;     // own records held after the round (labels and instances)
  size_t changed = 0;     // of them, given a new epoch this round
  size_t peers_sent = 0;
  size_t peers_failed = 0;  // send returned false
  std::optional<std::string> epoch_error;  // the counter could not be saved: changes wait
};

AdvertiseReport advertise(RegistryHost& host, const LocalInstances& wanted, const LocalNode& self,
                          const MembershipView& view, const SendFeed& send);

// What this node last sent one peer of its records in one subnet.
struct SentMark {
  RecordsDigest sent;      // of the records the peer holds once it took the feed
  uint64_t at_ms = 0;      // when that feed went; 0: it was the peer's word, not a feed
};
struct PeerLedger {
  std::map<std::string, SentMark> subnets;
  uint64_t last_feed_ms = 0;  // when the peer last got any feed
};
// Per peer node id. The caller keeps it between rounds; one thread at a time.
using FeedLedger = std::map<std::string, PeerLedger>;

inline constexpr uint64_t STALE_AFTER = 3;          // periods
inline constexpr uint64_t REPORT_GRACE_MS = 5'000;  // a word already on its way as a feed went

struct RoundClock {
  uint64_t now_ms = 0;
  uint64_t period_ms = 30'000;
  // How long a peer in step goes without a feed before it gets the label lines alone;
  // 0: half a period. A peer's word stays recent for this long and two periods more, so
  // a member in step that heartbeats at the same spacing never looks out of step.
  uint64_t heartbeat_ms = 0;
};

// The heartbeat spacing for in-step members: HEARTBEAT_PERIODS periods, but a third of
// the eviction window at most (so two lost heartbeats still leave this node heard) and
// never under half a period.
inline constexpr uint64_t HEARTBEAT_PERIODS = 3;
uint64_t heartbeat_spacing(uint64_t period_ms, uint64_t evict_after_ms);

// The same round, each peer sent what the ledger says it lacks (see above).
AdvertiseReport advertise(RegistryHost& host, const LocalInstances& wanted, const LocalNode& self,
                          const MembershipView& view, const SendFeed& send, FeedLedger& ledger, RoundClock clock);

// The feed text for one peer: every own record of the subnets it is a live member of,
// labels first; empty when it shares none.
std::string feed_for_peer(const RegistryHost& host, std::string_view peer_node, const MembershipView& view);

// The feed one peer is due now by the ledger (its marks set as if it went: the caller
// puts the entry back when it did not), over `regs` (the host's registries); empty when
// the peer is due nothing. `whole`: every record regardless (the peer's connection is
// new: it restarted or came back).
std::string planned_feed(const std::map<std::string, SubnetRegistry>& regs, std::string_view me,
                         std::string_view peer_node, const MembershipView& view, const RegistryHost& host,
                         PeerLedger& entry, RoundClock clock, bool whole);

// Removes the advertise-now trigger; true when it was there.
bool take_advertise_trigger();

}  // namespace qiv::registryhost
