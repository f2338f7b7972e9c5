// An address told of the wrong node, in a lab of network namespaces (lab.h): node 0's
// roster entry for node 1 is rewritten to carry node 2's address, and node 2 runs an
// endpoint of the same name as node 1's. A message for node 1's endpoint fails at the
// dial, saying which node the address reached, and node 2 gets nothing (before, the
// message went to node 2's endpoint and the sender was told SENT). Skipped where
// namespaces cannot be made.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "lab.h"
#include "mesh_util.h"
#include "store/roster.h"
#include "testutil.h"

namespace qiv::testing::wrong_node {
namespace {

using namespace std::chrono_literals;

TEST(WrongNode, AMessageForAMemberWhoseRosterAddressNamesAnotherNodeIsNotDelivered) {
  Lab lab(3);
  if (!lab.ok()) GTEST_SKIP() << lab.why();
  ASSERT_EQ(lab.form("lab"), "") << lab[0].log();
  auto l1 = ready_listener(lab, 1, "l1");
  auto twin = ready_listener(lab, 2, "l1");
  ASSERT_TRUE(within(lab_bound(30s), [&] { return lists(lab, 0, "l1", 1) && lists(lab, 0, "l1", 2); }))
      << lab[0].qiv({"endpoint", "list"}).out;
  const std::string to = "l1@" + lab[1].short_id();
  auto sent = lab[0].qiv({"send", to, "--from", "s"}, "first");
  ASSERT_EQ(sent.out, "SENT:" + to + "\n") << sent.err;
  {
    const auto path = lab[0].home() / "identity" / "roster.json";
    auto lock = roster::change_lock(path);
    ASSERT_TRUE(lock) << lock.error();
    auto r = roster::RosterStore::load_at(path);
    const auto* other = r.member("lab", lab[2].id);
    ASSERT_TRUE(other && other->address) << file_or_empty(path);
    const Json wrong = *other->address;
    bool found = false;
    for (auto& m : r.members)
      if (m.pubkey_hex == lab[1].id) {
        m.address = wrong;
        m.lease_epoch += 1000;  // above any lease node 1 hands on meanwhile
        found = true;
      }
    ASSERT_TRUE(found) << file_or_empty(path);
    ASSERT_TRUE(r.save_at(path));
  }
  auto again = lab[0].qiv({"send", to, "--from", "s"}, "second");
  EXPECT_NE(again.exit_code, 0);
  EXPECT_EQ(again.out, "");
  EXPECT_TRUE(contains(again.err, "SEND_FAIL:" + to + ": ")) << again.err;
  EXPECT_TRUE(contains(again.err, "the address reached " + lab[2].id + ", not this member")) << again.err;
  // A message on its way would be there within this.
  std::this_thread::sleep_for(lab_bound(2s));
  EXPECT_FALSE(contains(twin->text(), ">second<")) << twin->text();
  EXPECT_TRUE(contains(l1->text(), ">first<")) << l1->text();
  EXPECT_FALSE(contains(l1->text(), ">second<")) << l1->text();
}

}  // namespace
}  // namespace qiv::testing::wrong_node
