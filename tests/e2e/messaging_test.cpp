// Two agents on one machine through the real binary and a real daemon: live delivery,
// the spool when the listener is away, long bodies, stale seeds, a listener killed
// mid-stream.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

namespace {

using namespace qiv::testing;
namespace fs = std::filesystem;

// A background process with its output in files; killed when dropped.
struct Bg {
  pid_t pid = -1;
  fs::path out, err;
  Bg(const fs::path& home, std::vector<std::string> argv, const fs::path& dir, const std::string& tag)
      : out(dir / (tag + ".out")), err(dir / (tag + ".err")) {
    pid = ::fork();
    if (pid == 0) {
      ::setenv("QIV_HOME", home.c_str(), 1);
      ::unsetenv("ULK_SESSION_ID");
      ::unsetenv("QIV_AGENT_ID");
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int n = ::open("/dev/null", O_RDONLY);
      ::dup2(n, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  void kill_now() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  ~Bg() { kill_now(); }
};

bool wait_for(const std::function<bool()>& cond) {
  for (int i = 0; i < 200; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string slurp(const fs::path& p) { return fs::exists(p) ? read_file(p) : std::string(); }

class Messaging : public ::testing::Test {
 protected:
  TempHome home;
  TempDir logs;
  std::unique_ptr<Bg> daemon;

  void SetUp() override {
    daemon = std::make_unique<Bg>(home.path(), std::vector<std::string>{QIV_E2E_DAEMON}, logs.path(), "daemon");
    ASSERT_TRUE(wait_for([&] { return q({"api", "seed", "--pid", "1", "--session-id", "warmup"}).exit_code == 0; }));
  }
  RunResult q(const std::vector<std::string>& args, const std::string& in = "") {
    RunOptions o;
    o.stdin_data = in;
    o.unset = {"ULK_SESSION_ID", "QIV_AGENT_ID"};
    return home.run_qiv(args, o);
  }
  std::unique_ptr<Bg> listener(const std::string& id) {
    auto bg = std::make_unique<Bg>(home.path(), std::vector<std::string>{qiv_binary(), "ready", id}, logs.path(),
                                   "ready-" + id);
    EXPECT_TRUE(wait_for([&] { return slurp(bg->err).find("READY:" + id) != std::string::npos; }));
    return bg;
  }
};

TEST_F(Messaging, LiveSendIsPrintedAsOneEnvelope) {
  auto l = listener("b");
  auto r = q({"send", "b", "--from", "a"}, "x<y\nz");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "SENT:b\n");
  EXPECT_TRUE(wait_for([&] { return slurp(l->out).find('\n') != std::string::npos; }));
  EXPECT_EQ(slurp(l->out), "<EVENT type=\"msg\" from=\"a\">x&lt;y<br>z</EVENT>\n");
}

// whoami pins the calling session's endpoint: named by QIV_AGENT_ID, or by the perch
// whose info.json records ULK_SESSION_ID, with its description and a companion failure.
TEST_F(Messaging, WhoamiPinsTheSessionsOwnEndpoint) {
  auto none = q({"whoami"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_TRUE(none.err.starts_with("NO_SELF: ")) << none.err;
  EXPECT_EQ(none.out, "");

  auto l = listener("scout");
  RunOptions by_agent;
  by_agent.env["QIV_AGENT_ID"] = "scout";
  by_agent.unset = {"ULK_SESSION_ID"};
  auto live = home.run_qiv({"whoami"}, by_agent);
  EXPECT_EQ(live.exit_code, 0) << live.err;
  EXPECT_TRUE(live.out.starts_with("SELF: scout  ")) << live.out;
  EXPECT_NE(live.out.find("  ready=true alive=true online\n"), std::string::npos) << live.out;

  fs::path dir = home.path() / "ulkery" / "triage";
  fs::create_directories(dir);
  write_file(dir / "info.json",
             R"({"id":"triage","started":"0","pid":1,"session_id":"sess-7","state":"live_agent",)"
             R"("status":"offline","resources":"  triage bot ","psyche_host_error":)"
             R"({"reason":"psychebin: program not found","ts":"2026-06-16T00:00:00Z","attempts":3}})");
  RunOptions by_session;
  by_session.env["ULK_SESSION_ID"] = "sess-7";
  by_session.env["QIV_AGENT_ID"] = "scout";
  auto pinned = home.run_qiv({"whoami"}, by_session);
  EXPECT_EQ(pinned.exit_code, 0) << pinned.err;
  EXPECT_EQ(pinned.out,
            "SELF: triage  live_agent  ready=false alive=true offline  — triage bot\n"
            "  psyche-host: FAILED (psychebin: program not found; 3 attempts; 2026-06-16T00:00:00Z)\n");

  by_agent.env["QIV_AGENT_ID"] = "ghost";
  EXPECT_EQ(home.run_qiv({"whoami"}, by_agent).out, "SELF: ghost  no perch\n");
}

TEST_F(Messaging, AbsentListenerGetsItsBacklogOnTheNextReady) {
  auto first = q({"ready", "b", "--once"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  auto r = q({"send", "b", "--from", "a"}, "while you were out");
  EXPECT_EQ(r.out, "QUEUED:b\n");
  auto again = q({"ready", "b", "--once"});
  EXPECT_EQ(again.out, "<EVENT type=\"msg\" from=\"a\">while you were out</EVENT>\n");
  EXPECT_NE(again.err.find("BOUND:b token="), std::string::npos);
  EXPECT_EQ(q({"ready", "b", "--once"}).out, "");
}

TEST_F(Messaging, LongBodyArrivesAsParts) {
  ASSERT_EQ(q({"ready", "b", "--once"}).exit_code, 0);
  ASSERT_EQ(q({"send", "b", "--from", "a"}, std::string(600, 'q')).out, "QUEUED:b\n");
  auto r = q({"ready", "b", "--once"});
  EXPECT_EQ(r.out.rfind("<EVENT-PART", 0), 0u) << r.out;
  EXPECT_GT(std::count(r.out.begin(), r.out.end(), '\n'), 1);
}

TEST_F(Messaging, SeedForADeadAnchorIsStaleAndConsumed) {
  ASSERT_EQ(q({"api", "seed", "--pid", "2000000000", "--session-id", "s"}).err, "SEEDED:2000000000\n");
  auto r = q({"api", "--adapter", "x", "listen", "c", "--parent-pid", "2000000000"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("STALE_SEED:2000000000 (anchor process is dead)\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(home.path() / "ulkery" / "c" / "info.json"));
  auto again = q({"api", "--adapter", "x", "listen", "c", "--parent-pid", "2000000000"});
  EXPECT_NE(again.err.find("NO_SEED:2000000000 (no seed for this parent pid)\n"), std::string::npos) << again.err;
}

// Without --adapter the listener's adapter comes from the executable of its anchor.
TEST_F(Messaging, ListenResolvesItsAdapterFromTheAnchor) {
  auto dead = q({"api", "listen", "c", "--parent-pid", "2000000000"});
  EXPECT_EQ(dead.exit_code, 1);
  EXPECT_NE(dead.err.find("ADAPTER_UNRESOLVED:c: could not resolve the harness binary for parent pid 2000000000; "
                          "pass --adapter <name[:profile]>\n"),
            std::string::npos)
      << dead.err;
  EXPECT_FALSE(fs::exists(home.path() / "ulkery" / "c"));

  Bg harness(home.path(), {"/bin/sleep", "60"}, logs.path(), "harness");
  const std::string pid = std::to_string(harness.pid);
  auto unhosted = q({"api", "listen", "c", "--parent-pid", pid});
  EXPECT_EQ(unhosted.exit_code, 1);
  EXPECT_NE(unhosted.err.find("ADAPTER_UNRESOLVED:c: no registered adapter hosts 'sleep'; register one (and `qiv "
                              "adapter use <adapter>`) or pass --adapter <name[:profile]>\n"),
            std::string::npos)
      << unhosted.err;

  const fs::path dir = home.path() / "adapters" / "sleeper";
  fs::create_directories(dir);
  write_file(dir / "manifest.toml",
             "[adapter]\nname = \"sleeper\"\nversion = \"1\"\nmin_qiv_core_version = \"0.1\"\n"
             "host_binaries = [\"Sleep.exe\"]\n");
  write_file(dir / "record.toml",
             "name = \"sleeper\"\nkind = \"harness\"\nmode = \"copy\"\nsource_dir = \".\"\n"
             "registered_at_ms = 1\nactive = true\n");
  ASSERT_EQ(q({"api", "seed", "--pid", pid, "--session-id", "s"}).exit_code, 0);
  auto hosted = q({"api", "listen", "c", "--parent-pid", pid, "--once"});
  EXPECT_EQ(hosted.exit_code, 0) << hosted.err;
  EXPECT_NE(hosted.err.find("READY:c\n"), std::string::npos) << hosted.err;
}

TEST_F(Messaging, BindKeepsTheTokenOnlyForItsOwnSession) {
  auto one = q({"api", "bind", "d", "--set-session-id", "s1"});
  ASSERT_EQ(one.exit_code, 0) << one.err;
  auto same = q({"api", "bind", "d", "--set-session-id", "s1"});
  EXPECT_EQ(same.err, one.err);
  auto other = q({"api", "bind", "d", "--set-session-id", "s2"});
  ASSERT_EQ(other.exit_code, 0) << other.err;
  EXPECT_NE(other.err, one.err);  // a different session never sees the old token
}

TEST_F(Messaging, KilledListenerLosesNoMessage) {
  auto l = listener("b");
  for (int i = 0; i < 20; ++i) ASSERT_EQ(q({"send", "b", "--from", "a"}, "m" + std::to_string(i)).exit_code, 0);
  ASSERT_TRUE(wait_for([&] { return slurp(l->out).find(">m19</EVENT>") != std::string::npos; }));
  l->kill_now();
  for (int i = 20; i < 30; ++i) ASSERT_EQ(q({"send", "b", "--from", "a"}, "m" + std::to_string(i)).exit_code, 0);
  std::string seen = slurp(l->out) + q({"ready", "b", "--once"}).out;
  for (int i = 0; i < 30; ++i)
    EXPECT_NE(seen.find(">m" + std::to_string(i) + "</EVENT>"), std::string::npos) << i << "\n" << seen;
}

TEST_F(Messaging, LivePerchRefusesAnotherSessionAndTypesCarryOver) {
  auto l = listener("b");
  auto r = q({"api", "bind", "b", "--set-session-id", "intruder"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.find("CONFLICT:b is live under session ready-b-") != std::string::npos) << r.err;

  ASSERT_EQ(q({"api", "bind", "g", "--set-session-id", "s", "--type", "gateway"}).exit_code, 0);
  ASSERT_EQ(q({"api", "bind", "g", "--set-session-id", "s"}).exit_code, 0);
  auto info = read_file(home.path() / "ulkery" / "g" / "info.json");
  EXPECT_NE(info.find("\"state\":\"gateway\""), std::string::npos) << info;
}

TEST_F(Messaging, RemoteTargetNeedsTheNetwork) {
  auto r = q({"send", "b@node", "--from", "a"}, "hi");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("REMOTE_UNAVAILABLE:b@node"), std::string::npos);
}

}  // namespace
