// The adapters shipped under examples/adapters, as a user takes them: each registers
// without a warning; the hook-driven harness, played by its script, gets a message
// delivered to its listener; the shell comes up under `qiv endpoint run --start`, is
// listed, and attached it runs commands and, with its listener line typed, receives a
// message too.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "mesh_util.h"
#include "testutil.h"

namespace qiv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kExamples = QIV_EXAMPLE_ADAPTERS;

// The home holds the program's state, and work holds the output and logs of the harness, apart
// from it.
class ExampleAdapters : public ::testing::Test {
 protected:
  TempHome home;
  TempDir work;

  // Clears the variables that would tie a run to the caller's own session. Standard input is set
  // only for non-empty text, as when sending a message.
  RunResult q(const std::vector<std::string>& args, const std::string& in = "") const {
    RunOptions o = no_color();
    o.unset = {"ULK_SESSION_ID", "QIV_AGENT_ID", "QIV_API_TOKEN", "QIV_ENDPOINT_ID"};
    if (!in.empty()) o.stdin_data = in;
    return home.run_qiv(args, o);
  }
};

TEST_F(ExampleAdapters, EachRegistersWithoutAWarning) {
  struct Case {
    std::string dir, line;
  };
  const Case cases[] = {
      {"hook-harness", "ADAPTER_ADD:hook-harness:Harness:Copy (registered)\n"},
      {"pty-shell", "ADAPTER_ADD:pty-shell:Harness:Copy (registered)\n"},
  };
  for (const auto& c : cases) {
    auto r = q({"adapter", "add", (kExamples / c.dir).string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The whole of stderr is compared, so one extra warning line fails the test.
    EXPECT_EQ(r.err, c.line + "ADAPTER_INSTALL_SKIP: no [update] avenue (manifest-only adapter)\n");
  }
}

TEST_F(ExampleAdapters, TheHookHarnessGetsAMessageDelivered) {
  ASSERT_EQ(q({"adapter", "add", (kExamples / "hook-harness").string()}).exit_code, 0);
  const fs::path out = work.path() / "listener.out";
  // Runs in the background because the script has to be listening while the test sends to it.
  Background harness({"env", "-u", "ULK_SESSION_ID", "-u", "QIV_AGENT_ID", "QIV_HOME=" + home.path().string(),
                      "QIV=" + qiv_binary(), "sh", (kExamples / "hook-harness" / "play-harness.sh").string(), "agent1",
                      "sess-1", out.string()},
                     work.path() / "harness.log");
  // Sending waits for READY, which shows the listener is up. The script's listener writes its
  // stderr beside the output file, with .err added.
  ASSERT_TRUE(eventually([&] { return contains(file_or_empty(out.string() + ".err"), "READY:agent1\n"); }, 30s))
      << file_or_empty(out.string() + ".err") << harness.err();
  auto sent = q({"send", "agent1", "--from", "tester"}, "hello harness");
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  // The script ends on its own after the delivery; waiting for it first means the output and hook
  // log are complete when read.
  EXPECT_EQ(harness.wait(), 0) << harness.err();
  EXPECT_EQ(file_or_empty(out), "<EVENT type=\"msg\" from=\"tester\">hello harness</EVENT>\n");
  const std::string hooks = harness.err();
  // One contiguous match, so it checks the order of the hooks as well as their presence.
  EXPECT_TRUE(contains(hooks, "BUSY:agent1\nIDLE:agent1 (gate-armed)\nSESSION_END:agent1 (soft")) << hooks;
}

TEST_F(ExampleAdapters, TheShellRunsUnderEndpointRunAndReceivesWithItsListener) {
  if (run({"tmux", "-V"}).exit_code != 0) GTEST_SKIP() << "tmux is not installed";
  ASSERT_EQ(q({"adapter", "add", (kExamples / "pty-shell").string()}).exit_code, 0);
  auto started = q({"endpoint", "run", "--adapter", "pty-shell", "--id", "sh1", "--start"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  EXPECT_TRUE(contains(started.err, "ENDPOINT_RUN_STARTED:sh1 (attach with qiv rc sh1)")) << started.err;
  auto listed = q({"endpoint", "list"});
  EXPECT_TRUE(contains(listed.out, "sh1")) << listed.out;
  EXPECT_TRUE(contains(listed.out, "attach: qiv rc sh1")) << listed.out;

  // The process id gives each run its own tmux server, apart from the user's and from parallel
  // runs.
  const std::string server = "qiv-example-" + std::to_string(::getpid());
  // Kills the server from a destructor, so it also goes away when an ASSERT leaves the test early.
  struct Tmux {
    std::string name;
    ~Tmux() { (void)run({"tmux", "-L", name, "kill-server"}); }
  } tmux{server};
  // The -J option joins wrapped lines, without which a text crossing the 120-column edge would not
  // be found.
  auto screen = [&] { return run({"tmux", "-L", server, "capture-pane", "-p", "-J", "-t", ":0"}).out; };
  // A failed ASSERT here leaves only the lambda; the wait after each call is what stops the test.
  auto type = [&](const std::string& line) {
    ASSERT_EQ(run({"tmux", "-L", server, "send-keys", "-t", ":0", line, "Enter"}).exit_code, 0);
  };
  // An empty configuration keeps the user's tmux settings out, and the trailing sleep holds the
  // pane open after rc ends so its last output can still be read.
  ASSERT_EQ(run({"tmux", "-L", server, "-f", "/dev/null", "new-session", "-d", "-x", "120", "-y", "40",
                 "env QIV_HOME=" + home.path().string() + " " + qiv_binary() + " rc sh1; sleep 60"})
                .exit_code,
            0);
  // The typed line shows up on the screen too, but it holds the formula and the variable name.
  // Only a shell that ran it prints sum=42 and id=sh1.
  type("echo sum=$((6*7)) id=$QIV_ENDPOINT_ID");
  ASSERT_TRUE(eventually([&] { return contains(screen(), "sum=42 id=sh1"); })) << screen();
  // The listener line of the guide, with this build's qiv.
  type("QIV_BIN=" + qiv_binary() + "; $QIV_BIN api listen \"$QIV_ENDPOINT_ID\" --parent-pid $$ &");
  // The listener runs as a background job of the shell, so both its READY line and the message
  // appear in this pane.
  ASSERT_TRUE(eventually([&] { return contains(screen(), "READY:sh1"); }, 30s)) << screen();
  auto sent = q({"send", "sh1", "--from", "tester"}, "hello shell");
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_TRUE(eventually([&] { return contains(screen(), "<EVENT type=\"msg\" from=\"tester\">hello shell</EVENT>"); }))
      << screen();
}

}  // namespace
}  // namespace qiv::testing
