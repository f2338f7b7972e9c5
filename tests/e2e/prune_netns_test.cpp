// A prune under a running daemon, as that node's endpoint view and sends see it, in a
// lab of network namespaces (lab.h): a node pruned while it was out of the subnet that
// pairs again is listed and reached by the pruning node, though none of its records
// changed meanwhile (before, not until the pruning daemon restarted). Skipped where
// namespaces cannot be made.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "lab.h"
#include "mesh_util.h"
#include "testutil.h"

namespace qiv::testing::prune {
namespace {

using namespace std::chrono_literals;

TEST(Prune, ANodePrunedWhileOutIsListedAndReachedOnceItPairsAgain) {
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

}  // namespace
}  // namespace qiv::testing::prune
