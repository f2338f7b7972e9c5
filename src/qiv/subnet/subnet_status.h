// What the command line shows of this node's subnets: one row per held subnet with its
// node and endpoint counts, the per-node rows with each node's reachability, the
// "subnets joined" banner and the peer-connection lines, and the caveat a view built
// from stored gossip carries while the daemon is down.
//
// The knowledge is gossip: the registry snapshots the daemon writes, the roster and the
// time each peer was last heard. A node row settles from cheap signals where it can;
// only a row settled Probe is worth a network probe. None of these texts carries a
// seed, an epoch or a code: names, labels, short node ids and counts only.
//
// Pure builders: they read nothing and write nothing. Widths count characters, padding
// is spaces.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/subreg_records.h"
#include "net/subreg_resolve.h"
#include "store/roster.h"
#include "store/subnet.h"

namespace qiv::subnetcmd {

struct SubnetStatusRow {
  std::string name;
  size_t nodes = 0;
  size_t endpoints = 0;
  bool operator==(const SubnetStatusRow&) const = default;
};

enum class NodeSettle : uint8_t { Online = 0, Offline = 1, Probe = 2 };

struct NodeStatusRow {
  std::string node;
  std::optional<std::string> label;
  size_t active = 0;  // instances whose status is Active
  size_t total = 0;   // every instance of the node
  NodeSettle settle = NodeSettle::Probe;
  bool operator==(const NodeStatusRow&) const = default;
};

// A node row as the node table draws it: its reachability settled, by signals or probe.
struct NodeRow {
  NodeStatusRow row;
  bool online = false;
};

// A roster member of one subnet: its identity and its label, none when it has none.
using TrustRow = std::pair<std::string, std::optional<std::string>>;
// Node id -> when this node last heard from it, ms since 1970.
using HeardTable = std::map<std::string, uint64_t>;

// The held subnets in store order (only the one named exactly by the filter, when
// given). A row counts the nodes known from this node's own id, the live roster members
// and the registry's instances, each once and at least 1; and the registry's endpoints.
std::vector<SubnetStatusRow> subnet_status_rows(const subnet::SubnetStore& store,
                                                const subnet_registry::Snapshots& registries,
                                                const roster::RosterStore& roster,
                                                const std::optional<std::string>& own_node,
                                                const std::optional<std::string>& filter);

// The standalone text when there are no rows, else the aligned table; with hints the
// footer follows either. Markup (code spans) is left for the caller's renderer.
std::string render_subnet_status(const std::vector<SubnetStatusRow>& rows, bool daemon_running, bool hints);

// The footer render_subnet_status adds with hints: a blank line, then the three hints.
std::string_view subnet_hint_footer();

// The live roster members of a subnet as trust rows, roster order.
std::vector<TrustRow> trust_rows(const roster::RosterStore& roster, const std::string& subnet);

// One row per node known from the trust rows or the instances, in byte order of node id.
// Label preference: trust row, first instance carrying one, gossiped node label. A node
// known only from node_labels has no row. Settling: own node Online; a node with no
// instances or with one not Offline is Online when heard within `fresh_ms` of now (a time
// in the future is age 0), else Probe; a node whose instances are all Offline is Offline.
std::vector<NodeStatusRow> node_status_rows(const subnet_registry::SubnetRegistry& registry,
                                            const std::vector<TrustRow>& trust, const HeardTable& heard,
                                            std::string_view own_node, uint64_t now_ms, uint64_t fresh_ms);

// The label alone when no other row of the table carries it, "{label} ({short}…)" when
// another does, "{short}…" without one.
std::string node_display_name(std::string_view node, const std::optional<std::string>& label, bool collides);

// "SUBNET {name}\n", then the no-gossip line or the NODE / STATUS / ENDPOINTS table.
std::string render_node_rows(std::string_view subnet, const std::vector<NodeRow>& rows);

// The banner of (subnet, state text) rows, closed by a 40-character divider.
std::string render_subnets_joined(const std::vector<std::pair<std::string, std::string>>& rows);

// The peer machinery in one or two lines: the missing network first, then the pump's
// heartbeat (live up to and including the stall threshold, STALLED above it).
std::string connection_lines(bool endpoint_bound, std::optional<uint64_t> last_tick_ms, uint64_t now_ms,
                             uint64_t stall_ms);

// None while the daemon runs, else the warning that the rows are last-known gossip.
std::optional<std::string> daemon_caveat(bool daemon_running);

}  // namespace qiv::subnetcmd
