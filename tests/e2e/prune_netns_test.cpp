// Pruning, on the wire, in a lab of network namespaces (lab.h):
//   - a node pruned as dead on one member is not handed back by the members that still
//     hold it (the prune stays that member's own), nor are its endpoints listed there
//     again, and it is a member again once it pairs again;
//   - one pruned while alive is a member again once it connects and proves the seed, on
//     its old address and lease, while one pruned with it that proves nothing stays out;
//   - one pruned while connected is a member again within seconds, its endpoints listed
//     again, and a send made at once arrives or says why not.
// Skipped where namespaces cannot be made.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "lab.h"
#include "lab_roster.h"
#include "mesh_util.h"
#include "platform/json.h"
#include "testutil.h"

namespace qiv::testing::prune {
namespace {

using namespace std::chrono_literals;

const auto kJoin = lab_bound(30s);
const auto kHeal = lab_bound(10s);

// The other members keep handing over the rosters they hold, so a prune on one member
// was undone within seconds; it holds now through a fresh exchange with every other
// member, while they keep the node (a prune is no revoke). The node's endpoints stay
// unlisted there too: the daemon kept them in memory and wrote them back with the
// subnet's next registry change.
TEST(Membership, APrunedNodeStaysOutThoughTheOthersHoldItUntilItPairsAgain) {
  Lab lab(3);
  if (!lab.ok()) GTEST_SKIP() << lab.why();
  ASSERT_EQ(lab.form("lab"), "") << lab[0].log();
  ASSERT_TRUE(within(kJoin, [&] { return lab.whole(); })) << lab.describe();
  {
    auto l2 = ready_listener(lab, 2, "l2");
    ASSERT_TRUE(within(kJoin, [&] { return lists(lab, 0, "l2", 2); })) << lab[0].qiv({"endpoint", "list"}).out;
  }
  ASSERT_EQ(lab.stop(2).exit_code, 0);  // gone, as a machine that re-paired under a new identity is
  auto pruned = lab[0].qiv({"subnet", "prune", lab[2].short_id()});
  EXPECT_EQ(pruned.exit_code, 0) << pruned.err;
  EXPECT_TRUE(contains(pruned.err, "PRUNED:" + lab[2].id + ": 1 trust row and ")) << pruned.err;
  EXPECT_FALSE(roster_holds(lab[0], lab[2].id));
  EXPECT_FALSE(lists(lab, 0, "l2", 2));
  // A send to its endpoint names no routable instance, and says the node was pruned here.
  auto sent = lab[0].qiv({"send", "l2@" + lab[2].short_id(), "--from", "n0"}, "anyone there?");
  EXPECT_EQ(sent.exit_code, 1);
  EXPECT_EQ(sent.err, "NO_ENDPOINT:l2@" + lab[2].short_id() + ": no routable remote instance in any visible subnet; node " +
                          lab[2].short_id() + "… was pruned from this node's roster (`qiv subnet prune`); it is a member "
                          "here again once it pairs again or proves it holds the current seed\n");
  // A fresh seed-gate exchange and roster feed with the member that still holds the node.
  ASSERT_EQ(lab.stop(1).exit_code, 0);
  ASSERT_EQ(lab.start(1).exit_code, 0) << lab[1].log();
  ASSERT_TRUE(within(kHeal, [&] { return lab.peers(0).connected(lab[1].id) && lab.peers(1).connected(lab[0].id); }))
      << lab.describe();
  // A registry change in the subnet: node 0 writes its registry file again.
  auto l1 = ready_listener(lab, 1, "l1");
  ASSERT_TRUE(within(kJoin, [&] { return lists(lab, 0, "l1", 1); })) << lab[0].qiv({"endpoint", "list"}).out;
  EXPECT_FALSE(lists(lab, 0, "l2", 2)) << lab[0].qiv({"endpoint", "list"}).out;
  // The roster rounds that brought it back within 15 s, and then some.
  EXPECT_FALSE(within(lab_bound(20s), [&] { return roster_holds(lab[0], lab[2].id); }))
      << file_or_empty(lab[0].home() / "identity" / "roster.json");
  EXPECT_TRUE(roster_holds(lab[1], lab[2].id));
  EXPECT_EQ(shown_online(lab, 0, 2), std::nullopt) << lab[0].qiv({"subnet", "status", "lab", "--nodes"}).out;

  // Not dead after all: it leaves and pairs again (through the member that kept it).
  ASSERT_EQ(lab.start(2).exit_code, 0) << lab[2].log();
  ASSERT_EQ(lab[2].qiv({"subnet", "leave", "lab"}).exit_code, 0);
  auto joined = lab.join(2, 1, "lab");
  ASSERT_EQ(joined.exit_code, 0) << joined.err;
  EXPECT_TRUE(within(kJoin, [&] { return roster_holds(lab[0], lab[2].id) && lab.peers(0).connected(lab[2].id); }))
      << lab.describe() << file_or_empty(lab[0].home() / "identity" / "roster.json");
}

// Node n's roster notes a prune of node id `of`.
bool prune_noted(const LabNode& n, const std::string& of) {
  auto doc = Json::parse(file_or_empty(n.home() / "identity" / "roster.json"), nullptr, false);
  if (!doc.is_object() || !doc.contains("prunes")) return false;
  for (const auto& p : doc["prunes"])
    if (p.value("pubkey_hex", "") == of) return true;
  return false;
}

// Node 2 was not dead after all: it comes back on its old address without a new lease,
// dials node 0, proves the seed, and is a member there again without pairing. Node 1,
// pruned with it and down, proves nothing: node 2's roster, which still holds it, does
// not bring it back.
TEST(Membership, APrunedNodeThatProvesTheSeedIsAMemberAgainAndOneThatProvesNothingStaysOut) {
  Lab lab(3);
  if (!lab.ok()) GTEST_SKIP() << lab.why();
  ASSERT_EQ(lab.form("lab"), "") << lab[0].log();
  ASSERT_TRUE(within(kJoin, [&] { return lab.whole(); })) << lab.describe();
  ASSERT_EQ(lab.stop(1).exit_code, 0);
  for (int n : {1, 2}) {
    auto pruned = lab[0].qiv({"subnet", "prune", lab[n].short_id()});
    ASSERT_EQ(pruned.exit_code, 0) << pruned.err;
    EXPECT_TRUE(prune_noted(lab[0], lab[n].id));
  }
  EXPECT_FALSE(roster_holds(lab[0], lab[2].id));
  ASSERT_EQ(lab.stop(2).exit_code, 0);
  ASSERT_EQ(lab.start(2).exit_code, 0) << lab[2].log();
  EXPECT_TRUE(within(kJoin, [&] { return roster_holds(lab[0], lab[2].id) && lab.peers(0).connected(lab[2].id); }))
      << lab.describe() << file_or_empty(lab[0].home() / "identity" / "roster.json");
  EXPECT_FALSE(prune_noted(lab[0], lab[2].id));
  EXPECT_TRUE(within(kHeal, [&] { return shown_online(lab, 0, 2) == true; }))
      << lab[0].qiv({"subnet", "status", "lab", "--nodes"}).out;
  // Node 2's roster rounds hand node 1's entries over, at the lease node 0 pruned.
  EXPECT_TRUE(roster_holds(lab[2], lab[1].id));
  EXPECT_FALSE(within(lab_bound(20s), [&] { return roster_holds(lab[0], lab[1].id); }))
      << file_or_empty(lab[0].home() / "identity" / "roster.json");
  EXPECT_TRUE(prune_noted(lab[0], lab[1].id));
}

// A send's outcome while its peer may be pruned: said sent, and then it arrives; or a
// failure that names why. Never said sent and lost.
void expect_told_truly(const RunResult& r, const Background& at, const std::string& what) {
  if (r.out.starts_with("SENT:")) {
    EXPECT_TRUE(within(lab_bound(10s), [&] { return contains(at.text(), ">" + what + "<"); }))
        << what << " said sent, never arrived: " << at.text();
  } else {
    EXPECT_NE(r.exit_code, 0) << r.out << r.err;
    EXPECT_FALSE(r.err.empty()) << r.out;
  }
}

// Node 2 is up and connected when node 0 prunes it by mistake: node 0 ends the
// connection, node 2 dials again and proves the seed, and within seconds it is a member
// there again without pairing, its endpoints listed, and messages cross both ways; a
// message sent at once either arrives or fails saying why. Node 1, pruned with it while
// down, proves nothing and stays out.
TEST(Membership, ALiveNodePrunedByMistakeIsAMemberAgainAtOnceAndOneThatProvesNothingStaysOut) {
  Lab lab(3);
  if (!lab.ok()) GTEST_SKIP() << lab.why();
  ASSERT_EQ(lab.form("lab"), "") << lab[0].log();
  ASSERT_TRUE(within(kJoin, [&] { return lab.whole(); })) << lab.describe();
  ASSERT_EQ(lab.stop(1).exit_code, 0);
  auto l0 = ready_listener(lab, 0, "l0");
  auto l2 = ready_listener(lab, 2, "l2");
  ASSERT_TRUE(contains(l0->err(), "READY:l0") && contains(l2->err(), "READY:l2")) << l0->err() << l2->err();
  ASSERT_TRUE(within(kJoin, [&] { return lists(lab, 0, "l2", 2) && lists(lab, 2, "l0", 0); }))
      << lab[0].qiv({"endpoint", "list"}).out;
  ASSERT_TRUE(lab.peers(0).connected(lab[2].id)) << lab.describe();
  const std::string to_0 = "l0@" + lab[0].short_id(), to_2 = "l2@" + lab[2].short_id();
  for (int n : {1, 2}) {
    auto pruned = lab[0].qiv({"subnet", "prune", lab[n].short_id()});
    ASSERT_EQ(pruned.exit_code, 0) << pruned.err;
    EXPECT_TRUE(prune_noted(lab[0], lab[n].id));
  }
  expect_told_truly(lab[0].qiv({"send", to_2, "--from", "x"}, "at-once-there"), *l2, "at-once-there");
  expect_told_truly(lab[2].qiv({"send", to_0, "--from", "x"}, "at-once-back"), *l0, "at-once-back");
  EXPECT_TRUE(within(kHeal, [&] { return roster_holds(lab[0], lab[2].id) && lab.peers(0).connected(lab[2].id); }))
      << lab.describe() << file_or_empty(lab[0].home() / "identity" / "roster.json") << lab[0].log();
  EXPECT_FALSE(prune_noted(lab[0], lab[2].id));
  ASSERT_TRUE(within(kHeal, [&] { return lists(lab, 0, "l2", 2); })) << lab[0].qiv({"endpoint", "list"}).out;
  auto there = lab[0].qiv({"send", to_2, "--from", "x"}, "again-there");
  EXPECT_EQ(there.out, "SENT:" + to_2 + "\n") << there.err;
  auto back = lab[2].qiv({"send", to_0, "--from", "x"}, "again-back");
  EXPECT_EQ(back.out, "SENT:" + to_0 + "\n") << back.err;
  EXPECT_TRUE(within(lab_bound(10s), [&] { return contains(l2->text(), ">again-there<"); })) << l2->text();
  EXPECT_TRUE(within(lab_bound(10s), [&] { return contains(l0->text(), ">again-back<"); })) << l0->text();
  // Node 2's roster rounds hand node 1's entries over, at the lease node 0 pruned.
  EXPECT_FALSE(within(lab_bound(15s), [&] { return roster_holds(lab[0], lab[1].id); }))
      << file_or_empty(lab[0].home() / "identity" / "roster.json");
  EXPECT_TRUE(prune_noted(lab[0], lab[1].id));
}

}  // namespace
}  // namespace qiv::testing::prune
