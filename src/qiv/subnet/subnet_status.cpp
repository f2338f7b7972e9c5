/*
 * Turns stored knowledge about subnets into rows and the rows into terminal text. Row builders
 * merge the store, the roster and the registry snapshots: subnet_status_rows counts per subnet,
 * while trust_rows feeds node_status_rows, which works per node. The render functions take
 * finished rows and only lay them out. Between node_status_rows and render_node_rows the caller
 * has to turn each settle value into the online flag of a NodeRow, probing where the row says
 * Probe. Nothing is shared between calls except constant text, and the time is passed in as
 * now_ms.
 */
#include "qiv/subnet/subnet_status.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "platform/utf8.h"
#include "qiv/endpoint/rows.h"

namespace qiv::subnetcmd {
namespace {

using subnet_registry::Status;

// The text followed by spaces up to `width` characters (never cut).
std::string padded(std::string_view text, size_t width) {
  std::string out(text);
  // Counts characters, not bytes: "ü" is two bytes but one column, so padding by byte size would
  // shift the columns after it.
  size_t len = utf8::length(text);
  // The test also guards the unsigned subtraction, which would wrap to a huge count for a text
  // longer than the width.
  if (len < width) out.append(width - len, ' ');
  return out;
}

// Takes a string rather than a char because the divider "─" is three bytes in UTF-8 and does not
// fit the fill constructor of std::string.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

constexpr std::string_view HINT_FOOTER =
    "\nhint: `qiv subnet create <name>` mints a new subnet on this machine\n"
    "hint: `qiv subnet join <name>` pairs this machine into one (elevated)\n"
    "hint: `qiv subnet show-code [name]` shows a subnet's joining code (elevated)\n";

std::string standalone_text(bool daemon_running) {
  std::string out = "No subnets registered — this node is standalone.\n";
  if (daemon_running) return out + "Local messaging works on this node; a subnet links your machines into one fabric.\n";
  return out +
         "The daemon is NOT running — nothing is served until something starts it (any qiv command auto-starts it, "
         "or `qiv daemon run`).\n";
}

}  // namespace

std::vector<SubnetStatusRow> subnet_status_rows(const subnet::SubnetStore& store,
                                                const subnet_registry::Snapshots& registries,
                                                const roster::RosterStore& roster,
                                                const std::optional<std::string>& own_node,
                                                const std::optional<std::string>& filter) {
  std::vector<SubnetStatusRow> rows;
  for (const auto& rec : store.subnets) {
    if (filter && rec.name != *filter) continue;
    // A set, because the same node can turn up as this node, as a roster member and in several
    // instances. With own node a, members b and c, and two endpoints both on b, the row gets 3
    // nodes and 2 endpoints.
    std::set<std::string> nodes;
    if (own_node) nodes.insert(*own_node);
    for (const auto& m : roster.members_in(rec.name)) nodes.insert(m.pubkey_hex);
    size_t endpoints = 0;
    // A held subnet without a snapshot still gets its row, with 0 endpoints.
    if (auto it = registries.find(rec.name); it != registries.end()) {
      for (const auto& [id, instances] : it->second.instances()) {
        // Counts ids, not instances: one id running on three nodes adds 1 here and up to 3 to the
        // node set.
        ++endpoints;
        for (const auto& inst : instances) nodes.insert(inst.node);
      }
    }
    // The floor of 1 matters when own_node is not given and neither roster nor registry names a
    // node.
    rows.push_back({rec.name, std::max<size_t>(nodes.size(), 1), endpoints});
  }
  return rows;
}

std::string render_subnet_status(const std::vector<SubnetStatusRow>& rows, bool daemon_running, bool hints) {
  std::string out;
  if (rows.empty()) {
    out = standalone_text(daemon_running);
  } else {
    // Starts at the length of the heading "SUBNET", so short names cannot make the column narrower
    // than its title.
    size_t w = 6;
    for (const auto& r : rows) w = std::max(w, utf8::length(r.name));
    out = padded("SUBNET", w) + "  NODES  ENDPOINTS\n";
    for (const auto& r : rows) out += fmt::format("{}  {:<5}  {}\n", padded(r.name, w), r.nodes, r.endpoints);
  }
  if (hints) out += HINT_FOOTER;
  return out;
}

std::string_view subnet_hint_footer() { return HINT_FOOTER; }

// An empty label becomes nullopt because node_status_rows keeps the first label that is set; an
// empty string would count as set and block the labels from instances and gossip.
std::vector<TrustRow> trust_rows(const roster::RosterStore& roster, const std::string& subnet) {
  std::vector<TrustRow> rows;
  for (const auto& m : roster.members_in(subnet))
    rows.emplace_back(m.pubkey_hex, m.label.empty() ? std::nullopt : std::optional<std::string>(m.label));
  return rows;
}

std::vector<NodeStatusRow> node_status_rows(const subnet_registry::SubnetRegistry& registry,
                                            const std::vector<TrustRow>& trust, const HeardTable& heard,
                                            std::string_view own_node, uint64_t now_ms, uint64_t fresh_ms) {
  // Running totals for one node while the sources are merged; settle is worked out from them at
  // the end.
  struct Acc {
    std::optional<std::string> label;
    size_t active = 0, total = 0;
    bool live = false;  // some instance is not Offline
  };
  std::map<std::string, Acc> nodes;
  for (const auto& [node, label] : trust) {
    // Indexing creates the entry, so a trusted node that has no instances still gets a row, with
    // total 0.
    auto& a = nodes[node];
    if (!a.label) a.label = label;
  }
  for (const auto& [id, instances] : registry.instances()) {
    for (const auto& inst : instances) {
      auto& a = nodes[inst.node];
      if (!a.label) a.label = inst.node_label;
      ++a.total;
      if (inst.status == Status::Active) ++a.active;
      if (subnet_registry::is_not_offline(inst.status)) a.live = true;
    }
  }
  for (const auto& [node, label] : registry.node_labels_iter()) {
    // Looks up with find, since indexing here would add a row for each node known only by its
    // gossiped label. This pass runs last so that it fills only the labels still open.
    auto it = nodes.find(node);
    if (it != nodes.end() && !it->second.label) it->second.label = label.label;
  }
  auto heard_recently = [&](const std::string& node) {
    auto it = heard.find(node);
    if (it == heard.end()) return false;
    // Clamps to 0 because the subtraction is unsigned: a peer time slightly ahead of now_ms would
    // otherwise wrap to an enormous age. With fresh_ms 5000 and now 10000, a node heard at 5000 is
    // still recent and one heard at 4999 is not.
    uint64_t age = now_ms > it->second ? now_ms - it->second : 0;
    return age <= fresh_ms;
  };
  std::vector<NodeStatusRow> rows;
  for (const auto& [node, a] : nodes) {
    // The order of the cases decides. Own node is Online even if its instances are all Offline. A
    // trusted node without instances can be Online or Probe but not Offline, as nothing says it is
    // down. A node with two Offline instances is Offline even if it was heard a second ago.
    NodeSettle settle;
    if (node == own_node)
      settle = NodeSettle::Online;
    else if (a.total == 0 || a.live)
      settle = heard_recently(node) ? NodeSettle::Online : NodeSettle::Probe;
    else
      settle = NodeSettle::Offline;
    rows.push_back({node, a.label, a.active, a.total, settle});
  }
  return rows;
}

std::string node_display_name(std::string_view node, const std::optional<std::string>& label, bool collides) {
  return rows::node_display(node, label, collides);
}

std::string render_node_rows(std::string_view subnet, const std::vector<NodeRow>& rows) {
  std::string out = fmt::format("SUBNET {}\n", subnet);
  if (rows.empty()) return out + "  (no gossip yet — pair another machine, or wait one pump cadence)\n";
  // Counts how many rows carry each label. Two nodes both labelled "desk" give 2, so both names
  // get the short id added; rows without a label are not counted.
  std::map<std::string, size_t> carried;
  for (const auto& r : rows)
    if (r.row.label) ++carried[*r.row.label];
  // Names are built before any line is written, because the column width depends on the longest of
  // them.
  std::vector<std::string> names;
  size_t w = 4;
  for (const auto& r : rows) {
    bool collides = r.row.label && carried[*r.row.label] > 1;
    names.push_back(node_display_name(r.row.node, r.row.label, collides));
    w = std::max(w, utf8::length(names.back()));
  }
  out += "  " + padded("NODE", w) + "  STATUS   ENDPOINTS\n";
  // The status is padded to 7, the length of "offline"; the heading has three spaces after
  // "STATUS" to match.
  for (size_t i = 0; i < rows.size(); ++i)
    out += fmt::format("  {}  {:<7}  [{}/{}]\n", padded(names[i], w), rows[i].online ? "online" : "offline",
                       rows[i].row.active, rows[i].row.total);
  return out;
}

std::string render_subnets_joined(const std::vector<std::pair<std::string, std::string>>& rows) {
  // 18 is the length of the title, so the upper divider underlines it exactly.
  std::string out = "qiv subnets joined\n" + repeat("─", 18) + "\n";
  if (rows.empty()) out += "  (none)\n";
  for (const auto& [name, state] : rows) out += fmt::format("  {}: {}\n", name, state);
  return out + repeat("─", 40) + "\n";
}

std::string connection_lines(bool endpoint_bound, std::optional<uint64_t> last_tick_ms, uint64_t now_ms,
                             uint64_t stall_ms) {
  // An unbound endpoint is reported before the heartbeat is looked at, so an old tick cannot hide
  // the missing network.
  if (!endpoint_bound)
    return "connection: no connection — net endpoint not bound (nothing retries: restart the daemon)\n"
           "peer pump: waiting on network\n";
  if (!last_tick_ms) return "peer pump: no heartbeat recorded\n";
  uint64_t age = now_ms > *last_tick_ms ? now_ms - *last_tick_ms : 0;
  // Compared in milliseconds but printed in whole seconds, rounded down: with a threshold of
  // 12000, an age of 12500 is STALLED and reads "12s ago".
  if (age > stall_ms)
    return fmt::format(
        "peer pump: STALLED (last tick {}s ago — advertising/connecting is not running; restart the daemon)\n",
        age / 1000);
  return fmt::format("peer pump: live (last tick {}s ago)\n", age / 1000);
}

std::optional<std::string> daemon_caveat(bool daemon_running) {
  if (daemon_running) return std::nullopt;
  return "warning: the qiv-core daemon is NOT running on this node — these rows are last-known gossip, not live "
         "reachability; start it with any qiv command (or `qiv daemon run`).\n";
}

}  // namespace qiv::subnetcmd
