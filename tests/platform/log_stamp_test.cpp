#include "platform/log_stamp.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testutil.h"

namespace qiv::logstamp {
namespace {

using qiv::testing::read_file;
using qiv::testing::TempDir;
using qiv::testing::write_file;

// One writer of the log, as the daemon and its brain are: its own process, its stderr
// the log, a line written each time it is told to.
struct Writer {
  pid_t pid = -1;
  int order = -1;  // a byte: write your next line
  int done = -1;   // a byte back: written

  // `shared`: an open file of the log to write through, shared with other writers as the
  // daemon's is with its brain; by default the writer opens the log itself.
  static Writer start(const std::filesystem::path& log, const std::string& name, int shared = -1) {
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) std::abort();
    Writer w;
    w.pid = ::fork();
    if (w.pid == 0) {
      ::dup2(shared >= 0 ? shared : ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC), STDERR_FILENO);
      // Only its own ends: another writer's, held here, would keep that one's pipe open.
      for (int fd = 3; fd < 256; ++fd)
        if (fd != to[0] && fd != from[1]) ::close(fd);
      stamp_stderr_if_to(log);
      char c = 'r';  // ready
      if (::write(from[1], &c, 1) != 1) std::_Exit(1);
      for (int n = 1; ::read(to[0], &c, 1) == 1; ++n) {
        // In two writes, as a line put together in pieces is.
        std::fputs(name.c_str(), stderr);
        std::fprintf(stderr, " line %d\n", n);
        if (::write(from[1], &c, 1) != 1) break;
      }
      std::_Exit(0);
    }
    ::close(to[0]);
    ::close(from[1]);
    w.order = to[1];
    w.done = from[0];
    w.wait_line();  // its stderr stamped, before the log is moved about
    return w;
  }
  void line() const {
    order_line();
    wait_line();
  }
  void order_line() const {
    char c = 'w';
    ASSERT_EQ(::write(order, &c, 1), 1);
  }
  void wait_line() const {
    char c;
    ASSERT_EQ(::read(done, &c, 1), 1);
  }
  void stop() {
    ::close(order);
    ::close(done);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
};

// Two writers of one log: the first to begin a line after it passed the bound renames it
// to the older copy and begins a new one; the other follows to the new one at its next
// line, so each line lands whole in the file of its time and none is lost.
TEST(LogStamp, TheWritersOfALogPastItsBoundRotateItOnceAndFollowTheNewOne) {
  TempDir dir;
  const auto log = dir.path() / "daemon.log";
  const auto older = dir.path() / "daemon.log.1";
  write_file(older, "OLDEST\n");
  const std::string filler(990, 'x');  // passed by the first line's first piece
  write_file(log, filler + "\n");
  ::setenv("QIV_DAEMON_LOG_BYTES", "1000", 1);
  Writer a = Writer::start(log, "daemon");
  Writer b = Writer::start(log, "brain");
  ::unsetenv("QIV_DAEMON_LOG_BYTES");
  a.line();
  b.line();
  a.line();
  b.line();
  a.stop();
  b.stop();
  const size_t stamp = std::string("2026-12-21T17:30:05.123Z ").size();
  auto holds = [&](const std::string& text, size_t at, std::vector<std::string> lines) {
    for (const auto& line : lines) {
      ASSERT_LE(at + stamp, text.size()) << text;
      EXPECT_EQ(text[at + 10], 'T') << text;
      EXPECT_EQ(text.compare(at + stamp, line.size(), line), 0) << text;
      at += stamp + line.size();
    }
    EXPECT_EQ(at, text.size()) << text;
  };
  const std::string kept = read_file(older);
  EXPECT_TRUE(kept.starts_with(filler + "\n")) << kept;
  holds(kept, filler.size() + 1, {"daemon line 1\n"});
  holds(read_file(log), 0, {"brain line 1\n", "daemon line 2\n", "brain line 2\n"});
}

// The daemon and its brain write through one open file of the log, so a lock one holds
// through that file is not the other's: a writer past the bound waits while a lock is
// held through it. Then both beginning a line past the bound at once, round after round,
// one renames it and the other follows: the older copy is always a log that passed the
// bound, never the new one renamed over it.
TEST(LogStamp, TwoWritersOfOneOpenFileRotateTheLogOnceWhenBothPassItAtOnce) {
  TempDir dir;
  const auto log = dir.path() / "daemon.log";
  const auto older = dir.path() / "daemon.log.1";
  write_file(log, std::string(200, 'x') + "\n");
  const int shared = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(shared, 0);
  ::setenv("QIV_DAEMON_LOG_BYTES", "100", 1);  // passed by every second round's two lines
  Writer a = Writer::start(log, "daemon", shared);
  Writer b = Writer::start(log, "brain", shared);
  ::unsetenv("QIV_DAEMON_LOG_BYTES");
  struct stat first{}, now{};
  ASSERT_EQ(::fstat(shared, &first), 0);
  ASSERT_EQ(::flock(shared, LOCK_EX), 0);
  a.order_line();
  pollfd answer{a.done, POLLIN, 0};
  EXPECT_EQ(::poll(&answer, 1, 200), 0) << "rotated under another's lock";
  EXPECT_TRUE(::stat(log.c_str(), &now) == 0 && now.st_ino == first.st_ino);
  ASSERT_EQ(::flock(shared, LOCK_UN), 0);
  a.wait_line();
  EXPECT_TRUE(::stat(older.c_str(), &now) == 0 && now.st_ino == first.st_ino);
  ::close(shared);
  for (int round = 0; round < 1000 && !HasFailure(); ++round) {
    a.order_line();
    b.order_line();
    a.wait_line();
    b.wait_line();
    struct stat kept{};
    EXPECT_TRUE(::stat(older.c_str(), &kept) == 0 && kept.st_size >= 100) << "round " << round;
  }
  a.stop();
  b.stop();
}

// A writer silent while the log was moved about finds it at its next line: after two
// rotations (its file gone), and when the renamer could not make the new log (it makes
// it). A log removed, or a home root replaced, it does not follow into.
TEST(LogStamp, AWriterFindsTheLogAfterRotationsItMissed) {
  using std::filesystem::path;
  struct Case {
    const char* name;
    void (*move)(const path& home);
    const char* log_left;  // the log after the line: nullptr none, "*" the line alone
    const char* older_left;
  };
  const Case cases[] = {
      {"rotated twice",
       [](const path& h) {
         std::filesystem::rename(h / "daemon.log", h / "daemon.log.1");
         write_file(h / "daemon.log", "SECOND\n");
         std::filesystem::rename(h / "daemon.log", h / "daemon.log.1");
         write_file(h / "daemon.log", "");
       },
       "*", "SECOND\n"},
      {"rotated, no new log made",
       [](const path& h) { std::filesystem::rename(h / "daemon.log", h / "daemon.log.1"); }, "*", "FIRST\n"},
      {"removed", [](const path& h) { std::filesystem::remove(h / "daemon.log"); }, nullptr, nullptr},
      {"home replaced, its log gone",
       [](const path& h) {
         std::filesystem::rename(h, h.string() + ".old");
         std::filesystem::create_directory(h);
         write_file(h / "daemon.log", "");
         std::filesystem::remove(h.string() + ".old/daemon.log");
       },
       "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const path home = dir.path() / "home";
    std::filesystem::create_directory(home);
    write_file(home / "daemon.log", "FIRST\n");
    Writer w = Writer::start(home / "daemon.log", "daemon");
    c.move(home);
    w.line();
    w.stop();
    if (!c.log_left) EXPECT_FALSE(std::filesystem::exists(home / "daemon.log"));
    else if (std::string(c.log_left) == "*") {
      const std::string now = read_file(home / "daemon.log");
      EXPECT_TRUE(now.size() == 25 + 14 && now.ends_with("Z daemon line 1\n")) << now;
    } else EXPECT_EQ(read_file(home / "daemon.log"), c.log_left);
    if (!c.older_left) EXPECT_FALSE(std::filesystem::exists(home / "daemon.log.1"));
    else EXPECT_EQ(read_file(home / "daemon.log.1"), c.older_left);
  }
}

}  // namespace
}  // namespace qiv::logstamp
