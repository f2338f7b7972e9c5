// The message main road as a harness feels it, each figure beside a floor measured in
// the same run:
//   hook call (`qiv api state busy`) and `qiv send` (to a running listener, and
//     spooled), whole processes, median of interleaved runs against /bin/true;
//   an idle `qiv ready`: CPU per second, against a sleeping process;
//   send-to-envelope latency (p50, p99) into a running `qiv ready`, against /bin/true;
//   listener capacity: messages per second from in-process flooding senders into a
//     running `qiv ready`, against the same senders into a raw TCP acknowledger;
//   16 concurrent `qiv send` processes into one listener: messages per second, lost and
//     repeated, against 16 concurrent /bin/true.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "msg/send.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The program measured: this build's, or QIV_ROAD_PROGRAM (another build's copy, for an
// A/B comparison of the same figures in turn).
const std::string& qiv_program() {
  static const std::string path = [] {
    const char* other = std::getenv("QIV_ROAD_PROGRAM");
    return std::string(other && *other ? other : QIV_BINARY);
  }();
  return path;
}
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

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
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int null_fd() {
  static int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  return fd;
}

// Runs a process to its end with `body` on its standard input.
pid_t start_with_input(const std::vector<std::string>& args, const std::string& body) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  pid_t pid = spawn(args, p[0], null_fd(), null_fd());
  ::close(p[0]);
  if (!body.empty()) (void)!::write(p[1], body.data(), body.size());
  ::close(p[1]);
  return pid;
}
void run(const std::vector<std::string>& args, const std::string& body = "") {
  pid_t pid = start_with_input(args, body);
  int st = 0;
  if (pid > 0) ::waitpid(pid, &st, 0);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double pct(std::vector<double> v, int p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * static_cast<size_t>(p) / 100)];
}

// A `qiv ready b` whose standard output the bench reads.
struct Listener {
  pid_t pid = -1;
  int out = -1;
  std::string buf;
  std::map<std::string, int> seen;  // "[tag]" -> times printed
  explicit Listener(const std::string& id = "b") {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    pid = spawn({qiv_program(), "ready", id}, -1, p[1], null_fd());
    ::close(p[1]);
    out = p[0];
  }
  // A message that is never printed (a send that failed) must not hold the bench: a
  // wait for lines gives up after this long without one.
  static constexpr auto kQuiet = std::chrono::seconds(10);
  // Reads until n more lines came (false when the stream ended, or kQuiet passed, first).
  bool wait_lines(size_t n) {
    std::atomic<size_t> want{n};
    return wait_lines(want, kQuiet) == n;
  }
  // Reads until `want` more lines came (it may be lowered meanwhile, by another thread),
  // the stream ends, or `quiet` passes with no line: the lines read.
  size_t wait_lines(const std::atomic<size_t>& want, Clock::duration quiet) {
    char chunk[65536];
    auto last = Clock::now();
    size_t have = 0;
    while (have < want.load()) {
      auto pos = buf.find('\n');
      if (pos != std::string::npos) {
        auto open = buf.find('[');
        auto close = buf.find(']', open);
        if (open < pos && close < pos) ++seen[buf.substr(open, close - open + 1)];
        buf.erase(0, pos + 1);
        ++have;
        last = Clock::now();
        continue;
      }
      // Looked at again every 100 ms: the count wanted may have come down.
      pollfd p{out, POLLIN, 0};
      const int ready = ::poll(&p, 1, 100);
      if (ready == 0) {
        if (Clock::now() - last >= quiet) break;
        continue;
      }
      if (ready < 0) continue;  // interrupted: look at the count wanted again
      ssize_t r = ::read(out, chunk, sizeof chunk);
      if (r <= 0) break;
      buf.append(chunk, static_cast<size_t>(r));
    }
    return have;
  }
  ~Listener() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(out);
  }
};

// The floor of the capacity figure: the senders' own connect, frame, one-byte answer
// against a listener that does nothing else.
struct RawAcker {
  int fd = -1;
  uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::thread thread;
  RawAcker() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd, 128);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    thread = std::thread([this] {
      char buf[256];
      while (!stop) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          if (errno == EINVAL) return;  // shut down: the bench is done with it
          continue;
        }
        (void)::recv(c, buf, sizeof buf, 0);
        (void)::send(c, "\x06", 1, MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  bool one(const std::string& frame) const {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    bool ok = ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
              ::send(c, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    char a = 0;
    ok = ok && ::recv(c, &a, 1, 0) == 1;
    ::close(c);
    return ok;
  }
  ~RawAcker() {
    stop = true;
    // Wakes the accept without a connection, which a namespace without loopback refuses.
    ::shutdown(fd, SHUT_RDWR);
    thread.join();
    ::close(fd);
  }
};

// CPU time (ns) used so far by every thread of a process, from the scheduler's own count.
int64_t cpu_ns(pid_t pid) {
  int64_t total = 0;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream in(t.path() / "schedstat");
    int64_t ns = 0;
    if (in >> ns) total += ns;
  }
  return total;
}

// A network namespace of the bench's own (`unshare -n`) starts with its loopback down,
// and a live send into a listener then fails at once (the network is unreachable): the
// loopback is brought up when it is down. The failure's text, or empty.
std::string loopback_up() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  std::string why;
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
    why = std::string("SIOCGIFFLAGS lo: ") + std::strerror(errno);
  } else if (!(ifr.ifr_flags & IFF_UP)) {
    ifr.ifr_flags |= IFF_UP;
    if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) why = std::string("SIOCSIFFLAGS lo: ") + std::strerror(errno);
    else fmt::print("loopback was down (a network namespace of its own): brought up\n");
  }
  ::close(fd);
  return why;
}

// The machine's load average, beside the figures it colours.
void print_load(std::string_view when) {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  fmt::print("load {}: {} {} {}\n", when, a, b, c);
}

template <class F>
double rate_of(int threads, int each, F one) {
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) one(t, i);
    });
  for (auto& t : ts) t.join();
  return threads * each / (ms(Clock::now() - t0) / 1000);
}

}  // namespace

// With arguments, only the sections named run: start (hook call and send), listener
// (idle, latency, capacity), capacity (that one alone), senders (16 concurrent senders).
int main(int argc, char** argv) {
  auto wanted = [&](std::string_view section) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i)
      if (section == argv[i]) return true;
    return false;
  };
  char tmpl[] = "/tmp/qiv-road-bench-XXXXXX";
  fs::path home = ::mkdtemp(tmpl);
  ::setenv("QIV_HOME", home.c_str(), 1);
  ::unsetenv("ULK_SESSION_ID");
  ::unsetenv("QIV_AGENT_ID");
  const fs::path root = home / "ulkery";
  print_load("at start");
  int status = 0;
  if (auto why = loopback_up(); !why.empty())
    fmt::print("loopback: {} (live sends into a listener may fail: their messages are counted, not waited for)\n", why);
  run({qiv_program(), "ready", "b", "--once"});  // starts the daemon, makes the perch of b
  run({qiv_program(), "ready", "c", "--once"});
  // A bound perch with a token, for the gated hook verb.
  const std::string token = "0123456789abcdef0123456789abcdef";
  {
    fs::path perch = root / "hook-1";
    fs::create_directories(perch);
    std::ofstream(perch / "info.json")
        << fmt::format(R"({{"id":"hook-1","started":"0","pid":{},"session_id":"s","state":"live_agent"}})", ::getpid());
    std::ofstream(perch / "api.token") << token;
  }

  // Whole processes, interleaved so load changes hit both sides alike.
  if (wanted("start")) {
    constexpr int kRuns = 200;
    // c has a running listener: its sends go live, b's are spooled.
    Listener live("c");
    run({qiv_program(), "send", "c", "--from", "a"}, "[warm]");
    live.wait_lines(1);
    std::thread drain([&] { live.wait_lines(kRuns); });
    std::vector<double> t_true, t_hook, t_send, t_live;
    for (int i = 0; i < kRuns; ++i) {
      auto a = Clock::now();
      run({"/bin/true"});
      auto b = Clock::now();
      run({qiv_program(), "api", "state", "busy", "hook-1", "--token", token});
      auto c = Clock::now();
      run({qiv_program(), "send", "b", "--from", "a"}, "queued while b is away");
      auto d = Clock::now();
      run({qiv_program(), "send", "c", "--from", "a"}, fmt::format("[l{}]", i));
      auto e = Clock::now();
      t_true.push_back(ms(b - a));
      t_hook.push_back(ms(c - b));
      t_send.push_back(ms(d - c));
      t_live.push_back(ms(e - d));
    }
    drain.join();
    double floor = median(t_true);
    fmt::print("hook call (qiv api state busy): median {:.2f} ms = {:.2f}x /bin/true (floor median {:.2f} ms; goal <= 2x)\n",
               median(t_hook), median(t_hook) / floor, floor);
    fmt::print("qiv send (to a running listener): median {:.2f} ms = {:.2f}x /bin/true (floor median {:.2f} ms; "
               "goal <= 2x)\n",
               median(t_live), median(t_live) / floor, floor);
    fmt::print("qiv send (spooled): median {:.2f} ms = {:.2f}x /bin/true (floor median {:.2f} ms; goal <= 2x)\n",
               median(t_send), median(t_send) / floor, floor);
    run({qiv_program(), "ready", "b", "--once"});  // drains what the sends spooled
  }

  if (wanted("listener") || wanted("capacity")) {
    Listener l;
    run({qiv_program(), "send", "b", "--from", "a"}, "[warm]");
    l.wait_lines(1);
    // An idle listener: the CPU it uses while nothing comes, against a process that only
    // sleeps (the floor: what the count itself reads for a process doing nothing).
    if (wanted("listener")) {
      pid_t idle_floor = spawn({"/bin/sleep", "10"}, -1, null_fd(), null_fd());
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      int64_t l0 = cpu_ns(l.pid), f0 = cpu_ns(idle_floor);
      auto t0 = Clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(5));
      double secs = ms(Clock::now() - t0) / 1000;
      double listener_ms = static_cast<double>(cpu_ns(l.pid) - l0) / 1e6 / secs;
      double floor_ms = static_cast<double>(cpu_ns(idle_floor) - f0) / 1e6 / secs;
      ::kill(idle_floor, SIGTERM);
      ::waitpid(idle_floor, nullptr, 0);
      fmt::print("idle listener: {:.3f} ms CPU per second (floor: a sleeping process, {:.3f} ms/s; goal <= 1 ms/s)\n",
                 listener_ms,
                 floor_ms);
    }
    if (wanted("listener")) {
      std::vector<double> lat, floor;
      for (int i = 0; i < 300; ++i) {
        auto t0 = Clock::now();
        run({"/bin/true"});
        auto t1 = Clock::now();
        run({qiv_program(), "send", "b", "--from", "a"}, fmt::format("[p{}]", i));
        l.wait_lines(1);
        floor.push_back(ms(t1 - t0));
        lat.push_back(ms(Clock::now() - t1));
      }
      fmt::print("send-to-envelope: p50 {:.2f} ms, p99 {:.2f} ms (floor /bin/true p50 {:.2f} ms, p99 {:.2f} ms; "
                 "goal: none set)\n",
                 pct(lat, 50), pct(lat, 99), pct(floor, 50), pct(floor, 99));
    }

    // Listener capacity: in-process senders flooding the running listener, rounds
    // interleaved with their floor; the medians, and every message printed once.
    constexpr int kThreads = 8, kEach = 2500, kRounds = 3;
    RawAcker raw;
    std::string frame = std::string("\0\0\0\x0c\0\0\0\x01" "ahello world", 16);
    std::vector<double> live, floor_rate;
    std::atomic<int> failed{0};
    int lost = 0, repeated = 0;
    int64_t listener_ns = 0;  // the listener's CPU over the live rounds
    for (int r = 0; r < kRounds; ++r) {
      l.seen.clear();
      int64_t cpu0 = cpu_ns(l.pid);
      // A send the listener did not take is not printed: the reader waits for the others
      // (it is told how many once the senders are done), and no longer than kQuiet for
      // a line that does not come.
      std::vector<std::vector<char>> taken(kThreads, std::vector<char>(kEach, 0));
      std::atomic<size_t> want{size_t(kThreads) * kEach};
      std::thread reader([&] { (void)l.wait_lines(want, Listener::kQuiet); });
      live.push_back(rate_of(kThreads, kEach, [&](int t, int i) {
        taken[t][i] = qiv::msg::send_live("b", "a", fmt::format("[c{}-{}-{}]", r, t, i), root);
        if (!taken[t][i]) ++failed;
      }));
      for (const auto& by_thread : taken) want -= size_t(std::count(by_thread.begin(), by_thread.end(), 0));
      reader.join();
      listener_ns += cpu_ns(l.pid) - cpu0;
      for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i) {
          auto it = l.seen.find(fmt::format("[c{}-{}-{}]", r, t, i));
          int n = it == l.seen.end() ? 0 : it->second;
          lost += n == 0 && taken[t][i];
          repeated += std::max(0, n - 1);
        }
      floor_rate.push_back(rate_of(kThreads, kEach, [&](int, int) { (void)raw.one(frame); }));
    }
    std::string rounds;
    for (int r = 0; r < kRounds; ++r) rounds += fmt::format("{}{:.0f}/{:.0f}", r ? " " : "", live[r], floor_rate[r]);
    fmt::print("listener capacity: {:.0f} msg/s from {} in-process senders (median of {} rounds; {} not taken live, "
               "lost {}, repeated {}) = {:.2f}x raw TCP (floor: the same senders, a connection per message, into a bare "
               "acknowledger, median {:.0f} msg/s; goal >= 10000 msg/s; rounds live/floor {})\n",
               median(live), kThreads, kRounds, failed.load(), lost, repeated, median(live) / median(floor_rate),
               median(floor_rate), rounds);
    fmt::print("listener CPU per message under the flood: {:.1f} us (all rounds)\n",
               static_cast<double>(listener_ns) / 1e3 / (kRounds * kThreads * kEach));
    // A figure of sends that did not all arrive measures something else: the bench fails.
    if (failed.load() > 0 || lost > 0) {
      fmt::print("LISTENER_CAPACITY_FAIL: {} of {} live sends not taken, {} taken and never printed (within {} s of "
                 "the last line)\n",
                 failed.load(), kRounds * kThreads * kEach, lost,
                 std::chrono::duration_cast<std::chrono::seconds>(Listener::kQuiet).count());
      status = 1;
    }
  }

  if (wanted("senders")) {
    // 16 concurrent `qiv send` processes, 25 messages each, into one listener.
    constexpr int kSenders = 16, kEach = 25;
    Listener l;
    run({qiv_program(), "send", "b", "--from", "a"}, "[warm]");
    l.wait_lines(1);
    l.seen.clear();
    std::thread reader([&] { l.wait_lines(kSenders * kEach); });
    double rate = rate_of(kSenders, kEach, [&](int t, int i) {
      pid_t pid = start_with_input({qiv_program(), "send", "b", "--from", "a"}, fmt::format("[s{}-{}]", t, i));
      int st = 0;
      ::waitpid(pid, &st, 0);
    });
    reader.join();
    int lost = 0, repeated = 0;
    for (int t = 0; t < kSenders; ++t)
      for (int i = 0; i < kEach; ++i) {
        int n = l.seen[fmt::format("[s{}-{}]", t, i)];
        lost += n == 0;
        repeated += std::max(0, n - 1);
      }
    double floor = rate_of(kSenders, kEach, [](int, int) { run({"/bin/true"}); });
    fmt::print("16 concurrent senders: {:.0f} msg/s, lost {}, repeated {} = {:.2f}x 16 concurrent /bin/true "
               "(floor {:.0f} runs/s; goal >= 184 msg/s, 4x the first measure, lost 0, repeated 0)\n",
               rate, lost, repeated, rate / floor, floor);
    if (lost > 0) status = 1;  // said on the line above
  }

  print_load("at end");
  run({qiv_program(), "daemon", "stop"});
  std::error_code ec;
  fs::remove_all(home, ec);
  return status;
}
