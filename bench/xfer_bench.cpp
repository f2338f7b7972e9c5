// File transfer between two machines, as the command line drives it: two daemons of
// the real binary in two network namespaces joined by a veth pair, one push of a file
// into an endpoint's transfer directory on the other node. The floor, measured in the
// same run over the same veth pair: the same file copied over one TLS 1.3 TCP
// connection (GnuTLS, AES-GCM as negotiated, the same kind of certificate the mesh
// uses), written to a file and flushed to disk on the receiving side like the push.
// Memory: the peak resident size of both daemons during a push, for two file sizes, so
// growth with the file shows. Needs root (namespaces); says so and exits otherwise.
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

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "net/endpoint_tls.h"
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

// Runs a command with its output discarded; its exit code and peak resident size (KiB).
std::pair<int, long> run_measured(const std::vector<std::string>& argv_in) {
  auto argv = argv_in;
  pid_t pid = ::fork();
  if (pid == 0) {
    int n = ::open("/dev/null", O_RDWR);
    ::dup2(n, 0), ::dup2(n, 1), ::dup2(n, 2);
    std::vector<char*> a;
    for (auto& x : argv) a.push_back(x.data());
    a.push_back(nullptr);
    ::execvp(a[0], a.data());
    ::_exit(127);
  }
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ru.ru_maxrss};
}

struct Node {
  std::string ns, ip, node;
  TempDir dir;
  fs::path home() const { return dir.path(); }
  std::vector<std::string> argv(const std::vector<std::string>& args) const {
    std::vector<std::string> v{"ip", "netns", "exec", ns, "env", "QIV_HOME=" + home().string(), "NO_COLOR=1", QIV_BINARY};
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

bool enter_ns(const std::string& ns) {
  int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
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
    if (!enter_ns(b.ns)) std::exit(1);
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
    if (!enter_ns(a.ns)) std::exit(1);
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

}  // namespace

int main() {
  if (::geteuid() != 0) {
    fmt::print("xfer bench: skipped (network namespaces need root)\n");
    return 0;
  }
  const std::string tag = std::to_string(::getpid() % 100000);
  Node a, b;
  a.ns = "qxba" + tag;
  b.ns = "qxbb" + tag;
  a.ip = "10.235.7.1";
  b.ip = "10.235.7.2";
  const std::string va = "qxbva" + tag, vb = "qxbvb" + tag;
  auto cleanup = [&] {
    (void)a.qiv({"daemon", "stop"});
    (void)b.qiv({"daemon", "stop"});
    (void)sh("ip netns del " + a.ns + " 2>/dev/null");
    (void)sh("ip netns del " + b.ns + " 2>/dev/null");
  };
  if (sh("ip netns add " + a.ns) || sh("ip netns add " + b.ns) || sh("ip link add " + va + " type veth peer name " + vb) ||
      sh("ip link set " + va + " netns " + a.ns + " && ip link set " + vb + " netns " + b.ns) ||
      sh("ip -n " + a.ns + " addr add " + a.ip + "/24 dev " + va + " && ip -n " + a.ns + " link set " + va +
         " up && ip -n " + a.ns + " link set lo up") ||
      sh("ip -n " + b.ns + " addr add " + b.ip + "/24 dev " + vb + " && ip -n " + b.ns + " link set " + vb +
         " up && ip -n " + b.ns + " link set lo up")) {
    fmt::print("xfer bench: skipped (cannot make network namespaces here)\n");
    cleanup();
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
      cleanup();
      return 1;
    }
  }
  // An endpoint on b that a's registry lists.
  pid_t ready = ::fork();
  if (ready == 0) {
    ::setpgid(0, 0);
    int n = ::open("/dev/null", O_RDWR);
    ::dup2(n, 0), ::dup2(n, 1), ::dup2(n, 2);
    ::execlp("ip", "ip", "netns", "exec", b.ns.c_str(), "env", ("QIV_HOME=" + b.home().string()).c_str(), QIV_BINARY,
             "ready", "bob", nullptr);
    ::_exit(127);
  }
  const std::string target = "bob@" + b.node.substr(0, 8);
  for (int i = 0; i < 300 && a.qiv({"endpoint", "list"}).out.find(b.node.substr(0, 8)) == std::string::npos; ++i)
    std::this_thread::sleep_for(100ms);

  auto pa = a.daemon_pid(), pb = b.daemon_pid();
  TempDir work;
  {
    // What every push costs whatever its size: the command's start, the dial, the serve
    // probe, the resume answer and the commit.
    const fs::path tiny = work.path() / "tiny.bin";
    write_file(tiny, "x");
    const auto t0 = Clock::now();
    auto [code, kib] = run_measured(a.argv({"send", target, "--file", tiny.string(), "--as", "tiny.bin"}));
    fmt::print("xfer push 1 byte: {:.2f} s (exit {}), the fixed cost of one command\n",
               std::chrono::duration<double>(Clock::now() - t0).count(), code);
    (void)kib;
  }
  for (uint64_t mib : {64, 256}) {
    const uint64_t size = mib << 20;
    const fs::path src = work.path() / fmt::format("f{}.bin", mib);
    make_file(src, size);
    if (pa) reset_peak(*pa);
    if (pb) reset_peak(*pb);
    const auto rss0_a = pa ? status_kib(*pa, "VmRSS:") : 0, rss0_b = pb ? status_kib(*pb, "VmRSS:") : 0;
    const auto t0 = Clock::now();
    // `ip netns exec` and `env` exec in place: the measured child is the command itself.
    auto [code, cli_kib] = run_measured(a.argv({"send", target, "--file", src.string(), "--as", fmt::format("f{}.bin", mib)}));
    const double qiv_s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (code != 0) {
      fmt::print("xfer bench: push failed ({})\n", code);
      break;
    }
    const double tls_s = tls_copy(a, b, src, work.path() / "tls-copy.bin", size);
    const double qiv_rate = static_cast<double>(size) / qiv_s / 1e6, tls_rate = static_cast<double>(size) / tls_s / 1e6;
    fmt::print("xfer push {} MiB: {:.0f} MB/s ({:.2f} s) = {:.2f}x of TLS 1.3 TCP copy {:.0f} MB/s ({:.2f} s) "
               "(goal >= 0.70)\n",
               mib, qiv_rate, qiv_s, qiv_rate / tls_rate, tls_rate, tls_s);
    if (pa && pb)
      fmt::print("xfer push {} MiB memory: sender daemon peak {} MiB (was {} MiB), receiver daemon peak {} MiB (was {} MiB), "
                 "sending CLI peak {} MiB\n",
                 mib, status_kib(*pa, "VmHWM:") / 1024, rss0_a / 1024, status_kib(*pb, "VmHWM:") / 1024, rss0_b / 1024,
                 cli_kib / 1024);
    // And back: a fetch of the same file into a's side.
    {
      const fs::path back = work.path() / fmt::format("back{}.bin", mib);
      if (pa) reset_peak(*pa);
      if (pb) reset_peak(*pb);
      const auto t1 = Clock::now();
      auto [fcode, fetch_kib] = run_measured(a.argv({"send", target, "--fetch", fmt::format("f{}.bin", mib), "--as", back.string()}));
      const double fetch_s = std::chrono::duration<double>(Clock::now() - t1).count();
      if (fcode == 0)
        fmt::print("xfer fetch {} MiB: {:.0f} MB/s ({:.2f} s) = {:.2f}x of the TLS copy; serving daemon peak {} MiB, "
                   "receiving daemon peak {} MiB, fetching CLI peak {} MiB\n",
                   mib, static_cast<double>(size) / fetch_s / 1e6, fetch_s, (static_cast<double>(size) / fetch_s / 1e6) / tls_rate,
                   pb ? status_kib(*pb, "VmHWM:") / 1024 : 0, pa ? status_kib(*pa, "VmHWM:") / 1024 : 0, fetch_kib / 1024);
      else
        fmt::print("xfer bench: fetch failed ({})\n", fcode);
      fs::remove(back);
    }
    fs::remove(src);
  }
  ::kill(-ready, SIGKILL);
  cleanup();
  return 0;
}
