#include "platform/log_stamp.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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
        std::fprintf(stderr, "%s line %d\n", name.c_str(), n);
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

// Two writers of one log: the first to write after it passed the bound renames it to the
// older copy and begins a new one; the other follows to the new one at its next line,
// so each line lands whole in the file of its time and none is lost.
TEST(LogStamp, TheWritersOfALogPastItsBoundRotateItOnceAndFollowTheNewOne) {
  TempDir dir;
  const auto log = dir.path() / "daemon.log";
  const auto older = dir.path() / "daemon.log.1";
  write_file(older, "OLDEST\n");
  const std::string filler(1000, 'x');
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
  EXPECT_EQ(read_file(older), filler + "\n");
  const std::string fresh = read_file(log);
  const std::string stamp = "....-..-..T..:..:......Z ";
  size_t at = 0;
  for (const char* line : {"daemon line 1\n", "brain line 1\n", "daemon line 2\n", "brain line 2\n"}) {
    ASSERT_LE(at + stamp.size(), fresh.size()) << fresh;
    EXPECT_EQ(fresh[at + 10], 'T') << fresh;
    EXPECT_EQ(fresh.compare(at + stamp.size(), std::string(line).size(), line), 0) << fresh;
    at += stamp.size() + std::string(line).size();
  }
  EXPECT_EQ(at, fresh.size()) << fresh;
}

}  // namespace
}  // namespace qiv::logstamp
