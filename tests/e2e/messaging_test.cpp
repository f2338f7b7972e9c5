// Two agents on one machine through the real binary and a real daemon: live delivery,
// the spool when the listener is away, long bodies, stale seeds, a listener killed
// mid-stream.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/local/codec.h"
#include "daemon/local/frame.h"
#include "daemon/local/transport.h"
#include "daemon/local/transport_names.h"
#include "platform/io.h"
#include "store/epoch.h"
#include "store/notifs.h"
#include "store/spool.h"
#include "store/subnet.h"
#include "testutil.h"
#include "daemon_wait.h"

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
  // Waits for the process to end by itself; its exit status.
  int wait_exit() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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

// Generous: it returns as soon as the condition holds, and a loaded machine (parallel
// ctest, two cores) can take seconds to run a few dozen qiv processes.
bool wait_for(const std::function<bool()>& cond) {
  for (int i = 0; i < 1200; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string slurp(const fs::path& p) { return fs::exists(p) ? read_file(p) : std::string(); }

// Stands in for the daemon's broker on a home's socket while no daemon runs: after the
// hello it reads one request per connection and answers it as `answer` says (nothing,
// when it writes nothing: the connection is closed unanswered).
class StandInBroker {
 public:
  using Answer = std::function<void(qiv::transport::LocalStream&, const qiv::frame::Envelope&)>;
  StandInBroker(const fs::path& home, Answer answer) : answer_(std::move(answer)) {
    auto l = qiv::transport::bind(qiv::daemon::broker_socket_name(home.string()));
    EXPECT_TRUE(l) << l.error().message;
    if (!l) return;
    listener_ = std::move(*l);
    thread_ = std::thread([this] {
      for (;;) {
        auto s = listener_.accept();
        if (!s || stop_.load()) return;
        if (!qiv::transport::expect_hello(*s, qiv::frame::Role::Brain)) continue;
        auto env = qiv::codec::read_frame<qiv::frame::Envelope>(*s);
        if (!env) continue;
        {
          std::lock_guard lock(mu_);
          requests_.push_back(*env);
        }
        answer_(*s, *env);
      }
    });
  }
  ~StandInBroker() {
    stop_.store(true);
    ::shutdown(listener_.fd(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  std::vector<qiv::frame::Envelope> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  Answer answer_;
  qiv::transport::LocalListener listener_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<qiv::frame::Envelope> requests_;
};

class Messaging : public ::testing::Test {
 protected:
  TempHome home;
  TempDir logs;
  std::unique_ptr<Bg> daemon;

  void SetUp() override {
    daemon = std::make_unique<Bg>(home.path(), std::vector<std::string>{QIV_E2E_DAEMON}, logs.path(), "daemon");
    ASSERT_TRUE(wait_daemon_answers(home.path()));
  }
  RunResult q(const std::vector<std::string>& args, const std::string& in = "") {
    RunOptions o;
    o.stdin_data = in;
    o.unset = {"ULK_SESSION_ID", "QIV_AGENT_ID"};
    return home.run_qiv(args, o);
  }
  std::unique_ptr<Bg> listener(const std::string& id, const std::string& tag = "") {
    auto bg = std::make_unique<Bg>(home.path(), std::vector<std::string>{qiv_binary(), "ready", id}, logs.path(),
                                   "ready-" + id + tag);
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

// A body that is not UTF-8 is sent as text, its malformed bytes as U+FFFD: taken live by
// a listening target (its frame carries UTF-8 only, and refused it before, so the message
// went to the spool and was answered QUEUED), spooled as the same text for an absent one.
// A listener on another node gets that text too.
TEST_F(Messaging, ABodyThatIsNotUtf8IsSentAsTextLiveOrSpooled) {
  const std::string body = "caf\xE9 \xFF\xFEok";
  const std::string shown = "<EVENT type=\"msg\" from=\"a\">caf\uFFFD \uFFFD\uFFFDok</EVENT>\n";
  {
    auto l = listener("b");
    auto r = q({"send", "b", "--from", "a"}, body);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "SENT:b\n") << r.err;
    EXPECT_TRUE(wait_for([&] { return slurp(l->out).find('\n') != std::string::npos; }));
    EXPECT_EQ(slurp(l->out), shown);
  }
  ASSERT_TRUE(wait_for([&] { return q({"ready", "b", "--once"}).exit_code == 0; }));
  auto r = q({"send", "b", "--from", "a"}, body);
  EXPECT_EQ(r.out, "QUEUED:b\n") << r.err;
  EXPECT_EQ(q({"ready", "b", "--once"}).out, shown);
}

// A long message printed live into a pipe nobody reads yet: the listener widens its pipe
// to hold the whole burst, so it is written at once and the sender hears it delivered
// without waiting on the reader; read later, its parts join to exactly the body.
TEST_F(Messaging, ALongLiveMessageFitsItsReadersPipeWhole) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  qiv::Fd rd(p[0]), wr(p[1]);
  const fs::path err = logs.path() / "ready-wide.err";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("QIV_HOME", home.path().c_str(), 1);
    ::unsetenv("ULK_SESSION_ID");
    ::unsetenv("QIV_AGENT_ID");
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(wr.get(), 1);
    ::dup2(e, 2);
    const std::string prog = qiv_binary();
    ::execl(prog.c_str(), prog.c_str(), "ready", "b", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  wr.reset();
  ASSERT_TRUE(wait_for([&] { return slurp(err).find("READY:b") != std::string::npos; }));
  std::string body;
  while (body.size() < 600 * 1024) body += "lorem ipsum dolor sit amet ";
  body += "end";
  auto r = q({"send", "b", "--from", "a"}, body);
  EXPECT_EQ(r.out, "SENT:b\n") << r.err;
  EXPECT_GE(::fcntl(rd.get(), F_GETPIPE_SZ), static_cast<int>(body.size()));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(rd.get(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    out.append(buf, static_cast<size_t>(n));
    // Done once the last part (seq k/k) is whole.
    const auto last = out.rfind("<EVENT-PART seq=\"");
    if (last == std::string::npos || !out.ends_with("</EVENT-PART>\n")) continue;
    const auto slash = out.find('/', last);
    const auto quote = out.find('"', slash);
    if (out.substr(last + 17, slash - last - 17) == out.substr(slash + 1, quote - slash - 1)) break;
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  std::string joined;
  for (size_t at = 0; (at = out.find('>', out.find("<EVENT-PART", at))) != std::string::npos;) {
    const size_t end = out.find("</EVENT-PART>", at);
    joined += out.substr(at + 1, end - at - 1);
    at = end;
  }
  EXPECT_TRUE(joined == body) << joined.size() << " bytes joined against " << body.size() << " sent";
}

// whoami is the endpoint listing, which pins the calling session's endpoint: named by
// QIV_AGENT_ID, or by the perch whose info.json records ULK_SESSION_ID, with its
// description and a companion failure.
TEST_F(Messaging, WhoamiPinsTheSessionsOwnEndpoint) {
  auto none = q({"whoami"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_TRUE(none.err.starts_with("NO_SELF: ")) << none.err;
  EXPECT_EQ(none.out, q({"endpoint", "list"}).out);

  auto l = listener("scout");
  RunOptions by_agent;
  by_agent.env["QIV_AGENT_ID"] = "scout";
  by_agent.unset = {"ULK_SESSION_ID"};
  auto live = home.run_qiv({"whoami"}, by_agent);
  EXPECT_EQ(live.exit_code, 0) << live.err;
  EXPECT_TRUE(live.out.starts_with("SELF: scout  ")) << live.out;
  EXPECT_NE(live.out.find("  ready=true alive=true online\n"), std::string::npos) << live.out;
  EXPECT_EQ(live.out, home.run_qiv({"endpoint", "list"}, by_agent).out);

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
  EXPECT_TRUE(pinned.out.starts_with(
      "SELF: triage  live_agent  ready=false alive=true offline  — triage bot\n"
      "  psyche-host: FAILED (psychebin: program not found; 3 attempts; 2026-06-16T00:00:00Z)\n\n"))
      << pinned.out;

  by_agent.env["QIV_AGENT_ID"] = "ghost";
  EXPECT_TRUE(home.run_qiv({"whoami"}, by_agent).out.starts_with("SELF: ghost  no perch\n\n"));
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

// With the daemon up a spooled message goes through it, and is printed once.
TEST_F(Messaging, ASpooledSendThroughTheDaemonIsPrintedOnce) {
  ASSERT_EQ(q({"ready", "b", "--once"}).exit_code, 0);
  for (const char* body : {"first", "second"}) EXPECT_EQ(q({"send", "b", "--from", "a"}, body).out, "QUEUED:b\n");
  EXPECT_EQ(q({"ready", "b", "--once"}).out,
            "<EVENT type=\"msg\" from=\"a\">first</EVENT>\n<EVENT type=\"msg\" from=\"a\">second</EVENT>\n");
  EXPECT_EQ(q({"ready", "b", "--once"}).out, "");
}

// The daemon's answer is what the sender goes by: once it says the message is spooled,
// the sender writes no copy of its own.
TEST_F(Messaging, ASpooledSendTakesTheDaemonsWordForIt) {
  ASSERT_EQ(q({"ready", "b", "--once"}).exit_code, 0);
  daemon->kill_now();
  const fs::path perch = home.path() / "ulkery" / "b";
  {
    StandInBroker broker(home.path(), [](qiv::transport::LocalStream& s, const qiv::frame::Envelope& req) {
      (void)qiv::codec::write_frame(s, qiv::frame::Envelope::make("spool-enqueued", qiv::Json{{"target", req.payload.value("target", "")}}));
    });
    EXPECT_EQ(q({"send", "b", "--from", "a"}, "  taken  ").out, "QUEUED:b\n");
    auto reqs = broker.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].kind, "spool-enqueue");
    EXPECT_EQ(reqs[0].payload.value("target", ""), "b");
    EXPECT_EQ(reqs[0].payload.value("from", ""), "a");
    EXPECT_EQ(reqs[0].payload.value("body", ""), "taken");
    EXPECT_EQ(reqs[0].payload.value("msg_id", "").size(), 32u);
  }
  auto rows = qiv::spool::pending_at(perch);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

// No daemon, one that does not know the request (an older build), one that refuses it
// and one that spooled it but died before it answered: the sender spools the message
// itself, and each is printed once.
TEST_F(Messaging, ASpooledSendFallsBackToItsOwnSpoolingAndIsPrintedOnce) {
  ASSERT_EQ(q({"ready", "b", "--once"}).exit_code, 0);
  daemon->kill_now();
  const fs::path perch = home.path() / "ulkery" / "b";
  EXPECT_EQ(q({"send", "b", "--from", "a"}, "no daemon").out, "QUEUED:b\n");
  for (const char* error : {"unknown command kind \"spool-enqueue\"", "spool-enqueue refused: no"}) {
    StandInBroker broker(home.path(), [error](qiv::transport::LocalStream& s, const qiv::frame::Envelope&) {
      (void)qiv::codec::write_frame(s, qiv::frame::Envelope::make("error", qiv::Json{{"message", error}}));
    });
    EXPECT_EQ(q({"send", "b", "--from", "a"}, error).out, "QUEUED:b\n");
    EXPECT_EQ(broker.requests().size(), 1u);
  }
  {
    StandInBroker broker(home.path(), [&](qiv::transport::LocalStream&, const qiv::frame::Envelope& req) {
      EXPECT_TRUE(qiv::spool::enqueue(perch, req.payload.value("from", ""), req.payload.value("body", ""),
                                      req.payload.value("msg_id", "")));
    });
    EXPECT_EQ(q({"send", "b", "--from", "a"}, "spooled, then no answer").out, "QUEUED:b\n");
    EXPECT_EQ(broker.requests().size(), 1u);
  }
  auto rows = qiv::spool::pending_at(perch);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 5u);  // the last one twice, under one id
  daemon = std::make_unique<Bg>(home.path(), std::vector<std::string>{QIV_E2E_DAEMON}, logs.path(), "daemon2");
  ASSERT_TRUE(wait_daemon_answers(home.path()));
  EXPECT_EQ(q({"ready", "b", "--once"}).out,
            "<EVENT type=\"msg\" from=\"a\">no daemon</EVENT>\n"
            "<EVENT type=\"msg\" from=\"a\">unknown command kind &quot;spool-enqueue&quot;</EVENT>\n"
            "<EVENT type=\"msg\" from=\"a\">spool-enqueue refused: no</EVENT>\n"
            "<EVENT type=\"msg\" from=\"a\">spooled, then no answer</EVENT>\n");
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
  // Until the forked child has exec'd, its executable is still this test binary.
  ASSERT_TRUE(wait_for([&] {
    std::error_code ec;
    return fs::read_symlink("/proc/" + pid + "/exe", ec).filename() == "sleep";
  }));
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

// A sender streams while the listener is killed and restarted. Every message arrives at
// least once; one can arrive twice when its listener died between printing it and
// acknowledging it (or marking its spool row), so a death repeats at most one message.
TEST_F(Messaging, ListenerKilledAndRestartedMidStreamLosesNoMessage) {
  constexpr int kMessages = 90, kKills = 3;
  std::vector<std::unique_ptr<Bg>> listeners;
  listeners.push_back(listener("b", "-0"));
  std::string loop = "i=0; while [ $i -lt " + std::to_string(kMessages) + " ]; do echo m$i | '" + qiv_binary() +
                     "' send b --from a || echo FAIL:$i; i=$((i+1)); done";
  Bg sender(home.path(), {"/bin/sh", "-c", loop}, logs.path(), "sender");
  auto lines = [&] {
    std::string out = slurp(sender.out);
    return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
  };
  for (int k = 1; k <= kKills; ++k) {
    ASSERT_TRUE(wait_for([&] { return lines() >= k * kMessages / (kKills + 1); }));
    listeners.back()->kill_now();
    listeners.push_back(listener("b", "-" + std::to_string(k)));
  }
  ASSERT_EQ(sender.wait_exit(), 0);
  std::string report = slurp(sender.out);
  EXPECT_EQ(report.find("FAIL"), std::string::npos) << report;

  auto seen = [&] {
    std::string all;
    for (const auto& l : listeners) all += slurp(l->out);
    return all;
  };
  auto count = [](const std::string& all, int i) {
    std::string needle = ">m" + std::to_string(i) + "</EVENT>";
    int n = 0;
    for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
    return n;
  };
  // The last listener prints what its predecessors left spooled within a cycle or two.
  EXPECT_TRUE(wait_for([&] {
    std::string all = seen();
    for (int i = 0; i < kMessages; ++i)
      if (count(all, i) == 0) return false;
    return true;
  }));
  std::string all = seen();
  int repeats = 0;
  for (int i = 0; i < kMessages; ++i) {
    EXPECT_GE(count(all, i), 1) << "m" << i << " lost";
    repeats += std::max(0, count(all, i) - 1);
  }
  EXPECT_LE(repeats, kKills) << all;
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

TEST_F(Messaging, WorkerIdsMustNameAParentWithAPerch) {
  ASSERT_EQ(q({"api", "bind", "boss", "--set-session-id", "s"}).exit_code, 0);
  struct Case {
    const char* id;
    const char* refusal;  // empty: bound
  } cases[] = {
      {"boss-wx", "INVALID_ID:boss-wx: a worker id is its parent's id followed by -w and digits\n"},
      {"boss", "INVALID_ID:boss: a worker id is its parent's id followed by -w and digits\n"},
      {"ghost-w1", "INVALID_ID:ghost-w1: the parent ghost of this worker has no perch on this node\n"},
      {"boss-w1", ""},
  };
  for (const auto& c : cases) {
    auto r = q({"api", "bind", c.id, "--set-session-id", "s", "--type", "worker"});
    if (*c.refusal) {
      EXPECT_EQ(r.exit_code, 1) << c.id;
      EXPECT_EQ(r.err, c.refusal);
    } else {
      EXPECT_EQ(r.exit_code, 0) << r.err;
    }
  }
  EXPECT_FALSE(fs::exists(home.path() / "ulkery" / "ghost"));
  EXPECT_FALSE(fs::exists(home.path() / "ulkery" / "boss-wx"));
  auto info = read_file(home.path() / "ulkery" / "boss" / "nested" / "boss-w1" / "info.json");
  EXPECT_NE(info.find("\"state\":\"worker\""), std::string::npos) << info;
}

// ring listens as its sender: the reply comes back over the loopback channel, and the
// sender's own listener is live again afterwards.
TEST_F(Messaging, RingPrintsTheReplyThatComesBackLive) {
  auto a = listener("a");
  auto b = listener("b");
  Bg ring(home.path(), {"/bin/sh", "-c", "echo ping | '" + qiv_binary() + "' ring b --from a --timeout 30"},
          logs.path(), "ring");
  ASSERT_TRUE(wait_for([&] { return slurp(b->out).find(">ping</EVENT>") != std::string::npos; }));
  auto other = q({"send", "a", "--from", "c"}, "meanwhile");  // not the reply: it reaches a's listener
  EXPECT_EQ(other.exit_code, 0) << other.err;
  auto reply = q({"send", "--reply-to", "a", "--from", "b"}, "pong");
  EXPECT_EQ(reply.out, "REPLIED:a\n") << reply.err;
  EXPECT_EQ(ring.wait_exit(), 0);
  EXPECT_EQ(slurp(ring.out), "pong\n");
  EXPECT_TRUE(wait_for([&] { return slurp(a->out).find(">meanwhile</EVENT>") != std::string::npos; }));
  EXPECT_EQ(slurp(a->out).find("pong"), std::string::npos);
  EXPECT_EQ(q({"send", "a", "--from", "c"}, "after").out, "SENT:a\n");
}

TEST_F(Messaging, RingWithoutAReplyTimesOutAndNeedsASenderPerch) {
  ASSERT_EQ(q({"ready", "a", "--once"}).exit_code, 0);
  ASSERT_EQ(q({"ready", "b", "--once"}).exit_code, 0);
  auto r = q({"ring", "b", "--from", "a", "--timeout", "1"}, "anyone?");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "TIMEOUT\n");
  auto lone = q({"ring", "b", "--from", "nobody", "--timeout", "1"}, "hi");
  EXPECT_EQ(lone.exit_code, 1);
  EXPECT_EQ(lone.err.rfind("RING_NO_PERCH:nobody: ", 0), 0u) << lone.err;
  EXPECT_EQ(q({"ready", "b", "--once"}).out, "<EVENT type=\"msg\" from=\"a\">anyone?</EVENT>\n");
}

TEST_F(Messaging, HintsComeFromTheManifestOncePerSession) {
  fs::path manifest = logs.path() / "manifest.toml";
  write_file(manifest,
             "[adapter]\nname = \"mock\"\nversion = \"1\"\nmin_qiv_core_version = \"0.13\"\n\n"
             "[[hints]]\nkeywords = [\"send\"]\ntext = \"use $ULK send\"\n\n"
             "[[hints]]\nkeywords = [\"alarm\"]\ntext = \"use new-alarm\"\n");
  auto hint = [&](const char* session, const char* message) {
    auto r = q({"api", "--manifest", manifest.string(), "hint", "--session", session}, message);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  };
  const std::string send_line = "keyword hint for QIV adapter mock: \"send\"-->use $ULK send\n";
  EXPECT_EQ(hint("sess-A", "how to send and set an alarm"), send_line);
  EXPECT_EQ(hint("sess-A", "send and alarm again"), "keyword hint for QIV adapter mock: \"alarm\"-->use new-alarm\n");
  EXPECT_EQ(hint("sess-A", "send an alarm"), "");
  EXPECT_EQ(hint("sess-B", "please send"), send_line);
  EXPECT_EQ(hint("sess-C", "unrelated chatter"), "");
  auto bare = q({"api", "hint", "--session", "sess-D"}, "send");
  EXPECT_EQ(bare.exit_code, 1);
  EXPECT_NE(bare.err.find("NO_MANIFEST: hint needs --manifest\n"), std::string::npos) << bare.err;
}

// A listener under a manifest with psyche_init and notif roles: the perch reads online,
// each notification surfaced now starts the notif role once, in order, and the roles,
// started detached, never linger as the listener's children.
TEST_F(Messaging, ListenerUnderAManifestMarksOnlineAndStartsNotifRoles) {
  ::setenv("QIV_HOME", home.path().c_str(), 1);
  qiv::subnet::SubnetStore subs;
  ASSERT_TRUE(subs.create("S"));
  ASSERT_TRUE(subs.save());
  // The ids come from the node's epoch counter, which a running daemon may have moved on.
  std::string first, second;
  {
    auto db = qiv::notif::open();
    ASSERT_TRUE(db);
    auto counter = qiv::epoch::EpochCounter::open();
    auto a = qiv::notif::post(*db, "node", counter, "S", "info", "issuer", "build done");
    auto b = qiv::notif::post(*db, "node", counter, "S", "info", "issuer", "tests green");
    ASSERT_TRUE(a && b);
    first = a->notif_id;
    second = b->notif_id;
  }
  fs::path roles_log = logs.path() / "notif.log";
  fs::path manifest = logs.path() / "manifest.toml";
  write_file(manifest, "[adapter]\nname = \"mock\"\nversion = \"1\"\nmin_qiv_core_version = \"0.13\"\n\n"
                       "[session.psyche_init]\ncommand = \"true\"\n\n"
                       "[session.notif]\ncommand = \"/bin/sh -c \\\"echo {notif_id} {notif_body} >> " +
                           roles_log.string() + "\\\"\"\n");
  std::string anchor = std::to_string(::getpid());
  ASSERT_EQ(q({"api", "seed", "--pid", anchor, "--session-id", "s1"}).exit_code, 0);
  Bg l(home.path(),
       {qiv_binary(), "api", "--manifest", manifest.string(), "--adapter", "mock", "listen", "b", "--parent-pid", anchor},
       logs.path(), "listen-b");
  ASSERT_TRUE(wait_for([&] { return slurp(l.err).find("NOTIF_COMMAND:" + second + " pid=") != std::string::npos; }))
      << slurp(l.err);
  std::string err = slurp(l.err);
  EXPECT_NE(err.find("READY:b\nNOTIFS_RESURFACED:b:2\nNOTIF_COMMAND:" + first + " pid="), std::string::npos) << err;
  EXPECT_LT(err.find("NOTIF_COMMAND:" + first), err.find("NOTIF_COMMAND:" + second));
  auto info = read_file(home.path() / "ulkery" / "b" / "info.json");
  EXPECT_NE(info.find("\"status\":\"online\""), std::string::npos) << info;
  EXPECT_TRUE(wait_for([&] {
    std::string ran = slurp(roles_log);
    return ran.find(first + " build done\n") != std::string::npos && ran.find(second + " tests green\n") != std::string::npos;
  })) << slurp(roles_log);
  EXPECT_TRUE(wait_for([&] { return slurp(l.out).find("tests green</EVENT>") != std::string::npos; })) << slurp(l.out);
  std::string children = "/proc/" + std::to_string(l.pid) + "/task/" + std::to_string(l.pid) + "/children";
  EXPECT_EQ(slurp(children), "");
}

TEST_F(Messaging, RemoteTargetUnknownToTheRegistryIsNotFound) {
  auto r = q({"send", "b@node", "--from", "a"}, "hi");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "NO_ENDPOINT:b@node: no routable remote instance in any visible subnet\n");
}

}  // namespace
