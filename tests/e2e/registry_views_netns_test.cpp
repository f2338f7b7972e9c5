// What a node's endpoint view holds of the others after membership changes under its
// running daemon, in a lab of network namespaces (lab.h):
//   - a node pruned while it was out of the subnet that pairs again is listed and
//     reached by the pruning node, though none of its records changed meanwhile
//     (before, not until the pruning daemon restarted);
//   - a revoked node's endpoints leave every member's view, and the node their node
//     rows, within seconds (before, they stayed, offline, for the eviction window).
// Skipped where namespaces cannot be made.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "lab.h"
#include "mesh_util.h"
#include "testutil.h"

namespace qiv::testing::registry_views {
namespace {

using namespace std::chrono_literals;

TEST(RegistryViews, ANodePrunedWhileOutIsListedAndReachedOnceItPairsAgain) {
  Lab lab(2);
  if (!lab.ok()) GTEST_SKIP() << lab.why();
  ASSERT_EQ(lab.form("lab"), "") << lab[0].log();
  auto l1 = ready_listener(lab, 1, "l1");
  ASSERT_TRUE(within(lab_bound(30s), [&] { return lists(lab, 0, "l1", 1); })) << lab[0].qiv({"endpoint", "list"}).out;
  auto left = lab[1].qiv({"subnet", "leave", "lab"});
  ASSERT_EQ(left.exit_code, 0) << left.err;
  auto pruned = lab[0].qiv({"subnet", "prune", lab[1].short_id()});
  ASSERT_EQ(pruned.exit_code, 0) << pruned.err;
  EXPECT_FALSE(lists(lab, 0, "l1", 1));
  auto joined = lab.join(1, 0, "lab");
  ASSERT_EQ(joined.exit_code, 0) << joined.err;
  EXPECT_TRUE(within(lab_bound(40s), [&] { return lists(lab, 0, "l1", 1); })) << lab[0].qiv({"endpoint", "list"}).out;
  const std::string to = "l1@" + lab[1].short_id();
  auto sent = lab[0].qiv({"send", to, "--from", "s"}, "after-prune");
  EXPECT_EQ(sent.out, "SENT:" + to + "\n") << sent.err;
  EXPECT_TRUE(within(lab_bound(10s), [&] { return contains(l1->text(), ">after-prune<"); })) << l1->text();
}

TEST(RegistryViews, ARevokedNodeLeavesEveryMembersViewAtOnce) {
  Lab lab(3);
  if (!lab.ok()) GTEST_SKIP() << lab.why();
  ASSERT_EQ(lab.form("lab"), "") << lab[0].log();
  auto l2 = ready_listener(lab, 2, "l2");
  ASSERT_TRUE(within(lab_bound(30s), [&] { return lists(lab, 0, "l2", 2) && lists(lab, 1, "l2", 2); }))
      << lab[0].qiv({"endpoint", "list"}).out << lab[1].qiv({"endpoint", "list"}).out;
  auto r = lab[0].qiv({"subnet", "revoke", lab[2].short_id()});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  for (int at : {0, 1})
    EXPECT_TRUE(within(lab_bound(15s), [&] { return !lists(lab, at, "l2", 2) && !shown_online(lab, at, 2); }))
        << "node " << at << "\n" << lab[at].qiv({"endpoint", "list"}).out
        << lab[at].qiv({"subnet", "status", "lab", "--nodes"}).out;
}

}  // namespace
}  // namespace qiv::testing::registry_views
