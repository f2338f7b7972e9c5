// What a node that was revoked leaves behind is told as that, in a lab of network
// namespaces (lab.h, the default configuration): a terminal attached to a session on a
// node that a third node revokes says the attach ended with the revoke, not that the
// node died or the network went down, and a send to that node's endpoint says the node
// was revoked beside the line's usual words. Skipped where namespaces or tmux are missing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>

#include "lab.h"
#include "mesh_util.h"
#include "testutil.h"

namespace qiv::testing::revoke_told {
namespace {

using namespace std::chrono_literals;

const auto kJoin = lab_bound(30s);

// One window of a tmux server of its own running a command of a lab node, then showing
// its exit status ("EXIT=<n>"); the server goes when dropped.
struct Window {
  std::string server = "qiv-revoke-told-" + std::to_string(::getpid());
  bool open(const LabNode& on, const std::vector<std::string>& args) const {
    std::string cmd;
    for (const auto& w : on.argv(args, {})) cmd += "'" + w + "' ";
    cmd += "; echo EXIT=$?; sleep 120";
    return run({"tmux", "-L", server, "-f", "/dev/null", "new-session", "-d", "-x", "250", "-y", "30", cmd}).exit_code == 0;
  }
  std::string screen() const { return run({"tmux", "-L", server, "capture-pane", "-p", "-J", "-t", ":0"}).out; }
  ~Window() { (void)run({"tmux", "-L", server, "kill-server"}); }
};

TEST(RevokeTold, AnAttachEndedByAThirdNodesRevokeAndASendToTheRevokedNodeSayItWasRevoked) {
  if (run({"tmux", "-V"}).exit_code != 0) GTEST_SKIP() << "tmux is not installed";
  Lab lab(3);
  if (!lab.ok()) GTEST_SKIP() << lab.why();
  ASSERT_EQ(lab.form("lab"), "") << lab[0].log();
  ASSERT_TRUE(within(kJoin, [&] { return lab.whole(); })) << lab.describe();
  ASSERT_TRUE(echoer(lab, 1, "w1")) << lab[1].log();
  ASSERT_TRUE(within(kJoin, [&] { return lists(lab, 0, "w1", 1); })) << lab[0].qiv({"endpoint", "list"}).out;
  const std::string target = "w1@" + lab[1].short_id();
  Window window;
  ASSERT_TRUE(window.open(lab[0], {"rc", target, "--view"}));
  ASSERT_TRUE(within(kJoin, [&] { return contains(window.screen(), "harness-up w1"); })) << window.screen();

  auto revoked = lab[2].qiv({"subnet", "revoke", lab[1].id.substr(0, 16)});
  ASSERT_EQ(revoked.exit_code, 0) << revoked.err << revoked.out;
  ASSERT_TRUE(within(kJoin, [&] { return contains(window.screen(), "EXIT="); })) << window.screen();
  const std::string said = window.screen();
  const std::string why = "node [^\n]*\\(" + lab[1].short_id() + "…\\) was revoked from subnet 'lab'";
  EXPECT_TRUE(std::regex_search(said, std::regex("\\[lost '" + target + "' — " + why + ", which ended the attach")))
      << said;
  EXPECT_FALSE(contains(said, "its daemon died")) << said;
  EXPECT_TRUE(contains(said, "EXIT=1")) << said;

  // Once the registry let the node's endpoints go, a send to one names no routable
  // instance, and says why.
  RunResult sent;
  ASSERT_TRUE(within(kJoin, [&] {
    sent = lab[0].qiv({"send", target, "--from", "n0"}, "anyone there?");
    return contains(sent.err, "NO_ENDPOINT:");
  })) << sent.err;
  EXPECT_EQ(sent.exit_code, 1);
  EXPECT_TRUE(std::regex_match(
      sent.err, std::regex("NO_ENDPOINT:" + target + ": no routable remote instance in any visible subnet; " + why + "\n")))
      << sent.err;
}

}  // namespace
}  // namespace qiv::testing::revoke_told
