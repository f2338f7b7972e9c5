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
//      endpoints), then to every live roster member of the subnets: each peer receives
//      the records of exactly the subnets it is a member of, labels first, one compact
//      JSON object per line. Unchanged records are sent again, so a peer that was away
//      catches up; its host finds them Stale.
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
#include "store/subnet.h"
#include "store/visibility.h"

namespace qiv::registryhost {

// What this node says about itself in every instance.
struct LocalNode {
  std::optional<std::string> label;  // the node's label (its host name)
  std::optional<std::string> machine_id;
  std::vector<std::string> shell_adapters;  // the shell adapters registered here
};

// subnet -> endpoint id -> instance (epoch 0: versioning is advertise's business).
using LocalInstances = std::map<std::string, std::map<std::string, Instance>>;

// This node's endpoints under the perch root, nested ones included: every perch whose
// name is a valid endpoint id and whose info.json reads. Status: Suspended when its rest
// state is "suspended", otherwise Offline when the perch is not online, otherwise
// Dormant or Active by its rest state. resources, last_active_ms and the endpoint type
// (the perch's recorded kind) come from info.json, the rest from `self`.
LocalInstances local_instances(const Path& ulkery_root, const subnet::SubnetStore& subnets,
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

// The feed text for one peer: every own record of the subnets it is a live member of,
// labels first; empty when it shares none.
std::string feed_for_peer(const RegistryHost& host, std::string_view peer_node, const MembershipView& view);

// Removes the advertise-now trigger; true when it was there.
bool take_advertise_trigger();

}  // namespace qiv::registryhost
