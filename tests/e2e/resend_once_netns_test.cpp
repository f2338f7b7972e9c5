// A message sent again after its send said it "may still arrive", in a lab of network
// namespaces (lab.h, the default configuration): the node froze holding the first copy;
// the same command run again while it is frozen, and once more after it came back, reach
// the listener once, since every send of that message carries the first one's op id and
// the node's duplicate check takes it once. A different message to the same target is
// its own. Skipped where namespaces cannot be made.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "lab.h"
#include "mesh_util.h"
#include "testutil.h"

namespace qiv::testing::resend_once {
namespace {

using namespace std::chrono_literals;

const auto kJoin = lab_bound(30s);

int count_of(const std::string& text, const std::string& mark) {
  int n = 0;
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) ++n;
  return n;
}

TEST(ResendOnce, TheSameMessageSentAgainAfterItMayStillArriveReachesTheListenerOnce) {
  Lab lab(2);
  if (!lab.ok()) GTEST_SKIP() << lab.why();
  ASSERT_EQ(lab.form("lab"), "") << lab[0].log();
  auto bob = ready_listener(lab, 1, "bob");
  ASSERT_TRUE(contains(bob->err(), "READY:bob")) << bob->err();
  ASSERT_TRUE(within(kJoin, [&] { return lists(lab, 0, "bob", 1); })) << lab[0].qiv({"endpoint", "list"}).out;
  const std::string target = "bob@" + lab[1].short_id();
  auto send = [&](const std::string& body) { return lab[0].qiv({"send", target, "--from", "alice"}, body); };
  ASSERT_EQ(send("before").exit_code, 0);
  ASSERT_TRUE(within(kJoin, [&] { return contains(bob->text(), ">before</EVENT>"); })) << bob->text();

  {
    FrozenPids frozen(daemon_pids_of_home(lab[1].home()));
    ASSERT_FALSE(frozen.pids.empty());
    for (int i = 0; i < 2; ++i) {
      auto r = send("while frozen");
      EXPECT_EQ(r.exit_code, 1) << r.err;
      EXPECT_TRUE(contains(r.err, "so it may still arrive")) << r.err;
    }
  }
  const std::string mark = ">while frozen</EVENT>";
  ASSERT_TRUE(within(kJoin, [&] { return count_of(bob->text(), mark) >= 1; })) << bob->text() << lab[1].log();
  // Sent again now that the node answers: the node knows it, and says it took it.
  auto again = send("while frozen");
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(send("after").exit_code, 0);
  ASSERT_TRUE(within(kJoin, [&] { return contains(bob->text(), ">after</EVENT>"); })) << bob->text();
  EXPECT_EQ(count_of(bob->text(), mark), 1) << bob->text();
  // Answered, the note went: the same words later are a new message.
  EXPECT_EQ(send("while frozen").exit_code, 0);
  EXPECT_TRUE(within(kJoin, [&] { return count_of(bob->text(), mark) == 2; })) << bob->text();
}

}  // namespace
}  // namespace qiv::testing::resend_once
