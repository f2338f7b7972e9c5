// A node whose daemon is only paused (SIGSTOP: a daemon that is slow or swamped, not
// gone), in a lab of network namespaces (lab.h) with the default configuration: every
// command that needs the daemon waits a bounded time for the one that runs, never starts
// a second beside it, and fails saying the daemon runs but does not answer (its pid);
// once it runs again the same command succeeds. Skipped where namespaces cannot be made.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "lab.h"
#include "mesh_util.h"
#include "testutil.h"

namespace qiv::testing::paused_daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The error names the daemon as running and not answering, under the pid of one of
// `daemon`'s processes (the one that holds its seed socket).
bool names_one_of(const std::string& err, const std::vector<pid_t>& daemon) {
  std::smatch m;
  if (!std::regex_search(err, m, std::regex("daemon is running \\(pid ([0-9]+)\\) but not answering[^\n]*\n")))
    return false;
  return std::find(daemon.begin(), daemon.end(), std::stoi(m[1].str())) != daemon.end();
}

TEST(PausedDaemon, CommandsWaitForTheStoppedDaemonStartNoSecondAndSucceedOnceItRunsAgain) {
  Lab lab(2);
  if (!lab.ok()) GTEST_SKIP() << lab.why();
  ASSERT_EQ(lab.form("lab"), "") << lab[0].log();
  auto bob = ready_listener(lab, 1, "bob");
  ASSERT_TRUE(within(lab_bound(30s), [&] { return lists(lab, 0, "bob", 1); })) << lab[0].log();
  const std::string target = "bob@" + lab[1].short_id();
  const fs::path src = lab[0].home() / "p.bin";
  write_random_file(src, 64 << 10);
  const fs::path served = lab[1].home() / "transfers" / "bob" / "f.bin";
  fs::create_directories(served.parent_path());
  write_random_file(served, 64 << 10);

  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::optional<std::string> in;
    std::string done;  // in the output of a run that succeeded
  };
  const std::vector<Case> cases{
      {"push", {"send", target, "--file", src.string(), "--as", "p.bin"}, {}, "XFER_SENT:" + target},
      {"fetch", {"send", target, "--fetch", "f.bin", "--as", (lab[0].home() / "f.bin").string()}, {}, "XFER_FETCHED:" + target},
      {"message", {"send", target, "--from", "alice"}, "while paused", "SENT:" + target},
      {"daemon start", {"daemon", "start"}, {}, ""},
  };

  auto daemon = lab.daemon_pids(0);
  std::sort(daemon.begin(), daemon.end());
  ASSERT_FALSE(daemon.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      FrozenPids frozen(daemon);
      auto r = lab[0].qiv(c.args, c.in);
      EXPECT_NE(r.exit_code, 0) << r.out << r.err;
      EXPECT_TRUE(names_one_of(r.err, daemon)) << r.err;
      EXPECT_FALSE(contains(r.err, "did not come up")) << r.err;
      EXPECT_FALSE(contains(r.err, "ELEVATED_DAEMON")) << r.err;
      auto now = lab.daemon_pids(0);
      std::sort(now.begin(), now.end());
      EXPECT_EQ(now, daemon) << "a second daemon was started";
    }
    auto again = lab[0].qiv(c.args, c.in);
    EXPECT_EQ(again.exit_code, 0) << again.out << again.err << lab[0].log();
    EXPECT_TRUE(contains(again.out + again.err, c.done)) << again.out << again.err;
    auto after = lab.daemon_pids(0);
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, daemon);
  }
  // A stop asked of the daemon paused throughout says it was not asked (it is no stop:
  // the daemon is left unmarked); one that runs on within the start window is stopped.
  {
    FrozenPids frozen(daemon);
    auto r = lab.stop(0);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_TRUE(r.err.starts_with("DAEMON_STOP_FAIL: ") && names_one_of(r.err, daemon)) << r.err;
    EXPECT_FALSE(fs::exists(lab[0].home() / "daemon.stopped"));
  }
  {
    FrozenPids frozen(daemon);
    auto stop = std::async(std::launch::async, [&] { return lab.stop(0); });
    std::this_thread::sleep_for(3s);
    frozen.thaw();
    EXPECT_EQ(stop.get().err, "DAEMON_STOPPED\n");
  }
  // The message the paused daemon held went out once it ran on, and the same message
  // sent again went under its op id: it arrived once.
  const std::string mark = ">while paused</EVENT>";
  EXPECT_TRUE(within(lab_bound(30s), [&] { return contains(bob->text(), mark); })) << bob->text();
  EXPECT_EQ(bob->text().find(mark), bob->text().rfind(mark)) << bob->text();
}

}  // namespace
}  // namespace qiv::testing::paused_daemon
