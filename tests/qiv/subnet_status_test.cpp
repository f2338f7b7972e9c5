/*
 * Checks the rows and texts of the status views, with clock values passed in as plain numbers. For
 * the subnet table, the store, registry snapshots and roster are counted into rows and then
 * rendered. For one subnet's nodes, node_status_rows merges registry, trust and heard times into
 * rows that are settled or left to probe; each row is then paired with a final online flag and
 * drawn. The last test checks how the daemon's status report counts the peers of a subnet.
 */
#include "qiv/subnet/subnet_status.h"

#include <gtest/gtest.h>

#include "qiv/howto/helpfmt.h"
#include "qiv/daemon/node_status.h"

namespace qiv::subnetcmd {
namespace {

using subnet_registry::Instance;
using subnet_registry::Status;
using subnet_registry::SubnetRegistry;

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

Instance inst(std::string node, Status status, std::optional<std::string> label = std::nullopt) {
  Instance i;
  i.node = std::move(node);
  i.status = status;
  i.node_label = std::move(label);
  return i;
}

subnet::SubnetStore store_of(std::initializer_list<const char*> names) {
  subnet::SubnetStore s;
  for (const char* n : names) EXPECT_TRUE(s.create(n));
  return s;
}

TEST(SubnetStatus, StandaloneTextAndHints) {
  auto running = render_subnet_status({}, true, true);
  EXPECT_TRUE(running.starts_with("No subnets registered — this node is standalone.\nLocal messaging works"));
  EXPECT_TRUE(has(running, "qiv subnet create") && has(running, "show-code"));
  auto down = render_subnet_status({}, false, false);
  EXPECT_EQ(down,
            "No subnets registered — this node is standalone.\nThe daemon is NOT running — nothing is served until "
            "something starts it (any qiv command auto-starts it, or `qiv daemon run`).\n");
  EXPECT_FALSE(has(down, "hint:"));
  // The status text carries backticks as markup; without colour they are dropped and no escape
  // codes take their place.
  auto plain = helpfmt::render_markup(running, false);
  EXPECT_TRUE(has(plain, "qiv subnet create"));
  EXPECT_FALSE(has(plain, "`") || has(plain, "\x1b"));
}

TEST(SubnetStatus, RowsCountNodesHoweverKnown) {
  auto store = store_of({"home", "bare"});
  subnet_registry::Snapshots regs;
  regs["home"].by_id["e1"] = {inst("aa", Status::Active), inst("bb", Status::Active)};
  regs["home"].by_id["e2"] = {inst("aa", Status::Offline)};
  regs["home"].by_id["e3"] = {};  // an empty list still names an endpoint
  roster::RosterStore roster;
  // In home, `aa` appears under two endpoints and is also this node, yet counts once beside `bb`:
  // 2 nodes, 3 endpoints. With no gossip, bare still counts this node. Rows keep the store's
  // order, not the alphabet's.
  EXPECT_EQ(subnet_status_rows(store, regs, roster, std::string("aa"), std::nullopt),
            (std::vector<SubnetStatusRow>{{"home", 2, 3}, {"bare", 1, 0}}));

  roster.members.push_back({.pubkey_hex = "dd", .subnet = "home"});
  roster.members.push_back({.pubkey_hex = "ee", .subnet = "home"});
  roster.tombstone("home", "ee", "1");  // a removed member is no longer counted
  // The union is now `aa` and `bb` from the registry, `cc` as this node and `dd` from the roster:
  // 4.
  EXPECT_EQ(subnet_status_rows(store, regs, roster, std::string("cc"), std::string("home")),
            (std::vector<SubnetStatusRow>{{"home", 4, 3}}));
  // This node is counted even when its key is not known, so the count stays 1 rather than 0.
  EXPECT_EQ(subnet_status_rows(store, regs, roster, std::nullopt, std::string("bare")),
            (std::vector<SubnetStatusRow>{{"bare", 1, 0}}));
  EXPECT_TRUE(subnet_status_rows(store, regs, roster, std::nullopt, std::string("ghost")).empty());

  auto table = render_subnet_status({{"home", 2, 3}, {"a-long-name", 12345, 7}}, true, true);
  // The first column is as wide as the longest name, 11 characters, plus two spaces.
  EXPECT_TRUE(table.starts_with("SUBNET       NODES  ENDPOINTS\nhome         2      3\na-long-name  12345  7\n\nhint: "))
      << table;
  EXPECT_FALSE(has(table, store.get("home")->seed_hex));
}

TEST(SubnetStatus, NodeRowsSettleFromCheapSignals) {
  SubnetRegistry reg;
  reg.by_id["a1"] = {inst("self00aa", Status::Active), inst("heard0bb", Status::Active)};
  reg.by_id["a2"] = {inst("self00aa", Status::Dormant), inst("dead00cc", Status::Offline)};
  reg.by_id["a3"] = {inst("stale0dd", Status::Active, "QUIET")};
  reg.node_labels["ghost0ff"] = {"ONLY-GOSSIP", 1};
  reg.node_labels["stale0dd"] = {"LATER", 1};
  std::vector<TrustRow> trust = {{"self00aa", "ME"}, {"rowless0", "FRESHBOX"}};
  const uint64_t now = 1'000'000;
  HeardTable heard = {{"heard0bb", now - 10'000}, {"dead00cc", now}};
  // Rows come in key order. This node is online without a heard entry. `dead00cc` was heard just
  // now, but its single instance is Offline and that wins. `heard0bb` was heard 10 s ago, inside
  // the 33 s window, so it is online. `stale0dd` and `rowless0` have no heard time and are left to
  // probe. `stale0dd` shows QUIET, its instance's label, ahead of the gossiped LATER. `ghost0ff`
  // has a gossiped label but neither an instance nor a trust row, so it gets no row.
  auto rows = node_status_rows(reg, trust, heard, "self00aa", now, 33'000);
  EXPECT_EQ(rows, (std::vector<NodeStatusRow>{
                      {"dead00cc", std::nullopt, 0, 1, NodeSettle::Offline},
                      {"heard0bb", std::nullopt, 1, 1, NodeSettle::Online},
                      {"rowless0", "FRESHBOX", 0, 0, NodeSettle::Probe},
                      {"self00aa", "ME", 1, 2, NodeSettle::Online},
                      {"stale0dd", "QUIET", 1, 1, NodeSettle::Probe},
                  }));

  // A rowless member takes the gossiped label; heard in the future is age 0.
  SubnetRegistry gossip;
  gossip.node_labels["ffff0000"] = {"BOX", 3};
  EXPECT_EQ(node_status_rows(gossip, {{"ffff0000", std::nullopt}}, {{"ffff0000", now - 5'000}}, "x", now, 33'000),
            (std::vector<NodeStatusRow>{{"ffff0000", "BOX", 0, 0, NodeSettle::Online}}));
  // The times are unsigned, so a plain now minus heard would wrap to a huge age and turn this node
  // into one to probe.
  EXPECT_EQ(node_status_rows(gossip, {{"ffff0000", std::nullopt}}, {{"ffff0000", now + 99'000}}, "x", now, 33'000)
                .front()
                .settle,
            NodeSettle::Online);
  // One millisecond past the window is enough to lose the online verdict.
  EXPECT_EQ(node_status_rows(gossip, {{"ffff0000", std::nullopt}}, {{"ffff0000", now - 33'001}}, "x", now, 33'000)
                .front()
                .settle,
            NodeSettle::Probe);

  std::vector<NodeRow> drawn;
  // The drawing follows this flag, not the settle value: rows still marked Probe are shown offline
  // here, as if no probe had been answered.
  for (const auto& r : rows) drawn.push_back({r, r.settle == NodeSettle::Online});
  auto text = render_node_rows("home", drawn);
  // The ellipsis takes three bytes in UTF-8 but one column, so widths must be counted in
  // characters for the STATUS column to line up.
  EXPECT_EQ(text,
            "SUBNET home\n"
            "  NODE       STATUS   ENDPOINTS\n"
            "  dead00cc…  offline  [0/1]\n"
            "  heard0bb…  online   [1/1]\n"
            "  FRESHBOX   offline  [0/0]\n"
            "  ME         online   [1/2]\n"
            "  QUIET      offline  [1/1]\n");
  EXPECT_EQ(render_node_rows("home", {}),
            "SUBNET home\n  (no gossip yet — pair another machine, or wait one pump cadence)\n");
}

TEST(SubnetStatus, SharedLabelsNameTheirNode) {
  // Two nodes share BUILDER, so both get the first eight characters of their key added; HOST is
  // unique and stays bare. The longer names widen the column for every row.
  std::vector<NodeRow> rows = {
      {{"aaaa1111eeee0000", "BUILDER", 0, 0, NodeSettle::Online}, true},
      {{"bbbb2222eeee0000", "BUILDER", 2, 3, NodeSettle::Online}, true},
      {{"cccc3333eeee0000", "HOST", 0, 1, NodeSettle::Offline}, false},
  };
  auto text = render_node_rows("work", rows);
  EXPECT_EQ(text,
            "SUBNET work\n"
            "  NODE                 STATUS   ENDPOINTS\n"
            "  BUILDER (aaaa1111…)  online   [0/0]\n"
            "  BUILDER (bbbb2222…)  online   [2/3]\n"
            "  HOST                 offline  [0/1]\n");
  EXPECT_EQ(node_display_name("cccc3333eeee0000", std::nullopt, false), "cccc3333…");
}

TEST(SubnetStatus, Banner) {
  const std::string rule40 =
      "────────────────────────────────────────\n";
  auto banner = render_subnets_joined({{"BIGNET", "attached"}, {"work", "no connection"}});
  EXPECT_EQ(banner, "qiv subnets joined\n──────────────────\n  BIGNET: attached\n  work: no connection\n" + rule40);
  auto none = render_subnets_joined({});
  EXPECT_EQ(none, "qiv subnets joined\n──────────────────\n  (none)\n" + rule40);
}

TEST(SubnetStatus, ConnectionLines) {
  auto unbound = connection_lines(false, 0, 1'000'000, 30'000);
  EXPECT_EQ(unbound,
            "connection: no connection — net endpoint not bound (nothing retries: restart the daemon)\npeer pump: waiting on network\n");
  EXPECT_EQ(connection_lines(true, 95'000, 100'000, 30'000), "peer pump: live (last tick 5s ago)\n");
  // A tick of 0 is a real time, 100 s old and past the 30 s limit, unlike the missing tick two
  // checks below. An age of exactly 30 s still counts as live, and a tick from the future is shown
  // as 0 s old.
  EXPECT_EQ(connection_lines(true, 0, 100'000, 30'000),
            "peer pump: STALLED (last tick 100s ago — advertising/connecting is not running; restart the daemon)\n");
  EXPECT_EQ(connection_lines(true, std::nullopt, 100'000, 30'000), "peer pump: no heartbeat recorded\n");
  EXPECT_EQ(connection_lines(true, 70'000, 100'000, 30'000), "peer pump: live (last tick 30s ago)\n");
  EXPECT_EQ(connection_lines(true, 200'000, 100'000, 30'000), "peer pump: live (last tick 0s ago)\n");
}

TEST(SubnetStatus, DaemonCaveat) {
  EXPECT_EQ(daemon_caveat(true), std::nullopt);
  auto caveat = daemon_caveat(false);
  ASSERT_TRUE(caveat);
  EXPECT_TRUE(has(*caveat, "NOT running") && has(*caveat, "last-known gossip"));
}

}  // namespace
}  // namespace qiv::subnetcmd

namespace qiv::nodestatus {
namespace {

// Two connections to one peer (a re-dial racing the old connection's end) are one peer.
TEST(NodeStatus, ASubnetCountsPeersNotConnections) {
  NodeFacts f;
  f.daemon_running = true;
  f.net = msg::NetStatusReply{};
  f.net->enabled = true;
  f.subnets = {{"lab", false}};
  f.roster.record_member("lab", "aa11", "b", "m", std::nullopt, "", 1);
  f.roster.record_member("lab", "bb22", "c", "m", std::nullopt, "", 1);
  // Two connection ids with one key give one peer; `bb22` is on the roster but not connected, so
  // it adds nothing yet.
  f.conns = {{1, "aa11"}, {2, "aa11"}};
  EXPECT_NE(render(f).find("  lab: attached, 1 peer connected\n"), std::string::npos) << render(f);
  f.conns.push_back({3, "bb22"});
  EXPECT_NE(render(f).find("  lab: attached, 2 peers connected\n"), std::string::npos) << render(f);
  // Revocation replaces the peer count, although all three connections are still listed.
  f.subnets[0].revoked = true;
  EXPECT_NE(render(f).find("  lab: revoked (this node's key is tombstoned there: it must pair again)\n"),
            std::string::npos)
      << render(f);
}

}  // namespace
}  // namespace qiv::nodestatus
