// File transfer between two machines, as the command line drives it: two daemons of
// the real binary in two network namespaces joined by a veth pair, a push of a file
// into an endpoint's transfer directory on the other node and a fetch of it back, of
// 256 MiB and 1 GiB, five rounds each (six against a base build, below). The floor,
// measured in the same rounds over the same veth pair: the same file copied over one
// TLS 1.3 TCP connection (GnuTLS, AES-GCM as negotiated, the same kind of certificate
// the mesh uses), written to a file and flushed to disk on the receiving side like the
// push. Each size gives the medians' ratios and the slowest round against the median,
// and each round's timeline from the command's progress lines (its start, bulk, longest
// stall and end), so a round over the bound says which part grew. Memory: the peak resident size of
// both daemons during a push, for each size, so growth with the file shows. Needs root (namespaces); says so and exits otherwise.
// QIV_XFER_BASE names another build's `qiv` (its companion beside it): a second pair of
// daemons of that build runs in namespaces of its own, and every round moves the same
// file through both pairs in turn, so the two builds are compared under the same load.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>
#include <tuple>

#include "bench_stats.h"
#include "net/endpoint_tls.h"
#include "netns.h"
#include "netns_thread.h"
#include "proc_usage.h"
#include "proto/keys.h"
#include "store/nodeid.h"
#include "testutil.h"

namespace {

using namespace qiv;
using namespace qiv::testing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int sh(const std::string& cmd) { return run({"sh", "-c", cmd}).exit_code; }

// A command run to its end: its exit code, peak resident size (KiB), processor time (s),
// wall time (s), what it wrote to standard error, and the time (s from its start) each
// "XFER_PROGRESS:{id} {done}/{total}" line came, with its `done`: the round's timeline.
struct Measured {
  int code = 0;
  long kib = 0;
  double cpu = 0;
  double seconds = 0;
  std::string err;
  std::vector<std::pair<double, uint64_t>> progress;
};

// Runs a command with its output discarded and its standard error read line by line as
// it comes, each progress line stamped on arrival.
Measured run_measured(const std::vector<std::string>& argv_in) {
  auto argv = argv_in;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) std::exit(1);
  const auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int n = ::open("/dev/null", O_RDWR);
    ::dup2(n, 0), ::dup2(n, 1), ::dup2(pipe_fds[1], 2);
    std::vector<char*> a;
    for (auto& x : argv) a.push_back(x.data());
    a.push_back(nullptr);
    ::execvp(a[0], a.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  Measured m;
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const double at = std::chrono::duration<double>(Clock::now() - t0).count();
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      const std::string_view line(pending.data(), nl);
      if (line.starts_with("XFER_PROGRESS:")) {
        const auto space = line.rfind(' '), slash = line.rfind('/');
        if (space != std::string_view::npos && slash != std::string_view::npos && slash > space)
          m.progress.emplace_back(at, std::strtoull(std::string(line.substr(space + 1, slash - space - 1)).c_str(), nullptr, 10));
      } else {
        m.err.append(line).push_back('\n');
      }
    }
  }
  m.err += pending;
  ::close(pipe_fds[0]);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  m.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  m.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  m.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  m.kib = ru.ru_maxrss;
  return m;
}

// Where a round's time went, from its progress lines: until the first line (the
// command's start, the dial, the answer to the request and the first steps), between
// the first and the last (the bulk), after the last (the flush and the commit); in the
// bulk, the step time at the median rate and the longest run of steps at under a third
// of it (a stall: BBRv2's round-trip probe cuts the window for 200 ms; a busy machine
// slows every step alike).
struct Shape {
  double start = 0, bulk = 0, end = 0;
  double stall = 0, stall_at = 0;  // the longest slow run and when it began (s)
  bool known = false;
};
Shape shape_of(const Measured& m) {
  Shape s;
  if (m.progress.size() < 3) return s;
  s.known = true;
  s.start = m.progress.front().first;
  s.bulk = m.progress.back().first - s.start;
  s.end = m.seconds - m.progress.back().first;
  std::vector<double> rates;  // bytes per second of each step
  for (size_t i = 1; i < m.progress.size(); ++i) {
    const double dt = m.progress[i].first - m.progress[i - 1].first;
    const double db = static_cast<double>(m.progress[i].second - std::min(m.progress[i].second, m.progress[i - 1].second));
    rates.push_back(dt > 0 ? db / dt : 1e18);
  }
  const double median_rate = bench::median(rates);
  double run = 0, run_at = 0;
  for (size_t i = 1; i < m.progress.size(); ++i) {
    const double dt = m.progress[i].first - m.progress[i - 1].first;
    if (rates[i - 1] < median_rate / 3) {
      if (run == 0) run_at = m.progress[i - 1].first;
      run += dt;
      if (run > s.stall) s.stall = run, s.stall_at = run_at;
    } else {
      run = 0;
    }
  }
  return s;
}

std::string describe(const Shape& s) {
  if (!s.known) return "no timeline";
  return fmt::format("start {:.0f} ms, bulk {:.0f} ms (longest stall {:.0f} ms at {:.2f} s), end {:.0f} ms", s.start * 1e3,
                     s.bulk * 1e3, s.stall * 1e3, s.stall_at, s.end * 1e3);
}

// Why a round took `slow` against the median round `usual`: the part of the time that
// grew the most, a stall in the bulk told apart from a bulk slower throughout.
std::string cause(const Shape& slow, const Shape& usual) {
  if (!slow.known || !usual.known) return "no timeline";
  const double d_start = slow.start - usual.start, d_end = slow.end - usual.end, d_bulk = slow.bulk - usual.bulk;
  const double d_stall = slow.stall - usual.stall;
  const double total = d_start + d_end + d_bulk;
  if (total <= 0) return "no part grew";
  if (d_start >= 0.5 * total) return fmt::format("the start ({:.0f} ms more)", d_start * 1e3);
  if (d_end >= 0.5 * total) return fmt::format("the end ({:.0f} ms more)", d_end * 1e3);
  if (d_stall >= 0.5 * total)
    return fmt::format("a stall of {:.0f} ms at {:.2f} s", slow.stall * 1e3, slow.stall_at);
  return fmt::format("a slower bulk throughout ({:.0f} ms more, the longest stall {:.0f} ms)", d_bulk * 1e3, slow.stall * 1e3);
}

struct Node {
  std::string ns, ip, node;
  std::string binary = QIV_BINARY;
  TempDir dir;
  fs::path home() const { return dir.path(); }
  std::vector<std::string> argv(const std::vector<std::string>& args) const {
    std::vector<std::string> v{"ip", "netns", "exec", ns, "env", "QIV_HOME=" + home().string(), "NO_COLOR=1", binary};
    v.insert(v.end(), args.begin(), args.end());
    return v;
  }
  RunResult qiv(const std::vector<std::string>& args) const {
    RunOptions o;
    o.timeout_ms = 600000;
    return run(argv(args), o);
  }
  // The daemon's pid from its own log.
  std::optional<pid_t> daemon_pid() const {
    std::ifstream in(home() / "daemon.log");
    std::string line;
    std::optional<pid_t> pid;
    while (std::getline(in, line))
      if (auto at = line.find("DAEMON_DETACHED: pid "); at != std::string::npos) pid = std::stoi(line.substr(at + 21));
    return pid;
  }
};

uint64_t status_kib(pid_t pid, const char* key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::stoull(line.substr(std::strlen(key)));
  return 0;
}
// Processor time so far of each thread of `pid` (ns) and the times it was put on a
// processor (each after a wait or a preemption), summed by thread name.
struct ThreadUse {
  uint64_t ns = 0, slices = 0;
};
std::map<std::string, ThreadUse> cpu_by_thread(pid_t pid) {
  std::map<std::string, ThreadUse> out;
  uint64_t live = 0;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::string name;
    uint64_t ns = 0, waited = 0, slices = 0;
    std::ifstream(t.path() / "comm") >> name;
    std::ifstream(t.path() / "schedstat") >> ns >> waited >> slices;
    out[name].ns += ns;
    out[name].slices += slices;
    live += ns;
  }
  // Threads that ended (a connection's thread goes with its client, an I/O thread hands
  // over to a new one) are left out of the task list but not out of the process's own
  // time: what the live ones do not account for, under "(ended)", slices unknown.
  const uint64_t total = qiv::bench::process_cpu_ns(pid);
  out["(ended)"].ns = total > live ? total - live : 0;
  return out;
}

// What each named thread of a daemon spent between two looks, per megabyte moved: us
// of processor time and the times it was scheduled ("/n").
std::string cpu_spent(const std::map<std::string, ThreadUse>& before, const std::map<std::string, ThreadUse>& after,
                      uint64_t bytes) {
  std::string out;
  const double mb = static_cast<double>(bytes) / 1e6;
  for (const auto& [name, use] : after) {
    auto it = before.find(name);
    const uint64_t d = use.ns - (it == before.end() ? 0 : std::min(use.ns, it->second.ns));
    const uint64_t n = use.slices - (it == before.end() ? 0 : std::min(use.slices, it->second.slices));
    if (d * 1e6 / static_cast<double>(bytes) < 20e3) continue;  // under 20 us/MB
    out += fmt::format(" {} {:.0f}/{:.1f}", name, static_cast<double>(d) / 1e3 / mb, static_cast<double>(n) / mb);
  }
  return out;
}

void reset_peak(pid_t pid) { std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5"; }

void make_file(const fs::path& p, uint64_t size) {
  std::mt19937_64 rng(42);
  std::string block(1 << 20, '\0');
  std::ofstream out(p, std::ios::binary);
  for (uint64_t done = 0; done < size; done += block.size()) {
    for (size_t i = 0; i < block.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(block.data() + i, &v, 8);
    }
    out.write(block.data(), static_cast<std::streamsize>(std::min<uint64_t>(block.size(), size - done)));
  }
}

ssize_t push_fn(gnutls_transport_ptr_t p, const void* data, size_t len) {
  return ::send(static_cast<int>(reinterpret_cast<intptr_t>(p)), data, len, MSG_NOSIGNAL);
}
ssize_t pull_fn(gnutls_transport_ptr_t p, void* data, size_t len) {
  return ::recv(static_cast<int>(reinterpret_cast<intptr_t>(p)), data, len, 0);
}

gnutls_session_t tls_session(int fd, bool server, const endpoint_tls::Credentials& cred) {
  gnutls_session_t s = nullptr;
  gnutls_init(&s, server ? GNUTLS_SERVER : GNUTLS_CLIENT);
  gnutls_priority_set_direct(s, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr);
  gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred.get());
  gnutls_transport_set_ptr(s, reinterpret_cast<gnutls_transport_ptr_t>(static_cast<intptr_t>(fd)));
  gnutls_transport_set_push_function(s, push_fn);
  gnutls_transport_set_pull_function(s, pull_fn);
  int r;
  do r = gnutls_handshake(s);
  while (r < 0 && !gnutls_error_is_fatal(r));
  if (r < 0) {
    fmt::print(stderr, "tls handshake: {}\n", gnutls_strerror(r));
    std::exit(1);
  }
  return s;
}

// Seconds for the whole copy: the server in b's namespace writes what it reads to
// `dest` and flushes it; the client in a's namespace sends `src`.
double tls_copy(const Node& a, const Node& b, const fs::path& src, const fs::path& dest, uint64_t size) {
  auto key = identity::generate_secret();
  auto cred = endpoint_tls::Credentials::create(key);
  if (!cred) std::exit(1);
  std::atomic<bool> listening{false};
  std::atomic<int> port{0};
  double seconds = 0;
  std::thread server([&] {
    if (!qiv::bench::enter_netns(b.ns)) std::exit(1);
    int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, b.ip.c_str(), &sa.sin_addr);
    ::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(ls, 1);
    socklen_t len = sizeof sa;
    ::getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    listening = true;
    int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    auto s = tls_session(fd, true, *cred);
    int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::string buf(1 << 16, '\0');
    uint64_t got = 0;
    while (got < size) {
      ssize_t n = gnutls_record_recv(s, buf.data(), buf.size());
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
      if (n <= 0) break;
      (void)!::write(out, buf.data(), static_cast<size_t>(n));
      got += static_cast<uint64_t>(n);
    }
    ::fsync(out);
    ::close(out);
    char ok = 1;
    gnutls_record_send(s, &ok, 1);
    gnutls_deinit(s);
    ::close(fd);
    ::close(ls);
  });
  std::thread client([&] {
    if (!qiv::bench::enter_netns(a.ns)) std::exit(1);
    while (!listening) std::this_thread::sleep_for(1ms);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port.load()));
    ::inet_pton(AF_INET, b.ip.c_str(), &sa.sin_addr);
    const auto t0 = Clock::now();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::exit(1);
    auto s = tls_session(fd, false, *cred);
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    std::string buf(1 << 16, '\0');
    for (;;) {
      ssize_t n = ::read(in, buf.data(), buf.size());
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        ssize_t w = gnutls_record_send(s, buf.data() + off, static_cast<size_t>(n - off));
        if (w == GNUTLS_E_AGAIN || w == GNUTLS_E_INTERRUPTED) continue;
        if (w < 0) std::exit(1);
        off += w;
      }
    }
    char ok = 0;
    while (gnutls_record_recv(s, &ok, 1) == GNUTLS_E_AGAIN) {
    }
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    ::close(in);
    gnutls_deinit(s);
    ::close(fd);
  });
  client.join();
  server.join();
  return seconds;
}

// Two namespaces joined by a veth pair, a daemon of `binary` in each, a's roster naming
// b, and an endpoint on b that a's registry lists; false (with what was made removed by
// `teardown`) when the machine allows none of it.
struct Pair {
  Node a, b;
  pid_t ready = -1;
  std::string target;
  void teardown() {
    if (ready > 0) ::kill(-ready, SIGKILL);
    (void)a.qiv({"daemon", "stop"});
    (void)b.qiv({"daemon", "stop"});
    qiv::testing::netns_remove(a.ns);
    qiv::testing::netns_remove(b.ns);
  }
};

int setup_pair(Pair& p, const std::string& prefix, int net, const std::string& binary) {
  const std::string tag = std::to_string(::getpid());
  Node &a = p.a, &b = p.b;
  a.binary = b.binary = binary;
  a.ns = qiv::testing::netns_name(prefix + "a");
  b.ns = qiv::testing::netns_name(prefix + "b");
  a.ip = fmt::format("10.235.{}.1", net);
  b.ip = fmt::format("10.235.{}.2", net);
  const std::string va = prefix + "va" + tag, vb = prefix + "vb" + tag;
  if (!qiv::testing::netns_add(a.ns) || !qiv::testing::netns_add(b.ns) || sh("ip link add " + va + " type veth peer name " + vb) ||
      sh("ip link set " + va + " netns " + a.ns + " && ip link set " + vb + " netns " + b.ns) ||
      sh("ip -n " + a.ns + " addr add " + a.ip + "/24 dev " + va + " && ip -n " + a.ns + " link set " + va +
         " up && ip -n " + a.ns + " link set lo up") ||
      sh("ip -n " + b.ns + " addr add " + b.ip + "/24 dev " + vb + " && ip -n " + b.ns + " link set " + vb +
         " up && ip -n " + b.ns + " link set lo up")) {
    fmt::print("xfer bench: skipped (cannot make network namespaces here)\n");
    return 0;
  }
  std::string roster = R"({"members":[)";
  for (Node* n : {&a, &b}) {
    auto k = nodeid::load_or_create_at(n->home() / "identity" / "node.key");
    n->node = identity::pubkey_hex(identity::public_key(*k));
  }
  for (Node* n : {&a, &b})
    roster += std::string(n == &b ? "," : "") + R"({"pubkey_hex":")" + n->node +
              R"(","subnet":"lab","label":"","machine_id":"","address":{"id":")" + n->node + R"(","addrs":[{"Ip":")" +
              n->ip + R"(:47300"}]},"last_seen":"2026-01-01T00:00:00Z","lease_epoch":1})";
  roster += R"(],"tombstones":[]})";
  for (Node* n : {&a, &b}) {
    write_file(n->home() / "identity" / "subnet.json",
               R"({"subnets":[{"name":"lab","seed_hex":")" + std::string(40, '6') + R"(","epoch":1,"created":"2026-01-01T00:00:00Z"}]})");
    write_file(n->home() / "identity" / "roster.json", roster);
    write_file(n->home() / "daemon.json", R"({"bind_port":47300,"no_local_discovery":true})");
    if (n->qiv({"daemon", "start"}).exit_code != 0) {
      fmt::print("xfer bench: daemon did not start\n");
      return -1;
    }
  }
  p.ready = ::fork();
  if (p.ready == 0) {
    ::setpgid(0, 0);
    int n = ::open("/dev/null", O_RDWR);
    ::dup2(n, 0), ::dup2(n, 1), ::dup2(n, 2);
    ::execlp("ip", "ip", "netns", "exec", b.ns.c_str(), "env", ("QIV_HOME=" + b.home().string()).c_str(), binary.c_str(),
             "ready", "bob", nullptr);
    ::_exit(127);
  }
  p.target = "bob@" + b.node.substr(0, 8);
  for (int i = 0; i < 300 && a.qiv({"endpoint", "list"}).out.find(b.node.substr(0, 8)) == std::string::npos; ++i)
    std::this_thread::sleep_for(100ms);
  return 1;
}

void remove_pushed(const Node& b, const std::string& name) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(b.home() / "transfers", ec); !ec && it != fs::end(it); it.increment(ec))
    if (it->path().filename() == name) {
      fs::remove(it->path(), ec);
      break;
    }
}

}  // namespace

int main() {
  if (::geteuid() != 0) {
    fmt::print("xfer bench: skipped (network namespaces need root)\n");
    return 0;
  }
  Pair subject, base;
  const char* base_binary = std::getenv("QIV_XFER_BASE");
  auto cleanup = [&] {
    subject.teardown();
    if (base_binary) base.teardown();
  };
  if (int r = setup_pair(subject, "qxb", 7, QIV_BINARY); r <= 0) {
    cleanup();
    return r < 0 ? 1 : 0;
  }
  if (base_binary)
    if (int r = setup_pair(base, "qxc", 8, base_binary); r <= 0) {
      cleanup();
      return r < 0 ? 1 : 0;
    }
  Node &a = subject.a, &b = subject.b;
  const std::string& target = subject.target;
  auto pa = a.daemon_pid(), pb = b.daemon_pid();
  const auto start_rss_a = pa ? status_kib(*pa, "VmRSS:") : 0, start_rss_b = pb ? status_kib(*pb, "VmRSS:") : 0;
  int transfers = 0;
  TempDir work;
  {
    // What every push costs whatever its size: the command's start, the dial, the serve
    // probe, the resume answer and the commit.
    const fs::path tiny = work.path() / "tiny.bin";
    write_file(tiny, "x");
    const auto r = run_measured(a.argv({"send", target, "--file", tiny.string(), "--as", "tiny.bin"}));
    fmt::print("xfer push 1 byte: {:.2f} s (exit {}), the fixed cost of one command\n", r.seconds, r.code);
  }
  // Each size several rounds of push, TLS copy and fetch, interleaved so that load on
  // the shared machine hits all three alike; the medians are compared, and the slowest
  // round of each against its median shows stalls. Every round pushes to a new name, so
  // no push finds its file already there; the pushed file is removed after its fetch.
  // QIV_XFER_ROUNDS and QIV_XFER_MIB (sizes, comma-separated) override the defaults.
  // Against a base build, an even count: the builds take turns going first in a round,
  // and a transfer right after the TLS copy (its 1 GiB written, flushed and removed) is
  // slower by up to a third, so with an odd count one build had that place in the
  // majority of the rounds and its median with it.
  int rounds_wanted = base_binary ? 6 : 5;
  if (const char* e = std::getenv("QIV_XFER_ROUNDS")) rounds_wanted = std::max(1, std::atoi(e));
  std::vector<uint64_t> sizes{256, 1024};
  if (const char* e = std::getenv("QIV_XFER_MIB")) {
    sizes.clear();
    for (std::string_view rest = e; !rest.empty();) {
      const auto comma = rest.find(',');
      sizes.push_back(std::stoull(std::string(rest.substr(0, comma))));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  constexpr double kGoal = 0.8, kSlowest = 1.5;
  struct Summary {
    uint64_t mib = 0;
    double push = 0, fetch = 0, push_slow = 0, fetch_slow = 0;
  };
  std::vector<Summary> summaries;
  for (uint64_t mib : sizes) {
    const uint64_t size = mib << 20;
    const fs::path src = work.path() / fmt::format("f{}.bin", mib);
    make_file(src, size);
    ::sync();  // its writeback would otherwise fall on the first round
    if (pa) reset_peak(*pa);
    if (pb) reset_peak(*pb);
    const auto rss0_a = pa ? status_kib(*pa, "VmRSS:") : 0, rss0_b = pb ? status_kib(*pb, "VmRSS:") : 0;
    std::vector<double> push_s, tls_s, fetch_s, base_push_s, base_fetch_s;
    std::vector<Shape> push_shape, fetch_shape, base_push_shape, base_fetch_shape;
    std::vector<std::string> round_load;  // the one-minute load as each round ended
    long push_kib = 0, fetch_kib = 0;
    uint64_t peak_a = 0, peak_b = 0;
    bool failed = false;
    std::string rounds;
    for (int round = 0; round < rounds_wanted && !failed; ++round) {
      const std::string name = fmt::format("f{}-{}.bin", mib, round);
      // The base build goes first every other round, so neither build always follows
      // the other's disk writes.
      const bool base_first = round % 2 == 1;
      const fs::path back = work.path() / fmt::format("back{}.bin", mib);
      auto base_push = [&] {
        if (!base_binary) return;
        auto r = run_measured(base.a.argv({"send", base.target, "--file", src.string(), "--as", name}));
        base_push_s.push_back(r.seconds);
        base_push_shape.push_back(shape_of(r));
        if (round == 0) fmt::print("xfer {} MiB push, base build: cli {:.0f} us/MB\n", mib, r.cpu * 1e6 / (size / 1e6));
        failed = failed || r.code != 0;
      };
      auto base_fetch = [&] {
        if (!base_binary) return;
        auto r = run_measured(base.a.argv({"send", base.target, "--fetch", name, "--as", back.string()}));
        base_fetch_s.push_back(r.seconds);
        base_fetch_shape.push_back(shape_of(r));
        if (round == 0) fmt::print("xfer {} MiB fetch, base build: cli {:.0f} us/MB\n", mib, r.cpu * 1e6 / (size / 1e6));
        failed = failed || r.code != 0;
        fs::remove(back);
        remove_pushed(base.b, name);
      };
      if (base_first) base_push();
      std::map<std::string, ThreadUse> cpu_a0, cpu_b0;
      if (pa && pb) cpu_a0 = cpu_by_thread(*pa), cpu_b0 = cpu_by_thread(*pb);
      // `ip netns exec` and `env` exec in place: the measured child is the command itself.
      const auto pushed = run_measured(a.argv({"send", target, "--file", src.string(), "--as", name}));
      push_s.push_back(pushed.seconds);
      push_shape.push_back(shape_of(pushed));
      if (round == 0 && pa && pb)
        fmt::print("xfer {} MiB push, processor us/MB and wake-ups/MB by thread: cli {:.0f}; a{}; b{}\n", mib,
                   pushed.cpu * 1e6 / (size / 1e6), cpu_spent(cpu_a0, cpu_by_thread(*pa), size),
                   cpu_spent(cpu_b0, cpu_by_thread(*pb), size));
      push_kib = std::max(push_kib, pushed.kib);
      if (!base_first) base_push();
      tls_s.push_back(tls_copy(a, b, src, work.path() / "tls-copy.bin", size));
      fs::remove(work.path() / "tls-copy.bin");
      if (base_first) base_fetch();
      if (pa && pb) cpu_a0 = cpu_by_thread(*pa), cpu_b0 = cpu_by_thread(*pb);
      const auto fetched = run_measured(a.argv({"send", target, "--fetch", name, "--as", back.string()}));
      fetch_s.push_back(fetched.seconds);
      fetch_shape.push_back(shape_of(fetched));
      if (round == 0 && pa && pb)
        fmt::print("xfer {} MiB fetch, processor us/MB and wake-ups/MB by thread: cli {:.0f}; a{}; b{}\n", mib,
                   fetched.cpu * 1e6 / (size / 1e6), cpu_spent(cpu_a0, cpu_by_thread(*pa), size),
                   cpu_spent(cpu_b0, cpu_by_thread(*pb), size));
      fetch_kib = std::max(fetch_kib, fetched.kib);
      fs::remove(back);
      remove_pushed(b, name);
      if (!base_first) base_fetch();
      // Memory of one push and one fetch (later rounds add the streams the host keeps
      // for a while after they end).
      if (round == 0 && pa && pb) {
        peak_a = status_kib(*pa, "VmHWM:");
        peak_b = status_kib(*pb, "VmHWM:");
      }
      transfers += 2;
      if (pushed.code != 0 || fetched.code != 0) {
        fmt::print("xfer bench: push exit {}, fetch exit {}: {}{}\n", pushed.code, fetched.code, pushed.err, fetched.err);
        failed = true;
      }
      rounds += fmt::format(" {:.2f}/{:.2f}/{:.2f}", push_s.back(), tls_s.back(), fetch_s.back());
      const std::string load = read_file("/proc/loadavg");
      round_load.push_back(load.substr(0, load.find(' ')));
      if (base_binary && !base_fetch_s.empty())
        rounds += fmt::format(" (base {:.2f}/{:.2f})", base_push_s.back(), base_fetch_s.back());
    }
    fs::remove(src);
    if (failed) break;
    auto mbps = [&](double sec) { return static_cast<double>(size) / sec / 1e6; };
    const double p = bench::median(push_s), t = bench::median(tls_s), f = bench::median(fetch_s);
    const double ps = *std::max_element(push_s.begin(), push_s.end()),
                 fs_ = *std::max_element(fetch_s.begin(), fetch_s.end());
    fmt::print("xfer {} MiB, median of {}: push {:.0f} MB/s ({:.2f} s) = {:.2f}x, fetch {:.0f} MB/s ({:.2f} s) = {:.2f}x "
               "of the TLS 1.3 TCP copy {:.0f} MB/s ({:.2f} s) (goal >= {:.2f}); slowest round / median: push {:.2f}, "
               "fetch {:.2f} (goal <= {:.1f}), the TLS copy's own {:.2f} (a slow round the copy shares came from the "
               "machine); rounds push/tls/fetch s:{}\n",
               mib, push_s.size(), mbps(p), p, t / p, mbps(f), f, t / f, mbps(t), t, kGoal, ps / p, fs_ / f, kSlowest,
               *std::max_element(tls_s.begin(), tls_s.end()) / t, rounds);
    // Every round against the TLS copy of the same round, and for each round slower than
    // the goal allows, how slow the copy was in that round: a slow round the copy shares
    // came from the machine, one it does not is ours.
    std::string per_round, slow;
    for (size_t i = 0; i < push_s.size() && i < fetch_s.size(); ++i) {
      per_round += fmt::format(" {:.2f}/{:.2f} (load {})", tls_s[i] / push_s[i], tls_s[i] / fetch_s[i], round_load[i]);
      for (auto [what, sec, med] : {std::tuple{"push", push_s[i], p}, std::tuple{"fetch", fetch_s[i], f}})
        if (sec > kSlowest * med)
          slow += fmt::format("; round {} {} {:.2f}x its median while the TLS copy was {:.2f}x its own ({})", i + 1, what,
                              sec / med, tls_s[i] / t, tls_s[i] / t > 0.75 * sec / med ? "shared: the machine" : "ours alone");
    }
    fmt::print("xfer {} MiB each round, push/fetch against that round's TLS copy:{}{}\n", mib, per_round,
               slow.empty() ? std::string("; no round over the bound") : slow);
    // Each round's timeline, and for every round over the bound (either build) the part
    // of its time that grew against its median round, and how the other build's same
    // transfer in that round stood against its own median: slow too, it was the machine.
    auto timelines = [&](const char* what, const std::vector<double>& secs, const std::vector<Shape>& shapes,
                         const std::vector<double>& other) {
      if (secs.empty() || secs.size() != shapes.size()) return;
      const double other_med = bench::median(other);
      const double med = bench::median(secs);
      size_t usual = 0;
      for (size_t i = 0; i < secs.size(); ++i)
        if (std::abs(secs[i] - med) < std::abs(secs[usual] - med)) usual = i;
      std::string line, causes;
      for (size_t i = 0; i < secs.size(); ++i) {
        const Shape& sh = shapes[i];
        line += sh.known ? fmt::format(" {:.0f}/{:.0f}/{:.0f}/{:.0f}", sh.start * 1e3, sh.bulk * 1e3, sh.stall * 1e3, sh.end * 1e3)
                         : std::string(" -");
        if (secs[i] > kSlowest * med)
          causes += fmt::format("; round {} {:.2f}x: {} against round {}'s {}{}", i + 1, secs[i] / med,
                                cause(sh, shapes[usual]), usual + 1, describe(shapes[usual]),
                                i < other.size() && other_med > 0
                                    ? fmt::format(", the other build's {:.2f}x in the same round", other[i] / other_med)
                                    : std::string());
      }
      fmt::print("xfer {} MiB {} timeline, ms start/bulk/longest stall/end:{}{}\n", mib, what, line, causes);
    };
    timelines("push", push_s, push_shape, base_push_s);
    timelines("fetch", fetch_s, fetch_shape, base_fetch_s);
    timelines("base push", base_push_s, base_push_shape, push_s);
    timelines("base fetch", base_fetch_s, base_fetch_shape, fetch_s);
    if (pa && pb)
      fmt::print("xfer {} MiB memory, one push and one fetch: node a's daemon peak {} MiB (was {} MiB), node b's daemon "
                 "peak {} MiB (was {} MiB); over the rounds a {} MiB, b {} MiB; pushing CLI peak {} MiB, fetching CLI peak "
                 "{} MiB\n",
                 mib, peak_a / 1024, rss0_a / 1024, peak_b / 1024, rss0_b / 1024, status_kib(*pa, "VmHWM:") / 1024,
                 status_kib(*pb, "VmHWM:") / 1024, push_kib / 1024, fetch_kib / 1024);
    if (pa && pb)
      fmt::print("xfer memory after {} transfers: node a's daemon {} MiB resident, node b's {} MiB (at the start a {} MiB, "
                 "b {} MiB)\n",
                 transfers, status_kib(*pa, "VmRSS:") / 1024, status_kib(*pb, "VmRSS:") / 1024, start_rss_a / 1024,
                 start_rss_b / 1024);
    summaries.push_back({mib, t / p, t / f, ps / p, fs_ / f});
    if (base_binary && !base_push_s.empty() && !base_fetch_s.empty()) {
      const double bp = bench::median(base_push_s), bf = bench::median(base_fetch_s);
      fmt::print("xfer {} MiB base build, median of {}: push {:.2f}x, fetch {:.2f}x of the same TLS copy; slowest round "
                 "/ median: push {:.2f}, fetch {:.2f}\n",
                 mib, base_push_s.size(), t / bp, t / bf,
                 *std::max_element(base_push_s.begin(), base_push_s.end()) / bp,
                 *std::max_element(base_fetch_s.begin(), base_fetch_s.end()) / bf);
    }
  }
  for (const auto& s : summaries) {
    const bool met = s.push >= kGoal && s.fetch >= kGoal && s.push_slow <= kSlowest && s.fetch_slow <= kSlowest;
    fmt::print("xfer {} MiB vs the TLS 1.3 TCP copy: push {:.2f}x, fetch {:.2f}x, slowest/median {:.2f}/{:.2f} (goal "
               ">= {:.2f}, <= {:.1f}: {}); load {}",
               s.mib, s.push, s.fetch, s.push_slow, s.fetch_slow, kGoal, kSlowest, met ? "met" : "not met",
               read_file("/proc/loadavg"));
  }
  cleanup();
  return 0;
}
