// The relay server under many clients, on 127.0.0.1: qiv-relay runs as its own process
// and this one plays QIV_RELAY_SCALE_CLIENTS clients (10,000 unless set), each with a
// node key of its own, proving it as a node does; then one line per figure:
//   connect          seconds until every client was welcomed
//   rss              the relay's resident memory with every client connected, and per
//                    client beyond its size with none
//   idle_cpu         the relay's CPU over 10 s with every client connected and quiet
//   forward          two of the clients: 200,000 datagrams of 1,200 bytes one way,
//                    datagrams and megabytes per second, against the same bytes through
//                    a plain TCP proxy (socat) on the same machine: the ratio
// Never run by the tests.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "mesh_util.h"
#include "net/endpoint_tls.h"
#include "net/relay_wire.h"
#include "proc_usage.h"
#include "proto/keys.h"

#ifndef QIV_RELAY_BINARY
#define QIV_RELAY_BINARY "qiv-relay"
#endif

namespace {

using namespace qiv;
using namespace qiv::testing;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint16_t kPort = 47990;  // on loopback only

double secs_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void print(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

struct Conn {
  int fd = -1;
  gnutls_session_t tls = nullptr;
  identity::PublicKey id;
  std::string in;
  size_t pos = 0;
};

std::optional<relay::Frame> read_frame(Conn& c) {
  char buf[16384];
  for (;;) {
    auto f = relay::take_frame(c.in, c.pos);
    if (!f) return std::nullopt;
    if (*f) return std::move(**f);
    ssize_t n = gnutls_record_recv(c.tls, buf, sizeof buf);
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    if (n <= 0) return std::nullopt;
    c.in.append(buf, static_cast<size_t>(n));
  }
}

bool send_all(Conn& c, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    ssize_t n = gnutls_record_send(c.tls, bytes.data() + at, std::min<size_t>(16384, bytes.size() - at));
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    if (n < 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// A client proven to the relay, as a node's relay client does it; none on any failure.
std::optional<Conn> join(const relay::RelayUrl& url, const endpoint_tls::Credentials& cred) {
  Conn c;
  c.fd = dial(url.port);
  if (c.fd < 0) return std::nullopt;
  auto s = relay::tcp_session(endpoint_tls::Role::Client, cred, c.fd);
  if (!s) return std::nullopt;
  c.tls = *s;
  int rv;
  do rv = gnutls_handshake(c.tls);
  while (rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_INTERRUPTED);
  if (rv < 0) return std::nullopt;
  auto ch = read_frame(c);
  if (!ch || ch->type != relay::F_CHALLENGE) return std::nullopt;
  auto key = identity::generate_secret();
  c.id = identity::public_key(key);
  auto sig = identity::sign(key, relay::hello_message(url.key, ch->body));
  std::string hello(reinterpret_cast<const char*>(c.id.bytes.data()), 32);
  hello.append(reinterpret_cast<const char*>(sig.data()), sig.size());
  std::string out;
  relay::append_frame(out, relay::F_HELLO, hello);
  if (!send_all(c, out)) return std::nullopt;
  auto w = read_frame(c);
  if (!w || w->type != relay::F_WELCOME) return std::nullopt;
  return c;
}

// `count` datagrams of `size` bytes from one client to another through the relay: how
// many arrived and the seconds until the last did (a datagram over a cap or a full queue
// is dropped, as the relay promises; two seconds of silence end the count).
std::pair<int, double> forward(Conn& from, Conn& to, int count, size_t size) {
  const std::string body(size, 'd');
  std::string batch;
  for (int i = 0; i < 64; ++i)
    relay::append_frame(batch, relay::F_SEND, std::string_view(reinterpret_cast<const char*>(to.id.bytes.data()), 32), body);
  timeval tv{2, 0};
  ::setsockopt(to.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto t0 = Clock::now();
  std::thread sender([&] {
    for (int sent = 0; sent < count; sent += 64)
      if (!send_all(from, batch)) return;
  });
  int got = 0;
  auto last = t0;
  char buf[16384];
  while (got < count) {
    auto f = relay::take_frame(to.in, to.pos);
    if (!f) break;
    if (*f) {
      if ((*f)->type == relay::F_RECV) {
        ++got;
        last = Clock::now();
      }
      continue;
    }
    if (to.pos > (1 << 20)) {
      to.in.erase(0, to.pos);
      to.pos = 0;
    }
    ssize_t n = gnutls_record_recv(to.tls, buf, sizeof buf);
    if (n == GNUTLS_E_INTERRUPTED) continue;
    if (n <= 0) break;  // silence (the time-out) or the end
    to.in.append(buf, static_cast<size_t>(n));
  }
  sender.join();
  return {got, std::chrono::duration<double>(last - t0).count()};
}

// Seconds for the same bytes through socat as a plain TCP proxy into a TCP sink.
double socat_forward(uint64_t bytes, const std::filesystem::path& dir) {
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(ls, 1) != 0 ||
      ::getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return 0;
  const uint16_t sink = ntohs(sa.sin_port);
  const uint16_t proxy = kPort + 1;
  Background socat({"socat", fmt::format("TCP-LISTEN:{},bind=127.0.0.1,reuseaddr", proxy),
                    fmt::format("TCP:127.0.0.1:{}", sink)},
                   dir / "socat.out");
  int out = -1;
  for (int i = 0; i < 100 && out < 0; ++i) {
    out = dial(proxy);
    if (out < 0) std::this_thread::sleep_for(20ms);
  }
  if (out < 0) return 0;
  const auto t0 = Clock::now();
  std::thread sender([&] {
    std::string block(1 << 16, 'd');
    for (uint64_t sent = 0; sent < bytes; sent += block.size())
      if (::send(out, block.data(), std::min<uint64_t>(block.size(), bytes - sent), MSG_NOSIGNAL) < 0) return;
  });
  int in = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
  std::string buf(1 << 16, '\0');
  uint64_t got = 0;
  while (got < bytes) {
    ssize_t n = ::recv(in, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got += static_cast<uint64_t>(n);
  }
  const double s = secs_since(t0);
  sender.join();
  ::close(out);
  ::close(in);
  ::close(ls);
  return got >= bytes ? s : 0;
}

}  // namespace

int main() {
  const char* e = std::getenv("QIV_RELAY_SCALE_CLIENTS");
  const int n = e && *e ? std::atoi(e) : 10'000;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur < static_cast<rlim_t>(n) + 64) {
    print(fmt::format("relay_scale: skipped (open files limited to {})", rl.rlim_cur));
    return 0;
  }
  TempDir home;
  Background relay({"env", "QIV_RELAY_HOME=" + home.path().string(), QIV_RELAY_BINARY, "--listen",
                    fmt::format("127.0.0.1:{}", kPort), "--status-every", "0"},
                   home.path() / "relay.out");
  std::string url_text;
  eventually([&] {
    auto t = relay.text();
    auto nl = t.find('\n');
    if (nl == std::string::npos) return false;
    url_text = t.substr(0, nl);
    return true;
  });
  auto url = relay::parse_url(url_text);
  if (!url) {
    print("relay_scale: skipped (qiv-relay did not start: " + relay.err() + ")");
    return 0;
  }
  const uint64_t rss_empty = qiv::bench::status_of(relay.pid, "VmRSS:");
  auto cred = endpoint_tls::Credentials::create(identity::generate_secret());
  if (!cred) return 1;

  std::vector<Conn> conns(static_cast<size_t>(n));
  std::atomic<int> failed{0};
  const auto t0 = Clock::now();
  const int threads = 8;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (int i = t; i < n; i += threads) {
        auto c = join(*url, *cred);
        if (c) conns[static_cast<size_t>(i)] = std::move(*c);
        else ++failed;
      }
    });
  for (auto& t : pool) t.join();
  print(fmt::format("connect: {} clients welcomed in {:.2f} s ({} failed)", n - failed.load(), secs_since(t0),
                    failed.load()));
  const uint64_t rss_full = qiv::bench::status_of(relay.pid, "VmRSS:");
  print(fmt::format("rss: {:.1f} MiB with every client connected, {:.1f} KiB per client beyond {:.1f} MiB with none",
                    rss_full / 1024.0, n ? double(rss_full - std::min(rss_full, rss_empty)) / n : 0, rss_empty / 1024.0));
  const uint64_t c0 = qiv::bench::process_cpu_ns(relay.pid);
  std::this_thread::sleep_for(10s);
  const double cpu_ms = double(qiv::bench::process_cpu_ns(relay.pid) - c0) / 1e6;
  print(fmt::format("idle_cpu: {:.1f} ms of CPU per second with {} quiet clients", cpu_ms / 10, n - failed.load()));

  if (n >= 2 && conns[0].tls && conns[1].tls) {
    constexpr int kCount = 200'000;
    constexpr size_t kSize = 1200;
    auto [got, relay_s] = forward(conns[0], conns[1], kCount, kSize);
    const double socat_s = socat_forward(uint64_t{kCount} * (kSize + relay::FRAME_HEAD + 32), home.path());
    const double mb = double(got) * kSize / 1e6;
    const double socat_mb = double(kCount) * kSize / 1e6;
    if (got > 0 && relay_s > 0 && socat_s > 0)
      print(fmt::format("forward: {} of {} datagrams arrived, {:.0f}/s, {:.1f} MB/s through the relay; a plain TCP proxy "
                        "{:.1f} MB/s: ratio {:.2f}",
                        got, kCount, got / relay_s, mb / relay_s, socat_mb / socat_s, (mb / relay_s) / (socat_mb / socat_s)));
    else
      print(fmt::format("forward: incomplete ({} arrived; socat {:.2f} s)", got, socat_s));
  }
  for (auto& c : conns) {
    if (c.tls) gnutls_deinit(c.tls);
    if (c.fd >= 0) ::close(c.fd);
  }
  return 0;
}
