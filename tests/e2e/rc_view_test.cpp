// `qiv rc` of this node writing a flood onward straight from the session's output ring:
// a viewer into a pipe and onto a terminal, every byte in order;
// and a viewer whose reader stops while more than the ring goes by is shown the
// skipped-output notice and the rest, never bytes the ring overwrote under it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "mesh_util.h"
#include "net/attach_records.h"
#include "platform/io.h"
#include "testutil.h"

namespace qiv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The open flags of each descriptor process `pid` holds on the pipe or terminal `fd` is
// on, by descriptor number.
std::vector<std::pair<int, unsigned>> flags_on(pid_t pid, int fd) {
  struct stat want{};
  std::vector<std::pair<int, unsigned>> out;
  if (::fstat(fd, &want) != 0) return out;
  const fs::path dir = fs::path("/proc") / std::to_string(pid);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir / "fd", ec)) {
    struct stat st{};
    if (::stat(e.path().c_str(), &st) != 0 || st.st_dev != want.st_dev || st.st_ino != want.st_ino) continue;
    const std::string info = file_or_empty(dir / "fdinfo" / e.path().filename());
    const size_t at = info.find("flags:");
    if (at == std::string::npos) continue;
    out.emplace_back(std::stoi(e.path().filename().string()), unsigned(std::stoul(info.substr(at + 6), nullptr, 8)));
  }
  return out;
}

std::string numbers(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += std::to_string(i) + "\n";
  return s;
}

// One `qiv rc <id>` (`--view` when `view`) whose output (and, on a terminal, input) is
// `out`, a pipe's write end or a terminal's slave; killed and reaped when dropped.
class Attached {
 public:
  Attached(const TempHome& home, const std::string& id, int out, bool terminal, bool view = true) {
    const std::string bin = qiv_binary(), env_home = "QIV_HOME=" + home.path().string();
    const char* argv[] = {bin.c_str(), "rc", id.c_str(), view ? "--view" : nullptr, nullptr};
    const char* envp[] = {env_home.c_str(), "PATH=/usr/bin:/bin", nullptr};
    const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(terminal ? out : null_in, 0);
      ::dup2(out, 1);
      ::execve(argv[0], const_cast<char* const*>(argv), const_cast<char* const*>(envp));
      ::_exit(127);
    }
    ::close(null_in);
  }
  ~Attached() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Reads `fd` into `got` until it holds `until` or `limit` passes.
bool read_until(int fd, std::string& got, std::string_view until, Clock::time_point limit) {
  char buf[1 << 16];
  while (got.find(until) == std::string::npos) {
    if (Clock::now() >= limit) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, size_t(n));
  }
  return true;
}

class RcView : public ::testing::Test {
 protected:
  TempHome home;
  TempDir work;

  fs::path go(const std::string& id) const { return work.path() / ("go-" + id); }
  fs::path done(const std::string& id) const { return work.path() / ("done-" + id); }
  // A session that says READY, floods `lines` numbered lines once go(id) exists, marks
  // done(id) and waits.
  void start_flood(const std::string& id, int lines) {
    auto add = add_sh_adapter(home, work.path(), "flood-" + id,
                              "stty raw -echo; echo READY; while [ ! -e " + go(id).string() +
                                  " ]; do sleep 0.01; done; seq 1 " + std::to_string(lines) + "; touch " +
                                  done(id).string() + "; exec sleep 600");
    ASSERT_EQ(add.exit_code, 0) << add.err;
    auto r = home.run_qiv({"endpoint", "run", "--adapter", "flood-" + id, "--id", id, "--start"}, no_color());
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
};

// A flood read from the ring (mapped while attached) comes whole and in order: a viewer's
// into a pipe and onto a terminal.
TEST_F(RcView, ATerminalWritesAFloodFromTheRingWholeAndInOrder) {
  constexpr int kLines = 600'000;  // about 4 MB: the ring holds it all
  const std::string want = "READY\n" + numbers(kLines);
  const struct {
    std::string id;
    bool terminal, view;
  } cases[] = {{"pipe-viewer", false, true}, {"terminal-viewer", true, true}};
  for (const auto& [id, terminal, view] : cases) {
    SCOPED_TRACE(id);
    start_flood(id, kLines);
    int fds[2];
    if (terminal)
      ASSERT_EQ(::openpty(&fds[0], &fds[1], nullptr, nullptr, nullptr), 0);
    else
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    Fd read_end(fds[0]), write_end(fds[1]);
    ::fcntl(read_end.get(), F_SETFD, FD_CLOEXEC);
    std::string got;
    {
      Attached term(home, id, write_end.get(), terminal, view);
      const auto limit = Clock::now() + 120s;
      ASSERT_TRUE(read_until(read_end.get(), got, "READY\n", limit)) << got;
      const std::string maps = file_or_empty(fs::path("/proc") / std::to_string(term.pid()) / "maps");
      EXPECT_TRUE(contains(maps, "qiv-output-ring")) << maps;
      // Its standard output keeps its flags; a second descriptor of its own on the same
      // pipe or terminal does not wait.
      const auto held = flags_on(term.pid(), write_end.get());
      bool own = false;
      for (const auto& [n, flags] : held) {
        if (n == STDOUT_FILENO) EXPECT_EQ(flags & O_NONBLOCK, 0u);
        own = own || (n != STDOUT_FILENO && (flags & O_NONBLOCK) != 0);
      }
      EXPECT_TRUE(own) << held.size() << " descriptors on the output";
      write_file(go(id), "");
      EXPECT_TRUE(read_until(read_end.get(), got, "\n" + std::to_string(kLines) + "\n", limit)) << got.size();
    }
    EXPECT_NE(got.find(want), std::string::npos) << "the flood is not whole and in order in " << got.size() << " bytes";
  }
}

// A viewer whose pipe is not read while about twice the ring goes by waits for room with
// chunks of the ring still to write; those the ring overwrote meanwhile are not written:
// the notice stands where they were, and each piece around it is the flood's, in order,
// up to its end.
TEST_F(RcView, AViewerOvertakenWhileItsReaderStopsIsShownTheNoticeAndTheRest) {
  constexpr int kLines = 8'000'000;  // about 61 MB, more than the 32 MiB ring
  start_flood("s", kLines);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Fd read_end(fds[0]), write_end(fds[1]);
  Attached viewer(home, "s", write_end.get(), false);
  std::string got;
  const auto limit = Clock::now() + 240s;
  ASSERT_TRUE(read_until(read_end.get(), got, "READY\n", limit)) << got;
  write_file(go("s"), "");
  // The session floods to its end while nothing is read here.
  ASSERT_TRUE(eventually([&] { return fs::exists(done("s")); }, 180s));
  std::this_thread::sleep_for(1s);
  const std::string last = "\n" + std::to_string(kLines) + "\n";
  ASSERT_TRUE(read_until(read_end.get(), got, last, limit)) << got.size();
  const std::string want = "READY\n" + numbers(kLines);
  // The banner after the flood's end is no piece of it.
  got.resize(got.find(last) + last.size());
  auto notices = runs_between_notices(got, want, wire::kViewerSkippedNotice);
  ASSERT_TRUE(notices) << notices.error();
  EXPECT_GE(*notices, 1u);
}

}  // namespace
}  // namespace qiv::testing
