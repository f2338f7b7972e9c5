// A node whose daemon restarts on ports the system picks anew is reached by the very
// first send made right after: the sender may still be dialling the address the old run
// left behind when the restarted node's own connection to it arrives, and the send goes
// on that one instead of waiting out its bound on the dead address. Two machines of the
// mesh lab (lab.h), the default configuration. Skipped where namespaces cannot be made.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "lab.h"
#include "mesh_util.h"
#include "testutil.h"

namespace qiv::testing::restart {
namespace {

using namespace std::chrono_literals;

constexpr int kRounds = 6;

TEST(RestartedReceiver, TheFirstSendRightAfterItsDaemonRestartsArrives) {
  Lab lab(2);
  if (!lab.ok()) GTEST_SKIP() << lab.why();
  ASSERT_EQ(lab.form("lab"), "") << lab[0].log();
  ASSERT_TRUE(within(lab_bound(30s), [&] { return lab.whole(); })) << lab.describe();
  // An endpoint of B's that A's registry lists; after its listener goes, B spools for it.
  {
    auto bob = lab[1].bg({"ready", "bob"}, "bob");
    ASSERT_TRUE(within(lab_bound(20s), [&] { return contains(bob->err(), "READY:bob"); })) << bob->err();
    ASSERT_TRUE(within(lab_bound(30s), [&] {
      return contains(lab[0].qiv({"endpoint", "list"}).out, "(" + lab[1].short_id() + "…)");
    })) << lab[0].qiv({"endpoint", "list"}).out;
  }
  const std::string to_bob = "bob@" + lab[1].short_id();
  // The race is lost or won by milliseconds: several rounds, each a restart and a send
  // at once.
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(lab.stop(1).exit_code, 0) << lab[1].log();
    ASSERT_EQ(lab.start(1).exit_code, 0) << lab[1].log();
    const std::string body = "after-restart-" + std::to_string(round);
    auto sent = lab[0].qiv({"send", to_bob, "--from", "alice"}, body);
    EXPECT_EQ(sent.exit_code, 0) << sent.err << sent.out << lab[0].log();
    EXPECT_EQ(sent.out, "QUEUED:" + to_bob + "\n") << sent.err;
  }
  // Each message is in B's spool exactly once.
  auto drained = lab[1].qiv({"ready", "bob", "--once"});
  for (int round = 0; round < kRounds; ++round) {
    const std::string body = ">after-restart-" + std::to_string(round) + "<";
    const auto first = drained.out.find(body);
    EXPECT_NE(first, std::string::npos) << body << "\n" << drained.out << drained.err;
    if (first != std::string::npos) EXPECT_EQ(drained.out.find(body, first + 1), std::string::npos) << drained.out;
  }
}

}  // namespace
}  // namespace qiv::testing::restart
