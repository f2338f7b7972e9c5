// Every message reaches the agent once, through the real binary and a real daemon: two
// consumers of one spool, a reader that stops reading, listeners killed during a burst,
// a hook whose standard output fails, and peers that connect and then stall.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/liveregistry.h"
#include "store/spool.h"
#include "testutil.h"
#include "daemon_wait.h"

namespace {

using namespace qiv::testing;
namespace fs = std::filesystem;

// A qiv (or other) process in the background, its standard output on `out_fd` (a file
// or a pipe the test holds) and its standard error in a file; killed when dropped.
struct Proc {
  pid_t pid = -1;
  fs::path err;
  Proc(const fs::path& home, std::vector<std::string> argv, int out_fd, fs::path err_file,
       const std::map<std::string, std::string>& env = {})
      : err(std::move(err_file)) {
    pid = ::fork();
    if (pid == 0) {
      ::setenv("QIV_HOME", home.c_str(), 1);
      ::unsetenv("ULK_SESSION_ID");
      ::unsetenv("QIV_AGENT_ID");
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int n = ::open("/dev/null", O_RDONLY);
      ::dup2(n, 0);
      ::dup2(out_fd, 1);
      ::dup2(e, 2);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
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
  ~Proc() { kill_now(); }
};

bool wait_for(const std::function<bool()>& cond, int tenths = 1200) {
  for (int i = 0; i < tenths * 2; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string slurp(const fs::path& p) { return fs::exists(p) ? read_file(p) : std::string(); }

int count_of(const std::string& all, const std::string& needle) {
  int n = 0;
  for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
  return n;
}

// How many of the n tagged messages ("[m0]" ... ) were lost, and how many repeated.
struct Tally {
  int lost = 0, repeated = 0;
};
Tally tally(const std::string& all, int n) {
  // One pass over the output, however long: each "[m<i>]" counted where it stands.
  std::vector<int> seen(static_cast<size_t>(n), 0);
  for (size_t at = all.find("[m"); at != std::string::npos; at = all.find("[m", at + 2)) {
    size_t end = at + 2;
    int i = 0;
    while (end < all.size() && std::isdigit(static_cast<unsigned char>(all[end])) && i <= n) i = i * 10 + (all[end++] - '0');
    if (end > at + 2 && end < all.size() && all[end] == ']' && i < n) ++seen[static_cast<size_t>(i)];
  }
  Tally t;
  for (int c : seen) {
    if (c == 0) ++t.lost;
    t.repeated += std::max(0, c - 1);
  }
  return t;
}

class Once : public ::testing::Test {
 protected:
  TempHome home;
  TempDir logs;
  std::unique_ptr<Proc> daemon;
  int devnull = -1;

  void SetUp() override {
    devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    daemon = std::make_unique<Proc>(home.path(), std::vector<std::string>{QIV_E2E_DAEMON}, devnull,
                                    logs.path() / "daemon.err");
    ASSERT_TRUE(wait_daemon_answers(home.path()));
  }
  void TearDown() override {
    daemon.reset();
    ::close(devnull);
  }
  RunResult q(const std::vector<std::string>& args, const std::string& in = "") const {
    RunOptions o;
    o.stdin_data = in;
    o.unset = {"ULK_SESSION_ID", "QIV_AGENT_ID", "QIV_API_TOKEN"};
    return home.run_qiv(args, o);
  }
  fs::path perch(const std::string& id) const { return home.path() / "ulkery" / id; }
  fs::path log(const std::string& tag) const { return logs.path() / tag; }

  // `qiv ready id` for session sess-<id>, printing to out_fd; waits for its READY line.
  std::unique_ptr<Proc> listener(const std::string& id, int out_fd, const std::string& tag) {
    auto p = std::make_unique<Proc>(home.path(), std::vector<std::string>{qiv_binary(), "ready", id}, out_fd,
                                    log(tag + ".err"), std::map<std::string, std::string>{{"ULK_SESSION_ID", "sess-" + id}});
    EXPECT_TRUE(wait_for([&] { return slurp(p->err).find("READY:" + id) != std::string::npos; })) << slurp(p->err);
    return p;
  }
  int out_file(const std::string& tag) const {
    return ::open(log(tag).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
  // n rows straight into the perch's spool, in one transaction: "[m<i>]" each, then
  // `pad` bytes, carrying a message id as a local send spools it when `ids`.
  void spool_rows(const std::string& id, int n, bool ids = false, size_t pad = 0) {
    auto db = qiv::spool::open(perch(id));
    ASSERT_TRUE(db.has_value());
    auto tx = db->begin_immediate();
    ASSERT_TRUE(tx.has_value());
    for (int i = 0; i < n; ++i) {
      const std::string body = "[m" + std::to_string(i) + "]" + std::string(pad, 'x');
      auto r = ids ? db->run("INSERT INTO messages (from_id, body, created_at, msg_id) VALUES ('a', ?1, 0, ?2)", body,
                             "id-" + std::to_string(i))
                   : db->run("INSERT INTO messages (from_id, body, created_at) VALUES ('a', ?1, 0)", body);
      ASSERT_TRUE(r.has_value());
    }
    ASSERT_TRUE(tx->commit().has_value());
  }
};

// An agent follows the ready topic for its one-shot loop: `--once` with nothing spooled
// ends at once with nothing printed (it does not wait for a message), so the topic must
// not promise a wait; what is sent meanwhile waits in the spool for the next run.
TEST_F(Once, TheReadyTopicSaysOnceEndsWithoutWaitingForAMessage) {
  auto empty = q({"ready", "solo", "--once"});
  EXPECT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(q({"send", "solo", "--from", "t"}, "meanwhile").out, "QUEUED:solo\n");
  auto next = q({"ready", "solo", "--once"});
  EXPECT_EQ(next.out, "<EVENT type=\"msg\" from=\"t\">meanwhile</EVENT>\n") << next.err;
  for (const char* topic : {"ready", "live"}) {
    auto text = q({"how-to", topic}).out;
    EXPECT_EQ(text.find("waits for one live delivery"), std::string::npos) << text;
    EXPECT_EQ(text.find("forwards one delivery"), std::string::npos) << text;
    EXPECT_NE(text.find("does not wait for a message"), std::string::npos) << text;
  }
}

TEST_F(Once, PollWhileTheListenerDrainsItsBacklogPrintsEachRowOnce) {
  constexpr int kRows = 2000;
  ASSERT_EQ(q({"api", "bind", "b", "--set-session-id", "sess-b"}).exit_code, 0);
  spool_rows("b", kRows);
  int fd = out_file("listener.out");
  auto l = listener("b", fd, "listener");
  ::close(fd);
  // Polls race the listener's drain until everything is out.
  std::string polled;
  auto all = [&] { return slurp(log("listener.out")) + polled; };
  for (int i = 0; i < 2000 && tally(all(), kRows).lost > 0; ++i) {
    auto r = q({"api", "poll", "b", "--session-id", "sess-b"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    polled += r.out;
  }
  ASSERT_TRUE(wait_for([&] { return tally(all(), kRows).lost == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // a late repeat would show by now
  auto t = tally(all(), kRows);
  EXPECT_EQ(t.lost, 0);
  EXPECT_EQ(t.repeated, 0) << "rows printed by the poll: " << count_of(polled, "[m");
}

TEST_F(Once, AReaderPausedLongerThanTheSendersWaitGetsEachMessageOnce) {
  constexpr int kMessages = 8;
  int pipefd[2];
  ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
  auto l = listener("b", pipefd[1], "listener");
  ::close(pipefd[1]);
  // Each body is larger than a third of the pipe: the fourth leaves the listener blocked
  // in its write while its sender (and the next one) give up waiting and spool.
  std::string loop = "i=0; while [ $i -lt " + std::to_string(kMessages) + " ]; do { printf '[m%d]' $i; head -c 24000 " +
                     "/dev/zero | tr '\\0' x; } | '" + qiv_binary() + "' send b --from a || echo FAIL:$i; " +
                     "i=$((i+1)); done";
  int sender_out = out_file("sender.out");
  Proc sender(home.path(), {"/bin/sh", "-c", loop}, sender_out, log("sender.err"));
  ::close(sender_out);
  std::this_thread::sleep_for(std::chrono::seconds(10));  // nobody reads
  std::string got;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(pipefd[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      if (done) break;
    }
  });
  EXPECT_EQ(sender.wait_exit(), 0);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the listener's next drains
  done = true;
  l->kill_now();  // ends the reader's pipe
  reader.join();
  ::close(pipefd[0]);
  EXPECT_EQ(slurp(log("sender.out")).find("FAIL"), std::string::npos) << slurp(log("sender.out"));
  auto t = tally(got, kMessages);
  EXPECT_EQ(t.lost, 0);
  EXPECT_EQ(t.repeated, 0) << slurp(log("sender.out"));
}

TEST_F(Once, OneShotDrainsKilledInALongBacklogRepeatAtMostTheBatchInFlight) {
  // Rows long enough that the backlog is several times what the widest pipe holds: each
  // drain waits on this reader, which kills it once it has read its share.
  constexpr int kRows = 20000, kBatch = 1024;
  const int kills[] = {0, 2500, 6000};
  ASSERT_EQ(q({"api", "bind", "b", "--set-session-id", "sess-b"}).exit_code, 0);
  spool_rows("b", kRows, true, 300);
  const std::map<std::string, std::string> env{{"ULK_SESSION_ID", "sess-b"}};
  std::string all;
  for (size_t k = 0; k < std::size(kills); ++k) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    Proc drain(home.path(), {qiv_binary(), "ready", "b", "--once"}, p[1], log("drain-" + std::to_string(k) + ".err"),
               env);
    ::close(p[1]);
    std::string got;
    char buf[65536];
    // The first is killed before it has printed (or as it claims); the others partway.
    if (kills[k] == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int lines = 0; lines < kills[k];) {
      ssize_t n = ::read(p[0], buf, sizeof buf);
      if (n <= 0) break;
      lines += static_cast<int>(std::count(buf, buf + n, '\n'));
      got.append(buf, static_cast<size_t>(n));
    }
    drain.kill_now();
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(p[0]);
    all += got;
  }
  int fd = out_file("last.out");
  Proc last(home.path(), {qiv_binary(), "ready", "b", "--once"}, fd, log("last.err"), env);
  ::close(fd);
  EXPECT_EQ(last.wait_exit(), 0) << slurp(log("last.err"));
  all += slurp(log("last.out"));
  auto t = tally(all, kRows);
  EXPECT_EQ(t.lost, 0);
  // Each kill repeats at most what its drain had written and not yet recorded.
  EXPECT_LE(t.repeated, static_cast<int>(std::size(kills)) * kBatch);
  EXPECT_EQ(qiv::spool::pending_count(perch("b")).value_or(-1), 0);
}

TEST_F(Once, ListenersKilledDuringABurstRepeatAtMostTheMessageInFlight) {
  constexpr int kSenders = 4, kEach = 30, kKills = 6;
  std::vector<std::unique_ptr<Proc>> listeners;
  int fd = out_file("listener-0.out");
  listeners.push_back(listener("b", fd, "listener-0"));
  ::close(fd);
  std::vector<std::unique_ptr<Proc>> senders;
  for (int s = 0; s < kSenders; ++s) {
    std::string loop = "i=0; while [ $i -lt " + std::to_string(kEach) + " ]; do printf '[m%d]' $((i*" +
                       std::to_string(kSenders) + "+" + std::to_string(s) + ")) | '" + qiv_binary() +
                       "' send b --from a || echo FAIL:$i; i=$((i+1)); done";
    int o = out_file("sender-" + std::to_string(s) + ".out");
    senders.push_back(std::make_unique<Proc>(home.path(), std::vector<std::string>{"/bin/sh", "-c", loop}, o,
                                             log("sender-" + std::to_string(s) + ".err")));
    ::close(o);
  }
  auto sent = [&] {
    int n = 0;
    for (int s = 0; s < kSenders; ++s) {
      std::string out = slurp(log("sender-" + std::to_string(s) + ".out"));
      n += static_cast<int>(std::count(out.begin(), out.end(), '\n'));
    }
    return n;
  };
  for (int k = 1; k <= kKills; ++k) {
    ASSERT_TRUE(wait_for([&] { return sent() >= k * kSenders * kEach / (kKills + 2); }));
    // Each kill lands while the listener reads live: one that starts while it still prints
    // what was spooled while its predecessor was away (quick on an idle machine, not under
    // load) repeats the rest of that batch, which is the drain's window, not this one.
    ASSERT_TRUE(wait_for([&] { return qiv::spool::pending_count(perch("b")).value_or(-1) == 0; }));
    listeners.back()->kill_now();
    std::string tag = "listener-" + std::to_string(k);
    int o = out_file(tag + ".out");
    listeners.push_back(listener("b", o, tag));
    ::close(o);
  }
  for (auto& s : senders) EXPECT_EQ(s->wait_exit(), 0);
  auto all = [&] {
    std::string out;
    for (size_t k = 0; k < listeners.size(); ++k) out += slurp(log("listener-" + std::to_string(k) + ".out"));
    return out;
  };
  EXPECT_TRUE(wait_for([&] { return tally(all(), kSenders * kEach).lost == 0; }));
  auto t = tally(all(), kSenders * kEach);
  EXPECT_EQ(t.lost, 0);
  // The one case left: a listener killed after its line was written and before it could
  // say so; each kill catches at most one message there.
  EXPECT_LE(t.repeated, kKills);
}

TEST_F(Once, APollWhoseOutputFailsLosesNothing) {
  ASSERT_EQ(q({"api", "bind", "b", "--set-session-id", "sess-b"}).exit_code, 0);
  spool_rows("b", 3);
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  Proc failing(home.path(), {qiv_binary(), "api", "poll", "b", "--session-id", "sess-b"}, full, log("full.err"));
  ::close(full);
  EXPECT_EQ(failing.wait_exit(), 1);
  EXPECT_NE(slurp(log("full.err")).find("POLL_WRITE_FAIL:b: standard output: "), std::string::npos)
      << slurp(log("full.err"));
  auto r = q({"api", "poll", "b", "--session-id", "sess-b"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "<EVENT type=\"msg\" from=\"a\">[m0]</EVENT>\n<EVENT type=\"msg\" from=\"a\">[m1]</EVENT>\n"
                   "<EVENT type=\"msg\" from=\"a\">[m2]</EVENT>\n");
}

TEST_F(Once, PeersThatAnnounceAFrameAndStallLeaveLiveSendsLive) {
  constexpr int kStalled = 300;
  int fd = out_file("listener.out");
  auto l = listener("b", fd, "listener");
  ::close(fd);
  auto row = qiv::liveregistry::agent_row("b", home.path() / "ulkery");
  ASSERT_TRUE(row.has_value());
  auto colon = row->address.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(row->address.substr(colon + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> stalled;
  for (int i = 0; i < kStalled; ++i) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(s, 0);
    (void)::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    const unsigned char announce[4] = {0, 0, 0, 64};  // a 64-byte frame that never comes
    stalled.push_back(s);
    // The connect completes at once on loopback; the write may find it still pending.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    (void)::send(s, announce, sizeof announce, MSG_NOSIGNAL);
  }
  for (int i = 0; i < 3; ++i) {
    auto r = q({"send", "b", "--from", "a"}, "[m" + std::to_string(i) + "]");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "SENT:b\n") << r.err;
  }
  EXPECT_TRUE(wait_for([&] { return tally(slurp(log("listener.out")), 3).lost == 0; }));
  for (int s : stalled) ::close(s);
}

}  // namespace
