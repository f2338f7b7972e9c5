// A connection whose peer's process is gone without a word (killed): what this side
// sends on it draws port unreachable answers, and with nothing heard from the peer it
// ends on them within seconds, long before the idle limit, whichever side dialled. A
// port unreachable (forged, or stale) on a connection whose peer goes on answering ends
// nothing.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <thread>

#include "endpoint_testing.h"
#include "net/endpoint.h"
#include "net/endpoint_core.h"

namespace qiv::endpoint_testing::refused {

constexpr auto WAIT = 20s;

// An endpoint in a child process, forked before this process makes threads of its own (a
// lock some thread held at the fork would hang the child): it says its address on `out`,
// then dials the endpoint of `dial`'s key at the address read from `from` (or, without
// `dial`, answers one dial), and waits to be killed.
pid_t peer_process(const identity::SecretKey& key, const std::optional<identity::SecretKey>& dial, int out, int from) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  Endpoint ep = bind_loopback(key);
  const SockAddr at = v4_socket(ep);
  (void)!::write(out, &at, sizeof at);
  std::optional<Connection> held;
  if (dial) {
    SockAddr to{};
    pollfd p{from, POLLIN, 0};
    if (::poll(&p, 1, 20'000) == 1 && ::read(from, &to, sizeof to) == static_cast<ssize_t>(sizeof to))
      if (auto c = connect(ep, EndpointAddr{identity::public_key(*dial), {ip_addr(to.sa())}}, in(WAIT))) held = *c;
  } else if (auto inc = accept(ep, in(WAIT))) {
    if (auto c = inc->complete(in(WAIT))) held = *c;
  }
  ::pause();
  ::_exit(0);
}

// Kills and reaps the child when the test leaves its scope, by any road.
struct Reaped {
  pid_t pid;
  void now() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(std::exchange(pid, 0), nullptr, 0);
  }
  ~Reaped() { now(); }
};

bool read_addr(int fd, SockAddr& at) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(WAIT).count())) != 1) return false;
  return ::read(fd, &at, sizeof at) == static_cast<ssize_t>(sizeof at);
}

// A peer process with `key` that dials nobody (forked before the test makes threads),
// and where it is bound: a zero port when it did not say.
struct ForkedPeer {
  Reaped reaped;
  SockAddr at{};
};
void fork_peer(const identity::SecretKey& key, ForkedPeer& out) {
  int p[2];
  if (::pipe(p) != 0) return;
  out.reaped.pid = peer_process(key, std::nullopt, p[1], -1);
  ::close(p[1]);
  if (!read_addr(p[0], out.at)) out.at = SockAddr{};
  ::close(p[0]);
}

TEST(EndpointRefused, AConnectionWhosePeerWasKilledEndsOnThePortUnreachable) {
  for (const bool we_dial : {true, false}) {
    SCOPED_TRACE(we_dial);
    const auto a_key = identity::generate_secret();
    int p[2], q[2];
    ASSERT_EQ(::pipe(p), 0);
    ASSERT_EQ(::pipe(q), 0);
    const auto key = identity::generate_secret();
    const pid_t child = peer_process(key, we_dial ? std::nullopt : std::optional(a_key), p[1], q[0]);
    Reaped reaped{child};
    ::close(p[1]);
    ::close(q[0]);
    Endpoint a = bind_loopback(a_key);
    ASSERT_TRUE(a);
    const SockAddr a_at = v4_socket(a);
    (void)!::write(q[1], &a_at, sizeof a_at);
    ::close(q[1]);
    SockAddr at{};
    ASSERT_TRUE(read_addr(p[0], at));
    ::close(p[0]);
    std::optional<Connection> c;
    if (we_dial) {
      if (auto d = connect(a, EndpointAddr{identity::public_key(key), {ip_addr(at.sa())}}, in(WAIT))) c = *d;
    } else if (auto inc = accept(a, in(WAIT))) {
      if (auto done = inc->complete(in(WAIT))) c = *done;
    }
    reaped.now();
    ASSERT_TRUE(c);
    auto s = c->open_bi(in(WAIT));
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->write(pattern(4096, 1), in(WAIT)));
    // The idle limit is 30 s; the port unreachable ends it some 2 s after the first one.
    EXPECT_EQ(c->wait_closed(in(15s)), std::string(kPortUnreachable));
  }
}

// A record the killed peer's port refused is taken back, but only on a refusal later than
// a probe timeout after the last write: a daemon that read the datagrams and died before
// its acknowledgement was due may have kept them.
TEST(EndpointRefused, ARecordIsTakenBackOnARefusalWellAfterItsLastWrite) {
  const auto key = identity::generate_secret();
  ForkedPeer peer{{-1}};
  fork_peer(key, peer);
  ASSERT_GT(peer.reaped.pid, 0);
  Endpoint a = bind_loopback(identity::generate_secret());
  ASSERT_TRUE(a);
  ASSERT_NE(peer.at.family(), AF_UNSPEC);
  const SockAddr at = peer.at;
  auto c = connect(a, EndpointAddr{identity::public_key(key), {ip_addr(at.sa())}}, in(WAIT));
  ASSERT_TRUE(c);
  std::this_thread::sleep_for(300ms);  // the handshake's last acknowledgements settle
  peer.reaped.now();
  auto s = c->open_bi(in(WAIT));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->write(pattern(4096, 1), in(WAIT)));
  const auto written = Clock::now();
  // Refused again on each retransmission; the connection would end 2 s after the first.
  std::this_thread::sleep_for(1s);
  std::string why;
  EXPECT_FALSE(s->withdraw_unacknowledged(0x72, Clock::now(), &why)) << "a write just now, its refusals older";
  EXPECT_TRUE(s->withdraw_unacknowledged(0x72, written, &why));
  EXPECT_EQ(why, Stream::kWithdrawnRefused);
}

TEST(EndpointRefused, PortUnreachablesEndNoConnectionWhosePeerAnswers) {
  TransportConfig cfg;
  cfg.keep_alive = 100ms;  // the peer answers every 100 ms
  Endpoint a = bind_loopback(identity::generate_secret(), cfg);
  Endpoint b = bind_loopback(identity::generate_secret(), cfg);
  ASSERT_TRUE(a && b);
  std::optional<Connection> server;
  std::thread t([&] {
    if (auto inc = accept(b, in(WAIT)))
      if (auto c = inc->complete(in(WAIT))) server = *c;
  });
  auto c = connect(a, own_addr(b), in(WAIT));
  t.join();
  ASSERT_TRUE(c && server);
  const auto core = detail::Access::core(a);
  // A stream kept busy meanwhile, so something always waits for the peer's answer and
  // only the packets heard clear the mark.
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    auto s = c->open_bi(in(WAIT));
    if (!s) return;
    const std::string chunk = pattern(256 * 1024, 1);
    while (writing && s->write(chunk, in(WAIT))) {
    }
  });
  std::thread reader([&] {
    if (auto s = server->accept_bi(in(WAIT))) {
      while (writing) {
        auto got = s->read(64 * 1024, in(2s));
        if (!got || got->empty()) break;
      }
    }
  });
  // Told every 0.5 s for twice kUpRefusedFor, as a forger (or errors a path left behind)
  // could tell it.
  for (auto told = Clock::now(); Clock::now() - told < 2 * detail::kUpRefusedFor;) {
    {
      std::lock_guard lock(core->mu);
      for (const auto& at : b.local_sockets()) core->port_unreachable(at);
    }
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_FALSE(c->is_closed());
  EXPECT_FALSE(server->is_closed());
  writing = false;
  writer.join();
  reader.join();
}

// Nor, told so, one with nothing waiting for an answer, even while its peer is silent
// (stopped): an early end would free nothing, and a forger could end any idle connection.
TEST(EndpointRefused, PortUnreachablesEndNoIdleConnection) {
  const auto key = identity::generate_secret();
  ForkedPeer peer{{-1}};
  fork_peer(key, peer);
  ASSERT_GT(peer.reaped.pid, 0);
  Endpoint a = bind_loopback(identity::generate_secret());
  ASSERT_TRUE(a);
  ASSERT_NE(peer.at.family(), AF_UNSPEC);
  const SockAddr at = peer.at;
  auto c = connect(a, EndpointAddr{identity::public_key(key), {ip_addr(at.sa())}}, in(WAIT));
  std::this_thread::sleep_for(300ms);  // the handshake's last acknowledgements settle
  ::kill(peer.reaped.pid, SIGSTOP);
  const auto core = detail::Access::core(a);
  for (auto told = Clock::now(); Clock::now() - told < 2 * detail::kUpRefusedFor;) {
    {
      std::lock_guard lock(core->mu);
      core->port_unreachable(at);
    }
    std::this_thread::sleep_for(500ms);
  }
  const bool closed = c && c->is_closed();
  ASSERT_TRUE(c);
  EXPECT_FALSE(closed);
}

}  // namespace qiv::endpoint_testing::refused
