// Two daemons pairing over the real network host on loopback: the joiner dials the
// host's address directly (discovery is off on loopback). A wrong code fails on both
// sides and changes no store; the right code brings the seed and each node into the
// other's roster and connection view; a daemon holding another seed under the same name
// is refused by the seed-proof gate.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "mesh_util.h"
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
  // A daemon start takes the saved default: the plain detach is gone.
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
  EXPECT_FALSE(contains(read_file(h.path() / "identity" / "roster.json"), gone));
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
