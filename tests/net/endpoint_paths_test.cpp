// The endpoint on paths that misbehave and under load, on loopback: a lossy relay, a
// relay that rebinds its port mid-transfer, key updates, a peer that restarted (its
// reset ends what its former run left open; a dialer's next run connecting again ends
// its former connection on the acceptor), probes and the wait for a connection's
// streams to be done, version negotiation, the Retry round under many dialers, and the
// asynchronous forms of the waiting calls.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "endpoint_testing.h"
#include "net/endpoint.h"
#include "platform/batch_scope.h"
#include "sanitizer_build.h"
#include "udp_proxy.h"

using namespace qiv;
using namespace qiv::endpoint;
using namespace std::chrono_literals;
using qiv::testing_udp::UdpProxy;

namespace qiv::endpoint_testing::paths {

constexpr auto WAIT = 30s;

// Sends `data` one way and echoes it back on the accepted side; checks both arrive whole.
void echo_through(Connection& client, Connection& server, const std::string& data,
                  const std::function<void(size_t)>& midway = {}) {
  std::thread echo([&] {
    auto s = server.accept_bi(in(WAIT));
    ASSERT_TRUE(s) << s.error().message;
    std::string got = read_all(*s);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    ASSERT_TRUE(s->write(got, in(WAIT)));
    ASSERT_TRUE(s->finish());
  });
  auto s = client.open_bi(in(WAIT));
  ASSERT_TRUE(s);
  const size_t piece = 256 << 10;
  for (size_t at = 0; at < data.size(); at += piece) {
    if (midway) midway(at);
    ASSERT_TRUE(s->write(std::string_view(data).substr(at, piece), in(WAIT)));
  }
  ASSERT_TRUE(s->finish());
  std::string back = read_all(*s);
  echo.join();
  EXPECT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data);
}

// Two endpoints connected through a proxy that loses 5 % of datagrams each way, the
// handshake's included, drawn from `seed`; `cfg` may make their loopback path one like
// any network path.
struct LossyPair {
  Endpoint a, b;
  std::mt19937 rng;
  std::mutex rng_mu;
  UdpProxy proxy;
  Acceptor acc;
  Connection client, server;

  explicit LossyPair(unsigned seed, const TransportConfig& cfg = transport_config())
      : a(bind_loopback(identity::generate_secret(), cfg)),
        b(bind_loopback(identity::generate_secret(), cfg)),
        rng(seed),
        proxy(v4_socket(b),
              [this](bool) {
                std::lock_guard l(rng_mu);
                return rng() % 100 < 5;
              }),
        acc(b) {
    auto c = connect(a, via(b, proxy.front()), in(WAIT));
    EXPECT_TRUE(c) << c.error().message();
    if (c) client = *c;
    server = acc.get();
  }
  bool ok() const { return client && server; }
};

TEST(EndpointPaths, ALossyPathDeliversEverythingIntact) {
  LossyPair p(7);
  ASSERT_TRUE(p.ok());
  echo_through(p.client, p.server, pattern(4 << 20, 1));
  EXPECT_GT(p.proxy.dropped(), 0u);
}

// A network path's congestion controller (not the one of a path inside the machine)
// recovers from the same losses and delivers everything.
TEST(EndpointPaths, ALossyNetworkPathDeliversEverythingIntact) {
  TransportConfig cfg = transport_config();
  cfg.local_datagram = 0;
  LossyPair p(13, cfg);
  ASSERT_TRUE(p.ok());
  echo_through(p.client, p.server, pattern(4 << 20, 2));
  EXPECT_GT(p.proxy.dropped(), 0u);
}

// A connection paced on a network path writes bursts of many datagrams and sends each
// in place; one on a path inside the machine hands its bursts to the sending thread.
// Both deliver everything.
TEST(EndpointPaths, APacedPathSendsItsBurstsInPlaceAndALocalPathHandsThemOver) {
  for (const bool network : {true, false}) {
    TransportConfig cfg = transport_config();
    if (network) cfg.local_datagram = 0;
    Endpoint a = bind_loopback(identity::generate_secret(), cfg), b = bind_loopback(identity::generate_secret(), cfg);
    Acceptor acc(b);
    auto c = connect(a, via(b, v4_socket(b)), in(WAIT));
    ASSERT_TRUE(c) << c.error().message();
    Connection server = acc.get();
    ASSERT_TRUE(server);
    const auto before = stats(a);
    echo_through(*c, server, pattern(8 << 20, network ? 5 : 6));
    const auto after = stats(a);
    const uint64_t sent = after.datagrams_sent - before.datagrams_sent;
    const uint64_t calls = after.send_calls - before.send_calls;
    EXPECT_GT(sent, (8u << 20) / 65536) << "network " << network;
    if (network) {
      EXPECT_EQ(after.batches_handed_over, 0u);
      EXPECT_LE(after.largest_datagram_sent, 1452u);
      // Bursts, not a datagram per system call.
      EXPECT_GE(sent, 4 * calls) << sent << " datagrams in " << calls << " calls";
    } else {
      EXPECT_GT(after.batches_handed_over, 0u);
    }
    a.close();
    b.close();
  }
}

// A network connection that carried a transfer and then fell idle is sent one PING once
// its controller's smallest round-trip sample has expired (5 s), so the controller's
// probe runs while nothing waits: on both sides, the one that only received the bytes
// too (it serves the fetch that follows a push). The first side's PING may start the
// other's probe as well (the other's answer asks for an acknowledgement, which brings
// its expired sample), and then that side rightly sends none. One that only exchanged a
// short record is left alone.
TEST(EndpointPaths, AnIdleConnectionThatCarriedATransferIsPingedOnceItsRoundTripSampleExpires) {
  TransportConfig cfg = transport_config();
  cfg.local_datagram = 0;
  cfg.keep_alive = std::chrono::milliseconds(0);
  struct Side {
    Endpoint a, b;
    Connection client, server;
  };
  auto pair_up = [&](Side& s) {
    s.a = bind_loopback(identity::generate_secret(), cfg);
    s.b = bind_loopback(identity::generate_secret(), cfg);
    Acceptor acc(s.b);
    auto c = connect(s.a, via(s.b, v4_socket(s.b)), in(WAIT));
    ASSERT_TRUE(c) << c.error().message();
    s.client = *c;
    s.server = acc.get();
    ASSERT_TRUE(s.server);
  };
  Side bulk, small;
  pair_up(bulk);
  pair_up(small);
  // One way: the client's 8 MiB, answered by a byte.
  std::thread reader([&] {
    auto s = bulk.server.accept_bi(in(WAIT));
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(read_all(*s).size(), 8u << 20);
    ASSERT_TRUE(s->write("k", in(WAIT)));
    ASSERT_TRUE(s->finish());
  });
  {
    auto s = bulk.client.open_bi(in(WAIT));
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->write(pattern(8 << 20, 7), in(WAIT)));
    ASSERT_TRUE(s->finish());
    EXPECT_EQ(read_all(*s), "k");
  }
  reader.join();
  echo_through(small.client, small.server, pattern(600, 8));
  const auto idle_from = Clock::now();
  // Both sides of the transfer have probed while idle within a second past the later
  // expiry. A side's sample expires 5 s after its last smaller one, and the last can
  // come as late as the other side's PING (its answer's acknowledgement may bring one):
  // twice the interval past the idle start at the most.
  auto pings = [&] { return stats(bulk.a).probe_pings + stats(bulk.b).probe_pings; };
  while (Clock::now() < idle_from + 11s && (stats(bulk.a).idle_probes == 0 || stats(bulk.b).idle_probes == 0))
    std::this_thread::sleep_for(50ms);
  EXPECT_GE(stats(bulk.a).idle_probes, 1u);
  EXPECT_GE(stats(bulk.b).idle_probes, 1u) << "the receiving side";
  EXPECT_GE(pings(), 1u);
  // The probes wait, idle, for the next datagram to end them: no more PINGs.
  const uint64_t sent = pings();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(pings(), sent);
  for (const Endpoint* e : {&small.a, &small.b}) {
    EXPECT_EQ(stats(*e).probe_pings, 0u);
    EXPECT_EQ(stats(*e).idle_probes, 0u);
  }
  // The connection still carries what it is given afterwards.
  echo_through(bulk.client, bulk.server, pattern(1 << 20, 9));
  for (Side* s : {&bulk, &small}) {
    s->a.close();
    s->b.close();
  }
}

// Two endpoints on loopback whose path counts as a network one (paced, BBRv2), dialled:
// `c` the dialer's connection, `server` the acceptor's (both empty when the dial failed).
struct NetworkPair {
  Endpoint a, b;
  std::optional<Connection> c;
  Connection server;
  NetworkPair() {
    TransportConfig cfg = transport_config();
    cfg.local_datagram = 0;
    a = bind_loopback(identity::generate_secret(), cfg);
    b = bind_loopback(identity::generate_secret(), cfg);
    Acceptor acc(b);
    auto dialled = connect(a, via(b, v4_socket(b)), in(WAIT));
    server = acc.get();
    if (!dialled) ADD_FAILURE() << dialled.error().message();
    else c = *dialled;
  }
};

// A paced connection's flush that wrote all it had is no burst to space the next one by:
// after a spell of short records, each answered before the next (a flush of one datagram
// each way), the next transfer's first burst is spaced by its own bytes, not by the
// spell's megabytes as well (that held a megabyte written after a spell of short
// messages for half a second, nothing in flight).
TEST(EndpointPaths, ASpellOfShortRecordsIsNotSpacedAfterTheNextBurst) {
  NetworkPair p;
  ASSERT_TRUE(p.c && p.server);
  constexpr size_t kRecords = 4000, kRecord = 900;  // 3.4 MiB in all, a datagram each
  std::thread answers([&] {
    auto s = p.server.accept_bi(in(WAIT));
    ASSERT_TRUE(s) << s.error().message;
    for (size_t got = 0; got < kRecords * kRecord;) {
      auto r = s->read(kRecord - got % kRecord, in(WAIT));
      ASSERT_TRUE(r && !r->empty());
      got += r->size();
      if (got % kRecord == 0) ASSERT_TRUE(s->write("k", in(WAIT)));
    }
    // The stream is dropped only after the caller's end: dropped before it, it would
    // refuse that end (a stop), and the caller's finish would fail.
    auto end = s->read(1, in(WAIT));
    ASSERT_TRUE(end && end->empty());
    ASSERT_TRUE(s->finish());
  });
  {
    auto s = p.c->open_bi(in(WAIT));
    ASSERT_TRUE(s);
    const std::string record = pattern(kRecord, 10);
    for (size_t i = 0; i < kRecords; ++i) {
      ASSERT_TRUE(s->write(record, in(WAIT)));
      auto r = s->read(1, in(WAIT));
      ASSERT_TRUE(r && *r == "k") << "record " << i;
    }
    ASSERT_TRUE(s->finish());
  }
  answers.join();
  EXPECT_EQ(stats(p.a).largest_spaced, 0u) << "no burst in the spell";
  echo_through(*p.c, p.server, pattern(1 << 20, 11));
  const uint64_t spaced = stats(p.a).largest_spaced;
  EXPECT_GT(spaced, 0u) << "the transfer's bursts are paced";
  // A burst and what the window held back before it: at most the megabyte itself.
  EXPECT_LE(spaced, (1u << 20) + 65536) << spaced;
  p.a.close();
  p.b.close();
}

// Many callers writing short records on one connection at once, each on a stream of its
// own awaiting its echo, as a node's senders do: a caller's flush is sent once it let go
// of the endpoint's lock, and what others write meanwhile goes out with it. Every record
// and every echo arrives whole, on its own stream; no caller waits on another's flush.
TEST(EndpointPaths, CallersWritingAtOnceShareTheirSendsAndEveryRecordArrivesWhole) {
  NetworkPair p;
  ASSERT_TRUE(p.c && p.server);
  Endpoint &a = p.a, &b = p.b;
  auto& c = p.c;
  Connection& server = p.server;
  constexpr int kCallers = 16, kEach = 40;
  std::thread echo([&] {
    for (int i = 0; i < kCallers * kEach; ++i) {
      auto s = server.accept_bi(in(WAIT));
      ASSERT_TRUE(s) << s.error().message;
      std::string got = read_all(*s);
      ASSERT_TRUE(s->write_and_finish(got, in(WAIT)));
    }
  });
  std::atomic<int> whole{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t)
    callers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string record = fmt::format("{{\"caller\":{},\"n\":{}}}\n", t, i) + pattern(100 + 37 * i, t);
        auto s = c->open_bi(in(WAIT));
        ASSERT_TRUE(s) << s.error().message;
        ASSERT_TRUE(s->write_and_finish(record, in(WAIT)));
        if (read_all(*s) == record) ++whole;
      }
    });
  for (auto& t : callers) t.join();
  echo.join();
  EXPECT_EQ(whole.load(), kCallers * kEach);
  EXPECT_GT(stats(a).batches_drained, 0u);
  a.close();
  b.close();
}

// Bytes handed to write_async are kept by the stream itself, not copied: what the lossy
// path loses is sent again from them after the write has completed and the caller has
// let go of everything, and still arrives intact.
TEST(EndpointPaths, AsyncWritesOverALossyPathArriveIntactAfterTheyComplete) {
  LossyPair p(11);
  ASSERT_TRUE(p.ok());
  const std::string data = pattern(6 << 20, 3);  // more than one send buffer
  std::string got;
  std::thread reader([&] {
    auto in_s = p.server.accept_bi(in(WAIT));
    ASSERT_TRUE(in_s) << in_s.error().message;
    got = read_all(*in_s);
  });
  auto s = p.client.open_bi(in(WAIT));
  ASSERT_TRUE(s);
  // Writes of changing sizes (one larger than the send buffer, one tiny), each string
  // made for its write and moved in, the next written once the last has completed.
  const std::array<size_t, 4> cuts{0, 5 << 20, (5 << 20) + 3, data.size()};
  std::mutex mu;
  std::condition_variable cv;
  bool over = false, failed = false;
  std::function<void(size_t)> next = [&](size_t i) {
    if (i + 1 == cuts.size()) {
      std::lock_guard l(mu);
      over = true;
      cv.notify_all();
      return;
    }
    s->write_async(data.substr(cuts[i], cuts[i + 1] - cuts[i]), [&, i](IoResult<> w) {
      if (w) return next(i + 1);
      std::lock_guard l(mu);
      over = failed = true;
      cv.notify_all();
    }, in(WAIT));
  };
  next(0);
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return over; });
  }
  EXPECT_FALSE(failed);
  ASSERT_TRUE(s->finish());
  reader.join();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  EXPECT_GT(p.proxy.dropped(), 0u);
}

// An acceptor that gives up on a handshake (its deadline passed) tells the dialer, which
// then fails at once instead of sending on to a connection that is gone until its own
// deadline.
TEST(EndpointPaths, AHandshakeTheAcceptorGivesUpOnEndsTheDial) {
  Endpoint a = bind_loopback(identity::generate_secret()), b = bind_loopback(identity::generate_secret());
  // Only the dialer's first flight reaches the acceptor, so its handshake stays open.
  std::atomic<int> upstream{0};
  UdpProxy proxy(v4_socket(b), [&](bool to_upstream) { return to_upstream && ++upstream > 1; });
  std::promise<std::expected<Connection, EndpointError>> dialled;
  std::thread dialer([&] { dialled.set_value(connect(a, via(b, proxy.front()), in(WAIT))); });
  auto incoming = accept(b, in(WAIT));
  ASSERT_TRUE(incoming);
  auto given_up = incoming->complete(Clock::now());
  ASSERT_FALSE(given_up);
  EXPECT_EQ(given_up.error(), "handshake timed out");
  auto dial = dialled.get_future().get();
  dialer.join();
  ASSERT_FALSE(dial);
  EXPECT_NE(dial.error().message().find("closed by peer"), std::string::npos) << dial.error().message();
}

TEST(EndpointPaths, ATransferSurvivesTheDialersAddressChanging) {
  Endpoint a = bind_loopback(identity::generate_secret()), b = bind_loopback(identity::generate_secret());
  UdpProxy proxy(v4_socket(b));
  Acceptor acc(b);
  auto client = connect(a, via(b, proxy.front()), in(WAIT));
  ASSERT_TRUE(client) << client.error().message();
  Connection server = acc.get();
  ASSERT_TRUE(server);
  const std::string before = format_sockaddr(proxy.back().sa());
  ASSERT_EQ(remote_addr(server).addrs.at(0).value, before);
  // Twice, mid-transfer: the acceptor follows the dialer to each new port.
  echo_through(*client, server, pattern(8 << 20, 2), [&](size_t at) {
    if (at == (2 << 20) || at == (5 << 20)) proxy.rebind();
  });
  const std::string after = format_sockaddr(proxy.back().sa());
  EXPECT_NE(after, before);
  EXPECT_EQ(remote_addr(server).addrs.at(0).value, after);
  echo_through(*client, server, pattern(1 << 20, 3));
}

TEST(EndpointPaths, KeysUpdateMidStreamOnEitherSide) {
  Endpoint a = bind_loopback(identity::generate_secret()), b = bind_loopback(identity::generate_secret());
  Acceptor acc(b);
  auto client = connect(a, own_addr(b), in(WAIT));
  ASSERT_TRUE(client) << client.error().message();
  Connection server = acc.get();
  ASSERT_TRUE(server);
  echo_through(*client, server, pattern(256 << 10, 4));
  // A second update is refused until the peer has confirmed the first, so each success
  // after the first shows the one before it went through.
  int updates = 0;
  for (Connection* side : {&*client, &server, &*client}) {
    auto until = in(10s);
    for (;;) {
      auto r = side->update_keys();
      if (r) break;
      ASSERT_LT(Clock::now(), until) << r.error().message;
      echo_through(*client, server, pattern(64 << 10, 5));  // traffic lets the update complete
    }
    ++updates;
    echo_through(*client, server, pattern(1 << 20, 6 + updates));
  }
  EXPECT_EQ(updates, 3);
  EXPECT_FALSE(client->is_closed());
}

// A dialer connected to b through a relay that can be pointed at b's next run.
struct Relayed {
  identity::SecretKey kb = identity::generate_secret();
  Endpoint a = bind_loopback(identity::generate_secret()), b = bind_loopback(kb);
  UdpProxy proxy{v4_socket(b)};
  Connection client, server;
  Relayed() {
    Acceptor acc(b);
    auto c = connect(a, via(b, proxy.front()), in(WAIT));
    if (c) client = *c;
    else ADD_FAILURE() << c.error().message();
    server = acc.get();
  }
};

TEST(EndpointPaths, ARestartedPeerEndsWhatItsFormerRunLeftOpen) {
  Relayed path;
  ASSERT_TRUE(path.client && path.server);
  auto& [kb, a, b, proxy, client, server] = path;
  echo_through(client, server, pattern(64 << 10, 8));

  // Another node behind the same address knows nothing of the connection, and cannot
  // end it: its reset is not ours to honour.
  Endpoint stranger = bind_loopback(identity::generate_secret());
  proxy.retarget(v4_socket(stranger));
  auto s = client.open_bi(in(WAIT));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->write("ping", in(WAIT)));
  // It answers what it cannot read with a reset of its own: always, not by chance.
  for (auto until = in(WAIT); stats(stranger).stateless_resets_sent == 0 && Clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  EXPECT_GT(stats(stranger).stateless_resets_sent, 0u);
  EXPECT_FALSE(client.wait_closed(in(1500ms)));

  // The same node after a restart (same key, new run): its reset ends it at once.
  Endpoint restarted = bind_loopback(kb);
  proxy.retarget(v4_socket(restarted));
  auto t0 = Clock::now();
  ASSERT_TRUE(s->write("ping again", in(WAIT)));
  auto why = client.wait_closed(in(5s));
  ASSERT_TRUE(why) << "the stale connection was not ended";
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_EQ(*why, "reset by peer: it no longer holds this connection");
  auto r = s->read(100, in(WAIT));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::ConnectionReset);
}

TEST(EndpointPaths, ARestartRightAfterTheHandshakeIsNoticedAsWell) {
  Relayed path;
  ASSERT_TRUE(path.client && path.server);
  auto& [kb, a, b, proxy, client, server] = path;
  // No traffic in between: the restart comes while the handshake's last flights are
  // still settling.
  Endpoint restarted = bind_loopback(kb);
  proxy.retarget(v4_socket(restarted));
  // The restarted side's reset can end the connection before the stream is opened or
  // its first write taken (the handshake's own last flights already reach it); either
  // way the connection must end, and with the reset's reason.
  if (auto s = client.open_bi(in(WAIT)))
    (void)s->write("first words", in(WAIT));
  else
    EXPECT_TRUE(client.is_closed()) << s.error().message;
  auto why = client.wait_closed(in(5s));
  ASSERT_TRUE(why) << "the stale connection was not ended";
  EXPECT_EQ(*why, "reset by peer: it no longer holds this connection");
  EXPECT_FALSE(server.is_closed());
}

TEST(EndpointPaths, ADialerThatRestartedAndConnectedAgainEndsItsFormerConnection) {
  identity::SecretKey ka = identity::generate_secret();
  Endpoint b = bind_loopback(identity::generate_secret());
  std::atomic<bool> gone{false};
  // The first run's path: once it is "killed", nothing of it arrives any more and it
  // sends no close.
  UdpProxy proxy(v4_socket(b), [&](bool) { return gone.load(); });
  Endpoint first = bind_loopback(ka);
  Acceptor acc1(b);
  auto c1 = connect(first, via(b, proxy.front()), in(WAIT));
  ASSERT_TRUE(c1) << c1.error().message();
  Connection s1 = acc1.get();
  ASSERT_TRUE(s1);
  echo_through(*c1, s1, pattern(16 << 10, 11));
  gone = true;

  // The node's next run connects again: the acceptor asks the older connection for a
  // sign of life, gets none, and ends it.
  Endpoint second = bind_loopback(ka);
  Acceptor acc2(b);
  auto c2 = connect(second, own_addr(b), in(WAIT));
  ASSERT_TRUE(c2) << c2.error().message();
  Connection s2 = acc2.get();
  ASSERT_TRUE(s2);
  auto why = s1.wait_closed(in(WAIT));
  ASSERT_TRUE(why) << "the former run's connection stayed open";
  EXPECT_EQ(*why, "stale: the peer connected again and this connection no longer answers");
  EXPECT_EQ(stats(b).stale_connections_ended, 1u);
  EXPECT_FALSE(s2.is_closed());
  echo_through(*c2, s2, pattern(16 << 10, 12));

  // A node that simply opens another connection keeps the one it has: it answers.
  Acceptor acc3(b);
  auto c3 = connect(second, own_addr(b), in(WAIT));
  ASSERT_TRUE(c3) << c3.error().message();
  Connection s3 = acc3.get();
  ASSERT_TRUE(s3);
  EXPECT_FALSE(s2.wait_closed(in(4s)));
  EXPECT_EQ(stats(b).stale_connections_ended, 1u);
  echo_through(*c2, s2, pattern(16 << 10, 13));
  echo_through(*c3, s3, pattern(16 << 10, 14));
}

// A probe is answered while the peer is there and not once its path is cut; waiting for
// a connection's streams to be done ends once the last one ended both ways, not before
// the given time, and with false once the connection is gone.
TEST(EndpointPaths, AProbeNeedsAnAnswerAndQuietNeedsEveryStreamDone) {
  identity::SecretKey kb = identity::generate_secret();
  Endpoint a = bind_loopback(identity::generate_secret()), b = bind_loopback(kb);
  std::atomic<bool> cut{false};
  UdpProxy proxy(v4_socket(b), [&](bool) { return cut.load(); });
  Acceptor acc(b);
  auto c = connect(a, via(b, proxy.front()), in(WAIT));
  ASSERT_TRUE(c) << c.error().message();
  Connection server = acc.get();
  ASSERT_TRUE(server);

  const auto before = Clock::now();
  EXPECT_TRUE(c->probe(in(WAIT)));
  EXPECT_GE(c->last_heard(), before);
  std::promise<bool> probed;
  server.probe_async([&](bool answered) { probed.set_value(answered); }, in(WAIT));
  EXPECT_TRUE(probed.get_future().get());

  // A stream open one way keeps the connection from being quiet; once it ended both
  // ways and nothing is unacknowledged, it is.
  auto s = c->open_bi(in(WAIT));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->write("question", in(WAIT)));
  std::promise<bool> quiet;
  const Deadline earliest = in(200ms);
  c->on_quiet(earliest, in(WAIT), [&](bool q) {
    EXPECT_GE(Clock::now(), earliest);
    quiet.set_value(q);
  });
  auto quiet_done = quiet.get_future();
  auto at_server = server.accept_bi(in(WAIT));
  ASSERT_TRUE(at_server);
  ASSERT_TRUE(s->finish());
  EXPECT_EQ(read_all(*at_server), "question");
  EXPECT_EQ(quiet_done.wait_for(300ms), std::future_status::timeout);  // the answer is still to come
  ASSERT_TRUE(at_server->write("answer", in(WAIT)));
  ASSERT_TRUE(at_server->finish());
  EXPECT_EQ(read_all(*s), "answer");
  EXPECT_TRUE(quiet_done.get());
  std::promise<bool> server_quiet;
  server.on_quiet(in(0ms), in(WAIT), [&](bool q) { server_quiet.set_value(q); });
  EXPECT_TRUE(server_quiet.get_future().get());

  cut = true;
  std::this_thread::sleep_for(200ms);  // what was on its way has arrived
  EXPECT_FALSE(c->probe(in(500ms)));
  std::promise<bool> closed;
  auto t = c->open_bi(in(WAIT));
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->write("never answered", in(WAIT)));
  c->on_quiet(in(0ms), in(WAIT), [&](bool q) { closed.set_value(q); });
  c->close(0, "done");
  EXPECT_FALSE(closed.get_future().get());
}

TEST(EndpointPaths, AnUnknownVersionIsAnsweredWithTheOnesSpoken) {
  Endpoint b = bind_loopback(identity::generate_secret());
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  Fd sock(fd);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // A long header of an unknown version, padded to a first flight's size.
  std::string pkt(1200, '\0');
  pkt[0] = static_cast<char>(0xc0);
  const uint8_t version[] = {0x1a, 0x2a, 0x3a, 0x4a};
  std::memcpy(&pkt[1], version, 4);
  pkt[5] = 8;  // dcid
  for (int i = 0; i < 8; ++i) pkt[6 + i] = static_cast<char>(i + 1);
  pkt[14] = 4;  // scid
  for (int i = 0; i < 4; ++i) pkt[15 + i] = static_cast<char>(0x70 + i);
  SockAddr to = v4_socket(b);
  ASSERT_EQ(::sendto(fd, pkt.data(), pkt.size(), 0, to.sa(), to.len), static_cast<ssize_t>(pkt.size()));
  char buf[1500];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0) << "no version negotiation";
  // Version 0, our ids swapped, then the versions spoken: 1 among them.
  EXPECT_EQ(std::memcmp(buf + 1, "\0\0\0\0", 4), 0);
  bool v1 = false;
  size_t at = 1 + 4 + 1 + static_cast<uint8_t>(buf[5]);
  at += 1 + static_cast<uint8_t>(buf[at]);
  for (; at + 4 <= static_cast<size_t>(n); at += 4) v1 = v1 || std::memcmp(buf + at, "\0\0\0\1", 4) == 0;
  EXPECT_TRUE(v1);
  EXPECT_EQ(stats(b).version_negotiations_sent, 1u);
  // A short datagram earns nothing: no amplification.
  ASSERT_GT(::sendto(fd, pkt.data(), 100, 0, to.sa(), to.len), 0);
  tv = {0, 300'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_LT(::recv(fd, buf, sizeof buf, 0), 0);
}

// A dial to a port that never answers (a node's former run) would repeat its first
// flight until its deadline; called off, it completes at once with that said, and sends
// nothing more there.
TEST(EndpointPaths, ADialCalledOffEndsAtOnceAndSendsNoMore) {
  std::promise<std::string> ended;  // outlives the endpoint, whose close would complete the dial
  Endpoint a = bind_loopback(identity::generate_secret());
  qiv::testing_udp::SilentPort dead;
  const EndpointAddr silent{identity::public_key(identity::generate_secret()), {dead.addr()}};
  CallOff call_off = connect_alpn_async(
      a, silent, ALPN_NET,
      [&](std::expected<Connection, EndpointError> c) { ended.set_value(c ? "connected" : c.error().message()); },
      in(60s));
  ASSERT_TRUE(dead.heard(5s)) << "no first flight";
  call_off();
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << "the dial went on after it was called off";
  EXPECT_NE(f.get().find("called off"), std::string::npos);
  dead.drain();  // what left before the call, and the close
  EXPECT_FALSE(dead.heard(2500ms)) << "a called-off dial sent again";
  call_off();  // again, after its end: nothing
}

TEST(EndpointPaths, ManyDialersAtOnceAllGetInSomeAfterARetry) {
  Endpoint server = bind_loopback(identity::generate_secret());
  Endpoint dialer = bind_loopback(identity::generate_secret());
  constexpr int N = 300;
  std::atomic<int> accepted{0};
  // The acceptor side entirely asynchronous: no thread per attempt.
  std::function<void()> next;
  next = [&] {
    accept_async(server, [&](std::optional<Incoming> inc) {
      if (!inc) return;
      inc->complete_async([&](std::expected<Connection, std::string> c) {
        if (c) ++accepted;
      });
      next();
    });
  };
  next();
  std::mutex mu;
  std::condition_variable cv;
  int done = 0, ok = 0;
  std::vector<std::string> errors;
  std::vector<Connection> held;
  EndpointAddr to = EndpointAddr{own_pubkey(server), {ip_addr(v4_socket(server).sa())}};
  for (int i = 0; i < N; ++i)
    connect_alpn_async(
        dialer, to, ALPN_NET,
        [&](std::expected<Connection, EndpointError> c) {
          std::lock_guard l(mu);
          ++done;
          if (c) {
            ++ok;
            held.push_back(*c);
          } else {
            errors.push_back(c.error().message());
          }
          cv.notify_all();
        },
        in(WAIT));
  std::unique_lock l(mu);
  ASSERT_TRUE(cv.wait_for(l, WAIT + 5s, [&] { return done == N; }));
  EXPECT_EQ(ok, N) << (errors.empty() ? "" : errors.front());
  l.unlock();
  auto until = in(10s);
  while (accepted < N && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(accepted.load(), N);
  // Retries come only when more than RETRY_ABOVE handshakes are in flight at once; under a
  // sanitizer the one dialer makes its Initials too slowly for the acceptor to fall behind.
  if (!qiv::testing::kSanitizerBuild) {
    EXPECT_GT(stats(server).retries_sent, 0u);
  }
  server.close();
}

TEST(EndpointPaths, AsynchronousFormsCompleteOnceWithTheWaitingFormsOutcome) {
  Endpoint a = bind_loopback(identity::generate_secret()), b = bind_loopback(identity::generate_secret());
  Acceptor acc(b);
  auto client = connect(a, own_addr(b), in(WAIT));
  ASSERT_TRUE(client);
  Connection server = acc.get();
  ASSERT_TRUE(server);

  // An echo served by completions alone.
  std::function<void(Stream)> pump;
  pump = [&](Stream s) {
    s.read_async(65536, [&, s](IoResult<std::string> r) mutable {
      if (!r || r->empty()) {
        (void)s.finish();
        return;
      }
      s.write_async(std::move(*r), [&, s](IoResult<> w) mutable {
        if (w) pump(s);
      });
    });
  };
  server.accept_bi_async([&](IoResult<Stream> s) {
    if (s) pump(*s);
  });
  auto s = client->open_bi(in(WAIT));
  ASSERT_TRUE(s);
  const std::string data = pattern(3 << 20, 9);
  std::thread w([&] {
    ASSERT_TRUE(s->write(data, in(WAIT)));
    ASSERT_TRUE(s->finish());
  });
  std::string back = read_all(*s);
  w.join();
  EXPECT_TRUE(back == data);

  // Deadlines: an accept with nothing coming times out, once.
  std::promise<IoKind> timed;
  auto t0 = Clock::now();
  server.accept_bi_async([&](IoResult<Stream> r) { timed.set_value(r ? IoKind::Other : r.error().kind); }, in(200ms));
  auto f = timed.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), IoKind::TimedOut);
  EXPECT_GE(Clock::now() - t0, 200ms);

  // The close reaches a pending completion and on_closed.
  std::promise<std::string> closed;
  std::promise<IoKind> pending;
  server.on_closed([&](std::string why) { closed.set_value(why); });
  server.accept_bi_async([&](IoResult<Stream> r) { pending.set_value(r ? IoKind::Other : r.error().kind); });
  client->close(7, "done");
  auto cf = closed.get_future();
  ASSERT_EQ(cf.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(cf.get(), "closed by peer: 7 (done)");
  auto pf = pending.get_future();
  ASSERT_EQ(pf.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pf.get(), IoKind::ConnectionReset);
}

// Requests and their answers read by completions on the transport's thread and answered
// from a thread of the application's, as the network host serves messages: each side's
// acknowledgement of an end goes with its next datagram (the answer; the next request)
// instead of one of its own, so an exchange is about one datagram each way, not two.
// An end that gets no answer is acknowledged all the same.
TEST(EndpointPaths, TheAcknowledgementOfAnEndGoesWithTheNextDatagram) {
  Endpoint a = bind_loopback(identity::generate_secret()), b = bind_loopback(identity::generate_secret());
  Acceptor acc(b);
  auto client = connect(a, own_addr(b), in(WAIT));
  ASSERT_TRUE(client);
  Connection server = acc.get();
  ASSERT_TRUE(server);

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Stream> to_answer;
  bool answer = true;
  // Each request is read whole by completions; the answer is written by `answerer`.
  std::function<void(Stream, std::shared_ptr<std::string>)> take;
  take = [&](Stream s, std::shared_ptr<std::string> got) {
    s.read_async(65536, [&, s, got](IoResult<std::string> r) mutable {
      if (r && !r->empty()) {
        *got += *r;
        return take(s, got);
      }
      std::lock_guard l(mu);
      to_answer.push_back(s);
      cv.notify_all();
    });
  };
  std::function<void()> accept_next = [&] {
    server.accept_bi_async([&](IoResult<Stream> s) {
      if (!s) return;
      take(*s, std::make_shared<std::string>());
      accept_next();
    });
  };
  accept_next();
  std::atomic<bool> stop{false};
  std::thread answerer([&] {
    for (;;) {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return stop.load() || !to_answer.empty(); });
      if (stop.load()) return;
      Stream s = to_answer.front();
      to_answer.pop_front();
      const bool reply = answer;
      l.unlock();
      if (reply) (void)s.write_and_finish("ok\n", in(WAIT));
    }
  });
  auto exchange = [&] {
    auto s = client->open_bi(in(WAIT));
    if (!s || !s->write_and_finish("request\n", in(WAIT))) return false;
    std::promise<std::string> back;
    auto got = std::make_shared<std::string>();
    std::function<void()> next = [&, s = *s] () mutable {
      s.read_async(65536, [&, s](IoResult<std::string> r) mutable {
        if (r && !r->empty()) {
          *got += *r;
          return next();
        }
        back.set_value(*got);
      });
    };
    next();
    auto f = back.get_future();
    return f.wait_for(WAIT) == std::future_status::ready && f.get() == "ok\n";
  };
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(exchange());
  constexpr uint64_t kExchanges = 60;
  const auto a0 = stats(a), b0 = stats(b);
  for (uint64_t i = 0; i < kExchanges; ++i) ASSERT_TRUE(exchange()) << i;
  const uint64_t sent = stats(a).datagrams_sent - a0.datagrams_sent + stats(b).datagrams_sent - b0.datagrams_sent;
  // Two datagrams an exchange, and a margin for a late answer on a busy machine (an
  // acknowledgement alone costs two more).
  EXPECT_LE(sent, 3 * kExchanges) << sent << " datagrams for " << kExchanges << " exchanges";

  {
    std::lock_guard l(mu);
    answer = false;
  }
  auto unanswered = client->open_bi(in(WAIT));
  ASSERT_TRUE(unanswered);
  ASSERT_TRUE(unanswered->write_and_finish("no answer comes\n", in(WAIT)));
  EXPECT_TRUE(unanswered->wait_acknowledged(in(WAIT)));
  stop = true;
  cv.notify_all();
  answerer.join();
  a.close();
  b.close();
}

// Answers a thread writes inside one BatchScope (several requests answered back to back)
// leave together when it closes: one datagram for all, not one each. A thread that waits
// inside a scope (for the answer to what it wrote there) sends what it held first.
TEST(EndpointPaths, AnswersWrittenInOneBatchScopeLeaveInOneDatagram) {
  Connected p;
  ASSERT_TRUE(p.dial());
  Endpoint &a = p.a, &b = p.b;
  Connection *client = &p.client, &server = p.server;
  constexpr size_t kRequests = 8;
  std::vector<Stream> asked, taken;
  for (size_t i = 0; i < kRequests; ++i) {
    auto s = client->open_bi(in(WAIT));
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->write_and_finish(fmt::format("request {}\n", i), in(WAIT)));
    asked.push_back(*s);
  }
  for (size_t i = 0; i < kRequests; ++i) {
    auto s = server.accept_bi(in(WAIT));
    ASSERT_TRUE(s);
    read_all(*s);
    taken.push_back(*s);
  }
  // The requests' acknowledgements are out before the answers are written.
  std::this_thread::sleep_for(50ms);
  const uint64_t b0 = stats(b).datagrams_sent, control0 = stats(b).control_datagrams;
  {
    BatchScope batch;
    for (size_t i = 0; i < kRequests; ++i) ASSERT_TRUE(taken[i].write_and_finish(fmt::format("answer {}\n", i), in(WAIT)));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(stats(b).datagrams_sent, b0) << "an answer left before the scope closed";
  }
  for (size_t i = 0; i < kRequests; ++i) EXPECT_EQ(read_all(asked[i]), fmt::format("answer {}\n", i));
  const uint64_t sent = stats(b).datagrams_sent - b0;
  EXPECT_GE(sent, 1u);
  EXPECT_LE(sent, 2u) << sent << " datagrams for " << kRequests << " answers";
  EXPECT_EQ(stats(b).control_datagrams, control0) << "a datagram without an answer in it";

  // Inside a scope: a request, then the wait for its answer.
  std::thread echo([&] {
    auto s = server.accept_bi(in(WAIT));
    ASSERT_TRUE(s);
    EXPECT_EQ(read_all(*s), "ping\n");
    EXPECT_TRUE(s->write_and_finish("pong\n", in(WAIT)));
  });
  {
    BatchScope batch;
    auto s = client->open_bi(in(WAIT));
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->write_and_finish("ping\n", in(WAIT)));
    EXPECT_EQ(read_all(*s), "pong\n");
  }
  echo.join();
  a.close();
  b.close();
}

}  // namespace qiv::endpoint_testing::paths
