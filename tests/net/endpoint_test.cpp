// Two endpoints in one process on loopback ports the system picks: handshakes that bind
// each side to its node key, streams both ways, many at once, bulk data, refusals and
// the ways a connection ends.
#include "net/endpoint.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "endpoint_testing.h"
#include "net/endpoint_core.h"
#include "net/endpoint_udp.h"
#include "thread_names.h"

using namespace qiv;
using namespace qiv::endpoint;
using namespace std::chrono_literals;

namespace qiv::endpoint_testing::basics {

constexpr auto WAIT = 20s;

std::expected<Endpoint, EndpointError> bind_loopback_mode(const identity::SecretKey& key, std::vector<std::string> alpns,
                                                          TransportConfig cfg) {
  return endpoint::bind(key, RelayChoice{RelayChoice::Kind::Disabled, {}}, true, alpns, BindMode{BIND_LOOPBACK, 0}, cfg);
}

// A dialer `a` and an acceptor `b`, with the accepted side of one connection.
struct Pair : ::testing::Test {
  identity::SecretKey ka = identity::generate_secret(), kb = identity::generate_secret();
  Endpoint a, b;
  Connection client, server;

  void SetUp() override {
    a = bind_loopback(ka);
    b = bind_loopback(kb);
    ASSERT_TRUE(a && b);
    std::thread t([&] {
      auto inc = accept(b, in(WAIT));
      ASSERT_TRUE(inc);
      auto c = inc->complete(in(WAIT));
      ASSERT_TRUE(c) << c.error();
      server = *c;
    });
    auto c = connect(a, own_addr(b), in(WAIT));
    t.join();
    ASSERT_TRUE(c) << c.error().message();
    client = *c;
    ASSERT_TRUE(server);
  }

  // Writes `up` on a new stream and finishes it while the server reads it back with reads
  // of `sizes`, taken in turn; checks every byte arrives once, in order, each read within
  // what it asked for.
  void send_reading_by(const std::string& up, std::vector<size_t> sizes) {
    std::thread peer([&] {
      auto s = server.accept_bi(in(WAIT));
      ASSERT_TRUE(s) << s.error().message;
      std::string got;
      for (size_t i = 0;; ++i) {
        const size_t want = sizes[i % sizes.size()];
        auto r = s->read(want, in(WAIT));
        ASSERT_TRUE(r) << r.error().message;
        if (r->empty()) break;
        EXPECT_LE(r->size(), want);
        got += *r;
      }
      EXPECT_TRUE(got == up) << "got " << got.size() << " bytes";
    });
    auto s = client.open_bi(in(WAIT));
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->write(up, in(WAIT)));
    ASSERT_TRUE(s->finish());
    peer.join();
  }
};

TEST_F(Pair, EachSideKnowsTheOthersNodeKey) {
  EXPECT_EQ(client.remote_key(), identity::public_key(kb));
  EXPECT_EQ(server.remote_key(), identity::public_key(ka));
  EXPECT_EQ(server.remote_id_hex(), own_id_hex(a));
  EXPECT_EQ(client.alpn(), ALPN_NET);
  EXPECT_EQ(server.alpn(), ALPN_NET);
  // The acceptor sees the dialer's own socket, so the address is one to dial back on.
  EndpointAddr seen = remote_addr(server);
  EXPECT_EQ(seen.id, own_pubkey(a));
  ASSERT_EQ(seen.addrs.size(), 1u);
  auto a_addrs = own_addr(a).addrs;
  EXPECT_NE(std::find(a_addrs.begin(), a_addrs.end(), seen.addrs[0]), a_addrs.end()) << seen.addrs[0].value;
}

TEST_F(Pair, StreamsEchoEitherWay) {
  for (bool dialer_opens : {true, false}) {
    Connection& opener = dialer_opens ? client : server;
    Connection& peer = dialer_opens ? server : client;
    std::thread echo([&] {
      auto s = peer.accept_bi(in(WAIT));
      ASSERT_TRUE(s) << s.error().message;
      std::string got = read_all(*s);
      ASSERT_TRUE(s->write("echo:" + got, in(WAIT)));
      ASSERT_TRUE(s->finish());
    });
    auto s = opener.open_bi(in(WAIT));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->id() % 2, dialer_opens ? 0 : 1);
    ASSERT_TRUE(s->write("hello ", in(WAIT)));
    ASSERT_TRUE(s->write(dialer_opens ? "from a" : "from b", in(WAIT)));
    ASSERT_TRUE(s->finish());
    EXPECT_EQ(read_all(*s), dialer_opens ? "echo:hello from a" : "echo:hello from b");
    echo.join();
  }
}

// The I/O threads' timed waits (a paced burst's time, the transport's timers) end on
// time: no timer slack is added to them, as the system adds to other threads' waits.
TEST_F(Pair, TheIoThreadsWaitWithoutTimerSlack) {
  auto io = testing_threads::threads_named("qiv-peer-ep");
  ASSERT_FALSE(io.empty());
  for (pid_t t : io) {
    std::ifstream in(fmt::format("/proc/{}/timerslack_ns", t));
    uint64_t slack = 0;
    ASSERT_TRUE(in >> slack) << t;
    EXPECT_EQ(slack, 1u) << t;
  }
}

// After a long sleep a burst hands an endpoint's loop to a new I/O thread, and the
// connection carries on across it; a lone exchange keeps the old one. The acceptor
// reads from completions, which its I/O thread runs.
TEST_F(Pair, AfterAQuietSpellABurstMovesTheLoopToANewIoThread) {
  auto io_threads = [] { return testing_threads::threads_named("qiv-peer-ep"); };
  std::atomic<size_t> got{0};
  std::function<void(Stream)> pump = [&](Stream s) {
    s.read_async(1 << 20, [&, s](IoResult<std::string> r) mutable {
      if (!r || r->empty()) return;
      got += r->size();
      pump(s);
    });
  };
  auto send = [&](size_t bytes) {
    server.accept_bi_async([&](IoResult<Stream> s) {
      if (s) pump(*s);
    });
    auto s = client.open_bi(in(WAIT));
    ASSERT_TRUE(s);
    const size_t base = got;
    ASSERT_TRUE(s->write(std::string(bytes, 'b'), in(WAIT)));
    ASSERT_TRUE(s->finish());
    auto until = std::chrono::steady_clock::now() + WAIT;
    while (got - base < bytes && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(got - base, bytes);
  };
  const std::set<pid_t> first = io_threads();
  ASSERT_EQ(first.size(), 2u);
  std::this_thread::sleep_for(detail::RENEW_AFTER + 100ms);
  send(100);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(io_threads(), first) << "a lone exchange";
  // A burst is datagrams arriving faster than one round reads them, or rounds that
  // together move a transfer's worth: on a machine busy with other work the transfer
  // runs in step with its peer, every round after the wake moving the same dozen or
  // thirty datagrams (on two loaded processors a round of 32 never came in 90 s). The
  // sender may still trickle so that no wake sees either, which is right for the loop
  // and says nothing of the hand-over: quiet spells and bursts are tried until one
  // hands over, for as long as a loaded machine may take to give it one.
  std::set<pid_t> now = io_threads();
  const auto give_up = std::chrono::steady_clock::now() + 90s;
  while ((now.size() != 2 || now == first) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(detail::RENEW_AFTER + 100ms);
    send(8 << 20);
    auto until = std::chrono::steady_clock::now() + 5s;
    now = io_threads();
    while ((now.size() != 2 || now == first) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
      now = io_threads();
    }
  }
  EXPECT_EQ(now.size(), 2u);
  EXPECT_NE(now, first) << "a burst";
  send(100);  // and the new thread carries the connection on
}

TEST_F(Pair, ManyConcurrentStreamsStayApart) {
  // More streams than the peer allows open at once, so credit must come back as they end.
  constexpr int N = 400;
  std::thread echo([&] {
    std::vector<std::thread> workers;
    for (int i = 0; i < N; ++i) {
      auto s = server.accept_bi(in(WAIT));
      ASSERT_TRUE(s) << s.error().message;
      workers.emplace_back([s = std::move(*s)]() mutable {
        std::string got = read_all(s);
        ASSERT_TRUE(s.write(got + got, in(WAIT)));
        ASSERT_TRUE(s.finish());
      });
    }
    for (auto& w : workers) w.join();
  });
  std::vector<std::thread> senders;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    senders.emplace_back([&, t] {
      for (int i = t; i < N; i += 8) {
        auto s = client.open_bi(in(WAIT));
        ASSERT_TRUE(s) << s.error().message;
        std::string body = pattern(100 + static_cast<size_t>(i) * 37, static_cast<uint32_t>(i));
        ASSERT_TRUE(s->write(body, in(WAIT)));
        ASSERT_TRUE(s->finish());
        if (read_all(*s) == body + body) ++ok;
      }
    });
  }
  for (auto& s : senders) s.join();
  echo.join();
  EXPECT_EQ(ok.load(), N);
}

// The credit for a peer's closed streams goes back in batches, but a peer holding all
// its streams but one open still gets a stream back at every close.
TEST_F(Pair, APeerAtItsStreamLimitGetsCreditBackAtEveryClose) {
  using endpoint::detail::MAX_STREAMS_BIDI;
  using endpoint::detail::STREAM_CREDIT_BATCH;
  std::vector<Stream> held_here, held_there;
  for (uint64_t i = 0; i + 1 < MAX_STREAMS_BIDI; ++i) {
    auto s = client.open_bi(in(WAIT));
    ASSERT_TRUE(s) << s.error().message;
    ASSERT_TRUE(s->write("x", in(WAIT)));  // the peer learns of a stream by its bytes
    held_here.push_back(std::move(*s));
    auto t = server.accept_bi(in(WAIT));
    ASSERT_TRUE(t) << t.error().message;
    held_there.push_back(std::move(*t));
  }
  for (uint64_t i = 0; i < 3 * STREAM_CREDIT_BATCH; ++i) {
    std::thread echo([&] {
      auto t = server.accept_bi(in(WAIT));
      ASSERT_TRUE(t) << t.error().message;
      std::string got = read_all(*t);
      ASSERT_TRUE(t->write_and_finish(got, in(WAIT)));
    });
    auto s = client.open_bi(in(WAIT));
    ASSERT_TRUE(s) << "stream " << i << ": " << s.error().message;
    ASSERT_TRUE(s->write_and_finish("ping", in(WAIT)));
    EXPECT_EQ(read_all(*s), "ping");
    echo.join();
  }
}

TEST_F(Pair, LargeTransfersArriveIntactBothWays) {
  const std::string up = pattern(8 << 20, 1), down = pattern(6 << 20, 2);
  std::thread peer([&] {
    auto s = server.accept_bi(in(WAIT));
    ASSERT_TRUE(s) << s.error().message;
    std::thread writer([&] {
      ASSERT_TRUE(s->write(down, in(WAIT)));
      ASSERT_TRUE(s->finish());
    });
    std::string got = read_all(*s);
    writer.join();
    EXPECT_TRUE(got == up) << "got " << got.size() << " bytes";
  });
  auto s = client.open_bi(in(WAIT));
  ASSERT_TRUE(s);
  std::thread writer([&] {
    ASSERT_TRUE(s->write(up, in(WAIT)));
    ASSERT_TRUE(s->finish());
  });
  std::string got = read_all(*s);
  writer.join();
  peer.join();
  EXPECT_TRUE(got == down) << "got " << got.size() << " bytes";
}

// Callers that wait for something new (a connection, a stream, the close) give the
// sockets up to a reader; each still gets what it waits for once it comes.
TEST_F(Pair, WaitersForSomethingNewStillGetItWhileAReaderHasTheSockets) {
  const std::string up = pattern(8 << 20, 7);
  std::thread accepter([&] {
    auto inc = accept(b, in(WAIT));
    ASSERT_TRUE(inc);
    auto c = inc->complete(in(WAIT));
    ASSERT_TRUE(c) << c.error();
    auto s = c->accept_bi(in(WAIT));
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(read_all(*s), "late");
  });
  std::thread closer([&] { EXPECT_TRUE(server.wait_closed(in(WAIT)).has_value()); });
  std::thread reader([&] {
    auto s = server.accept_bi(in(WAIT));
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_TRUE(read_all(*s) == up);
  });
  auto s = client.open_bi(in(WAIT));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->write(up, in(WAIT)));
  ASSERT_TRUE(s->finish());
  reader.join();
  // Then a second connection with a stream of its own, for the waiting accepter.
  auto c2 = connect(a, own_addr(b), in(WAIT));
  ASSERT_TRUE(c2) << c2.error().message();
  auto s2 = c2->open_bi(in(WAIT));
  ASSERT_TRUE(s2);
  ASSERT_TRUE(s2->write("late", in(WAIT)));
  ASSERT_TRUE(s2->finish());
  accepter.join();
  client.close();
  closer.join();
}

// A writer far ahead of its reader waits for room and goes on as the reader drains,
// however little each read takes.
TEST_F(Pair, AWriterAheadOfASlowReaderGoesOnAsItDrains) {
  send_reading_by(pattern(12 << 20, 9), {4096});
}

// Loopback is a path inside the machine: a transfer's datagrams are as large as the
// loopback device carries, not the 1,452 bytes of a network path.
TEST_F(Pair, APathInsideTheMachineCarriesLargeDatagrams) {
  const std::string up = pattern(1 << 20, 3);
  std::thread peer([&] {
    auto s = server.accept_bi(in(WAIT));
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_TRUE(read_all(*s) == up);
  });
  auto s = client.open_bi(in(WAIT));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->write(up, in(WAIT)));
  ASSERT_TRUE(s->finish());
  peer.join();
  EXPECT_GT(stats(a).largest_datagram_sent, 1452u);
  EXPECT_LE(stats(a).largest_datagram_sent, transport_config().local_datagram);
}

// Configured to treat such a path like any other, the endpoint sends what a network
// path carries.
TEST(Endpoint, WithoutLocalDatagramsALoopbackPathKeepsNetworkSizes) {
  TransportConfig cfg = transport_config();
  cfg.local_datagram = 0;
  Endpoint a = bind_loopback(identity::generate_secret(), cfg);
  Endpoint b = bind_loopback(identity::generate_secret(), cfg);
  ASSERT_TRUE(a && b);
  const std::string up = pattern(1 << 20, 5);
  std::thread peer([&] {
    auto inc = accept(b, in(WAIT));
    ASSERT_TRUE(inc);
    auto c = inc->complete(in(WAIT));
    ASSERT_TRUE(c) << c.error();
    auto s = c->accept_bi(in(WAIT));
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_TRUE(read_all(*s) == up);
  });
  auto c = connect(a, own_addr(b), in(WAIT));
  ASSERT_TRUE(c) << c.error().message();
  auto s = c->open_bi(in(WAIT));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->write(up, in(WAIT)));
  ASSERT_TRUE(s->finish());
  peer.join();
  EXPECT_GT(stats(a).largest_datagram_sent, 1200u);
  EXPECT_LE(stats(a).largest_datagram_sent, 1452u);
}

// Once a closed endpoint's loop thread has ended, the C library gives its id to the next
// thread it starts. Dropping the last handle there must not take that thread for the
// loop (before, the destructor detached the loop's thread a second time and the process
// ended).
TEST(Endpoint, ALaterThreadWithTheEndedLoopsIdIsNotTakenForTheLoop) {
  for (int i = 0; i < 50; ++i) {
    Endpoint ep = bind_loopback(identity::generate_secret());
    ASSERT_TRUE(ep);
    ep.close();
    std::thread([e = std::move(ep)]() mutable { Endpoint last = std::move(e); }).join();
  }
}

TEST(Endpoint, OnlyAPathInsideTheMachineIsTakenForLargeDatagrams) {
  auto lo = parse_sockaddr("127.0.0.1:9");
  ASSERT_TRUE(lo);
  EXPECT_GT(udp::machine_local_payload(*lo, 65'000), 1452u);
  EXPECT_EQ(udp::machine_local_payload(*lo, 4000), 4000u);
  if (auto lo6 = parse_sockaddr("[::1]:9"); lo6 && udp::machine_local_payload(*lo6, 65'000) != 0) {
    EXPECT_GT(udp::machine_local_payload(*lo6, 65'000), 1452u);
  }
  // A documentation address is never this host's: the transport's own discovery decides.
  auto away = parse_sockaddr("192.0.2.1:9");
  ASSERT_TRUE(away);
  EXPECT_EQ(udp::machine_local_payload(*away, 65'000), 0u);
}

TEST_F(Pair, ReadsComeInChunksOfAtMostTheAskedLength) {
  std::thread peer([&] {
    auto s = server.accept_bi(in(WAIT));
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->write(pattern(200'000, 3), in(WAIT)));
    ASSERT_TRUE(s->finish());
  });
  auto s = client.open_bi(in(WAIT));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->write("go", in(WAIT)));  // the peer learns of the stream with its first bytes
  size_t total = 0, reads = 0;
  for (;;) {
    auto r = s->read(65536, in(WAIT));
    ASSERT_TRUE(r) << r.error().message;
    if (r->empty()) break;
    EXPECT_LE(r->size(), 65536u);
    total += r->size();
    ++reads;
  }
  peer.join();
  EXPECT_EQ(total, 200'000u);
  EXPECT_GE(reads, 4u);
}

// Reads that ask for ever other sizes (smaller and larger than what the last one asked
// for) take every byte once and in order, and free the window as they go: the transfer
// is several windows long.
TEST_F(Pair, ReadsOfChangingSizesTakeEveryByteInOrder) {
  send_reading_by(pattern(6 << 20, 4), {1 << 20, 7, 65536, 3 << 20, 1, 100'000, 16 << 20});
}

// Bytes written from a buffer the stream keeps a share of arrive whole and in order
// after the writer let go of the buffer (the stream outlives it as their owner), and the
// write that says so ends the direction with them.
TEST_F(Pair, KeptWritesOutliveTheirWriterAndTheLastEndsTheStream) {
  const std::string want = pattern(3 << 20, 7);
  std::thread peer([&] {
    auto t = server.accept_bi(in(WAIT));
    ASSERT_TRUE(t) << t.error().message;
    std::string got = read_all(*t);
    EXPECT_TRUE(got == want) << "got " << got.size() << " bytes";
  });
  auto s = client.open_bi(in(WAIT));
  ASSERT_TRUE(s);
  {
    auto kept = std::make_shared<const std::string>(want);
    const std::string_view all(*kept);
    const size_t cut = (1 << 20) + 12345;  // not on a chunk's edge
    ASSERT_TRUE(s->write_kept(all.substr(0, cut), kept, false, in(WAIT)));
    ASSERT_TRUE(s->write_kept(all.substr(cut), kept, true, in(WAIT)));
  }
  EXPECT_EQ(s->write("late", in(WAIT)).error().kind, IoKind::BrokenPipe);
  peer.join();
}

// A message's worth written on a new stream (a 1 MiB body and its record) reaches the
// peer whole before the peer reads any of it: the stream's first window holds it, so
// its last datagrams do not wait for the reader to make room.
TEST_F(Pair, AMessagesWorthOnANewStreamIsAllTakenBeforeThePeerReads) {
  const std::string want = pattern((3 << 20) / 2, 9);
  auto s = client.open_bi(in(WAIT));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->write_and_finish(want, in(WAIT)));
  EXPECT_TRUE(s->wait_acknowledged(in(WAIT)));
  auto peer = server.accept_bi(in(WAIT));
  ASSERT_TRUE(peer) << peer.error().message;
  EXPECT_TRUE(read_all(*peer) == want);
}

TEST_F(Pair, AnEmptyFinishEndsTheDirectionWithoutData) {
  auto s = client.open_bi(in(WAIT));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->write("", in(WAIT)));  // nothing to send: nothing happens
  ASSERT_TRUE(s->finish());
  ASSERT_TRUE(s->finish());  // a second finish changes nothing
  auto peer = server.accept_bi(in(WAIT));
  ASSERT_TRUE(peer) << peer.error().message;
  EXPECT_EQ(read_all(*peer), "");
  EXPECT_EQ(s->write("late", in(WAIT)).error().kind, IoKind::BrokenPipe);
}

// A record and the end after it leave together: once the record is read, its end is
// already there (it came in the same datagram), and the direction is finished.
TEST_F(Pair, AWriteAndFinishBringsTheEndWithTheLastBytes) {
  auto s = client.open_bi(in(WAIT));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->write_and_finish("{\"record\":1}\n", in(WAIT)));
  auto peer = server.accept_bi(in(WAIT));
  ASSERT_TRUE(peer) << peer.error().message;
  std::string got;
  while (got.size() < 13) {
    auto r = peer->read(1024, in(WAIT));
    ASSERT_TRUE(r && !r->empty());
    got += *r;
  }
  EXPECT_EQ(got, "{\"record\":1}\n");
  auto end = peer->read(1024, Clock::now());  // held already: no wait
  ASSERT_TRUE(end) << end.error().message;
  EXPECT_EQ(*end, "");
  EXPECT_EQ(s->write("late", in(WAIT)).error().kind, IoKind::BrokenPipe);
}

TEST_F(Pair, DroppingAStreamFinishesWhatItWrote) {
  {
    auto s = client.open_bi(in(WAIT));
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->write("last words", in(WAIT)));
  }
  auto peer = server.accept_bi(in(WAIT));
  ASSERT_TRUE(peer);
  EXPECT_EQ(read_all(*peer), "last words");
  // The dropped side no longer reads: writing back is refused once the peer hears so.
  IoResult<> w;
  for (int i = 0; i < 1000 && (w = peer->write(std::string(4096, 'z'), in(WAIT))); ++i)
    std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, IoKind::BrokenPipe);
}

TEST_F(Pair, AResetStreamFailsItsReader) {
  auto s = client.open_bi(in(WAIT));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->write("partial", in(WAIT)));
  auto peer = server.accept_bi(in(WAIT));
  ASSERT_TRUE(peer);
  s->reset(5);
  IoResult<std::string> r;
  do r = peer->read(65536, in(WAIT));
  while (r && !r->empty());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::ConnectionReset);
  EXPECT_EQ(r.error().message, "stream reset by peer: 5");
  EXPECT_EQ(peer_app_code(r.error()), 5u);
}

TEST_F(Pair, ClosingTellsThePeerAndEndsItsStreams) {
  auto s = server.open_bi(in(WAIT));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->write("x", in(WAIT)));
  auto mine = client.accept_bi(in(WAIT));
  ASSERT_TRUE(mine);
  server.close(7, "bye");
  auto why = client.wait_closed(in(WAIT));
  ASSERT_TRUE(why);
  EXPECT_EQ(*why, "closed by peer: 7 (bye)");
  EXPECT_EQ(*server.wait_closed(in(WAIT)), "closed");
  // Bytes that arrived before the close are still read; then the loss shows.
  auto first = mine->read(10, in(WAIT));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "x");
  auto r = mine->read(10, in(WAIT));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::ConnectionReset);
  EXPECT_EQ(r.error().message, "connection lost: closed by peer: 7 (bye)");
  EXPECT_EQ(peer_app_code(r.error()), 7u);
  EXPECT_EQ(client.open_bi(in(WAIT)).error().kind, IoKind::ConnectionReset);
  EXPECT_EQ(client.accept_bi(in(WAIT)).error().kind, IoKind::ConnectionReset);
  EXPECT_TRUE(remote_addr(client).addrs.empty());
  EXPECT_EQ(remote_addr(client).id, own_pubkey(b));
}

// What a writer waited to see acknowledged has reached the peer: it is still read there
// after the writer closed the connection at once.
TEST_F(Pair, WhatWasAcknowledgedIsReadAfterTheWriterCloses) {
  const std::string last(64 << 10, 'q');
  auto s = server.open_bi(in(WAIT));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->write(last, in(WAIT)));
  ASSERT_TRUE(s->finish());
  EXPECT_TRUE(s->wait_acknowledged(in(WAIT)));
  server.close(0, "stopping");
  auto mine = client.accept_bi(in(WAIT));
  ASSERT_TRUE(mine) << mine.error().message;
  std::string got;
  for (;;) {
    auto r = mine->read(65536, in(WAIT));
    if (!r || r->empty()) break;
    got += *r;
  }
  EXPECT_TRUE(got == last) << "got " << got.size() << " bytes";
  // Nothing is left to wait for on a closed connection.
  EXPECT_TRUE(s->wait_acknowledged(in(WAIT)));
}

TEST_F(Pair, DroppingTheLastHandleClosesTheConnection) {
  server = Connection();
  auto why = client.wait_closed(in(WAIT));
  ASSERT_TRUE(why);
  EXPECT_EQ(*why, "closed by peer: 0");
}

TEST_F(Pair, ANodeSeenOnceCanBeDialledByItsIdAlone) {
  // b learned a's address when a dialled it; the id alone now reaches a.
  std::thread t([&] {
    auto inc = accept(a, in(WAIT));
    ASSERT_TRUE(inc);
    EXPECT_TRUE(inc->complete(in(WAIT)));
  });
  auto back = connect(b, *endpoint_id_from_hex(own_id_hex(a)), in(WAIT));
  t.join();
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->remote_key(), own_pubkey(a));
}

TEST_F(Pair, ClosingTheEndpointEndsEverything) {
  b.close();
  EXPECT_TRUE(b.is_closed());
  EXPECT_FALSE(accept(b, in(WAIT)));
  auto why = client.wait_closed(in(WAIT));
  ASSERT_TRUE(why);
  EXPECT_EQ(*why, "closed by peer: 0 (endpoint closed)");
  EXPECT_EQ(*server.wait_closed(in(WAIT)), "endpoint closed");
  auto again = connect(b, own_addr(a), in(WAIT));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "connect failed: endpoint closed");
}

// A closing endpoint may give every peer one code and reason; the peer's readers learn
// the code. Errors that carry none give none.
TEST_F(Pair, ClosingTheEndpointWithACodeTellsEveryPeer) {
  auto s = client.open_bi(in(WAIT));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->write("x", in(WAIT)));
  b.close(9, "stopping");
  auto why = client.wait_closed(in(WAIT));
  ASSERT_TRUE(why);
  EXPECT_EQ(*why, "closed by peer: 9 (stopping)");
  auto r = s->read(10, in(WAIT));
  ASSERT_FALSE(r);
  EXPECT_EQ(peer_app_code(r.error()), 9u);
  for (std::string_view text : {"connection lost: closed by peer", "connection lost: closed by peer: transport error 0x1",
                                "stream reading was stopped", "connection lost: timed out", "stream reset by peer: x"})
    EXPECT_EQ(peer_app_code(IoError{IoKind::ConnectionReset, std::string(text)}), std::nullopt) << text;
}

TEST(Endpoint, ManyDialersAtOnce) {
  constexpr int N = 6;
  Endpoint hub = bind_loopback(identity::generate_secret());
  ASSERT_TRUE(hub);
  std::thread acceptor([&] {
    std::vector<std::thread> served;
    for (int i = 0; i < N; ++i) {
      auto inc = accept(hub, in(WAIT));
      ASSERT_TRUE(inc);
      served.emplace_back([inc = std::move(*inc)]() mutable {
        auto c = inc.complete(in(WAIT));
        ASSERT_TRUE(c) << c.error();
        auto s = c->accept_bi(in(WAIT));
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->write(c->remote_id_hex(), in(WAIT)));
        ASSERT_TRUE(s->finish());
        c->wait_closed(in(WAIT));
      });
    }
    for (auto& t : served) t.join();
  });
  std::vector<std::thread> dialers;
  std::atomic<int> ok{0};
  EndpointAddr to = own_addr(hub);
  to.addrs.resize(1);  // one attempt each, so the acceptor sees exactly N
  for (int i = 0; i < N; ++i) {
    dialers.emplace_back([&] {
      Endpoint me = bind_loopback(identity::generate_secret());
      auto c = connect(me, to, in(WAIT));
      ASSERT_TRUE(c) << c.error().message();
      auto s = c->open_bi(in(WAIT));
      ASSERT_TRUE(s);
      ASSERT_TRUE(s->write("who am I", in(WAIT)));
      ASSERT_TRUE(s->finish());
      // The acceptor names the dialer by the key it proved.
      if (read_all(*s) == own_id_hex(me)) ++ok;
      c->close();
    });
  }
  for (auto& d : dialers) d.join();
  acceptor.join();
  EXPECT_EQ(ok.load(), N);
}

TEST(Endpoint, ADialerRefusesAPeerThatIsNotTheDialledNode) {
  auto ka = identity::generate_secret(), kb = identity::generate_secret();
  Endpoint a = bind_loopback(ka), b = bind_loopback(kb);
  ASSERT_TRUE(a && b);
  EndpointAddr wrong = own_addr(b);
  wrong.id = identity::public_key(identity::generate_secret());
  std::thread t([&] {
    // The acceptor may see an attempt, but none that stays connected.
    while (auto inc = accept(b, in(1s))) {
      if (auto c = inc->complete(in(WAIT))) {
        EXPECT_TRUE(c->wait_closed(in(WAIT)));
      }
    }
  });
  auto c = connect(a, wrong, in(WAIT));
  t.join();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, EndpointError::Kind::Connect);
  EXPECT_EQ(c.error().message(), fmt::format("connect failed: handshake failed: peer is node {}, not the dialled node {}",
                                             own_id_hex(b), identity::pubkey_hex(wrong.id)));
}

TEST(Endpoint, AProtocolThePeerDoesNotOfferIsRefused) {
  Endpoint a = bind_loopback(identity::generate_secret());
  Endpoint b = bind_loopback(identity::generate_secret(), transport_config(), {std::string(ALPN_PAIR)});
  ASSERT_TRUE(a && b);
  std::thread t([&] {
    // One attempt per address of b, each refused.
    while (auto inc = accept(b, in(1s))) EXPECT_FALSE(inc->complete(in(WAIT)));
  });
  auto c = connect(a, own_addr(b), in(WAIT));
  t.join();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, EndpointError::Kind::Connect);
  EXPECT_NE(c.error().text.find("handshake refused by peer"), std::string::npos) << c.error().text;

  // The protocol it does offer is negotiated.
  std::thread t2([&] {
    auto inc = accept(b, in(WAIT));
    ASSERT_TRUE(inc);
    auto conn = inc->complete(in(WAIT));
    ASSERT_TRUE(conn) << conn.error();
    EXPECT_EQ(conn->alpn(), ALPN_PAIR);
    conn->wait_closed(in(WAIT));
  });
  auto ok = connect_alpn(a, own_addr(b), ALPN_PAIR, in(WAIT));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->alpn(), ALPN_PAIR);
  ok->close();
  t2.join();
}

TEST(Endpoint, DialFailuresAreConnectErrors) {
  Endpoint a = bind_loopback(identity::generate_secret());
  ASSERT_TRUE(a);
  auto id = identity::public_key(identity::generate_secret());
  auto no_addr = connect(a, EndpointAddr{id, {}}, in(WAIT));
  ASSERT_FALSE(no_addr);
  EXPECT_EQ(no_addr.error().message(), "connect failed: no direct address known for node " + identity::pubkey_hex(id));

  // Nothing listens on this port any more: the port unreachable ends the attempt once
  // it held for a daemon's restart (5 s), long before its deadline.
  Endpoint gone = bind_loopback(identity::generate_secret());
  EndpointAddr dead = own_addr(gone);
  dead.id = id;
  gone.close();
  const auto began = std::chrono::steady_clock::now();
  auto refused = connect(a, dead, in(WAIT));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "connect failed: " + std::string(kPortUnreachable));
  EXPECT_LT(std::chrono::steady_clock::now() - began, WAIT / 2);  // a ceiling only

  // A socket holds the port and never answers: the deadline ends the attempt.
  auto mute = udp::Socket::open(*parse_sockaddr("127.0.0.1:0"));
  ASSERT_TRUE(mute);
  EndpointAddr silent_at{id, {ip_addr(mute->local().sa())}};
  auto silent = connect(a, silent_at, in(300ms));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message(), "connect failed: timed out");

  // Of two addresses, one refused and one silent, the silent one's deadline decides, and
  // says more than the refusal.
  EndpointAddr both{id, {dead.addrs.front(), ip_addr(mute->local().sa())}};
  auto mixed = connect(a, both, in(300ms));
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().message(), "connect failed: timed out");
}

TEST(Endpoint, AQuietConnectionTimesOutUnlessKeptAlive) {
  for (bool keep_alive : {false, true}) {
    TransportConfig cfg;
    cfg.max_idle = 600ms;
    cfg.keep_alive = keep_alive ? 100ms : 0ms;
    Endpoint a = bind_loopback(identity::generate_secret(), cfg);
    Endpoint b = bind_loopback(identity::generate_secret(), cfg);
    ASSERT_TRUE(a && b);
    std::optional<Connection> server;
    std::thread t([&] {
      auto inc = accept(b, in(WAIT));
      ASSERT_TRUE(inc);
      auto c = inc->complete(in(WAIT));
      ASSERT_TRUE(c);
      server = *c;
    });
    auto c = connect(a, own_addr(b), in(WAIT));
    t.join();
    ASSERT_TRUE(c && server);
    if (keep_alive) {
      EXPECT_FALSE(c->wait_closed(in(2s)));
      EXPECT_FALSE(server->is_closed());
    } else {
      EXPECT_EQ(c->wait_closed(in(WAIT)), "timed out");
      EXPECT_EQ(server->wait_closed(in(WAIT)), "timed out");
    }
  }
}

TEST(Endpoint, BindModes) {
  auto key = identity::generate_secret();
  // Loopback: only 127.0.0.1 and ::1 (where the host has IPv6), ports the system chose.
  auto lo = bind_loopback_mode(key, {std::string(ALPN_NET)}, transport_config());
  ASSERT_TRUE(lo) << lo.error().message();
  auto lo_addr = own_addr(*lo);
  EXPECT_EQ(lo_addr.id, identity::public_key(key));
  EXPECT_EQ(own_id_hex(*lo), identity::pubkey_hex(identity::public_key(key)));
  ASSERT_FALSE(lo_addr.addrs.empty());
  for (const auto& t : lo_addr.addrs) {
    EXPECT_EQ(t.kind, TransportAddr::Kind::Ip);  // relays disabled: none listed
    EXPECT_TRUE(t.value.starts_with("127.0.0.1:") || t.value.starts_with("[::1]:")) << t.value;
    EXPECT_FALSE(t.value.ends_with(":0")) << t.value;
  }
  EXPECT_TRUE(lo_addr.addrs[0].value.starts_with("127.0.0.1:"));

  // Port 0 on every interface: wildcard sockets on ports the system chose.
  auto any = endpoint::bind(key, {}, true, {std::string(ALPN_NET)}, BindMode{BIND_PORT, 0});
  ASSERT_TRUE(any) << any.error().message();
  for (const auto& s : any->local_sockets()) {
    std::string text = format_sockaddr(s.sa());
    EXPECT_TRUE(text.starts_with("0.0.0.0:") || text.starts_with("[::]:")) << text;
    EXPECT_FALSE(text.ends_with(":0")) << text;
  }

  // The default binds every interface too; its own address names the machine's
  // addresses, never the wildcard.
  auto dflt = endpoint::bind(key, {}, true, {std::string(ALPN_NET)}, BindMode{BIND_DEFAULT, 0});
  ASSERT_TRUE(dflt) << dflt.error().message();
  auto dflt_addr = own_addr(*dflt);
  EXPECT_FALSE(dflt_addr.addrs.empty());
  for (const auto& t : dflt_addr.addrs)
    EXPECT_FALSE(t.value.starts_with("0.0.0.0:") || t.value.starts_with("[::]:")) << t.value;

  // A port that is taken fails the bind with the system's words.
  std::string taken = format_sockaddr(any->local_sockets()[0].sa());
  uint16_t port = static_cast<uint16_t>(std::stoi(taken.substr(taken.rfind(':') + 1)));
  auto clash = endpoint::bind(key, {}, true, {std::string(ALPN_NET)}, BindMode{BIND_PORT, port});
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().kind, EndpointError::Kind::Bind);
  EXPECT_TRUE(clash.error().message().starts_with("endpoint bind failed: 0.0.0.0:")) << clash.error().message();

  auto bad = endpoint::bind(key, {}, true, {std::string(ALPN_NET)}, BindMode{7, 0});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "endpoint bind failed: unknown bind mode 7");
}

// A daemon that stops closes its endpoint while other parts of it may still hold
// handles: the port is free the moment close returns, and a connected peer is told.
TEST(Endpoint, CloseFreesThePortWhileHandlesRemain) {
  auto key = identity::generate_secret();
  auto first = endpoint::bind(key, {RelayChoice::Kind::Disabled, {}}, true, {std::string(ALPN_NET)},
                              BindMode{BIND_ADDR, 0, "127.0.0.1:0"});
  ASSERT_TRUE(first) << first.error().message();
  const std::string at = format_sockaddr(first->local_sockets().at(0).sa());
  Endpoint peer = bind_loopback(identity::generate_secret());
  ASSERT_TRUE(peer);
  std::optional<Connection> server;
  std::thread t([&] {
    auto inc = accept(*first, in(WAIT));
    ASSERT_TRUE(inc);
    auto c = inc->complete(in(WAIT));
    ASSERT_TRUE(c);
    server = *c;
  });
  auto client = connect(peer, own_addr(*first), in(WAIT));
  t.join();
  ASSERT_TRUE(client && server);

  Endpoint held = *first;  // another part of the process still holds the endpoint
  first->close();
  EXPECT_TRUE(held.is_closed());
  EXPECT_TRUE(client->wait_closed(in(WAIT)).has_value());
  auto again = endpoint::bind(key, {RelayChoice::Kind::Disabled, {}}, true, {std::string(ALPN_NET)},
                              BindMode{BIND_ADDR, 0, at});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(format_sockaddr(again->local_sockets().at(0).sa()), at);
}

TEST(Endpoint, AnEndpointOnOneGivenAddressDialsFromIt) {
  // Every 127/8 address is the machine itself: a dialer bound to 127.0.0.2 reaches an
  // acceptor on 127.0.0.1, which sees the attempt come from 127.0.0.2.
  Endpoint server = bind_loopback(identity::generate_secret());
  auto dialer = endpoint::bind(identity::generate_secret(), {}, true, {std::string(ALPN_NET)},
                               BindMode{BIND_ADDR, 0, "127.0.0.2:0"});
  ASSERT_TRUE(dialer) << dialer.error().message();
  ASSERT_EQ(dialer->local_sockets().size(), 1u);
  EXPECT_TRUE(format_sockaddr(dialer->local_sockets()[0].sa()).starts_with("127.0.0.2:"));
  std::string from;
  std::thread acc([&] {
    if (auto inc = endpoint::accept(server, in(WAIT))) {
      from = inc->remote_socket();
      (void)inc->complete(in(WAIT));
    }
  });
  auto c = endpoint::connect(*dialer, own_addr(server), in(WAIT));
  acc.join();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(from.starts_with("127.0.0.2:")) << from;

  for (std::string bad : {"", "127.0.0.2", "not an address:1"}) {
    auto b = endpoint::bind(identity::generate_secret(), {}, true, {std::string(ALPN_NET)}, BindMode{BIND_ADDR, 0, bad});
    ASSERT_FALSE(b) << bad;
    EXPECT_EQ(b.error().message(), "endpoint bind failed: not an address with a port: " + bad);
  }
}

TEST(Endpoint, TransportDefaults) {
  EXPECT_EQ(transport_config().keep_alive, 15s);
  EXPECT_EQ(transport_config().max_idle, 30s);
}

TEST(Endpoint, NodeIdsFromHex) {
  std::string good = identity::pubkey_hex(identity::public_key(identity::generate_secret()));
  std::string not_a_point = "02" + std::string(62, '0');
  for (const std::string& bad : {good.substr(0, 63), good + "0", good.substr(0, 63) + "g", not_a_point, std::string()})
    EXPECT_FALSE(endpoint_id_from_hex(bad)) << bad;
  auto addr = endpoint_id_from_hex(good);
  ASSERT_TRUE(addr);
  EXPECT_EQ(identity::pubkey_hex(addr->id), good);
  EXPECT_TRUE(addr->addrs.empty());
}

TEST(Endpoint, AddressesAsJson) {
  auto id = identity::public_key(identity::generate_secret());
  EndpointAddr addr{id,
                    {{TransportAddr::Kind::Ip, "127.0.0.1:4433"},
                     {TransportAddr::Kind::Ip, "[::1]:4434"},
                     {TransportAddr::Kind::Relay, "https://relay.example/"}}};
  Json j = addr_to_json(addr);
  EXPECT_EQ(j.dump(), fmt::format(R"({{"id":"{}","addrs":[{{"Ip":"127.0.0.1:4433"}},{{"Ip":"[::1]:4434"}},)"
                                  R"({{"Relay":"https://relay.example/"}}]}})",
                                  identity::pubkey_hex(id)));
  EXPECT_EQ(addr_from_json(j).value(), addr);

  Json custom = Json::parse(fmt::format(R"({{"id":"{}","addrs":[{{"Custom":{{"x":1}}}}]}})", identity::pubkey_hex(id)));
  EXPECT_EQ(addr_to_json(addr_from_json(custom).value()), custom);
  // A bare id reads as the node alone; a transport listed twice counts once.
  EXPECT_TRUE(addr_from_json(Json{{"id", identity::pubkey_hex(id)}}).value().addrs.empty());
  Json twice = Json::parse(fmt::format(R"({{"id":"{}","addrs":[{{"Ip":"127.0.0.1:1"}},{{"Ip":"127.0.0.1:1"}}]}})",
                                       identity::pubkey_hex(id)));
  EXPECT_EQ(addr_from_json(twice).value().addrs.size(), 1u);

  struct {
    std::string json;
    std::string err;
  } cases[] = {
      {R"({"addrs":[]})", "missing field `id`"},
      {R"({"id":"zz"})", "invalid endpoint address: invalid hex"},
      {R"({"id":7})", "invalid type: integer `7`, expected a string"},
      {fmt::format(R"({{"id":"{}","addrs":[{{"Ip":"nowhere"}}]}})", identity::pubkey_hex(id)),
       "invalid endpoint address: no socket address: nowhere"},
      {fmt::format(R"({{"id":"{}","addrs":[{{"Pigeon":"x"}}]}})", identity::pubkey_hex(id)),
       "unknown variant `Pigeon`, expected one of `Ip`, `Relay`, `Custom`"},
      {fmt::format(R"({{"id":"{}","addrs":[{{"Ip":1}}]}})", identity::pubkey_hex(id)),
       "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = addr_from_json(Json::parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.err);
  }
}

TEST(Endpoint, SocketAddressText) {
  for (std::string text : {"127.0.0.1:1", "[::1]:65535", "10.0.0.2:4433"}) {
    auto sa = parse_sockaddr(text);
    ASSERT_TRUE(sa) << text;
    EXPECT_EQ(format_sockaddr(sa->sa()), text);
  }
  for (std::string text : {"127.0.0.1", "127.0.0.1:65536", "::1:80", "[::1]", "host:80", "1.2.3.4:-1", ""})
    EXPECT_FALSE(parse_sockaddr(text)) << text;
}

}  // namespace qiv::endpoint_testing::basics
