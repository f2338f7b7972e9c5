// The peer endpoint against the same machine's floors, each measured in the same run:
// bulk throughput against TLS 1.3 over TCP and raw UDP of the same datagram size, a
// 200-byte round trip against TLS over TCP, bulk throughput with 1,000 idle
// connections held against none, the threads of 1,000 connections with 10,000
// streams, 1,000 dialers at once, and how long a restarted peer's stateless reset takes
// to end a stale connection. All on loopback. Each benchmark reports its figures and
// ratios as counters.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "net/endpoint.h"
#include "endpoint_util.h"
#include "net/endpoint_tls.h"
#include "../tests/net/udp_proxy.h"

#ifndef UDP_SEGMENT
// Fallbacks for system headers that lack these Linux UDP options. The kernel may still refuse them
// at run time.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace {

using namespace qiv;
using namespace qiv::endpoint;
using namespace qiv::endpoint::bench;
using namespace std::chrono_literals;


// One line per figure for `make bench`: the figure, the floor it is measured against in
// the same run, and the goal, so a reader needs no other notes to judge it.
void figure(std::string_view what, double value, std::string_view unit, std::string_view floor, std::string_view goal,
            bool met) {
  // Values from 100 up are printed whole, smaller ones with three significant digits: 1234.6
  // becomes "1235" and 0.8342 becomes "0.834".
  std::string v = value >= 100 ? fmt::format("{:.0f}", value) : fmt::format("{:.3g}", value);
  fmt::print("FIGURE {}: {}{} (floor: {}; goal: {}) {}\n", what, v, unit, floor, goal, met ? "met" : "NOT MET");
  std::fflush(stdout);
}

// Context switches of the whole process so far: each is a thread going to sleep or
// being put off the processor, what a round trip's wakeups cost.
uint64_t context_switches() {
  // RUSAGE_SELF adds up all threads, so with both ends in this process the count covers client and
  // server together. Callers use the difference of two readings.
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<uint64_t>(u.ru_nvcsw + u.ru_nivcsw);
}

// Each thread has one entry in the task directory; the dot entries are skipped. Returns 0 if the
// directory can't be opened.
int thread_count() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// ---- the QUIC side: a server whose every stream is served by completions ----

struct QuicServer {
  // Control runs as a chain of completions: accept_next leads to the handshake, then
  // serve_streams, then pump, and each step arms the next one. The callbacks hold a bare `this`,
  // so the server must stay at one address while they can run.
  Endpoint ep;
  bool echo;
  // Payload bytes of all streams since the start, never reset, so a measurement has to subtract
  // the value it began with.
  std::atomic<uint64_t> received{0};
  // Streams accepted so far, not streams open now: nothing lowers it.
  std::atomic<uint64_t> streams{0};
  std::mutex mu;
  // Guarded by `mu`. Keeps a handle on each accepted connection for the server's lifetime; entries
  // are not removed when a connection closes.
  std::vector<Connection> conns;

  explicit QuicServer(bool echo_back, const TransportConfig& transport = transport_config())
      : ep(loopback(identity::generate_secret(), transport)), echo(echo_back) {
    // Armed in the body, when all members are built, because a callback may use any of them.
    accept_next();
  }
  ~QuicServer() { ep.close(); }

  void accept_next() {
    accept_async(ep, [this](std::optional<Incoming> inc) {
      // No incoming connection means that accepting is over, and returning without arming again
      // ends the chain.
      if (!inc) return;
      inc->complete_async([this](std::expected<Connection, std::string> c) {
        if (!c) return;
        {
          // The inner scope releases the lock before the streams are served, so no further
          // callback is armed while `mu` is held.
          std::lock_guard l(mu);
          conns.push_back(*c);
        }
        serve_streams(*c);
      });
      // Armed without waiting for the handshake just started, so a slow dialer does not hold up
      // the ones behind it.
      accept_next();
    });
  }
  void serve_streams(Connection c) {
    // The callback carries its own copy of the connection handle. An error, such as the connection
    // closing, ends this chain for that connection alone.
    c.accept_bi_async([this, c](IoResult<Stream> s) {
      if (!s) return;
      ++streams;
      pump(*s);
      // The next accept is armed while the stream just taken is still being pumped, so streams of
      // one connection are served side by side.
      serve_streams(c);
    });
  }
  void pump(Stream s) {
    s.read_async(1 << 20, [this, s](IoResult<std::string> r) mutable {
      // An empty read is the peer's end of stream. That and an error both finish this side and
      // stop the pump.
      if (!r || r->empty()) {
        (void)s.finish();
        return;
      }
      received += r->size();
      if (!echo) return pump(s);
      // When echoing, the next read waits for this write to complete, so a stream has at most one
      // chunk of up to 1 MiB in hand.
      s.write_async(std::move(*r), [this, s](IoResult<> w) {
        if (w) pump(s);
      });
    });
  }
};

// Returns the rate at which the server took the bytes in, or 0 if the stream could not be opened
// or written. `received` is shared by all streams, so no other stream may carry data to this
// server during the call.
double quic_bulk(QuicServer& server, Connection& c, size_t bytes = BULK) {
  const std::string block(1 << 20, 'q');
  auto s = c.open_bi(soon());
  if (!s) return 0;
  uint64_t base = server.received;
  // The clock starts after the stream is open and stops when the server has counted the last byte,
  // so data still sitting in send buffers is not taken for delivered.
  auto t0 = BenchClock::now();
  for (size_t sent = 0; sent < bytes; sent += block.size())
    if (!s->write(block, soon())) return 0;
  (void)s->finish();
  while (server.received - base < bytes) std::this_thread::sleep_for(100us);
  return mbps(bytes, BenchClock::now() - t0);
}

// ---- TLS 1.3 over TCP ----

struct TlsPair {
  Fd cfd, sfd;
  gnutls_session_t client = nullptr, server = nullptr;
  // The session keeps a pointer to these credentials, so they must outlive it. The destructor's
  // body ends the sessions before this member is destroyed.
  std::optional<endpoint_tls::Credentials> cred;
  gnutls_certificate_credentials_t ccred = nullptr;

  TlsPair() {
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The bind used port 0, so the address has to be read back to learn which port the system
    // chose.
    socklen_t len = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    ::listen(lfd, 1);
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // One thread can connect and then accept, because the kernel completes the TCP handshake into
    // the listen backlog by itself.
    int s = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(lfd);
    // Without TCP_NODELAY on both ends, small records could wait for earlier ones to be
    // acknowledged, which would distort the 200-byte round trip.
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    cfd = Fd(c);
    sfd = Fd(s);
    cred.emplace(std::move(*endpoint_tls::Credentials::create(identity::generate_secret())));
    gnutls_certificate_allocate_credentials(&ccred);
    // Both sides get the same string, which leaves TLS 1.3 and AES-128-GCM as the only version and
    // cipher to agree on.
    const char* prio = "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM";
    gnutls_init(&server, GNUTLS_SERVER);
    gnutls_priority_set_direct(server, prio, nullptr);
    gnutls_credentials_set(server, GNUTLS_CRD_CERTIFICATE, cred->get());
    gnutls_transport_set_int(server, s);
    gnutls_init(&client, GNUTLS_CLIENT);
    gnutls_priority_set_direct(client, prio, nullptr);
    gnutls_credentials_set(client, GNUTLS_CRD_CERTIFICATE, ccred);
    gnutls_transport_set_int(client, c);
    // The sockets block and each side waits for the other's messages, so the server's half needs a
    // thread of its own.
    std::thread hs([&] {
      while (gnutls_handshake(server) < 0) {
      }
    });
    while (gnutls_handshake(client) < 0) {
    }
    hs.join();
  }
  // Sessions go first, as they still refer to the credentials freed or destroyed after them.
  ~TlsPair() {
    gnutls_deinit(client);
    gnutls_deinit(server);
    gnutls_certificate_free_credentials(ccred);
  }
};

double tls_bulk() {
  TlsPair p;
  std::thread rx([&] {
    std::vector<char> buf(1 << 20);
    size_t got = 0;
    while (got < BULK) {
      auto n = gnutls_record_recv(p.server, buf.data(), buf.size());
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  });
  const std::string block(1 << 20, 't');
  // Started after the TlsPair is built, so the TCP and TLS handshakes are not timed. The end is
  // read after the receiver is joined, so it includes delivery.
  auto t0 = BenchClock::now();
  for (size_t sent = 0; sent < BULK;) {
    // One call sends at most one TLS record, far less than the 1 MiB offered, so the loop adds up
    // what was taken. Starting from the front of `block` each time is fine, as its bytes are all
    // alike.
    auto n = gnutls_record_send(p.client, block.data(), block.size());
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  rx.join();
  return mbps(BULK, BenchClock::now() - t0);
}

// Mean microseconds per round over one fresh connection, its handshake left out: 0.2 s for 5,000
// rounds gives 40.
double tls_round_trip_us(int rounds) {
  TlsPair p;
  std::thread echo([&] {
    char buf[512];
    for (int i = 0; i < rounds; ++i) {
      size_t got = 0;
      while (got < 200) {
        // A receive may return part of a message. Asking only for the remainder keeps one round's
        // bytes from running into the next.
        auto n = gnutls_record_recv(p.server, buf + got, 200 - got);
        if (n <= 0) return;
        got += static_cast<size_t>(n);
      }
      gnutls_record_send(p.server, buf, 200);
    }
  });
  char msg[200], buf[512];
  std::memset(msg, 'r', sizeof msg);
  auto t0 = BenchClock::now();
  for (int i = 0; i < rounds; ++i) {
    gnutls_record_send(p.client, msg, sizeof msg);
    size_t got = 0;
    while (got < 200) {
      auto n = gnutls_record_recv(p.client, buf + got, 200 - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  auto d = BenchClock::now() - t0;
  // The echo thread runs the same number of rounds and ends by itself after the last reply.
  echo.join();
  return secs(d) * 1e6 / rounds;
}

// ---- raw UDP of the same datagram size: what the receiver takes in while the sender
// blasts for a fixed time; one datagram per message (sendmmsg) or segmented (GSO) ----

double udp_ceiling(size_t dgram, bool gso, BenchClock::duration blast = 1s) {
  auto open = [] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The FORCE options can exceed the system's limit but need a privilege. Their result is
    // ignored, so without it the sockets keep their default buffers.
    int size = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
    return Fd(fd);
  };
  Fd rx = open(), tx = open();
  int on = 1;
  // Lets the kernel hand over a run of datagrams merged into one buffer. It is set only for the
  // segmented case, so the plain case still receives them singly.
  if (gso) ::setsockopt(rx.get(), SOL_UDP, UDP_GRO, &on, sizeof on);
  sockaddr_in to{};
  socklen_t tl = sizeof to;
  ::getsockname(rx.get(), reinterpret_cast<sockaddr*>(&to), &tl);
  ::connect(tx.get(), reinterpret_cast<sockaddr*>(&to), sizeof to);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> got{0};
  std::thread r([&] {
    constexpr int B = 64;
    // 64 slots of 64 KiB, 4 MiB in all: each slot has room for a merged receive and not just one
    // datagram.
    std::vector<char> buf(B * 65536);
    mmsghdr m[B];
    iovec v[B];
    // The 100 ms timeout wakes the receiver when nothing arrives, so it can notice `stop` and be
    // joined.
    timeval tv{0, 100'000};
    ::setsockopt(rx.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (!stop) {
      for (int i = 0; i < B; ++i) {
        v[i] = iovec{buf.data() + i * 65536, 65536};
        // Reset before each call, because the kernel writes its results back into these headers.
        m[i] = mmsghdr{};
        m[i].msg_hdr.msg_iov = &v[i];
        m[i].msg_hdr.msg_iovlen = 1;
      }
      // Blocks for the first message only, then takes what is already queued. A timeout returns
      // -1, and the loop below then adds nothing.
      int n = ::recvmmsg(rx.get(), m, B, MSG_WAITFORONE, nullptr);
      for (int i = 0; i < n; ++i) got += m[i].msg_len;
    }
  });
  // Room for 64 datagrams, which bounds `segs` below as well. The callers pass at least 1,200
  // bytes, which gives 54 segments at most.
  std::vector<char> payload(64 * dgram, 'u');
  auto t0 = BenchClock::now();
  auto until = t0 + blast;
  while (BenchClock::now() < until) {
    if (gso) {
      // For datagrams of 1,452 bytes this gives 44 segments, a send of 63,888 bytes.
      const size_t segs = std::max<size_t>(1, 65'000 / dgram);  // within one 64 KiB send
      msghdr h{};
      iovec v{payload.data(), segs * dgram};
      h.msg_iov = &v;
      h.msg_iovlen = 1;
      alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(uint16_t))] = {};
      h.msg_control = ctl;
      h.msg_controllen = sizeof ctl;
      cmsghdr* c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      // The control message carries the segment size as 16 bits. The kernel cuts the one large
      // buffer into datagrams of that length.
      auto seg = static_cast<uint16_t>(dgram);
      std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
      ::sendmsg(tx.get(), &h, 0);
    } else {
      mmsghdr m[64];
      iovec v[64];
      for (int i = 0; i < 64; ++i) {
        // Each message points at its own slice of the payload, so one system call sends 64
        // separate datagrams.
        v[i] = iovec{payload.data() + i * dgram, dgram};
        m[i] = mmsghdr{};
        m[i].msg_hdr.msg_iov = &v[i];
        m[i].msg_hdr.msg_iovlen = 1;
      }
      ::sendmmsg(tx.get(), m, 64, 0);
    }
  }
  auto d = BenchClock::now() - t0;
  stop = true;
  r.join();
  // Counts what the receiver took in, so datagrams dropped on the way do not raise the figure.
  return static_cast<double>(got.load()) / 1e6 / secs(d);
}

// ---- the benchmarks ----

// The curve behind the endpoint's datagram size on a path inside the machine: bulk QUIC
// with each size against raw UDP of the datagrams that transfer sent and TLS over TCP,
// rounds interleaved across the sizes; one line, so the choice is visible.
void BM_BulkByDatagramSize(benchmark::State& state) {
  constexpr size_t SIZES[] = {1452, 2048, 4096, 8192, 16384, 32768, 65000};
  constexpr size_t N = std::size(SIZES);
  constexpr size_t PART = 64 << 20;
  constexpr int ROUNDS = 3;
  for (auto _ : state) {
    struct Point {
      // Held by pointer because the server's callbacks keep its address, and its mutex and atomics
      // could not be moved in any case.
      std::unique_ptr<QuicServer> server;
      Endpoint client;
      Connection conn;
      size_t dgram = 0;
      std::vector<double> quic, udp, udp_gso;
    };
    std::vector<Point> pts(N);
    for (size_t i = 0; i < N; ++i) {
      TransportConfig t = transport_config();
      // The first size leaves the local setting at 0; the others pass through as they are, so 2048
      // gives 2048.
      t.local_datagram = SIZES[i] > 1452 ? SIZES[i] : 0;  // 1,452: what a network path gets
      pts[i].server = std::make_unique<QuicServer>(false, t);
      pts[i].client = loopback(identity::generate_secret(), t);
      auto c = connect(pts[i].client, v4_addr(pts[i].server->ep), soon());
      if (!c) return state.SkipWithError(c.error().message().c_str());
      pts[i].conn = *c;
      quic_bulk(*pts[i].server, pts[i].conn, PART);  // warm
      // Reads back the size that was really sent, which may differ from the one asked for, and
      // never goes below 1,200. The UDP runs use this value.
      pts[i].dgram = std::max<size_t>(stats(pts[i].client).largest_datagram_sent, 1200);
    }
    std::vector<double> tls;
    for (int r = 0; r < ROUNDS; ++r) {
      tls.push_back(tls_bulk());
      for (auto& p : pts) {
        p.quic.push_back(quic_bulk(*p.server, p.conn, PART));
        // Short blasts keep the sweep bearable: 3 rounds of 7 sizes, plain and segmented, at 0.3 s
        // each already take 12.6 s.
        p.udp.push_back(udp_ceiling(p.dgram, false, 300ms));
        p.udp_gso.push_back(udp_ceiling(p.dgram, true, 300ms));
      }
    }
    const double t = median(tls);
    std::string line = fmt::format("CURVE bulk by datagram size (TLS {:.0f} MB/s; datagram: QUIC/UDP sendmmsg/segmented MB/s, "
                                   "QUIC vs TLS, vs UDP; medians of {} rounds):",
                                   t, ROUNDS);
    for (auto& p : pts) {
      const double q = median(p.quic), u = median(p.udp), g = median(p.udp_gso);
      line += fmt::format(" {}: {:.0f}/{:.0f}/{:.0f} {:.2f}x {:.2f}x;", p.dgram, q, u, g, q / t, q / u);
      // Named after the measured size, so two settings that ended up sending the same size would
      // share one counter, and the later would win.
      state.counters[fmt::format("quic_MBps_{}", p.dgram)] = q;
      state.counters[fmt::format("udp_MBps_{}", p.dgram)] = u;
    }
    // Turns the last semicolon into the end of the line.
    line.back() = '\n';
    fmt::print("{}", line);
    std::fflush(stdout);
    state.counters["tls_tcp_MBps"] = t;
    // Closes the servers while the clients and their connections still exist. Left to the
    // destructor, each point would release its connection and client first.
    for (auto& p : pts) p.server.reset();
  }
}
// The body runs once and does its own rounds, so the results are in the counters. Wall time is
// used because much of the work happens on other threads.
BENCHMARK(BM_BulkByDatagramSize)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_BulkAgainstFloors(benchmark::State& state) {
  for (auto _ : state) {
    QuicServer server(false);
    Endpoint client = loopback();
    auto c = connect(client, v4_addr(server.ep), soon());
    if (!c) return state.SkipWithError(c.error().message().c_str());
    quic_bulk(server, *c);  // warm: windows grow, the path's datagram size is found
    // The raw UDP floor moves datagrams of the size the transfer did.
    const size_t dgram = std::max<size_t>(stats(client).largest_datagram_sent, 1200);
    constexpr int ROUNDS = 5;
    std::vector<double> quic, tls, udp, udp_gso, vs_tls, vs_udp;
    // Interleaved, so a busy moment of the machine hits all alike; the median of each
    // figure and of each round's ratios.
    for (int i = 0; i < ROUNDS; ++i) {
      quic.push_back(quic_bulk(server, *c));
      tls.push_back(tls_bulk());
      udp.push_back(udp_ceiling(dgram, false));
      udp_gso.push_back(udp_ceiling(dgram, true));
      // Ratios are taken within a round and the median comes later, which can differ from the
      // ratio of medians: QUIC 80, 100, 120 against TLS 100, 200, 100 gives 0.8, not 1.0.
      vs_tls.push_back(quic.back() / tls.back());
      vs_udp.push_back(quic.back() / udp.back());
    }
    auto st = stats(client);
    state.counters["quic_MBps"] = median(quic);
    state.counters["tls_tcp_MBps"] = median(tls);
    state.counters["udp_MBps"] = median(udp);
    state.counters["udp_gso_MBps"] = median(udp_gso);
    state.counters["vs_tls"] = median(vs_tls);
    state.counters["vs_udp"] = median(vs_udp);
    // Unlike the two ratios above, this one divides the medians.
    state.counters["vs_udp_gso"] = median(quic) / median(udp_gso);
    state.counters["threads"] = thread_count();
    state.counters["datagram"] = static_cast<double>(dgram);
    std::string each = "quic/tls/udp MB/s:";
    for (int i = 0; i < ROUNDS; ++i) each += fmt::format(" {:.0f}/{:.0f}/{:.0f}", quic[i], tls[i], udp[i]);
    state.SetLabel(each);
    // Covers the client's whole life, the warm-up included. The check avoids dividing by zero when
    // no send was counted.
    state.counters["dgrams_per_send"] =
        st.send_calls ? static_cast<double>(st.datagrams_sent) / static_cast<double>(st.send_calls) : 0;
    figure("bulk QUIC vs TLS 1.3 over TCP", median(vs_tls), "x",
           fmt::format("TLS {:.0f} MB/s, QUIC {:.0f} MB/s, medians of {} rounds", median(tls), median(quic), ROUNDS),
           ">= 0.8x", median(vs_tls) >= 0.8);
    figure(fmt::format("bulk QUIC vs raw UDP of {}-byte datagrams", dgram), median(vs_udp), "x",
           fmt::format("UDP sendmmsg {:.0f} MB/s (segmented: {:.0f} MB/s)", median(udp), median(udp_gso)), ">= 0.8x",
           median(vs_udp) >= 0.8);
  }
}
BENCHMARK(BM_BulkAgainstFloors)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_RoundTrip200AgainstTls(benchmark::State& state) {
  constexpr int ROUNDS = 5000;
  constexpr int TRIES = 5;
  for (auto _ : state) {
    QuicServer server(true);
    Endpoint client = loopback();
    auto c = connect(client, v4_addr(server.ep), soon());
    if (!c) return state.SkipWithError(c.error().message().c_str());
    auto s = c->open_bi(soon());
    const std::string msg(200, 'm');
    // Mean microseconds per round on the one stream that stays open throughout, or -1 if a write
    // or read fails or the stream ends.
    auto quic_round = [&](int rounds) {
      auto t0 = BenchClock::now();
      for (int i = 0; i < rounds; ++i) {
        if (!s->write(msg, soon())) return -1.0;
        size_t got = 0;
        // The echo may come back in pieces, so the round ends only when all 200 bytes are in.
        while (got < msg.size()) {
          auto r = s->read(65536, soon());
          if (!r || r->empty()) return -1.0;
          got += r->size();
        }
      }
      return secs(BenchClock::now() - t0) * 1e6 / rounds;
    };
    // Untimed rounds to warm the connection up; the result is dropped.
    quic_round(500);
    std::vector<double> quic, tls, quic_cs, tls_cs;
    uint64_t dgrams = 0, calls = 0;
    // Interleaved, so a busy moment of the machine hits both alike; the median of each.
    for (int i = 0; i < TRIES; ++i) {
      // Both endpoints are added, so the later difference covers requests, replies and whatever
      // acknowledgements went out between them.
      auto before = stats(client).datagrams_sent + stats(server.ep).datagrams_sent;
      auto calls_before = stats(client).send_calls + stats(server.ep).send_calls;
      auto cs = context_switches();
      quic.push_back(quic_round(ROUNDS));
      quic_cs.push_back(static_cast<double>(context_switches() - cs) / ROUNDS);
      dgrams += stats(client).datagrams_sent + stats(server.ep).datagrams_sent - before;
      calls += stats(client).send_calls + stats(server.ep).send_calls - calls_before;
      cs = context_switches();
      tls.push_back(tls_round_trip_us(ROUNDS));
      // This count also takes in the TLS pair's set-up and handshake, which the timing leaves out,
      // though spread over 5,000 rounds.
      tls_cs.push_back(static_cast<double>(context_switches() - cs) / ROUNDS);
    }
    state.counters["quic_us"] = median(quic);
    state.counters["tls_tcp_us"] = median(tls);
    state.counters["vs_tls"] = median(quic) / median(tls);
    // Compares the fastest try of each side, which may come from different rounds.
    state.counters["best_vs_tls"] = *std::min_element(quic.begin(), quic.end()) / *std::min_element(tls.begin(), tls.end());
    state.counters["quic_switches_per_rt"] = median(quic_cs);
    state.counters["tls_switches_per_rt"] = median(tls_cs);
    // Divided by 5 tries of 5,000 rounds, 25,000 round trips in all.
    state.counters["quic_dgrams_per_rt"] = static_cast<double>(dgrams) / (TRIES * ROUNDS);
    state.counters["quic_sends_per_rt"] = static_cast<double>(calls) / (TRIES * ROUNDS);
    state.counters["threads"] = thread_count();
    std::string each;
    for (int i = 0; i < TRIES; ++i) each += fmt::format("{}{:.0f}/{:.0f}", i ? " " : "quic/tls us: ", quic[i], tls[i]);
    state.SetLabel(each);
    figure("200-byte round trip QUIC vs TLS 1.3 over TCP", median(quic) / median(tls), "x",
           fmt::format("TLS {:.1f} us, QUIC {:.1f} us, medians of {} rounds", median(tls), median(quic), TRIES), "<= 2x",
           median(quic) / median(tls) <= 2.0);
  }
}
BENCHMARK(BM_RoundTrip200AgainstTls)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Opens `n` connections from `from` to `to` at once; the ones that succeeded.
std::vector<Connection> dial_many(const Endpoint& from, const Endpoint& to, int n, int* failed = nullptr,
                                  std::string* first_error = nullptr) {
  // Guards everything the callbacks touch: `done`, `out`, and the caller's `failed` and
  // `first_error`.
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  std::vector<Connection> out;
  EndpointAddr addr = v4_addr(to);
  for (int i = 0; i < n; ++i)
    connect_alpn_async(
        from, addr, ALPN_NET,
        [&](std::expected<Connection, EndpointError> c) {
          std::lock_guard l(mu);
          if (c) {
            // Appended as the handshakes complete, so the order is not the order of dialing.
            out.push_back(*c);
          } else {
            if (failed) ++*failed;
            if (first_error && first_error->empty()) *first_error = c.error().message();
          }
          ++done;
          // Notified with the lock still held. Otherwise the waiter could see the last count,
          // return and destroy `cv` while this call was still using it.
          cv.notify_all();
        },
        soon());
  std::unique_lock l(mu);
  // Must wait for all `n`, failures included, because the callbacks refer to this function's
  // locals.
  cv.wait(l, [&] { return done == n; });
  return out;
}

void BM_BulkWithIdleConnections(benchmark::State& state) {
  for (auto _ : state) {
    QuicServer server(false);
    Endpoint client = loopback();
    auto c = connect(client, v4_addr(server.ep), soon());
    if (!c) return state.SkipWithError(c.error().message().c_str());
    quic_bulk(server, *c);
    double none = 0, idle = 0;
    // The best of three runs is kept, here and with the idle connections held, so one slow run
    // does not decide the ratio.
    for (int i = 0; i < 3; ++i) none = std::max(none, quic_bulk(server, *c));
    // 1,000 idle connections, from another endpoint to the same server, held open.
    Endpoint others = loopback();
    // `held` keeps the handles until the iteration ends. The figure is met only if all 1,000
    // connected.
    auto held = dial_many(others, server.ep, 1000);
    std::this_thread::sleep_for(1s);  // the handshakes' last flights settle
    for (int i = 0; i < 3; ++i) idle = std::max(idle, quic_bulk(server, *c));
    state.counters["idle_conns"] = static_cast<double>(held.size());
    state.counters["none_MBps"] = none;
    state.counters["idle_MBps"] = idle;
    state.counters["vs_none"] = idle / none;
    figure("bulk with 1,000 idle connections held vs none", idle / none, "x",
           fmt::format("{:.0f} MB/s with none, {:.0f} MB/s with {} held", none, idle, held.size()), ">= 0.8x",
           idle / none >= 0.8 && held.size() == 1000);
  }
}
BENCHMARK(BM_BulkWithIdleConnections)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ThreadsWith1000ConnectionsAnd10000Streams(benchmark::State& state) {
  for (auto _ : state) {
    int before = thread_count();
    QuicServer server(false);
    Endpoint client = loopback();
    // Read with both endpoints up but nothing connected. The goal allows two threads more than
    // this, so a base of 6 passes at 8.
    int base = thread_count();
    auto conns = dial_many(client, server.ep, 1000);
    std::vector<Stream> streams;
    streams.reserve(10000);
    for (auto& c : conns)
      for (int i = 0; i < 10; ++i) {
        auto s = c.open_bi(soon());
        if (!s) return state.SkipWithError(s.error().message.c_str());
        (void)s->write("x", soon());  // the peer learns of a stream with its first byte
        // Keeping the handle holds the stream open while the threads are counted.
        streams.push_back(std::move(*s));
      }
    // Waits until the server has accepted each stream, but for 60 s at most. After that the figure
    // is reported with the number served so far.
    auto until = BenchClock::now() + 60s;
    while (server.streams < streams.size() && BenchClock::now() < until) std::this_thread::sleep_for(1ms);
    state.counters["connections"] = static_cast<double>(conns.size());
    state.counters["streams_served"] = static_cast<double>(server.streams.load());
    state.counters["threads_before"] = before;
    state.counters["threads_two_endpoints"] = base;
    state.counters["threads_loaded"] = thread_count();
    figure("threads of one process with 1,000 connections and 10,000 streams", thread_count(), "",
           fmt::format("{} before the endpoints, {} with both; {} connections, {} streams served", before, base,
                       conns.size(), server.streams.load()),
           "bounded (no thread per connection or stream)", thread_count() <= base + 2 && conns.size() == 1000);
  }
}
BENCHMARK(BM_ThreadsWith1000ConnectionsAnd10000Streams)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ThousandDialersAtOnce(benchmark::State& state) {
  for (auto _ : state) {
    QuicServer server(false);
    Endpoint client = loopback();
    // Floor: one handshake alone.
    auto t1 = BenchClock::now();
    auto one = connect(client, v4_addr(server.ep), soon());
    double single_ms = secs(BenchClock::now() - t1) * 1e3;
    if (!one) return state.SkipWithError(one.error().message().c_str());
    one->close();
    int failed = 0;
    std::string err;
    auto t0 = BenchClock::now();
    // Returns only when the last of the 1,000 attempts has ended, so `failed` and `err` can be
    // read without a lock.
    auto conns = dial_many(client, server.ep, 1000, &failed, &err);
    double all_ms = secs(BenchClock::now() - t0) * 1e3;
    if (failed) state.SetLabel(err);
    auto st = stats(server.ep);
    state.counters["connected"] = static_cast<double>(conns.size());
    state.counters["failed"] = failed;
    state.counters["retries_sent"] = static_cast<double>(st.retries_sent);
    state.counters["all_ms"] = all_ms;
    state.counters["one_ms"] = single_ms;
    // Below 1 means that handshakes overlap: 2,000 ms for all against 4 ms for one gives 0.5.
    state.counters["per_conn_vs_one"] = all_ms / 1000.0 / single_ms;
    figure("1,000 dialers at once: connected", static_cast<double>(conns.size()), "",
           fmt::format("one handshake alone {:.1f} ms; all in {:.0f} ms; {} failed; {} Retry rounds", single_ms, all_ms,
                       failed, st.retries_sent),
           "all 1,000, none refused", conns.size() == 1000 && failed == 0);
  }
}
BENCHMARK(BM_ThousandDialersAtOnce)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_StatelessResetEndsAStaleConnection(benchmark::State& state) {
  for (auto _ : state) {
    // Both runs use this key, so the client's peer keeps its identity across the restart.
    identity::SecretKey key = identity::generate_secret();
    auto server = std::make_unique<QuicServer>(false);
    Endpoint client = loopback();
    // The acceptor's node key, behind a relay that can be pointed at its next run.
    Endpoint first = loopback(key);
    testing_udp::UdpProxy proxy(v4_socket(first));
    Connection held;  // the acceptor's side stays open: only the restart may end it
    // Accepting needs its own thread, as the connect below waits for the other side. `held` is
    // read only after the join.
    std::thread acc([&] {
      if (auto inc = accept(first, soon()))
        if (auto c = inc->complete(soon())) held = *c;
    });
    // Names the acceptor's public key but the relay's address, which is what lets the path be
    // pointed elsewhere later.
    auto c = connect(client, EndpointAddr{own_pubkey(first), {ip_addr(proxy.front().sa())}}, soon());
    acc.join();
    if (!c) return state.SkipWithError(c.error().message().c_str());
    auto s = c->open_bi(soon());
    (void)s->write("hello", soon());
    std::this_thread::sleep_for(1s);  // a restart comes well after the handshake
    // The node restarts: a new run with the same key where the old one was.
    Endpoint restarted = loopback(key);
    // From here the client's packets reach a run that knows nothing of its connection.
    proxy.retarget(v4_socket(restarted));
    auto t0 = BenchClock::now();
    (void)s->write("still there?", soon());
    // The write before this gives the new run a packet to answer. No value after 10 s means the
    // connection is still open.
    auto why = c->wait_closed(Clock::now() + 10s);
    double ms = secs(BenchClock::now() - t0) * 1e3;
    // Set before the checks that may return early, so the counts are there to explain a failure.
    state.counters["resets_sent"] = static_cast<double>(stats(restarted).stateless_resets_sent);
    state.counters["restarted_received"] = static_cast<double>(stats(restarted).datagrams_received);
    if (!why) return state.SkipWithError("the stale connection stayed open");
    // If the old run's side had closed, the end of the connection could not be put down to the
    // reset.
    if (held.is_closed()) return state.SkipWithError("the old run's side closed first");
    state.SetLabel(*why);
    state.counters["ended_after_ms"] = ms;
    state.counters["under_5s"] = ms < 5000 ? 1 : 0;
    figure("stateless reset ends a stale connection after", ms, " ms", "the peer's restart", "< 5000 ms", ms < 5000);
  }
}
BENCHMARK(BM_StatelessResetEndsAStaleConnection)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The dialer's side restarts (killed: its former run sends nothing more, not even a
// close) and connects again: how long the acceptor keeps the former connection.
void BM_DialerRestartEndsItsFormerConnection(benchmark::State& state) {
  for (auto _ : state) {
    identity::SecretKey key = identity::generate_secret();
    Endpoint acceptor = loopback();
    std::atomic<bool> gone{false};
    // Only the first dialer goes through this relay, and its filter reads `gone` at each call, so
    // setting the flag silences that dialer without closing anything.
    testing_udp::UdpProxy proxy(v4_socket(acceptor), [&](bool) { return gone.load(); });
    Endpoint first = loopback(key);
    Connection old_side;
    std::thread acc([&] {
      if (auto inc = accept(acceptor, soon()))
        if (auto c = inc->complete(soon())) old_side = *c;
    });
    auto c1 = connect(first, EndpointAddr{own_pubkey(acceptor), {ip_addr(proxy.front().sa())}}, soon());
    acc.join();
    if (!c1 || !old_side) return state.SkipWithError("first connection failed");
    gone = true;
    // The same key makes the acceptor see the same node again. `first` stays alive, so it is not
    // destroyed, which might send a close.
    Endpoint second = loopback(key);
    Connection new_side;
    std::thread acc2([&] {
      if (auto inc = accept(acceptor, soon()))
        if (auto c = inc->complete(soon())) new_side = *c;
    });
    // Started before the second connect, so the figure includes the new handshake as well as the
    // time the old connection lingers.
    auto t0 = BenchClock::now();
    // Dials the acceptor directly, since the relay stays cut off.
    auto c2 = connect(second, v4_addr(acceptor), soon());
    acc2.join();
    if (!c2) return state.SkipWithError(c2.error().message().c_str());
    // Waits on the acceptor's handle, because the question is when that side lets go of the old
    // connection.
    auto why = old_side.wait_closed(Clock::now() + 30s);
    double ms = secs(BenchClock::now() - t0) * 1e3;
    if (!why) return state.SkipWithError("the former connection stayed open");
    state.SetLabel(*why);
    state.counters["ended_after_ms"] = ms;
    // The new connection must survive the end of the old one, or the figure is not met.
    state.counters["new_one_open"] = new_side && !new_side.is_closed() ? 1 : 0;
    figure("a restarted dialer's former connection ends after", ms, " ms", "the new connection's handshake",
           "a few seconds (the probe grace, 3 s)", ms < 10000 && new_side && !new_side.is_closed());
  }
}
BENCHMARK(BM_DialerRestartEndsItsFormerConnection)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
