// Delivery state and the hook-side drain through the real binary, with a real daemon on
// a temporary home root: what a sender spooled while nobody listened comes out of
// `qiv api poll` once, in order, and the idle and echo-gate reports land in the perch.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"
#include "daemon_wait.h"

namespace {

using namespace qiv::testing;
namespace fs = std::filesystem;

// Runs a forked daemon on a temporary home and drives the qiv binary against it through its
// command line. SetUp starts the daemon and returns only once it answers, since the tests send and
// poll straight away, and TearDown kills it. Tests bind an agent id to a session id first, because
// the polls and state reports that follow present that session id. Results are checked in the
// command's output and exit code and, for the state reports, as marker files in the agent's perch
// directory.
class Delivery : public ::testing::Test {
 protected:
  TempHome home;
  TempDir scratch;
  pid_t daemon = -1;

  void SetUp() override {
    const fs::path log = scratch.path() / "daemon.log";
    daemon = ::fork();
    if (daemon == 0) {
      ::setenv("QIV_HOME", home.path().c_str(), 1);
      // Opened after the fork, so only the daemon's output goes to the log, which is printed if
      // the daemon never answers.
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execl(QIV_E2E_DAEMON, QIV_E2E_DAEMON, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_TRUE(wait_daemon_answers(home.path())) << read_file(log);
  }
  // Waiting after the kill reaps the child, so the daemon is gone before the fixture's members,
  // the temporary home among them, are destroyed.
  void TearDown() override {
    ::kill(daemon, SIGKILL);
    ::waitpid(daemon, nullptr, 0);
  }

  RunResult q(const std::vector<std::string>& args, const std::string& in = "") const {
    RunOptions o;
    o.stdin_data = in;
    // Taken out of the environment so that identities come from the arguments alone, even when the
    // tests are run from within an agent's session.
    o.unset = {"ULK_SESSION_ID", "QIV_AGENT_ID", "QIV_API_TOKEN"};
    return home.run_qiv(args, o);
  }
  fs::path perch(const std::string& id) const { return home.path() / "ulkery" / id; }
};

TEST_F(Delivery, PollHandsOutWhatWasSpooledOnceAndInOrder) {
  ASSERT_EQ(q({"api", "bind", "b", "--set-session-id", "sess-b"}).exit_code, 0);
  EXPECT_EQ(q({"send", "b", "--from", "a"}, "first <one>").out, "QUEUED:b\n");
  EXPECT_EQ(q({"send", "b", "--from", "c"}, std::string(600, 'z')).out, "QUEUED:b\n");

  // A poll with the wrong session id must hand out nothing and also consume nothing: the next poll
  // still expects both messages.
  auto refused = q({"api", "poll", "b", "--session-id", "someone-else"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");

  auto polled = q({"api", "poll", "b", "--session-id", "sess-b"});
  EXPECT_EQ(polled.exit_code, 0) << polled.err;
  // The body is escaped inside its element, so <one> comes out as &lt;one&gt;, while the 600-byte
  // body arrives uncut.
  EXPECT_EQ(polled.out, "<EVENT type=\"msg\" from=\"a\">first &lt;one&gt;</EVENT>\n"
                        "<EVENT type=\"msg\" from=\"c\">" + std::string(600, 'z') + "</EVENT>\n");
  EXPECT_EQ(polled.err.find("DAEMON_START_WARN"), std::string::npos) << polled.err;
  // Asking for deferred messages too shows that the first poll left nothing held back.
  auto again = q({"api", "poll", "b", "--include-deferred", "--session-id", "sess-b"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.out, "");
}

TEST_F(Delivery, IdleAndBusyReportsKeepTheSentinels) {
  ASSERT_EQ(q({"api", "bind", "d", "--set-session-id", "sess-d"}).exit_code, 0);
  struct Step {
    std::vector<std::string> args;
    std::string err;
    bool idle, gate;
  };
  // The order matters, as each step starts from the files the one before left. Busy removes .idle
  // but keeps the gate, clearing the gate leaves .idle absent, and the last step expects the .idle
  // that the --no-gate step made.
  for (const auto& s : std::vector<Step>{
           {{"api", "state", "idle", "d"}, "IDLE:d (gate-armed)\n", true, true},
           {{"api", "state", "busy", "d"}, "BUSY:d\n", false, true},
           {{"api", "echo-gate", "clear", "d"}, "ECHO_GATE_CLEAR:d\n", false, false},
           {{"api", "state", "idle", "d", "--no-gate"}, "IDLE:d (no-gate)\n", true, false},
           {{"api", "echo-gate", "set", "d"}, "ECHO_GATE_SET:d\n", true, true},
       }) {
    auto args = s.args;
    args.insert(args.end(), {"--session-id", "sess-d"});
    auto r = q(args);
    EXPECT_EQ(r.exit_code, 0) << s.err;
    EXPECT_EQ(r.err, s.err);
    EXPECT_EQ(fs::exists(perch("d") / ".idle"), s.idle) << s.err;
    EXPECT_EQ(fs::exists(perch("d") / ".more-done"), s.gate) << s.err;
  }
}

}  // namespace
