// One bulk QUIC stream between two endpoints in two network namespaces joined by a veth
// pair: a path that leaves the machine as far as the endpoint can tell (its congestion
// controller, pacing and network-sized datagrams), without the daemon's layers above it.
// Each round also copies the same bytes over one plain TCP connection between the same
// namespaces, the floor of the same run. Every thread's processor time per megabyte
// shows where the transfer waits or works. Needs root (namespaces); says so and exits
// otherwise. QIV_VETH_MIB and QIV_VETH_ROUNDS override the size and the rounds;
// QIV_VETH_ASYNC=1 reads as the daemon's host does (asynchronous reads handed to a
// thread of its own) instead of with one blocking reader.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <dirent.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <fstream>
#include <map>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "endpoint_util.h"
#include "net/endpoint.h"
#include "netns.h"
#include "netns_thread.h"
#include "testutil.h"

namespace {

using namespace qiv;
using namespace qiv::endpoint;
using namespace qiv::endpoint::bench;

struct ThreadTime {
  std::string name;
  uint64_t ns = 0;
  uint64_t queued_ns = 0;  // runnable but waiting for a processor
  uint64_t sleeps = 0;     // voluntary context switches: each a wait, and a wake to pay
};

// Every thread's name, time on a processor, time waiting for one and sleeps so far.
std::map<int, ThreadTime> thread_times() {
  std::map<int, ThreadTime> out;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string dir = fmt::format("/proc/self/task/{}/", e->d_name);
    ThreadTime t;
    std::ifstream(dir + "comm") >> t.name;
    std::ifstream(dir + "schedstat") >> t.ns >> t.queued_ns;
    std::ifstream status(dir + "status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("voluntary_ctxt_switches:")) t.sleeps = std::strtoull(line.c_str() + 24, nullptr, 10);
    out[std::atoi(e->d_name)] = t;
  }
  ::closedir(d);
  return out;
}

// What each thread alive at the end spent during the span, per megabyte moved.
std::string spent(const std::map<int, ThreadTime>& before, const std::map<int, ThreadTime>& after, size_t bytes) {
  std::string out;
  const double mb = static_cast<double>(bytes) / 1e6;
  for (const auto& [tid, t] : after) {
    auto it = before.find(tid);
    const ThreadTime z{};
    const ThreadTime& b = it == before.end() ? z : it->second;
    if (t.ns - b.ns < 1'000'000) continue;
    out += fmt::format(" {}[{}] {:.0f}us/MB run, {:.0f}us/MB queued, {:.1f} sleeps/MB;", t.name, tid,
                       static_cast<double>(t.ns - b.ns) / 1e3 / mb, static_cast<double>(t.queued_ns - b.queued_ns) / 1e3 / mb,
                       static_cast<double>(t.sleeps - b.sleeps) / mb);
  }
  return out;
}

int sh(const std::string& cmd) { return qiv::testing::run({"sh", "-c", cmd}).exit_code; }

// Binds an endpoint on `addr` from a thread inside `ns`: its sockets live there.
Endpoint bind_in(const std::string& ns, const std::string& addr, const identity::SecretKey& key) {
  Endpoint ep;
  std::thread([&] {
    if (!qiv::bench::enter_netns(ns)) return;
    auto r = endpoint::bind(key, RelayChoice{RelayChoice::Kind::Disabled, {}}, true, {std::string(ALPN_NET)},
                            BindMode{BIND_ADDR, 0, addr + ":0"});
    if (r) ep = *r;
  }).join();
  return ep;
}

double tcp_copy(const std::string& ns_a, const std::string& ns_b, const std::string& ip_b, size_t bytes) {
  std::atomic<int> port{0};
  double seconds = 0;
  std::thread server([&] {
    if (!qiv::bench::enter_netns(ns_b)) std::exit(1);
    int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip_b.c_str(), &sa.sin_addr);
    ::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(ls, 1);
    socklen_t len = sizeof sa;
    ::getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    std::string buf(1 << 16, '\0');
    size_t got = 0;
    while (got < bytes) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    char ok = 1;
    (void)!::send(fd, &ok, 1, MSG_NOSIGNAL);
    ::close(fd);
    ::close(ls);
  });
  std::thread client([&] {
    if (!qiv::bench::enter_netns(ns_a)) std::exit(1);
    while (!port) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port.load()));
    ::inet_pton(AF_INET, ip_b.c_str(), &sa.sin_addr);
    const auto t0 = BenchClock::now();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::exit(1);
    std::string buf(1 << 16, 'x');
    for (size_t sent = 0; sent < bytes;) {
      ssize_t n = ::send(fd, buf.data(), std::min(buf.size(), bytes - sent), MSG_NOSIGNAL);
      if (n <= 0) std::exit(1);
      sent += static_cast<size_t>(n);
    }
    char ok = 0;
    (void)!::recv(fd, &ok, 1, 0);
    seconds = secs(BenchClock::now() - t0);
    ::close(fd);
  });
  client.join();
  server.join();
  return seconds;
}

// Seconds for `bytes` written on one stream from a to b and read there to the end.
double quic_copy(const Endpoint& a, const Endpoint& b, const identity::SecretKey& key_b, size_t bytes, bool async_reader,
                 std::string& cpu) {
  const auto b_addr = b.local_sockets().front();
  std::atomic<uint64_t> got{0};
  std::thread reader([&] {
    auto inc = accept(b, soon());
    if (!inc) return;
    auto c = inc->complete(soon());
    if (!c) return;
    auto s = c->accept_bi(soon());
    if (!s) return;
    if (async_reader) {
      // As the daemon's host reads a stream: 64 KiB asynchronous reads whose completion
      // hands the bytes to a thread of its own, which takes what is held without waiting
      // before it asks for the next completion.
      std::mutex mu;
      std::condition_variable cv;
      std::deque<IoResult<std::string>> handed;
      std::function<void()> next = [&] {
        s->read_async(65536, [&](IoResult<std::string> r) {
          std::lock_guard l(mu);
          handed.push_back(std::move(r));
          cv.notify_one();
        }, soon());
      };
      next();
      for (bool over = false; !over;) {
        std::unique_lock l(mu);
        cv.wait(l, [&] { return !handed.empty(); });
        auto r = std::move(handed.front());
        handed.pop_front();
        l.unlock();
        for (int burst = 0;; ++burst) {
          if (!r || r->empty()) {
            over = true;
            break;
          }
          got += r->size();
          if (burst + 1 >= 64) break;
          r = s->read(65536, Clock::now());
          if (!r && r.error().kind == IoKind::TimedOut) break;
        }
        if (!over) next();
      }
    } else {
      for (;;) {
        auto r = s->read(1 << 20, soon());
        if (!r || r->empty()) break;
        got += r->size();
      }
    }
    (void)s->write("k", soon());
    (void)s->finish();
    (void)c->wait_closed(soon());
  });
  EndpointAddr to{identity::public_key(key_b), {ip_addr(b_addr.sa())}};
  auto c = connect(a, to, soon());
  if (!c) {
    fmt::print("connect: {}\n", c.error().message());
    std::exit(1);
  }
  auto s = c->open_bi(soon());
  const std::string block(1 << 20, 'q');
  const auto t0 = BenchClock::now();
  const auto before = thread_times();
  for (size_t sent = 0; sent < bytes; sent += block.size()) (void)s->write(block, soon());
  (void)s->finish();
  auto k = s->read(16, soon());
  const double seconds = secs(BenchClock::now() - t0);
  cpu = spent(before, thread_times(), bytes);
  c->close();
  reader.join();
  if (got != bytes) fmt::print("quic copy: {} of {} bytes arrived\n", got.load(), bytes);
  (void)k;
  return seconds;
}

}  // namespace

int main() {
  if (::geteuid() != 0) {
    fmt::print("endpoint veth bench: skipped (network namespaces need root)\n");
    return 0;
  }
  size_t mib = 256;
  int rounds = 3;
  if (const char* e = std::getenv("QIV_VETH_MIB")) mib = std::strtoull(e, nullptr, 10);
  if (const char* e = std::getenv("QIV_VETH_ROUNDS")) rounds = std::max(1, std::atoi(e));
  const bool async_reader = std::getenv("QIV_VETH_ASYNC") != nullptr;
  const std::string tag = std::to_string(::getpid());
  const std::string na = qiv::testing::netns_name("eva"), nb = qiv::testing::netns_name("evb");
  const std::string va = "qevva" + tag, vb = "qevvb" + tag;
  const std::string ip_a = "10.236.7.1", ip_b = "10.236.7.2";
  auto cleanup = [&] {
    qiv::testing::netns_remove(na);
    qiv::testing::netns_remove(nb);
  };
  if (!qiv::testing::netns_add(na) || !qiv::testing::netns_add(nb) || sh("ip link add " + va + " type veth peer name " + vb) ||
      sh("ip link set " + va + " netns " + na + " && ip link set " + vb + " netns " + nb) ||
      sh("ip -n " + na + " addr add " + ip_a + "/24 dev " + va + " && ip -n " + na + " link set " + va + " up") ||
      sh("ip -n " + nb + " addr add " + ip_b + "/24 dev " + vb + " && ip -n " + nb + " link set " + vb + " up")) {
    fmt::print("endpoint veth bench: skipped (cannot make network namespaces here)\n");
    cleanup();
    return 0;
  }
  const auto key_a = identity::generate_secret(), key_b = identity::generate_secret();
  Endpoint a = bind_in(na, ip_a, key_a), b = bind_in(nb, ip_b, key_b);
  if (!a || !b) {
    fmt::print("endpoint veth bench: bind failed\n");
    cleanup();
    return 1;
  }
  const size_t bytes = mib << 20;
  std::vector<double> q, t;
  std::string each;
  for (int r = 0; r < rounds; ++r) {
    std::string cpu;
    q.push_back(quic_copy(a, b, key_b, bytes, async_reader, cpu));
    fmt::print("round {}: QUIC {:.0f} MB/s;{}\n", r, bytes / 1e6 / q.back(), cpu);
    t.push_back(tcp_copy(na, nb, ip_b, bytes));
    each += fmt::format(" {:.0f}/{:.0f}", bytes / 1e6 / q.back(), bytes / 1e6 / t.back());
  }
  const auto st_a = stats(a), st_b = stats(b);
  const double qm = median(q), tm = median(t);
  fmt::print("endpoint over veth, {} MiB, {} reader, median of {}: QUIC {:.0f} MB/s, TCP {:.0f} MB/s = {:.2f}x; rounds quic/tcp MB/s:{}\n",
             mib, async_reader ? "an asynchronous" : "a blocking", rounds, bytes / 1e6 / qm, bytes / 1e6 / tm, tm / qm, each);
  fmt::print("sender: {} datagrams in {} calls, largest {} B; receiver: {} datagrams in {} calls; load {}",
             st_a.datagrams_sent, st_a.send_calls, st_a.largest_datagram_sent, st_b.datagrams_sent, st_b.send_calls,
             qiv::testing::read_file("/proc/loadavg"));
  // Datagrams a socket's full receive buffer dropped, in each namespace.
  for (const auto& ns : {na, nb}) {
    const auto out = qiv::testing::run({"ip", "netns", "exec", ns, "cat", "/proc/net/snmp"}).out;
    const auto at = out.rfind("Udp:");
    fmt::print("{} {}", ns, at == std::string::npos ? std::string("\n") : out.substr(out.rfind("Udp:", at - 1)));
  }
  a.close();
  b.close();
  cleanup();
  return 0;
}
