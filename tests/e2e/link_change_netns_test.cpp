// Nodes whose network changes under a running mesh, in a lab of network namespaces
// (lab.h), the default configuration:
//   - the path between two nodes changes (one moves behind a NAT, or the path dies one
//     way) while a message goes each way at once: a send that fails says truly what
//     became of its message; one whose record provably never reached the other node
//     says nothing reached it, and that message never arrives later;
// Skipped where namespaces cannot be made.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "lab.h"
#include "mesh_util.h"
#include "testutil.h"

namespace qiv::testing::link_change {
namespace {

using namespace std::chrono_literals;

const auto kJoin = lab_bound(30s);

// How many times the listener printed the message with `body`.
int printed(const Background& listener, const std::string& body) {
  const std::string text = listener.text(), mark = ">" + body + "</EVENT>";
  int n = 0;
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) ++n;
  return n;
}

struct TwoListening {
  Lab lab{2};
  std::unique_ptr<Background> l0, l1;
  std::string to0, to1;  // "a0@<node 0>", "a1@<node 1>"

  // Empty when the two nodes are paired, connected, and each lists the other's listener.
  std::string make() {
    if (auto formed = lab.form("lab"); !formed.empty()) return formed;
    if (!within(kJoin, [&] { return lab.whole(); })) return "not whole: " + lab.describe();
    l0 = ready_listener(lab, 0, "a0");
    l1 = ready_listener(lab, 1, "a1");
    if (!contains(l0->err(), "READY:a0") || !contains(l1->err(), "READY:a1")) return l0->err() + l1->err();
    if (!within(kJoin, [&] { return lists(lab, 0, "a1", 1) && lists(lab, 1, "a0", 0); })) return "not listed";
    to0 = "a0@" + lab[0].short_id();
    to1 = "a1@" + lab[1].short_id();
    return "";
  }
};

// A message each way at once, right as the path between the two nodes changes under the
// connection they hold: each send that fails says truly what became of its message.
// One whose record the other node's transport never took, though that node was heard
// on the connection since, says nothing reached it, and the message never arrives later;
// none says it may still arrive and then never delivers it. Cases: node 1 moves behind
// a NAT (a connection where node 1 dialled follows it; others die); node 1 stops hearing
// node 0 while node 0 still hears node 1 (node 0's record goes nowhere), the path
// coming back right after the sends.
TEST(LinkChange, SendsEachWayAsThePathChangesSayTrulyWhatBecameOfTheirMessage) {
  enum class Change { BehindNat, OneWayCut };
  for (const Change change : {Change::BehindNat, Change::OneWayCut}) {
    SCOPED_TRACE(change == Change::BehindNat ? "behind a NAT" : "cut one way");
    TwoListening two;
    if (!two.lab.ok()) GTEST_SKIP() << two.lab.why();
    ASSERT_EQ(two.make(), "") << two.lab[0].log() << two.lab[1].log();
    Lab& lab = two.lab;
    // The held connection carries a message each way first.
    ASSERT_EQ(lab[0].qiv({"send", two.to1, "--from", "a0"}, "before").exit_code, 0);
    ASSERT_EQ(lab[1].qiv({"send", two.to0, "--from", "a1"}, "before").exit_code, 0);
    ASSERT_TRUE(change == Change::BehindNat ? lab.move_behind_nat(1) : lab.drop_udp_from(1, 0));
    RunResult from0, from1;
    std::thread other([&] { from1 = lab[1].qiv({"send", two.to0, "--from", "a1"}, "changed-to-a0"); });
    from0 = lab[0].qiv({"send", two.to1, "--from", "a0"}, "changed-to-a1");
    other.join();
    if (change == Change::OneWayCut) {
      lab.pass_udp(1);
      // Node 1 heard nothing of node 0's record, and node 0 heard node 1's on the
      // connection: that record provably reached nothing.
      EXPECT_EQ(from0.exit_code, 1) << from0.out << from0.err;
      EXPECT_TRUE(contains(from0.err, "is offline: nothing reached it")) << from0.err;
    }
    // Once the two are connected again, a message each way arrives; by then one still on
    // its way on a connection that stands has arrived too.
    ASSERT_TRUE(within(lab_bound(90s), [&] { return lab.whole(); })) << lab.describe();
    EXPECT_TRUE(within(lab_bound(30s), [&] {
      return lab[0].qiv({"send", two.to1, "--from", "a0"}, "after").exit_code == 0 &&
             lab[1].qiv({"send", two.to0, "--from", "a1"}, "after").exit_code == 0;
    }));
    EXPECT_TRUE(within(lab_bound(20s), [&] { return printed(*two.l1, "after") && printed(*two.l0, "after"); }))
        << two.l0->text() << two.l1->text();
    std::this_thread::sleep_for(3s);
    struct Case {
      const RunResult& sent;
      const std::string& target;
      const Background& listener;
      std::string body;
    };
    for (const Case& c :
         {Case{from0, two.to1, *two.l1, "changed-to-a1"}, Case{from1, two.to0, *two.l0, "changed-to-a0"}}) {
      SCOPED_TRACE(c.body);
      const int n = printed(c.listener, c.body);
      EXPECT_LE(n, 1) << c.listener.text();
      if (c.sent.exit_code == 0) {
        EXPECT_EQ(n, 1) << c.listener.text();
        continue;
      }
      EXPECT_EQ(c.sent.exit_code, 1) << c.sent.err;
      EXPECT_TRUE(std::regex_search(c.sent.err, std::regex("^SEND_FAIL:" + c.target + ": node [^\n]* is offline: ")))
          << c.sent.err;
      if (contains(c.sent.err, "nothing reached it")) EXPECT_EQ(n, 0) << c.listener.text();
      // A message that can no longer arrive is not said to be one that may.
      if (contains(c.sent.err, "may still arrive")) EXPECT_EQ(n, 1) << c.sent.err;
    }
  }
}

// A node whose own link went down sends on the connection it still holds: its kernel
// takes none of the datagrams (no route is left), so none of the message left the node,
// and the failure says nothing reached the other node, not that the message may still
// arrive; nor does it arrive once the link is back.
TEST(LinkChange, ASendFromANodeWhoseLinkIsDownSaysNothingReachedTheOtherNode) {
  TwoListening two;
  if (!two.lab.ok()) GTEST_SKIP() << two.lab.why();
  ASSERT_EQ(two.make(), "") << two.lab[0].log() << two.lab[1].log();
  Lab& lab = two.lab;
  ASSERT_EQ(lab[0].qiv({"send", two.to1, "--from", "a0"}, "before").exit_code, 0);
  ASSERT_EQ(run({"ip", "-n", lab[0].ns, "link", "set", "eth0", "down"}).exit_code, 0);
  auto sent = lab[0].qiv({"send", two.to1, "--from", "a0"}, "while-down");
  EXPECT_EQ(sent.exit_code, 1) << sent.out << sent.err;
  EXPECT_TRUE(std::regex_search(sent.err, std::regex("^SEND_FAIL:" + two.to1 + ": node [^\n]* is offline: nothing reached it")))
      << sent.err << lab[0].log();
  EXPECT_TRUE(contains(sent.err, ": none of the message left this node, whose link or route is down")) << sent.err;
  EXPECT_FALSE(contains(sent.err, "may still arrive")) << sent.err;

  ASSERT_EQ(run({"ip", "-n", lab[0].ns, "link", "set", "eth0", "up"}).exit_code, 0);
  ASSERT_TRUE(within(lab_bound(90s), [&] { return lab.whole(); })) << lab.describe();
  EXPECT_TRUE(within(lab_bound(30s), [&] { return lab[0].qiv({"send", two.to1, "--from", "a0"}, "after").exit_code == 0; }));
  EXPECT_TRUE(within(lab_bound(20s), [&] { return printed(*two.l1, "after") == 1; })) << two.l1->text();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(printed(*two.l1, "while-down"), 0) << two.l1->text();
}

// A send to a node whose daemon was killed (and nothing starts it again), on the
// connection this node still holds: the node's kernel refuses every datagram for the
// port (port unreachable), so no process took the message, and a run started there later
// does not hold the connection. The failure says nothing reached the node, not that the
// message may still arrive; nor does it arrive once the node runs again.
TEST(LinkChange, ASendToANodeWhoseDaemonWasKilledSaysNothingReachedIt) {
  TwoListening two;
  if (!two.lab.ok()) GTEST_SKIP() << two.lab.why();
  ASSERT_EQ(two.make(), "") << two.lab[0].log() << two.lab[1].log();
  Lab& lab = two.lab;
  ASSERT_EQ(lab[0].qiv({"send", two.to1, "--from", "a0"}, "before").exit_code, 0);
  two.l1.reset();  // its `qiv ready` would start the daemon again
  lab.kill9(1);
  auto sent = lab[0].qiv({"send", two.to1, "--from", "a0"}, "to-the-killed");
  EXPECT_EQ(sent.exit_code, 1) << sent.out << sent.err;
  EXPECT_TRUE(std::regex_search(sent.err, std::regex("^SEND_FAIL:" + two.to1 + ": node [^\n]* is offline: nothing reached it")))
      << sent.err << lab[0].log();
  EXPECT_TRUE(contains(sent.err, ": its port refused the message (no daemon runs there)")) << sent.err;
  EXPECT_FALSE(contains(sent.err, "may still arrive")) << sent.err;
  ASSERT_TRUE(lab.daemon_pids(1).empty()) << lab[1].log();

  two.l1 = ready_listener(lab, 1, "a1");
  ASSERT_TRUE(contains(two.l1->err(), "READY:a1")) << two.l1->err() << lab[1].log();
  EXPECT_TRUE(within(lab_bound(60s), [&] { return lab[0].qiv({"send", two.to1, "--from", "a0"}, "after").exit_code == 0; }));
  EXPECT_TRUE(within(lab_bound(20s), [&] { return printed(*two.l1, "after") == 1; })) << two.l1->text();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(printed(*two.l1, "to-the-killed"), 0) << two.l1->text();
}

}  // namespace
}  // namespace qiv::testing::link_change
