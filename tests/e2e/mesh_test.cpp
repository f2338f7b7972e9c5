// Two daemons pairing over the real network host on loopback: the joiner dials the
// host's address directly (discovery is off on loopback). A wrong code fails on both
// sides and changes no store; the right code brings the seed and each node into the
// other's roster and connection view; a daemon holding another seed under the same name
// is refused by the seed-proof gate. Commands run on both sides at once share the one
// connection the two daemons keep.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "mesh_util.h"
#include "platform/json.h"
#include "store/roster.h"
#include "testutil.h"

namespace qiv::testing {
namespace {

namespace fs = std::filesystem;

TEST(MeshLoopback, DaemonStatusShowsTheBoundEndpointAndNodeKey) {
  TempHome home;
  ASSERT_EQ(home.run_qiv({"daemon", "start"}).exit_code, 0);
  auto st = home.run_qiv({"daemon", "status"}, no_color());
  ASSERT_EQ(st.exit_code, 0) << st.err;
  auto node = node_of(st.out);
  ASSERT_TRUE(node) << st.out;
  EXPECT_TRUE(fs::exists(home.path() / "identity" / "node.key"));
  auto addrs = bound_addrs(st.out);
  ASSERT_FALSE(addrs.empty()) << st.out;
  for (const auto& a : addrs) EXPECT_TRUE(a.starts_with("127.0.0.1:") || a.starts_with("[::1]:")) << a;
  // The same key across a restart.
  ASSERT_EQ(home.run_qiv({"daemon", "stop"}).exit_code, 0);
  ASSERT_EQ(home.run_qiv({"daemon", "start"}).exit_code, 0);
  auto again = home.run_qiv({"daemon"}, no_color());
  EXPECT_EQ(node_of(again.out), node);
  EXPECT_TRUE(again.out.find("qiv subnets joined") != std::string::npos) << again.out;
}

TEST(MeshLoopback, JoinWithTheCodePairsTwoDaemonsAndAWrongCodeChangesNothing) {
  TempHome a, b, c;
  auto node = [](const TempHome& h) {
    return Node{[&h](const std::vector<std::string>& args, const Env& env) {
                  RunOptions o = no_color();
                  for (const auto& [k, v] : env) o.env[k] = v;
                  return h.run_qiv(args, o);
                },
                h.path()};
  };
  expect_pairing_flow(node(a), node(b), node(c), {});
}

Node node_of_home(const TempHome& h) {
  return Node{[&h](const std::vector<std::string>& args, const Env& env) {
                RunOptions o = no_color();
                for (const auto& [k, v] : env) o.env[k] = v;
                return h.run_qiv(args, o);
              },
              h.path()};
}

// The joiner introduces itself with its machine id; the peer pump keeps the two
// connected (a dropped connection is dialled again once the other daemon is back) and
// stamps its heartbeat; a revocation closes the revoked node's connection, keeps it out
// and rotates the seed (scheduled, or now when forced).
TEST(MeshLoopback, ThePumpRedialsAndARevokedNodeIsShutOut) {
  TempHome ha, hb;
  Node a = node_of_home(ha), b = node_of_home(hb);
  auto [a_id, b_id] = pair_two(a, b);
  ASSERT_FALSE(a_id.empty());
  ASSERT_FALSE(b_id.empty());
  auto roster = Json::parse(read_file(ha.path() / "identity" / "roster.json"));
  bool introduced = false;
  for (const auto& m : roster["members"])
    if (m["pubkey_hex"] == b_id) introduced = std::regex_match(m["machine_id"].get<std::string>(), std::regex("[0-9a-f]{64}"));
  EXPECT_TRUE(introduced) << roster.dump();
  // Both daemons live on this one machine (one label, one machine id): the host's re-key
  // check must not take itself, or the joiner, for an old key.
  EXPECT_TRUE(roster["tombstones"].empty()) << roster.dump();
  auto nodes = b.run({"subnet", "status", "--nodes"});
  EXPECT_TRUE(contains(nodes.out, "peer pump: live (last tick ")) << nodes.out;

  // B goes away and comes back (on another port): its pump dials A again.
  ASSERT_EQ(b.run({"daemon", "stop"}).exit_code, 0);
  EXPECT_TRUE(eventually([&] { return !contains(a.run({"daemon", "status"}).out, "PEER " + b_id); },
                         std::chrono::seconds(40)))
      << a.run({"daemon", "status"}).out;
  ASSERT_EQ(b.run({"daemon", "start"}).exit_code, 0);
  EXPECT_TRUE(eventually([&] { return contains(a.run({"daemon", "status"}).out, "PEER " + b_id + " conn "); },
                         std::chrono::seconds(40)))
      << a.run({"daemon", "status"}).out << b.log();

  // Refusals change nothing.
  const std::string roster_before = read_file(ha.path() / "identity" / "roster.json");
  auto self = a.run({"subnet", "revoke", a_id.substr(0, 10)});
  EXPECT_EQ(self.exit_code, 1);
  EXPECT_TRUE(self.err.starts_with("REVOKE_SELF:" + a_id.substr(0, 10) + " — ")) << self.err;
  auto ghost = a.run({"subnet", "revoke", b_id.substr(0, 10), "ffffffffff"});
  EXPECT_EQ(ghost.err, "NO_SUCH_NODE:ffffffffff — no trust row names this node\n");
  EXPECT_EQ(read_file(ha.path() / "identity" / "roster.json"), roster_before);

  // Revoked with the rotation scheduled, then forced.
  auto later = a.run({"subnet", "revoke", b_id.substr(0, 10)});
  EXPECT_EQ(later.exit_code, 0) << later.err;
  EXPECT_TRUE(contains(later.err, "REVOKED:" + b_id + ": tombstoned in lab — ")) << later.err;
  EXPECT_TRUE(contains(later.err, "SEED_ROTATION_SCHEDULED:lab: at ")) << later.err;
  EXPECT_TRUE(contains(read_file(ha.path() / "identity" / "seed-rotation.json"), "\"lab\""));
  const std::string seed_before = read_file(ha.path() / "identity" / "subnet.json");
  auto now = a.run({"subnet", "revoke", b_id.substr(0, 10), "--force-rotate-seed"});
  EXPECT_EQ(now.exit_code, 0) << now.err;
  EXPECT_TRUE(contains(now.err, "SEED_ROTATED:lab: epoch 2 — ")) << now.err;
  auto subnets = Json::parse(read_file(ha.path() / "identity" / "subnet.json"));
  EXPECT_EQ(subnets["subnets"][0]["epoch"], 2);
  EXPECT_EQ(subnets["subnets"][0]["prev_seed_hex"], Json::parse(seed_before)["subnets"][0]["seed_hex"]);
  EXPECT_FALSE(contains(read_file(ha.path() / "identity" / "seed-rotation.json"), "\"lab\""));

  // A hands B its tombstone and the connection goes: B knows itself out of the subnet
  // and holds no connection to A.
  auto b_knows = [&] {
    const auto doc = Json::parse(read_file(hb.path() / "identity" / "roster.json"));
    for (const auto& t : doc["tombstones"])
      if (t["pubkey_hex"] == b_id && t["subnet"] == "lab") return true;
    return false;
  };
  EXPECT_TRUE(eventually(b_knows)) << b.log();
  EXPECT_TRUE(eventually([&] {
    return contains(a.log(), "PEER_CLOSED:" + b_id + " conn ") || contains(b.log(), "PEER_CLOSED:" + a_id + " conn ");
  })) << a.log() << b.log();
  EXPECT_TRUE(eventually([&] { return !contains(a.run({"daemon", "status"}).out, "PEER " + b_id); }))
      << a.run({"daemon", "status"}).out;
  EXPECT_FALSE(contains(b.run({"daemon", "status"}).out, "PEER " + a_id));
}

// The "PEER {id} conn {n}" lines of a status view.
std::vector<std::string> peer_lines(const std::string& view) {
  std::vector<std::string> out;
  for (size_t at = view.find("PEER "); at != std::string::npos; at = view.find("PEER ", at + 1))
    if (at == 0 || view[at - 1] == '\n') out.push_back(view.substr(at, view.find(" subnets", at) - at));
  return out;
}

// Commands that reach the other node, run on both nodes at once, all go on the one
// connection the two daemons keep: each status view lists it, the same one, throughout.
TEST(MeshLoopback, CommandsFromBothSidesShareTheOneConnectionBetweenTwoDaemons) {
  TempHome ha, hb;
  Node a = node_of_home(ha), b = node_of_home(hb);
  auto [a_id, b_id] = pair_two(a, b);
  ASSERT_FALSE(a_id.empty());
  ASSERT_FALSE(b_id.empty());
  std::vector<std::string> at_a, at_b;
  // The pump of either side may still be settling the pair made at the join.
  ASSERT_TRUE(eventually([&] {
    at_a = peer_lines(a.run({"daemon", "status"}).out);
    at_b = peer_lines(b.run({"daemon", "status"}).out);
    return at_a.size() == 1 && at_b.size() == 1;
  })) << a.run({"daemon", "status"}).out << b.run({"daemon", "status"}).out;
  EXPECT_TRUE(at_a[0].starts_with("PEER " + b_id + " conn ")) << at_a[0];
  EXPECT_TRUE(at_b[0].starts_with("PEER " + a_id + " conn ")) << at_b[0];

  std::atomic<int> failed{0};
  auto ask = [&](const Node& n) {
    for (int i = 0; i < 25; ++i)
      if (n.run({"update", "status"}).exit_code != 0) ++failed;
  };
  std::thread from_b([&] { ask(b); });
  ask(a);
  from_b.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(peer_lines(a.run({"daemon", "status"}).out), at_a);
  EXPECT_EQ(peer_lines(b.run({"daemon", "status"}).out), at_b);
}

TEST(MeshLoopback, DetachAttachPruneAndLeaveChangeOnlyThisNode) {
  TempHome h;
  auto q = [&](const std::vector<std::string>& args) { return h.run_qiv(args, no_color()); };
  ASSERT_EQ(q({"subnet", "create", "lab"}).exit_code, 0);
  ASSERT_EQ(q({"subnet", "create", "work"}).exit_code, 0);
  auto d = q({"subnet", "detach", "lab"});
  EXPECT_EQ(d.exit_code, 0);
  EXPECT_EQ(d.err,
            "SUBNET_DETACHED:lab: this node no longer advertises into, pairs for or connects to it; until the daemon "
            "restarts (--save keeps it)\n");
  EXPECT_TRUE(contains(q({"daemon", "status"}).out, "  lab: detached\n"));
  // A daemon start takes the saved default: the plain detach is gone (create left one
  // running: stop it first).
  ASSERT_EQ(q({"daemon", "stop"}).exit_code, 0);
  ASSERT_EQ(q({"daemon", "start"}).exit_code, 0);
  EXPECT_TRUE(contains(q({"daemon", "status"}).out, "  lab: attached, no connection\n"));
  EXPECT_EQ(q({"subnet", "detach", "lab", "--save"}).exit_code, 0);
  ASSERT_EQ(q({"daemon", "stop"}).exit_code, 0);
  ASSERT_EQ(q({"daemon", "start"}).exit_code, 0);
  EXPECT_TRUE(contains(q({"daemon", "status"}).out, "  lab: detached\n"));
  auto a = q({"subnet", "attach", "lab", "--save"});
  EXPECT_EQ(a.err, "SUBNET_ATTACHED:lab: this node serves it again; saved as the startup default\n");
  EXPECT_EQ(q({"subnet", "detach", "ghost"}).err, "NO_SUCH_SUBNET:ghost\n");

  const std::string gone(64, 'd');
  write_file(h.path() / "identity" / "roster.json",
             R"({"members":[{"pubkey_hex":")" + gone +
                 R"(","subnet":"lab","label":"old","machine_id":"","last_seen":"1","lease_epoch":0}],"tombstones":[]})");
  auto p = q({"subnet", "prune", "dddd"});
  EXPECT_EQ(p.exit_code, 0) << p.err;
  EXPECT_EQ(p.err, "PRUNED:" + gone + ": 1 trust row and 0 registry rows removed\n");
  // Its trust row is gone; the prune is noted, so that another member's copy of the row
  // is not taken back.
  const auto after = roster::RosterStore::load_at(h.path() / "identity" / "roster.json");
  EXPECT_TRUE(after.members.empty());
  EXPECT_NE(after.pruned(gone), nullptr);
  EXPECT_EQ(q({"subnet", "prune", "dddd"}).exit_code, 1);  // nothing names it now

  auto l = q({"subnet", "leave", "work"});
  EXPECT_EQ(l.exit_code, 0) << l.err;
  EXPECT_TRUE(l.err.starts_with("SUBNET_LEFT:work: seed, 0 trust rows, serve-state and registry snapshot removed"))
      << l.err;
  EXPECT_FALSE(contains(read_file(h.path() / "identity" / "subnet.json"), "\"work\""));
  EXPECT_TRUE(contains(read_file(h.path() / "identity" / "subnet.json"), "\"lab\""));
  EXPECT_EQ(q({"subnet", "leave", "work"}).err, "NO_SUCH_SUBNET:work\n");
}

}  // namespace
}  // namespace qiv::testing
