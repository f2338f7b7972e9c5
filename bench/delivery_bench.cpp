// Local delivery as an agent sees it, through the real binary: the time from starting
// `qiv send` to the envelope line on the listener's standard output (median and 99th
// percentile), and messages per second into one listener, live and through the spool
// while the listener is away.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Starts argv[0] by its path, with no PATH search, and returns the child's pid, which the caller
// must reap. A negative descriptor leaves the child with this process's own stream for that
// number. dup2 gives the copies at 0, 1 and 2 without the close-on-exec flag, so those survive the
// exec while the O_CLOEXEC originals do not.
pid_t spawn(const std::vector<std::string>& args, int in, int out, int err) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in >= 0) posix_spawn_file_actions_adddup2(&fa, in, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&fa, out, 1);
  if (err >= 0) posix_spawn_file_actions_adddup2(&fa, err, 2);
  pid_t pid = -1;
  posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Runs one whole `qiv send` process and returns after it has exited, so each call's cost includes
// process start and teardown. Closing the write end after the body is what gives the child its end
// of input.
void send(const std::string& body) {
  int p[2];
  // Close-on-exec matters here: a child that inherited the write end would hold its own standard
  // input open and never see it end.
  if (::pipe2(p, O_CLOEXEC) != 0) return;
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_t pid = spawn({QIV_BINARY, "send", "b", "--from", "a"}, p[0], null, null);
  ::close(p[0]);
  (void)!::write(p[1], body.data(), body.size());
  ::close(p[1]);
  ::close(null);
  int st = 0;
  ::waitpid(pid, &st, 0);
}

struct Listener {
  pid_t pid = -1;
  int out = -1;
  std::string buf;
  Listener() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid = spawn({QIV_BINARY, "ready", "b"}, -1, p[1], null);
    ::close(p[1]);
    ::close(null);
    // The parent has closed its copy of the write end, so a read here returns 0 once the listener
    // is gone, instead of blocking for good.
    out = p[0];
  }
  // Lines read until `n` complete ones have come.
  void wait_lines(size_t n) {
    // Complete lines left in `buf` by an earlier call count first. With "a\nb\nc" buffered and n =
    // 1, "a" is consumed and "b\nc" stays for the next call.
    size_t have = 0;
    char chunk[65536];
    while (have < n) {
      auto pos = buf.find('\n');
      if (pos != std::string::npos) {
        buf.erase(0, pos + 1);
        ++have;
        continue;
      }
      ssize_t r = ::read(out, chunk, sizeof chunk);
      // End of output or a read error returns early, with fewer than `n` lines and no sign of it
      // to the caller.
      if (r <= 0) return;
      buf.append(chunk, static_cast<size_t>(r));
    }
  }
  ~Listener() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(out);
  }
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main() {
  char tmpl[] = "/tmp/qiv-delivery-bench-XXXXXX";
  fs::path home = ::mkdtemp(tmpl);
  ::setenv("QIV_HOME", home.c_str(), 1);
  ::unsetenv("ULK_SESSION_ID");
  ::unsetenv("QIV_AGENT_ID");
  {
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    int st = 0;
    ::waitpid(spawn({QIV_BINARY, "ready", "b", "--once"}, null, null, null), &st, 0);  // starts the daemon, binds b
    ::close(null);
  }
  {
    // The inner block ends this listener before the spool phase, which needs nobody listening
    // while it sends.
    Listener l;
    send("warm");
    // The first envelope proves the listener is up, so its start-up time stays out of the samples.
    l.wait_lines(1);
    std::vector<double> lat;
    for (int i = 0; i < 300; ++i) {
      auto t0 = Clock::now();
      send("ping " + std::to_string(i));
      l.wait_lines(1);
      lat.push_back(ms(Clock::now() - t0));
    }
    std::sort(lat.begin(), lat.end());
    // With 300 sorted samples the median is lat[150] and the 99th percentile lat[297].
    fmt::print("send-to-envelope latency over {} sends: median {:.2f} ms, p99 {:.2f} ms\n", lat.size(),
               lat[lat.size() / 2], lat[lat.size() * 99 / 100]);

    constexpr int N = 300;
    auto t0 = Clock::now();
    for (int i = 0; i < N; ++i) send("burst " + std::to_string(i));
    l.wait_lines(N);
    fmt::print("live: {} messages in {:.0f} ms, {:.0f} msg/s\n", N, ms(Clock::now() - t0),
               N / (ms(Clock::now() - t0) / 1000));
  }
  {
    constexpr int N = 300;
    auto t0 = Clock::now();
    for (int i = 0; i < N; ++i) send("spooled " + std::to_string(i));
    // Taken before the listener starts, so subtracting it from the final time leaves only the
    // listener's start and the printing of the backlog.
    auto spooled = Clock::now() - t0;
    Listener l;
    l.wait_lines(N);
    fmt::print("spool: {} sends in {:.0f} ms ({:.0f} msg/s); backlog printed {:.0f} ms after the listener started\n",
               N, ms(spooled), N / (ms(spooled) / 1000), ms(Clock::now() - t0 - spooled));
  }
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  int st = 0;
  ::waitpid(spawn({QIV_BINARY, "daemon", "stop"}, null, null, null), &st, 0);
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
