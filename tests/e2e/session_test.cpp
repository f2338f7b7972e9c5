// The session verbs of `qiv api` through the real binary, with a real daemon on a
// temporary home root: a live agent's sign-off writes its commune note from its
// history, a plain agent soft-stops, the logging verbs fill the perch's logs, and a
// parent's workers hold off the erasure of its perch until they stop.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"
#include "daemon_wait.h"

namespace {

using namespace qiv::testing;
namespace fs = std::filesystem;

// The test daemon of the home root in the foreground, its output in a log; killed when
// the test ends.
class Daemon {
 public:
  Daemon(const fs::path& home, const fs::path& log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("QIV_HOME", home.c_str(), 1);
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execl(QIV_E2E_DAEMON, QIV_E2E_DAEMON, static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Daemon() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

 private:
  pid_t pid_ = -1;
};

class Sessions : public ::testing::Test {
 protected:
  TempHome home;
  TempDir scratch;
  std::unique_ptr<Daemon> daemon;

  void SetUp() override {
    daemon = std::make_unique<Daemon>(home.path(), scratch.path() / "daemon.log");
    ASSERT_TRUE(wait_daemon_answers(home.path())) << read_file(scratch.path() / "daemon.log");
  }

  RunResult q(const std::vector<std::string>& args, const std::string& in = "") const {
    RunOptions o;
    o.stdin_data = in;
    o.unset = {"ULK_SESSION_ID", "QIV_AGENT_ID", "QIV_API_TOKEN"};
    return home.run_qiv(args, o);
  }
  fs::path perch(const std::string& id) const { return home.path() / "ulkery" / id; }

  // A bound endpoint and its token.
  std::string bind(const std::string& id, const std::string& session) {
    auto r = q({"api", "bind", id, "--set-session-id", session});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto at = r.err.find("BOUND:" + id + " token=");
    EXPECT_NE(at, std::string::npos) << r.err;
    if (at == std::string::npos) return "";
    at += std::string("BOUND:" + id + " token=").size();
    return r.err.substr(at, r.err.find('\n', at) - at);
  }
};

TEST_F(Sessions, ALiveAgentsShutdownLeavesItsCommuneNote) {
  // The adapter: a live-agent session (psyche_init), the history the harness logs
  // natively, and an echo role that writes a note from the history it is handed.
  const fs::path adapter = scratch.path() / "adapter";
  fs::create_directories(adapter);
  write_file(adapter / "echo.sh", "printf 'note of %s for %s:\\n' \"$1\" \"$2\"; cat\n");
  write_file(adapter / "manifest.toml",
             "[adapter]\nname = \"live\"\nkind = \"harness\"\nversion = \"1\"\nmin_qiv_core_version = \"0\"\n"
             "[session]\ncommune_dir = \"" + (scratch.path() / "commune").string() + "\"\n"
             "[session.psyche_init]\ncommand = \"true\"\n"
             "[session.echo_commune]\ncommand = \"sh " + (adapter / "echo.sh").string() + " {id} {session_id}\"\n"
             "[history]\nstrategy = \"native\"\n");
  bind("agent-1", "sess-1");
  ASSERT_EQ(q({"api", "history-log", "agent-1", "--session-id", "sess-1"}, "asked for a build\n").exit_code, 0);
  ASSERT_EQ(q({"api", "history-log", "agent-1", "--session-id", "sess-1"}, "built it").exit_code, 0);

  auto r = q({"api", "--manifest", (adapter / "manifest.toml").string(), "shutdown", "agent-1", "--session-id",
              "sess-1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "SHUTDOWN:agent-1 echo_ran=true signed_off=true\n");
  EXPECT_EQ(read_file(scratch.path() / "commune" / "agent-1-commune.md"),
            "Source: echo-commune\nnote of agent-1 for sess-1:\nasked for a build\nbuilt it\n");
  EXPECT_FALSE(fs::exists(perch("agent-1") / "ready"));
  EXPECT_TRUE(fs::exists(perch("agent-1") / "info.json"));
  // The echo's output is mirrored into the digest log.
  EXPECT_NE(read_file(perch("agent-1") / "digest.log").find("\"context_kind\":\"echo_mirror\""), std::string::npos);
}

TEST_F(Sessions, AnAgentWithoutALiveSessionSoftStops) {
  std::string token = bind("agent-2", "sess-2");
  auto r = q({"api", "shutdown", "agent-2", "--token", token});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "SHUTDOWN:agent-2 (non-live soft-stop)\n");
  EXPECT_FALSE(fs::exists(perch("agent-2") / "ready"));
  EXPECT_TRUE(fs::exists(perch("agent-2") / "info.json"));
  // The gate still stands in front of it.
  auto refused = q({"api", "shutdown", "agent-2", "--session-id", "other"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "AUTH_REFUSED:agent-2 (need --token or matching --session-id)\n");
}

TEST_F(Sessions, TheLoggingVerbsFillHistoryAndDigestLogs) {
  bind("agent-3", "sess-3");
  auto h = q({"api", "history-log", "agent-3", "--session-id", "sess-3"}, "{\"role\":\"user\",\"text\":\"hi\"}\n\n");
  EXPECT_EQ(h.exit_code, 0);
  EXPECT_EQ(h.err, "HISTORY_LOGGED:agent-3:28\n");
  auto d = q({"api", "digest-entry", "agent-3", "--session-id", "sess-3"}, "{\"role\":\"input\",\"text\":\"hi\"}\n  ");
  EXPECT_EQ(d.exit_code, 0);
  EXPECT_EQ(d.err, "DIGEST_ENTRY_LOGGED:agent-3:29\n");
  auto bad = q({"api", "digest-entry", "agent-3", "--session-id", "sess-3"}, "not json");
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_TRUE(bad.err.starts_with("BAD_DIGEST_RECORD:agent-3: ")) << bad.err;
  auto empty = q({"api", "history-log", "agent-3", "--session-id", "sess-3"}, " \n");
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_EQ(empty.err, "EMPTY_RECORD: history-log read nothing on stdin\n");

  EXPECT_EQ(read_file(perch("agent-3") / "history.log"), "{\"role\":\"user\",\"text\":\"hi\"}\n");
  EXPECT_EQ(read_file(perch("agent-3") / "digest.log"), "{\"role\":\"input\",\"text\":\"hi\"}\n");
}

TEST_F(Sessions, WorkersHoldOffTheErasureOfTheirParent) {
  std::string parent = bind("boss", "sess-b");
  auto started = q({"api", "worker-start", "boss", "boss-w1", "--token", parent});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  const std::string marker = "WORKER_STARTED:boss-w1 under boss token=";
  ASSERT_TRUE(started.err.starts_with(marker)) << started.err;
  std::string worker = started.err.substr(marker.size(), 32);

  auto sent = q({"send", "boss-w1", "--from", "boss"}, "crunch the numbers");
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  auto polled = q({"api", "worker-poll", "boss-w1", "--token", worker});
  EXPECT_EQ(polled.exit_code, 0) << polled.err;
  EXPECT_EQ(polled.out, "<EVENT type=\"msg\" from=\"boss\">crunch the numbers</EVENT>\n");
  EXPECT_EQ(q({"api", "worker-poll", "boss-w1", "--token", worker}).out, "");

  auto guarded = q({"api", "session-end", "boss", "--erase", "--token", parent});
  EXPECT_EQ(guarded.exit_code, 1);
  EXPECT_EQ(guarded.err, "CASCADE_GUARD:boss hosts 1 live child perch(es) — soft-cleaned, not erased:\n  " +
                             (perch("boss") / "nested" / "boss-w1").string() + "\n");
  EXPECT_TRUE(fs::exists(perch("boss") / "info.json"));

  EXPECT_EQ(q({"api", "worker-stop", "boss-w1", "--token", worker}).err, "WORKER_STOPPED:boss-w1\n");
  auto erased = q({"api", "session-end", "boss", "--erase", "--token", parent});
  EXPECT_EQ(erased.exit_code, 0) << erased.err;
  EXPECT_EQ(erased.err, "SESSION_END:boss (erased)\n");
  EXPECT_FALSE(fs::exists(perch("boss")));
}

// The parent's token is no proof for its worker: the refusal keeps its line and says why
// on the next, and the worker's message stays for the worker's own token.
TEST_F(Sessions, AWorkerRefusesItsParentsTokenAndSaysWhose) {
  std::string parent = bind("chief", "sess-c");
  auto started = q({"api", "worker-start", "chief", "chief-w1", "--token", parent});
  const std::string marker = "WORKER_STARTED:chief-w1 under chief token=";
  ASSERT_TRUE(started.err.starts_with(marker)) << started.err;
  std::string worker = started.err.substr(marker.size(), 32);
  ASSERT_EQ(q({"send", "chief-w1", "--from", "chief"}, "kept").exit_code, 0);

  auto refused = q({"api", "worker-poll", "chief-w1", "--token", parent});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err,
            "AUTH_REFUSED:chief-w1 (need --token or matching --session-id)\n"
            "hint: the token given is not chief-w1's: each endpoint has its own, and a worker's is the token= of its "
            "WORKER_STARTED line\n");
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(q({"api", "worker-poll", "chief-w1", "--token", worker}).out,
            "<EVENT type=\"msg\" from=\"chief\">kept</EVENT>\n");
}

TEST_F(Sessions, BoundaryPresenceAndDrivenBy) {
  std::string token = bind("agent-4", "sess-4");
  auto b = q({"api", "boundary", "compact", "agent-4", "--to-session-id", "sess-5", "--token", token});
  EXPECT_EQ(b.exit_code, 0);
  EXPECT_EQ(b.err, "BOUNDARY:compact:agent-4 -> sess-5\n");
  // The new session id proves from now on; the old one no longer does.
  EXPECT_EQ(q({"api", "presence", "agent-4", "--session-id", "sess-5"}).err, "PRESENCE:agent-4\n");
  EXPECT_EQ(q({"api", "presence", "agent-4", "--session-id", "sess-4"}).exit_code, 1);
  EXPECT_TRUE(read_file(home.path() / "presence.json").starts_with("{\"last_active_endpoint\":\"agent-4\",\"ts\":\""));
  auto d = q({"api", "driven-by", "agent-4", "--session-id", "sess-5"});
  EXPECT_EQ(d.exit_code, 0);
  EXPECT_EQ(d.out, "DRIVEN_BY:agent-4:-\n");
  auto soft = q({"api", "session-end", "agent-4", "--session-id", "sess-5"});
  EXPECT_EQ(soft.err, "SESSION_END:agent-4 (soft; spool + history preserved)\n");
  EXPECT_FALSE(fs::exists(perch("agent-4") / "ready"));
}

// Only the grant a shell's spawn authors lets it suspend its owner; without one the
// call is refused and the owner is left as it was.
TEST_F(Sessions, OwnerShutdownFailsClosedWithoutTheGrant) {
  bind("owner-1", "sess-o");
  fs::create_directories(home.path() / "identity");
  write_file(home.path() / "identity" / "node.key", std::string(64, '7'));
  fs::create_directories(perch("owner-1") / "shells" / "shell-1");
  write_file(perch("owner-1") / "shells" / "shell-1" / "link.token", "link-1\n");
  std::string info = read_file(perch("owner-1") / "info.json");

  auto other = q({"api", "owner-shutdown", "shell-2", "--link", "link-1"});
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_EQ(other.err, "OWNER_SHUTDOWN_REFUSED:shell-2: the link token belongs to shell-1\n");
  auto r = q({"api", "owner-shutdown", "shell-1", "--link", "link-1"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "OWNER_SHUTDOWN_REFUSED:shell-1: can_shutdown not granted — the shell manifest's can_shutdown flag is the "
            "only authoring path (no escalation)\n");
  EXPECT_EQ(read_file(perch("owner-1") / "info.json"), info);
  EXPECT_FALSE(fs::exists(home.path() / "identity" / "trust" / "grants.json"));
}

}  // namespace
