// The subnet registry: which endpoints live on which member nodes of one subnet, and
// what each node calls itself. One SubnetRegistry per subnet; the daemon's registry host
// holds them, peers replicate them, the command line resolves addresses against the
// copies the host writes under identity/registry/.
//
// Not to be confused with the adapter registry (qiv::registry) or the registry of live
// local listeners (qiv::liveregistry).
//
// A record is identified by (endpoint id, node). Of two records for one identity the one
// with the strictly greater epoch wins; an equal epoch never replaces, whatever the
// contents. Replication may therefore deliver records in any order, repeatedly and
// through several relays, and every node converges on the newest record of each
// endpoint on each node. Nothing here removes an entry except remove_nodes.
//
// JSON (every place these records appear: registry files, snapshots, feed records):
//   {"by_id":{"scout":[{"node":"<64 hex>","status":"Active","epoch":3,
//                       "resources":"...","last_active_ms":1765900000000,
//                       "shell_adapters":["bash"],"node_label":"alpha",
//                       "machine_id":"<64 hex>","endpoint_type":"ready_agent",
//                       "hosted_session":true,"synced":false}]},
//    "node_labels":{"<64 hex>":{"label":"alpha","epoch":2}}}
// node, status and epoch are required; the other instance members are left out when
// absent (or, for shell_adapters, empty) and read as absent when missing or null. Both
// registry maps are always written, keys in byte order, and read as empty when missing;
// inside them a repeated key's later value wins. The array form of each record (its
// values by position, missing trailing ones as if absent) is accepted on reading.
// Unknown members are ignored; a member repeated within a record is an error.
//
// All operations are plain functions on values: no I/O, no locks, no failures. A
// registry shared between threads is guarded by its holder.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/record.h"

namespace qiv::subnet_registry {

// The state the hosting node advertised for an instance; written and displayed as the
// variant name, read case-sensitively.
enum class Status : uint8_t { Active, Dormant, Suspended, Offline };

}  // namespace qiv::subnet_registry

namespace qiv::rec {
template <>
struct EnumNames<subnet_registry::Status> {
  static constexpr auto names = std::to_array<std::string_view>({"Active", "Dormant", "Suspended", "Offline"});
};
}  // namespace qiv::rec

namespace qiv::subnet_registry {

std::string_view status_name(Status s);
// False only for Offline: callers looking for a live instance skip the others.
bool is_not_offline(Status s);

// One endpoint as hosted on one node; the endpoint id is the key it is held under.
struct Instance {
  std::string node;  // the hosting node's id: 64 lowercase hex of its public key
  Status status = Status::Active;
  uint64_t epoch = 0;  // version of this record, assigned by the hosting node
  std::optional<std::string> resources;  // what the endpoint offers
  std::optional<uint64_t> last_active_ms;
  std::vector<std::string> shell_adapters;  // shell adapters available on the node
  std::optional<std::string> node_label;
  std::optional<std::string> machine_id;
  std::optional<std::string> endpoint_type;  // the endpoint kind label ("gateway", ...)
  // true: the hosting node's broker holds a session for the endpoint, which an attach
  // joins; false: it holds none (a listener, a harness that keeps its own terminal);
  // absent: not said (a node of an older build).
  std::optional<bool> hosted_session;
  // true: the hosting node syncs the endpoint's context to this subnet's members, so a
  // member may pull its branch; false: it does not (a pull of it is refused, so none is
  // asked for); absent: not said (a node of an older build), asked for as before.
  std::optional<bool> synced;

  bool operator==(const Instance&) const = default;
  static constexpr std::string_view record_name = "Instance";
  static constexpr auto record_fields() {
    using R = Instance;
    constexpr unsigned opt = rec::Default | rec::SkipNone;
    return std::tuple{rec::field("node", &R::node),
                      rec::field("status", &R::status),
                      rec::field("epoch", &R::epoch),
                      rec::field("resources", &R::resources, opt),
                      rec::field("last_active_ms", &R::last_active_ms, opt),
                      rec::field("shell_adapters", &R::shell_adapters, rec::Default | rec::SkipEmpty),
                      rec::field("node_label", &R::node_label, opt),
                      rec::field("machine_id", &R::machine_id, opt),
                      rec::field("endpoint_type", &R::endpoint_type, opt),
                      rec::field("hosted_session", &R::hosted_session, opt),
                      rec::field("synced", &R::synced, opt)};
  }
};

// A node's self-chosen label in one subnet.
struct NodeLabel {
  std::string label;
  uint64_t epoch = 0;

  bool operator==(const NodeLabel&) const = default;
  static constexpr std::string_view record_name = "NodeLabel";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("label", &NodeLabel::label), rec::field("epoch", &NodeLabel::epoch)};
  }
};

// The result of a merge, in this order.
enum class UpsertOutcome : uint8_t { Inserted, Replaced, Stale };

struct SubnetRegistry {
  // endpoint id -> its instances, at most one per node, in the order the nodes were
  // first recorded (a replaced instance keeps its place). An id may hold an empty list
  // after reading a document that has one; it behaves as absent.
  std::map<std::string, std::vector<Instance>> by_id;
  std::map<std::string, NodeLabel> node_labels;  // node id -> label

  // The instances held for an id, in list order; empty when the id is unknown.
  std::span<const Instance> get(std::string_view endpoint_id) const;
  // Every (endpoint id, instances) pair and every (node id, label) pair, keys ascending.
  const std::map<std::string, std::vector<Instance>>& instances() const { return by_id; }
  const std::map<std::string, NodeLabel>& node_labels_iter() const { return node_labels; }

  // Inserted: no instance of that node was held (appended at the end). Replaced: the
  // held one had a strictly smaller epoch (replaced whole, in place). Stale: otherwise;
  // nothing changes.
  UpsertOutcome upsert(std::string_view endpoint_id, Instance instance);
  // The same rule for a node's label.
  UpsertOutcome set_node_label(std::string_view node, std::string_view label, uint64_t epoch);

  // Removes every instance whose node is exactly one of `nodes` (case-sensitive), keeps
  // the rest in order and drops ids left empty; node_labels stay. The count removed.
  size_t remove_nodes(std::span<const std::string> nodes);

  bool operator==(const SubnetRegistry&) const = default;
  static constexpr std::string_view record_name = "SubnetRegistry";
  static constexpr auto record_fields() {
    using R = SubnetRegistry;
    return std::tuple{rec::field("by_id", &R::by_id, rec::Default),
                      rec::field("node_labels", &R::node_labels, rec::Default)};
  }
};

// The registry as one compact JSON document (no whitespace, no final line break). Only
// text that is not UTF-8 fails to encode: the writer's message.
rec::Result<std::string> encode(const SubnetRegistry& reg);
// Strict reading of a document: a repeated member is an error, errors carry a position.
rec::Result<SubnetRegistry> decode(std::string_view text);

// The first 8 characters of a node id (all of it when shorter): how people see ids.
std::string short_node_id(std::string_view node);

// "{label} ({short}…)" when the label has something besides white space (the label as
// given), "{short}…" otherwise. The ellipsis is U+2026.
std::string display_node(std::string_view node, std::optional<std::string_view> label);

// Whether a name typed by a person designates the instance's node: never for an empty
// name; when the node id begins with the name, ASCII case folded on both (a whole id is
// a prefix of itself); else when the node label equals the name ignoring ASCII case.
// Other characters compare exactly.
bool label_matches(const Instance& instance, std::string_view wanted);

// Equal when A-Z are taken for a-z; every other byte compares as it is. How node labels
// and node qualifiers are compared.
bool ascii_ieq(std::string_view a, std::string_view b);

}  // namespace qiv::subnet_registry

