#include "platform/log_stamp.h"

#include <fcntl.h>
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

  static Writer start(const std::filesystem::path& log, const std::string& name) {
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) std::abort();
    Writer w;
    w.pid = ::fork();
    if (w.pid == 0) {
      // Only its own ends: another writer's, held here, would keep that one's pipe open.
      for (int fd = 3; fd < 256; ++fd)
        if (fd != to[0] && fd != from[1]) ::close(fd);
      const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND);
      ::dup2(fd, STDERR_FILENO);
      ::close(fd);
      stamp_stderr_if_to(log);
      char c;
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
    return w;
  }
  void line() const {
    char c = 'w';
    ASSERT_EQ(::write(order, &c, 1), 1);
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

}  // namespace
}  // namespace qiv::logstamp
