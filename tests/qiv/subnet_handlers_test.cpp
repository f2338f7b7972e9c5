#include "qiv/subnet/subnet_handlers.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "net/pair_code.h"
#include "net/subreg_records.h"
#include "net/subreg_resolve.h"
#include "proto/keys.h"
#include "store/attachment.h"
#include "store/info.h"
#include "store/nodeid.h"
#include "store/perch.h"
#include "store/roster.h"
#include "store/notifs.h"
#include "store/subnet.h"
#include "testutil.h"

namespace qiv::subnetcmd {
namespace {

namespace fs = std::filesystem;
namespace sc = cli::subnet_cmd;
using elevation::Elevation;

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

class SubnetHandlers : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("QIV_HOME", home_.str().c_str(), 1); }

  Context ctx(Elevation level) const {
    Context c;
    c.level = level;
    c.now_secs = 1'234'567'890;
    c.now_ms = 1'234'567'890'000;
    return c;
  }
  Printed go(sc::Status s, const Context& c) const { return run(cli::Subnet{cli::SubnetCmd(std::move(s))}, c); }
  template <class T>
  Printed go(T action, Elevation level) const {
    return run(cli::Subnet{cli::SubnetCmd(std::move(action))}, ctx(level));
  }

  testing::TempDir home_;
};

TEST_F(SubnetHandlers, CreateSavesOnlyWhatItShows) {
  auto refused = go(sc::Create{"home"}, Elevation::NotElevated);
  EXPECT_EQ(refused.exit_code, 3);
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(refused.err.starts_with("ELEVATION_REQUIRED: creating subnet 'home'")) << refused.err;
  EXPECT_FALSE(fs::exists(perch::subnet_path()));

  auto made = go(sc::Create{"home"}, Elevation::Elevated);
  EXPECT_EQ(made.exit_code, 0);
  EXPECT_EQ(made.err, "SUBNET CREATED: home (this node is the sole seed-holder)\n");
  auto store = subnet::SubnetStore::load();
  ASSERT_NE(store.get("home"), nullptr);
  EXPECT_TRUE(made.out.starts_with(pairing::totp_code(*store.get("home")->seed_bytes(), 1'234'567'890) + "\n"));
  const std::string saved = testing::read_file(perch::subnet_path());

  // Neither a refused create nor a repeated one nor a show-code writes the file again.
  EXPECT_EQ(go(sc::Create{"work"}, Elevation::Unknown).exit_code, 3);
  auto again = go(sc::Create{"home"}, Elevation::Elevated);
  EXPECT_EQ(again.exit_code, 2);
  EXPECT_EQ(again.err, "SUBNET_EXISTS:home — already a member; `qiv subnet show-code home` shows its code\n");
  auto shown = go(sc::ShowCode{}, Elevation::Elevated);
  EXPECT_EQ(shown.exit_code, 0);
  EXPECT_EQ(shown.err, "TOTP:home (elevated)\n");
  EXPECT_EQ(testing::read_file(perch::subnet_path()), saved);

  auto hidden = go(sc::ShowCode{"home"}, Elevation::NotElevated);
  EXPECT_EQ(hidden.exit_code, 3);
  EXPECT_EQ(hidden.out, "");
  EXPECT_TRUE(has(hidden.err, "authenticator app"));
  // The choice of subnet is judged before the elevation.
  auto ghost = go(sc::ShowCode{"ghost"}, Elevation::NotElevated);
  EXPECT_EQ(ghost.exit_code, 2);
  EXPECT_EQ(ghost.err, "NO_SUCH_SUBNET:ghost\n");
}

TEST_F(SubnetHandlers, ANameNoAddressCouldCarryIsRefused) {
  for (const char* name : {"my net", "a:b", "x@y", ""}) {
    auto r = go(sc::Create{name}, Elevation::Elevated);
    EXPECT_EQ(r.exit_code, 2) << name;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(std::string("INVALID_ID:") + name + ": endpoint id ")) << r.err;
  }
  EXPECT_FALSE(fs::exists(perch::subnet_path()));
  EXPECT_EQ(go(sc::Create{"ホーム"}, Elevation::Elevated).exit_code, 0);
}

TEST_F(SubnetHandlers, AFailedSaveShowsNoMaterial) {
  testing::write_file(home_.path() / "identity", "a file where the directory belongs");
  auto r = go(sc::Create{"home"}, Elevation::Elevated);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("SUBNET_SAVE_FAIL:home: subnet store io: ")) << r.err;
}

TEST_F(SubnetHandlers, GatesComeFirstAndTheNetworkIsNotFaked) {
  for (auto level : {Elevation::NotElevated, Elevation::Unknown}) {
    for (auto r : {go(sc::Join{"home", "123456"}, level), go(sc::Leave{"home"}, level), go(sc::Prune{"aa"}, level),
                   go(sc::Revoke{{"aa"}, false}, level)}) {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_TRUE(r.err.starts_with("ELEVATION_REQUIRED: ")) << r.err;
      EXPECT_EQ(r.out, "");
    }
  }
  // Checked before any daemon is asked: a code that is no code, a subnet not held.
  auto join = go(sc::Join{"home", "12345"}, Elevation::Elevated);
  EXPECT_EQ(join.exit_code, 2);
  EXPECT_EQ(join.err, "INVALID_CODE:home: a pairing code is six digits (`qiv subnet show-code` on a member machine)\n");
  EXPECT_EQ(go(sc::Join{"bad name!", "123456"}, Elevation::Elevated).exit_code, 2);
  // A node no trust row names: nothing to revoke, nothing written.
  EXPECT_EQ(go(sc::Revoke{{"aa"}, false}, Elevation::Elevated).err, "NO_SUCH_NODE:aa — no trust row names this node\n");
  auto leave = go(sc::Leave{"home"}, Elevation::Elevated);
  EXPECT_EQ(leave.exit_code, 2);
  EXPECT_EQ(leave.err, "NO_SUCH_SUBNET:home\n");

  roster::RosterStore roster;
  roster.members.push_back({.pubkey_hex = "09ef831e00112233", .subnet = "bignet"});
  roster.members.push_back({.pubkey_hex = "09aa000011223344", .subnet = "bignet", .label = "G1"});
  ASSERT_TRUE(roster.save());
  EXPECT_EQ(go(sc::Prune{"ff"}, Elevation::Elevated).err, "NO_SUCH_NODE:ff — no trust row names this node\n");
  EXPECT_EQ(go(sc::Prune{"09"}, Elevation::Elevated).err,
            "AMBIGUOUS_NODE:09 names 2 nodes (09ef831e00112233, 09aa000011223344) — give a longer prefix or the full "
            "key\n");
  auto pruned = go(sc::Prune{"g1"}, Elevation::Elevated);
  EXPECT_EQ(pruned.exit_code, 0);
  EXPECT_EQ(pruned.err, "PRUNED:09aa000011223344: 1 trust row and 0 registry rows removed\n");
  EXPECT_EQ(roster::RosterStore::load().members.size(), 1u);
}

// A member joining its own subnet again would pair with itself: refused with the create's
// words before a code is checked, nothing changed. A node revoked from it must pair again.
TEST_F(SubnetHandlers, JoiningASubnetThisNodeHoldsIsRefusedUnlessRevokedFromIt) {
  subnet::SubnetStore store;
  ASSERT_TRUE(store.create("home"));
  ASSERT_TRUE(store.save());
  auto key = nodeid::load_or_create();
  ASSERT_TRUE(key);
  const std::string before = testing::read_file(perch::subnet_path());
  auto again = go(sc::Join{"home", "12345"}, Elevation::Elevated);
  EXPECT_EQ(again.exit_code, 2);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "SUBNET_EXISTS:home — already a member; `qiv subnet show-code home` shows its code\n");
  EXPECT_EQ(testing::read_file(perch::subnet_path()), before);

  roster::RosterStore roster;
  roster.tombstones.push_back({identity::pubkey_hex(identity::public_key(*key)), "home", "1"});
  ASSERT_TRUE(roster.save());
  EXPECT_TRUE(go(sc::Join{"home", "12345"}, Elevation::Elevated).err.starts_with("INVALID_CODE:home: "));
}

// A node paired again by a member whose clock ran ahead: revoking it again is stamped
// after that admission, or the members would take the tombstone as outdated. Leaving the
// subnet drops its admissions with its other trust rows.
TEST_F(SubnetHandlers, ARevokeComesAfterTheNodesReadmissionAndLeaveDropsIt) {
  subnet::SubnetStore store;
  ASSERT_TRUE(store.create("home"));
  ASSERT_TRUE(store.save());
  const std::string node(64, 'e');
  const uint64_t ahead = ctx(Elevation::Elevated).now_ms + 60'000;
  roster::RosterStore roster;
  roster.members.push_back({.pubkey_hex = node, .subnet = "home"});
  roster.admissions.push_back({node, "home", std::to_string(ahead), std::string(64, 'f'), "signature"});
  ASSERT_TRUE(roster.save());
  auto r = go(sc::Revoke{{node}, true}, Elevation::Elevated);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto after = roster::RosterStore::load();
  ASSERT_EQ(after.tombstones.size(), 1u);
  EXPECT_EQ(after.tombstones[0].stamp, std::to_string(ahead + 1));
  auto left = go(sc::Leave{"home"}, Elevation::Elevated);
  EXPECT_TRUE(left.err.starts_with("SUBNET_LEFT:home: seed, 3 trust rows,")) << left.err;
  EXPECT_TRUE(roster::RosterStore::load().admissions.empty());
}

// `revoke` names no subnet: every word after it is a node. A held subnet's name among
// them, which no node answers to, is refused with nothing revoked, rather than reported
// as an unknown node; a node whose label is that name is still a node.
TEST_F(SubnetHandlers, ASubnetNamedWhereARevokeTakesNodesRevokesNothing) {
  subnet::SubnetStore store;
  ASSERT_TRUE(store.create("day"));
  ASSERT_TRUE(store.save());
  const std::string node(64, 'e');
  roster::RosterStore roster;
  roster.members.push_back({.pubkey_hex = node, .subnet = "day"});
  ASSERT_TRUE(roster.save());
  auto r = go(sc::Revoke{{"day", node}, false}, Elevation::Elevated);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "NOT_A_NODE:day is a subnet — `qiv subnet revoke <node>...` takes nodes only and tombstones each "
                   "in every held subnet that counts it a member; nothing was revoked\n");
  EXPECT_TRUE(roster::RosterStore::load().tombstones.empty());
  EXPECT_EQ(go(sc::Revoke{{"night", node}, false}, Elevation::Elevated).err,
            "NO_SUCH_NODE:night — no trust row names this node\n");
  roster.members.push_back({.pubkey_hex = std::string(64, 'd'), .subnet = "day", .label = "day"});
  ASSERT_TRUE(roster.save());
  auto labelled = go(sc::Revoke{{"day"}, false}, Elevation::Elevated);
  EXPECT_EQ(labelled.exit_code, 0) << labelled.err;
  EXPECT_TRUE(has(labelled.err, "REVOKED:" + std::string(64, 'd') + ": tombstoned in day")) << labelled.err;
}

// The tombstones are saved but the rotation that would retire the revoked node's seed
// is not (a directory stands where the schedule's file belongs): the command says so and
// fails, so a script does not take the node for locked out.
TEST_F(SubnetHandlers, ARevokeWhoseRotationIsNotScheduledFails) {
  subnet::SubnetStore store;
  ASSERT_TRUE(store.create("home"));
  ASSERT_TRUE(store.save());
  const std::string node(64, 'e');
  roster::RosterStore roster;
  roster.members.push_back({.pubkey_hex = node, .subnet = "home"});
  ASSERT_TRUE(roster.save());
  fs::create_directories(perch::identity_dir() / "seed-rotation.json");
  auto r = go(sc::Revoke{{node}, false}, Elevation::Elevated);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_TRUE(has(r.err, "REVOKED:" + node + ": tombstoned in home")) << r.err;
  EXPECT_TRUE(has(r.err, "SEED_ROTATION_SAVE_FAIL: ")) << r.err;
  EXPECT_FALSE(has(r.err, "SEED_ROTATION_SCHEDULED:")) << r.err;
  EXPECT_EQ(roster::RosterStore::load().tombstones.size(), 1u);
}

TEST_F(SubnetHandlers, NotifyResolvesItsSubnetFirst) {
  ::unsetenv("ULK_SESSION_ID");
  ::unsetenv("QIV_AGENT_ID");
  EXPECT_EQ(go(sc::Notify{"hi", std::nullopt, std::nullopt}, Elevation::Elevated).err,
            "NO_HOME_SUBNET: the issuer has no home subnet — pass --target <subnet>\n");
  EXPECT_EQ(go(sc::Notify{"hi", "home", std::nullopt}, Elevation::Elevated).err,
            "NO_SUBNET:home — this node is not a member\n");
  auto bad = go(sc::Notify{"hi", std::nullopt, "../up"}, Elevation::Elevated);
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_TRUE(bad.err.starts_with("INVALID_ID:../up: ")) << bad.err;

  subnet::SubnetStore store;
  ASSERT_TRUE(store.create("home"));
  ASSERT_TRUE(store.save());
  auto perch_dir = perch::resolve_perch_path("issuer", perch::ParentHint::Infer());
  fs::create_directories(perch_dir);
  auto rec = info::InfoJson::make("issuer", "0", 1, "s", "live_agent");
  rec.home_subnet = "elsewhere";
  ASSERT_TRUE(info::write_info(perch_dir, rec));
  EXPECT_EQ(go(sc::Notify{"hi", std::nullopt, "issuer"}, Elevation::Elevated).err,
            "HOME_NOT_MEMBER:elsewhere — the issuer's home subnet is not held on this node; pass --target <subnet>\n");
  rec.home_subnet = "home";
  ASSERT_TRUE(info::write_info(perch_dir, rec));
  // Held: the row is posted into the issuer's home subnet, for the pump to replicate.
  auto held = go(sc::Notify{"hi", std::nullopt, "issuer"}, Elevation::Elevated);
  EXPECT_EQ(held.exit_code, 0);
  auto db = notif::open();
  ASSERT_TRUE(db);
  auto rows = notif::list_open(*db, "home");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].body, "hi");
  EXPECT_EQ((*rows)[0].from_id, "issuer");
}

// A detached subnet keeps its row and is marked under the table until it is attached
// again, as `qiv daemon status` marks it.
TEST_F(SubnetHandlers, TheStatusViewMarksADetachedSubnet) {
  subnet::SubnetStore store;
  ASSERT_TRUE(store.create("home"));
  ASSERT_TRUE(store.create("work"));
  ASSERT_TRUE(store.save());
  ASSERT_EQ(go(sc::Detach{"work", false}, Elevation::Elevated).exit_code, 0);
  const std::string mark = "DETACHED:work: held here but not served — this node neither advertises into, pairs for "
                           "nor connects to it; qiv subnet attach work serves it again\n";
  for (auto view : {go(sc::Status{}, ctx(Elevation::NotElevated)), run(cli::Subnet{}, ctx(Elevation::NotElevated))}) {
    EXPECT_TRUE(view.out.starts_with("SUBNET  NODES  ENDPOINTS\nhome    1      0\nwork    1      0\n" + mark))
        << view.out;
    EXPECT_FALSE(has(view.out, "DETACHED:home")) << view.out;
  }
  ASSERT_EQ(go(sc::Attach{"work", false}, Elevation::Elevated).exit_code, 0);
  EXPECT_FALSE(has(go(sc::Status{}, ctx(Elevation::NotElevated)).out, "DETACHED:"));
  // A damaged file: told once, with its cure, not as a detached line per subnet that
  // attach would then refuse to change.
  testing::write_file(attachment::path(), "{not json");
  const auto damaged = go(sc::Status{}, ctx(Elevation::NotElevated)).out;
  EXPECT_TRUE(has(damaged, "ATTACHMENT_STORE_DAMAGED:" + attachment::path().string() + ": ")) << damaged;
  EXPECT_FALSE(has(damaged, "DETACHED:")) << damaged;
  EXPECT_EQ(damaged.find("ATTACHMENT_STORE_DAMAGED:"), damaged.rfind("ATTACHMENT_STORE_DAMAGED:")) << damaged;
}

TEST_F(SubnetHandlers, StatusViews) {
  auto none = run(cli::Subnet{}, ctx(Elevation::Elevated));
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_TRUE(none.out.starts_with("No subnets registered — this node is standalone.\nThe daemon is NOT running"));
  EXPECT_TRUE(has(none.out, "hint: qiv subnet create <name>"));  // rendered without colour: no backticks
  EXPECT_FALSE(has(none.out, "`"));

  subnet::SubnetStore store;
  ASSERT_TRUE(store.create("home"));
  ASSERT_TRUE(store.create("work"));
  ASSERT_TRUE(store.save());
  auto key = nodeid::load_or_create();
  ASSERT_TRUE(key);
  const std::string self = identity::pubkey_hex(identity::public_key(*key));
  const std::string peer(64, 'b'), quiet(64, 'c'), gone(64, 'd');
  subnet_registry::SubnetRegistry reg;
  reg.by_id["scout"] = {{.node = self, .status = subnet_registry::Status::Active},
                        {.node = peer, .status = subnet_registry::Status::Dormant, .node_label = "lab\x1b[2J"}};
  reg.by_id["quiet"] = {{.node = quiet, .status = subnet_registry::Status::Active, .node_label = "QUIET"}};
  reg.by_id["gone"] = {{.node = gone, .status = subnet_registry::Status::Offline}};
  auto dir = subnet_registry::registry_dir();
  fs::create_directories(dir);
  testing::write_file(dir / "home.json", *subnet_registry::encode(reg));
  Context c = ctx(Elevation::NotElevated);
  testing::write_file(dir / "heard.meta", fmt::format("{{\"{}\":{}}}", peer, c.now_ms - 1000));

  auto table = go(sc::Status{}, c);
  EXPECT_EQ(table.exit_code, 0);
  EXPECT_TRUE(table.out.starts_with("SUBNET  NODES  ENDPOINTS\nhome    4      3\nwork    1      0\n\nwarning: the "
                                    "qiv-core daemon is NOT running"))
      << table.out;
  EXPECT_FALSE(has(table.out, "hint:"));
  auto bare = run(cli::Subnet{}, c);
  EXPECT_TRUE(bare.out.starts_with(table.out.substr(0, table.out.find("warning:")))) << bare.out;
  EXPECT_TRUE(bare.out.ends_with("reachability; start it with any qiv command (or qiv daemon run).\n\nhint: qiv subnet "
                                 "create <name> mints a new subnet on this machine\nhint: qiv subnet join <name> pairs "
                                 "this machine into one (elevated)\nhint: qiv subnet show-code [name] shows a subnet's "
                                 "joining code (elevated)\n"))
      << bare.out;
  EXPECT_FALSE(has(table.out, store.get("home")->seed_hex));

  c.daemon_running = true;
  std::vector<std::pair<std::string, std::string>> probed;
  std::mutex probed_mu;  // the probes run on threads of their own
  c.probe = [&probed, &probed_mu, quiet](const std::string& node, const std::string& over) {
    std::lock_guard l(probed_mu);
    probed.emplace_back(node, over);
    return node == quiet;
  };
  // Rows come in node-id order; this node's id is random.
  auto view_of = [&](const std::map<std::string, std::string>& lines, const std::string& tail) {
    std::string want = "SUBNET  NODES  ENDPOINTS\nhome    4      3\n\nSUBNET home\n  NODE       STATUS   ENDPOINTS\n";
    for (const auto& [node, text] : lines) want += "  " + text + "\n";
    return want + "\n" + tail;
  };
  // No connection list (the endpoint is not bound): the gossip settles the rows, and a
  // row it leaves open has no connection to be asked over.
  c.net_bound = [] { return false; };
  auto nodes = go(sc::Status{"home", true}, c);
  EXPECT_EQ(nodes.exit_code, 0);
  EXPECT_TRUE(probed.empty());
  EXPECT_EQ(nodes.out, view_of({{self, self.substr(0, 8) + "…  online   [1/1]"},
                                {peer, "lab?[2J    online   [0/1]"},
                                {quiet, "QUIET      offline  [1/1]"},
                                {gone, "dddddddd…  offline  [0/1]"}},
                               "connection: no connection — net endpoint not bound (nothing retries: restart the "
                               "daemon)\npeer pump: waiting on network\n"))
      << nodes.out;

  // With the host's connections: a node is online when it answers over the one the host
  // holds (the newest); one heard lately but not connected (the heard table outlives a
  // restart) is offline, and nothing dials it.
  c.net_conns = [&] {
    Context::NetView v;
    v.conns = {{3, quiet}, {5, gone}, {7, quiet}};
    v.pump_tick_ms = c.now_ms;
    return std::optional(v);
  };
  auto live = go(sc::Status{"home", true}, c);
  EXPECT_EQ(live.exit_code, 0);
  std::sort(probed.begin(), probed.end());
  EXPECT_EQ(probed, (std::vector<std::pair<std::string, std::string>>{{quiet, "7 home"}, {gone, "5 home"}}));
  EXPECT_EQ(live.out, view_of({{self, self.substr(0, 8) + "…  online   [1/1]"},
                               {peer, "lab?[2J    offline  [0/1]"},
                               {quiet, "QUIET      online   [1/1]"},
                               {gone, "dddddddd…  offline  [0/1]"}},
                              "connection: " + quiet + " conn 3\nconnection: " + gone + " conn 5\nconnection: " + quiet +
                                  " conn 7\npeer pump: live (last tick 0s ago)\n"))
      << live.out;

  auto ghost = go(sc::Status{"ghost", false}, c);
  EXPECT_EQ(ghost.exit_code, 2);
  EXPECT_EQ(ghost.err, "NO_SUCH_SUBNET:ghost\n");
  EXPECT_EQ(ghost.out, "");
}

}  // namespace
}  // namespace qiv::subnetcmd
