#include "daemon/net/net_host.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "broker_client.h"
#include "daemon/broker/stream_inbox.h"
#include "daemon/local/seedmap.h"
#include "daemon/local/transport_names.h"
#include "daemon/net/net_host_state.h"
#include "daemon/run/daemon_run.h"
#include "../net/udp_proxy.h"
#include "net_host_fixture.h"
#include "store/nodeid.h"
#include "testutil.h"

namespace qiv::nethost {
namespace {

using namespace std::chrono_literals;

TEST(NetHostText, BoundTextWritesTheDurationCompactly) {
  EXPECT_EQ(bound_exceeded_text(10'000ms),
            "broker QUIC op exceeded the 10s bound (peer unresponsive) — failing as an ordinary per-peer error");
  EXPECT_NE(bound_exceeded_text(1'500ms).find("the 1.5s bound"), std::string::npos);
  EXPECT_NE(bound_exceeded_text(250ms).find("the 250ms bound"), std::string::npos);
}

TEST(NetHostState, RetentionKeepsTheNewestEventsWithTheirNumbers) {
  StreamState st;
  for (int i = 0; i < 4'100; ++i) st.push_data("x");
  EXPECT_EQ(st.next_seq, 4'100u);
  ASSERT_EQ(st.events.size(), STREAM_RETENTION);
  EXPECT_EQ(st.events.front().first, 4u);
  EXPECT_EQ(st.events.back().first, 4'099u);
}

TEST(NetHostState, BulkDataIsBoundedOnceItsReaderHasIt) {
  const std::string chunk(64 << 10, 'x');
  // A stream a peer opened: the dispatcher reads it first (its first line), its service after.
  StreamState st;
  st.push_data("{\"kind\":\"bulk\"}\n");
  for (int i = 1; i < 200; ++i) st.push_data(chunk);
  // Nobody has it yet: everything stays, and the reader is told to wait.
  EXPECT_EQ(st.events.size(), 200u);
  EXPECT_TRUE(st.full());
  auto first_reader = std::make_shared<broker::ConnWriter>(transport::SendHalf{});
  st.resume = [] {};
  st.subscriber = first_reader;
  EXPECT_TRUE(st.subscribed());  // the first-line reader takes what comes
  EXPECT_FALSE(st.full());
  for (int i = 0; i < 100; ++i) st.push_data(chunk);
  EXPECT_EQ(st.events.front().first, 0u);  // the service still replays from the start
  st.subscriber.reset();  // the first reader is gone: wait again
  EXPECT_TRUE(st.full());
  st.resume = [] {};
  st.subscriber = std::make_shared<broker::ConnWriter>(transport::SendHalf{});
  EXPECT_TRUE(st.subscribed());  // room again: the reader goes on
  EXPECT_FALSE(st.full());
  EXPECT_LE(st.retained_bytes, STREAM_RETENTION_BYTES);
  for (int i = 0; i < 500; ++i) st.push_data(chunk);
  EXPECT_LE(st.retained_bytes, STREAM_RETENTION_BYTES);
  EXPECT_EQ(st.events.back().first, 799u);
  // A stream opened here has its one reader at the first subscription.
  StreamState local;
  local.initiated_locally = true;
  local.subscriber = first_reader;
  local.subscribed();
  for (int i = 0; i < 500; ++i) local.push_data(chunk);
  EXPECT_FALSE(local.full());
  EXPECT_LE(local.retained_bytes, STREAM_RETENTION_BYTES);
}

// A peer's first line is what the dispatcher waits for, and one message's record is one
// line: an unread stream goes on reading past the bulk bound until that line is whole.
TEST(NetHostState, AnUnreadStreamReadsOnUntilItsFirstLineIsWhole) {
  const std::string chunk(64 << 10, 'x');
  StreamState st;
  uint64_t pushed = 0;
  while (pushed < STREAM_RETENTION_BYTES * 3 / 2) {
    st.push_data(chunk);
    pushed += chunk.size();
  }
  EXPECT_FALSE(st.full()) << "a 12 MiB line not yet ended";
  st.push_data(chunk + "\n");
  EXPECT_TRUE(st.full()) << "once it ended, the bulk bound holds the rest back";
  // A line that never ends is held back too, at the longest a record may be.
  StreamState endless;
  for (uint64_t n = 0; n < STREAM_FIRST_LINE_BYTES; n += chunk.size()) {
    EXPECT_FALSE(endless.full());
    endless.push_data(chunk);
  }
  EXPECT_TRUE(endless.full());
  EXPECT_EQ(endless.retained_bytes, (STREAM_FIRST_LINE_BYTES + chunk.size() - 1) / chunk.size() * chunk.size());
  // A stream opened here waits for no first line.
  StreamState local;
  local.initiated_locally = true;
  for (uint64_t n = 0; n < STREAM_RETENTION_BYTES; n += chunk.size()) local.push_data(chunk);
  EXPECT_TRUE(local.full());
}

// A stream its reader let go of for good (a fetch whose command was killed) is read on
// with what comes dropped: held back unread, the peer's rest would keep the connection's
// credit from every other stream to that peer.
TEST(NetHostState, AStreamLetGoOfForGoodReadsOnAndKeepsNothing) {
  const std::string chunk(64 << 10, 'x');
  StreamState st;
  st.initiated_locally = true;
  st.subscriber = std::make_shared<broker::ConnWriter>(transport::SendHalf{});
  st.subscribed();
  st.subscriber.reset();  // its reader went without letting go: it waits, as before
  for (uint64_t n = 0; n < STREAM_RETENTION_BYTES; n += chunk.size()) st.push_data(chunk);
  EXPECT_TRUE(st.full());
  const uint64_t kept = st.retained_bytes;
  st.released = true;
  EXPECT_FALSE(st.full());
  for (int i = 0; i < 500; ++i) st.push_data(chunk);
  EXPECT_FALSE(st.full());
  EXPECT_EQ(st.retained_bytes, kept) << "nothing more is kept";
  EXPECT_EQ(st.next_seq, STREAM_RETENTION_BYTES / chunk.size() + 500) << "every chunk is numbered";
}

// A reply's last chunk and its end reach the subscriber in one write, so a client
// waiting for the reply and then the end wakes once. A packet socket keeps each write
// apart, which a byte stream would not show.
TEST(NetHostState, TheLastChunkAndTheEndReachTheSubscriberInOneWrite) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  Fd near(fds[0]);
  auto [recv, send] = transport::LocalStream(Fd(fds[1])).split();
  (void)recv;
  auto reader = std::make_shared<broker::ConnWriter>(std::move(send));
  auto writes = [&] {
    std::vector<std::string> got;
    for (;;) {
      std::string buf(1 << 16, '\0');
      ssize_t n = ::recv(near.get(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) return got;
      got.push_back(buf.substr(0, static_cast<size_t>(n)));
    }
  };
  for (bool release : {false, true}) {
    StreamState st;
    st.stream_id = 7;
    st.initiated_locally = true;
    st.release_at_end = release;
    st.subscriber = reader;
    st.subscribed();
    st.push_data("first\n");
    st.push_last(broker::SharedBytes(std::string("{\"ack\":1}\n")));
    auto got = writes();
    ASSERT_EQ(got.size(), 2u) << "the first chunk, then the last with the end";
    EXPECT_NE(got[0].find(base64::encode("first\n")), std::string::npos);
    EXPECT_EQ(got[0].find("net-stream-eof"), std::string::npos);
    const auto data_at = got[1].find(base64::encode("{\"ack\":1}\n"));
    const auto end_at = got[1].find("net-stream-eof");
    ASSERT_NE(data_at, std::string::npos);
    ASSERT_NE(end_at, std::string::npos);
    EXPECT_LT(data_at, end_at);
    EXPECT_TRUE(st.finished);
    EXPECT_EQ(st.next_seq, 2u);
    EXPECT_EQ(st.released, release);
    EXPECT_EQ(st.subscriber == nullptr, release) << "one that asked is let go of at the end";
  }
  // With nobody subscribed the chunk is kept for a later subscriber, as any other.
  StreamState unread;
  unread.push_last(broker::SharedBytes(std::string("late\n")));
  EXPECT_TRUE(unread.finished);
  ASSERT_EQ(unread.events.size(), 1u);
  EXPECT_TRUE(writes().empty());
}

TEST(NetHostState, EndedStreamsKeepATailAndAllStreamsTogetherStayWithinTheTotal) {
  const std::string chunk(64 << 10, 'x');
  auto budget = std::make_shared<RetentionBudget>();
  auto reader = std::make_shared<broker::ConnWriter>(transport::SendHalf{});
  {
    // One bulk stream read to its end: the per-stream bound while it runs, a tail after.
    StreamState st(budget);
    st.initiated_locally = true;
    st.subscriber = reader;
    st.subscribed();
    for (int i = 0; i < 200; ++i) st.push_data(chunk);
    EXPECT_LE(st.retained_bytes, STREAM_RETENTION_BYTES);
    EXPECT_EQ(budget->delivered.load(), st.delivered_bytes);
    st.finish();
    EXPECT_LE(st.retained_bytes, STREAM_FINISHED_TAIL);
    EXPECT_EQ(st.events.back().first, 199u);
    EXPECT_EQ(budget->delivered.load(), st.retained_bytes);
  }
  EXPECT_EQ(budget->delivered.load(), 0u);  // a dropped stream gives its share back

  // Three bulk streams at once: together they keep about the total, not 3 x 8 MiB.
  std::vector<std::unique_ptr<StreamState>> live;
  for (int n = 0; n < 3; ++n) {
    auto st = std::make_unique<StreamState>(budget);
    st->initiated_locally = true;
    st->subscriber = reader;
    st->subscribed();
    for (int i = 0; i < 128; ++i) st->push_data(chunk);
    EXPECT_EQ(st->events.back().first, 127u);
    live.push_back(std::move(st));
  }
  EXPECT_LE(budget->delivered.load(), STREAM_RETENTION_TOTAL + CHUNK_MAX);

  // A stream a peer opened whose service has not read it yet keeps all of it, ended or not.
  StreamState inbound(budget);
  inbound.subscriber = reader;
  inbound.subscribed();  // the dispatcher's first-line read only
  for (int i = 0; i < 20; ++i) inbound.push_data(chunk);
  inbound.finish();
  EXPECT_EQ(inbound.events.size(), 20u);
  EXPECT_EQ(inbound.events.front().first, 0u);
  live.clear();
  EXPECT_EQ(budget->delivered.load(), 0u);
}

class TwoHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    a = start_host(token_gate("seed-1"));
    b = start_host(token_gate("seed-1"));
    ASSERT_TRUE(a && b);
    b->subscribe_presence(b_presence.conn, 0);
  }
  NetHost::Dialed dial_b() {
    auto d = a->dial_addr(b->own_endpoint_addr());
    EXPECT_TRUE(d) << d.error().message;
    return d ? *d : NetHost::Dialed{};
  }

  std::shared_ptr<NetHost> a, b;
  Subscriber b_presence;
};

TEST_F(TwoHosts, DialByAddressRegistersOnBothSidesAndAnnouncesTheAcceptor) {
  auto d = a->dial(b->own_addr());
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->remote_id_hex, b->node_id());
  EXPECT_EQ(a->conn(d->conn_id), b->node_id());
  EXPECT_EQ(a->conn_count(), 1u);
  // The held connections to one node, by id, as the connection list has them.
  EXPECT_EQ(a->conns_to(b->node_id()), std::vector<uint64_t>{d->conn_id});
  ASSERT_EQ(a->connections().size(), 1u);
  EXPECT_EQ(a->connections()[0].conn_id, d->conn_id);
  EXPECT_TRUE(a->conns_to(a->node_id()).empty());
  Json info = a->conn_info(d->conn_id);
  ASSERT_TRUE(info.is_object());
  EXPECT_EQ(info.at("id"), b->node_id());

  auto ev = payload<msg::NetPresenceEvent>(b_presence.next(), "net-presence-event");
  EXPECT_EQ(ev.kind, "connected");
  EXPECT_EQ(ev.seq, 0u);
  EXPECT_EQ(ev.remote_id_hex, a->node_id());
  EXPECT_EQ(b->conn(ev.conn_id), a->node_id());
  EXPECT_EQ(b->conn_count(), 1u);
  // The gate's stream is consumed, never registered.
  EXPECT_TRUE(a->list_streams().empty());
  EXPECT_TRUE(b->list_streams().empty());
}

// A dial to where the node's former run listened (nothing answers there) is let go of
// once the node's own connection registers, and that connection is the answer; the dial
// is called off then, so the dead port is sent to no more.
TEST_F(TwoHosts, ADialToADeadPortEndsWhenTheNodesOwnConnectionArrives) {
  qiv::testing_udp::SilentPort dead;
  const endpoint::EndpointAddr stale{b->own_endpoint_addr().id, {dead.addr()}};
  auto dialing = std::async(std::launch::async, [&] { return a->dial_addr(stale); });
  ASSERT_TRUE(dead.heard(std::chrono::seconds(5))) << "no first flight to the dead port";
  auto own = b->dial(a->own_addr());
  ASSERT_TRUE(own) << own.error().message;
  ASSERT_EQ(dialing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto d = dialing.get();
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->remote_id_hex, b->node_id());
  EXPECT_FALSE(d->dialled_now);
  EXPECT_EQ(a->conns_to(b->node_id()), std::vector<uint64_t>{d->conn_id});
  dead.drain();  // what left before, and the close
  EXPECT_FALSE(dead.heard(std::chrono::milliseconds(2500))) << "the abandoned dial still sends to the dead port";
}

TEST_F(TwoHosts, DialByNodeIdAloneUsesWhatTheEndpointLearned) {
  auto held = dial_b();
  auto by_id = endpoint::endpoint_id_from_hex(b->node_id());
  ASSERT_TRUE(by_id);
  // A fresh dial makes a connection of its own, found by the id alone.
  auto d = a->dial_fresh(*by_id);
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->remote_id_hex, b->node_id());
  EXPECT_NE(d->conn_id, held.conn_id);
  EXPECT_TRUE(d->dialled_now);
  // It replaced the other: the host keeps one connection per peer.
  EXPECT_EQ(a->conn_count(), 1u);
}

TEST_F(TwoHosts, StreamCarriesARequestAndItsReplyBothWays) {
  auto d = dial_b();
  auto sid = a->open_stream(d.conn_id);
  ASSERT_TRUE(sid) << sid.error().message;
  ASSERT_TRUE(a->send(*sid, "{\"kind\":\"hello\"}\n", true));

  std::optional<msg::NetStreamInfo> in;
  ASSERT_TRUE(eventually([&] { return (in = inbound_stream(*b)) && in->finished; }));
  EXPECT_EQ(in->remote_id_hex, a->node_id());
  EXPECT_EQ(b->conn(in->conn_id), a->node_id());

  Subscriber sub;
  ASSERT_TRUE(b->subscribe_stream(in->stream_id, sub.conn, 0));
  auto data = payload<msg::NetStreamData>(sub.next(), "net-stream-data");
  EXPECT_EQ(data.seq, 0u);
  EXPECT_EQ(chunk_bytes(data), "{\"kind\":\"hello\"}\n");
  auto eof = payload<msg::NetStreamEof>(sub.next(), "net-stream-eof");
  EXPECT_EQ(eof.next_seq, 1u);

  Subscriber back;
  ASSERT_TRUE(a->subscribe_stream(*sid, back.conn, 0));
  ASSERT_TRUE(b->send(in->stream_id, "ack\n", true));
  auto reply = payload<msg::NetStreamData>(back.next(), "net-stream-data");
  EXPECT_EQ(reply.stream_id, *sid);
  EXPECT_EQ(chunk_bytes(reply), "ack\n");
  EXPECT_EQ(payload<msg::NetStreamEof>(back.next(), "net-stream-eof").next_seq, 1u);
}

// Before a file's first bytes the host waits for what was written on the stream to be
// acknowledged (a peer that answers at once does so well within the bound), and only the
// first time: a later range, or a stream it does not hold, goes at once.
TEST_F(TwoHosts, AFilesFirstBytesWaitOnceForTheStreamToBeAcknowledged) {
  auto d = dial_b();
  auto sid = a->open_stream(d.conn_id);
  ASSERT_TRUE(sid) << sid.error().message;
  ASSERT_TRUE(a->send(*sid, "{\"kind\":\"resume\"}\n", false));
  auto timed = [&](uint64_t stream, std::chrono::milliseconds bound) {
    const auto t0 = std::chrono::steady_clock::now();
    a->begin_bulk(stream, bound);
    return std::chrono::steady_clock::now() - t0;
  };
  EXPECT_LT(timed(*sid, 5s), 4s);
  std::optional<msg::NetStreamInfo> in;
  ASSERT_TRUE(eventually([&] { return (in = inbound_stream(*b)).has_value(); }));
  ASSERT_TRUE(a->send(*sid, std::string(256 << 10, 'x'), false));
  EXPECT_LT(timed(*sid, 5s), 50ms);  // in flight now, but not the first time
  EXPECT_LT(timed(*sid + 1000, 5s), 50ms);
}

// A message's road: the receiver takes the stream whole once it has ended (its first
// line read first, as the dispatcher does) and answers with its end; the sender's
// subscriber, which asked to be let go of at the end, gets the answer and the end, and
// both hosts drop the stream without a release. What is not whole yet, or already
// subscribed to, is not taken, and nothing is counted.
TEST_F(TwoHosts, AMessageIsTakenWholeAnsweredAndLetGoOfOnBothSides) {
  auto d = dial_b();
  auto sid = a->open_stream(d.conn_id);
  ASSERT_TRUE(sid) << sid.error().message;
  Subscriber back;
  ASSERT_TRUE(a->subscribe_stream(*sid, back.conn, 0));
  EXPECT_TRUE(a->release_at_end(*sid, back.conn));
  Subscriber other;
  EXPECT_FALSE(a->release_at_end(*sid, other.conn));  // not its subscriber
  ASSERT_TRUE(a->send(*sid, "{\"target\":\"t\"}\n", false));
  std::optional<msg::NetStreamInfo> in;
  ASSERT_TRUE(eventually([&] { return (in = inbound_stream(*b)) && in->next_seq > 0; }));
  EXPECT_FALSE(b->take_whole(in->stream_id, 0ms));  // its first line is not taken yet
  ASSERT_TRUE(b->take_first_line(in->stream_id));
  EXPECT_FALSE(b->take_whole(in->stream_id, 0ms));  // not ended
  ASSERT_TRUE(a->send(*sid, "more\n", true));
  auto whole = b->take_whole(in->stream_id, 20s);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, "{\"target\":\"t\"}\nmore\n");
  EXPECT_FALSE(b->take_whole(in->stream_id, 0ms));  // taken once
  ASSERT_TRUE(b->answer_whole(in->stream_id, "ack\n"));
  EXPECT_TRUE(b->list_streams().empty());  // answered: gone

  EXPECT_EQ(chunk_bytes(payload<msg::NetStreamData>(back.next(), "net-stream-data")), "ack\n");
  EXPECT_EQ(payload<msg::NetStreamEof>(back.next(), "net-stream-eof").next_seq, 1u);
  EXPECT_TRUE(eventually([&] { return a->list_streams().empty(); }));
  EXPECT_TRUE(back.quiet());

  // A stream subscribed to is its subscriber's to read.
  auto second = a->open_stream(d.conn_id);
  ASSERT_TRUE(second);
  ASSERT_TRUE(a->send(*second, "{}\n", true));
  ASSERT_TRUE(eventually([&] { return (in = inbound_stream(*b)) && in->finished; }));
  ASSERT_TRUE(b->take_first_line(in->stream_id));
  Subscriber service;
  ASSERT_TRUE(b->subscribe_stream(in->stream_id, service.conn, 0));
  EXPECT_FALSE(b->take_whole(in->stream_id, 0ms));
  EXPECT_EQ(chunk_bytes(payload<msg::NetStreamData>(service.next(), "net-stream-data")), "{}\n");
}

// A stream that is its first line alone (a message: its record, its line feed, its end)
// is given whole as the line the dispatcher took, the same buffer with its line feed;
// one with more after its line, or a line that is not the stream's, is copied whole.
TEST_F(TwoHosts, AStreamThatIsItsFirstLineIsGivenWholeAsThatLine) {
  auto d = dial_b();
  struct Case {
    std::string sent;
    std::string line_given;  // "=": the line take_first_line gave
    bool same_buffer;
  };
  const std::string long_line = "{\"body\":\"" + std::string(200'000, 'x') + "\"}";
  const Case cases[] = {
      {long_line + "\n", "=", true},
      {long_line, "=", true},  // ended without a line feed: the line is all of it
      {long_line + "\nmore\n", "=", false},
      {"{\"a\":1}\n", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent.substr(c.sent.size() > 20 ? c.sent.size() - 20 : 0));
    auto sid = a->open_stream(d.conn_id);
    ASSERT_TRUE(sid) << sid.error().message;
    ASSERT_TRUE(a->send(*sid, c.sent, true));
    std::optional<msg::NetStreamInfo> in;
    ASSERT_TRUE(eventually([&] { return (in = inbound_stream(*b)) && in->finished; }));
    auto line = b->take_first_line(in->stream_id);
    ASSERT_TRUE(line);
    std::string given = c.line_given == "=" ? std::move(*line) : c.line_given;
    const char* buffer = given.data();
    auto whole = b->take_whole(in->stream_id, 20s, std::move(given));
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, c.sent);
    EXPECT_EQ(whole->data() == buffer, c.same_buffer);
    ASSERT_TRUE(b->answer_whole(in->stream_id, ""));
    ASSERT_TRUE(eventually([&] { return !inbound_stream(*b); }));
  }
}

// Long first lines (messages' records) that come in pieces, each after a pause longer
// than the host's reader waits for more of one: two at once, so one is read as it comes
// and the other as any stream is, and a short message meanwhile, which is listed whole
// while neither long line has ended. Each stream is taken exactly as it was sent.
TEST_F(TwoHosts, LongFirstLinesComingInPiecesAreTakenExactlyWhileAShortMessagePasses) {
  auto d = dial_b();
  auto marked = [](char c, size_t n) {
    std::string s(n, c);
    for (size_t i = 0; i < n; i += 997) s[i] = static_cast<char>('0' + i % 10);
    return s;
  };
  struct Long {
    std::string sent;
    uint64_t sid = 0;
  };
  Long longs[] = {{"{\"body\":\"" + marked('a', 700'000) + "\"}\nafter\n"},
                  {"{\"body\":\"" + marked('c', 500'000) + "\"}\n"}};
  for (auto& l : longs) {
    auto sid = a->open_stream(d.conn_id);
    ASSERT_TRUE(sid) << sid.error().message;
    l.sid = *sid;
  }
  auto inbound = [&] {
    std::vector<msg::NetStreamInfo> out;
    for (auto& s : b->list_streams())
      if (!s.initiated_locally) out.push_back(s);
    return out;
  };
  constexpr size_t kPieces = 4;
  for (size_t p = 0; p < kPieces; ++p) {
    for (auto& l : longs) {
      const size_t from = l.sent.size() * p / kPieces, to = l.sent.size() * (p + 1) / kPieces;
      ASSERT_TRUE(a->send(l.sid, l.sent.substr(from, to - from), p + 1 == kPieces));
    }
    if (p == 1) {
      // Both long lines are on their way: a short message still gets through.
      auto sid = a->open_stream(d.conn_id);
      ASSERT_TRUE(sid);
      ASSERT_TRUE(a->send(*sid, "{\"a\":1}\n", true));
      ASSERT_TRUE(eventually([&] {
        auto in = inbound();
        return std::ranges::count_if(in, [](const auto& s) { return s.finished; }) == 1 && in.size() == 3;
      }));
    }
    std::this_thread::sleep_for(10ms);  // past the reader's wait for more
  }
  ASSERT_TRUE(eventually([&] {
    auto in = inbound();
    return in.size() == 3 && std::ranges::all_of(in, [](const auto& s) { return s.finished; });
  }));
  size_t matched = 0;
  for (const auto& s : inbound()) {
    auto line = b->take_first_line(s.stream_id);
    ASSERT_TRUE(line);
    auto whole = b->take_whole(s.stream_id, 20s);
    ASSERT_TRUE(whole);
    if (*line == "{\"a\":1}") {
      EXPECT_EQ(*whole, "{\"a\":1}\n");
      continue;
    }
    const auto& l = line->size() > 600'000 ? longs[0] : longs[1];
    EXPECT_EQ(*line, l.sent.substr(0, l.sent.find('\n')));
    EXPECT_EQ(*whole, l.sent);
    ++matched;
  }
  EXPECT_EQ(matched, 2u);
}

// What a subscriber still reads, as the broker asks of a connection's streams: not a
// stream let go of at its end, nor another's, nor one the host no longer has.
TEST_F(TwoHosts, AStreamLetGoOfAtItsEndIsNoLongerItsSubscribers) {
  auto d = dial_b();
  auto done = a->open_stream(d.conn_id), live = a->open_stream(d.conn_id), theirs = a->open_stream(d.conn_id);
  ASSERT_TRUE(done && live && theirs);
  Subscriber back, other;
  ASSERT_TRUE(a->subscribe_stream(*done, back.conn, 0));
  ASSERT_TRUE(a->subscribe_stream(*live, back.conn, 0));
  ASSERT_TRUE(a->subscribe_stream(*theirs, other.conn, 0));
  ASSERT_TRUE(a->release_at_end(*done, back.conn));
  ASSERT_TRUE(a->send(*done, "{}\n", true));
  std::optional<msg::NetStreamInfo> in;
  ASSERT_TRUE(eventually([&] { return (in = inbound_stream(*b)) && in->finished; }));
  ASSERT_TRUE(b->send(in->stream_id, "ok\n", true));
  EXPECT_EQ(chunk_bytes(payload<msg::NetStreamData>(back.next(), "net-stream-data")), "ok\n");
  EXPECT_EQ(payload<msg::NetStreamEof>(back.next(), "net-stream-eof").next_seq, 1u);
  std::set<uint64_t> ids;
  EXPECT_TRUE(eventually([&] {
    ids = {*done, *live, *theirs, *theirs + 1000};
    a->keep_subscribed(ids, back.conn);
    return ids.size() == 1;
  }));
  EXPECT_EQ(ids, std::set<uint64_t>{*live});
}

namespace {
// A reader that reads nothing yet: its connection's socket filled to the brim.
struct FullReader {
  FullReader() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      ADD_FAILURE() << "socketpair: " << std::strerror(errno);
      return;
    }
    far = Fd(fds[1]);
    auto [unused, half] = transport::LocalStream(Fd(fds[0])).split();
    (void)unused;
    conn = std::make_shared<broker::ConnWriter>(std::move(half));
    filler = qiv::testing::fill_socket(fds[0]);
  }
  // Reads at last: past the filler, what was written after it comes next (a frame that
  // never comes fails its read within 20 s, not the run).
  transport::LocalStream reading() {
    const timeval patience{20, 0};
    EXPECT_EQ(::setsockopt(far.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience), 0);
    transport::LocalStream reader(std::move(far));
    std::string skipped(filler, '\0');
    EXPECT_TRUE(reader.read_exact(skipped.data(), skipped.size()));
    EXPECT_EQ(skipped, std::string(filler, 'f'));
    return reader;
  }
  Fd far;
  std::shared_ptr<broker::ConnWriter> conn;
  size_t filler = 0;
};
}  // namespace

// The answer to a stream opened here reaches its reader from the thread that read it,
// unless that reader's socket is full: then a task waits for it, and the transport's
// thread goes on to the next answer. Each reader gets its answer and its end.
TEST_F(TwoHosts, AnAnswerWhoseReaderIsFullWaitsOnATaskAndHoldsUpNoOther) {
  auto d = dial_b();
  FullReader full;
  auto& stuck = full.conn;
  ASSERT_GT(full.filler, 0u);
  EXPECT_FALSE(stuck->writable_now());

  auto first = a->open_stream(d.conn_id), second = a->open_stream(d.conn_id);
  ASSERT_TRUE(first && second);
  Subscriber back;
  ASSERT_TRUE(a->subscribe_stream(*first, stuck, 0));
  ASSERT_TRUE(a->subscribe_stream(*second, back.conn, 0));
  EXPECT_TRUE(back.conn->writable_now());
  ASSERT_TRUE(a->send(*first, "{\"n\":1}\n", true));
  ASSERT_TRUE(a->send(*second, "{\"n\":2}\n", true));
  std::vector<msg::NetStreamInfo> in;
  ASSERT_TRUE(eventually([&] {
    in.clear();
    for (auto& s : b->list_streams())
      if (!s.initiated_locally && s.finished) in.push_back(s);
    return in.size() == 2;
  }));
  std::ranges::sort(in, {}, &msg::NetStreamInfo::stream_id);
  ASSERT_TRUE(b->send(in[0].stream_id, "one\n", true));
  ASSERT_TRUE(b->send(in[1].stream_id, "two\n", true));
  EXPECT_EQ(chunk_bytes(payload<msg::NetStreamData>(back.next(), "net-stream-data")), "two\n");
  EXPECT_EQ(payload<msg::NetStreamEof>(back.next(), "net-stream-eof").next_seq, 1u);

  // Read at last, the full reader gets its own, whole.
  transport::LocalStream reader = full.reading();
  auto data = codec::read_frame<frame::Envelope>(reader);
  ASSERT_TRUE(data);
  EXPECT_EQ(chunk_bytes(payload<msg::NetStreamData>(*data, "net-stream-data")), "one\n");
  auto end = codec::read_frame<frame::Envelope>(reader);
  ASSERT_TRUE(end);
  EXPECT_EQ(payload<msg::NetStreamEof>(*end, "net-stream-eof").next_seq, 1u);
}

// A dial-send's answer is written by the thread that read it without a look at the
// reader's socket first; one whose socket takes nothing now is written by a task once
// the reader reads, whole and behind the frame the connection held (as the broker holds
// its answer to the dial-send), while another reader's answer comes at once.
TEST_F(TwoHosts, ADialSendsAnswerToAFullReaderFollowsWhatItsConnectionHeldOnceRead) {
  const auto mesh = dial_b();
  FullReader full;
  auto& stuck = full.conn;
  ASSERT_GT(full.filler, 0u);
  const broker::Frame held = broker::encode_dial_sent_frame(mesh.conn_id, 7, false, true);
  ASSERT_TRUE(stuck->hold(held, stuck->writes(), std::chrono::steady_clock::now() + std::chrono::hours(1)));

  Subscriber back;
  broker::SharedBytes first("{\"n\":1}\n"), second("{\"n\":2}\n");
  auto to_stuck = a->open_send(mesh.conn_id, stuck, false, true, first);
  ASSERT_TRUE(to_stuck && to_stuck->sent);
  std::optional<msg::NetStreamInfo> in;
  ASSERT_TRUE(eventually([&] { return (in = inbound_stream(*b)) && in->finished; }));
  ASSERT_TRUE(b->take_first_line(in->stream_id));
  ASSERT_TRUE(b->answer_whole(in->stream_id, "one\n"));
  ASSERT_TRUE(eventually([&] { return !inbound_stream(*b); }));
  auto to_back = a->open_send(mesh.conn_id, back.conn, false, true, second);
  ASSERT_TRUE(to_back && to_back->sent);
  ASSERT_TRUE(eventually([&] { return (in = inbound_stream(*b)) && in->finished; }));
  ASSERT_TRUE(b->take_first_line(in->stream_id));
  ASSERT_TRUE(b->answer_whole(in->stream_id, "two\n"));
  EXPECT_EQ(chunk_bytes(payload<msg::NetStreamData>(back.next(), "net-stream-data")), "two\n");
  EXPECT_EQ(payload<msg::NetStreamEof>(back.next(), "net-stream-eof").next_seq, 1u);

  transport::LocalStream reader = full.reading();
  auto dial_sent = codec::read_frame<frame::Envelope>(reader);
  ASSERT_TRUE(dial_sent);
  EXPECT_EQ(dial_sent->kind, "net-dial-sent");
  auto data = codec::read_frame<frame::Envelope>(reader);
  ASSERT_TRUE(data);
  EXPECT_EQ(chunk_bytes(payload<msg::NetStreamData>(*data, "net-stream-data")), "one\n");
  EXPECT_EQ(payload<msg::NetStreamData>(*data, "net-stream-data").stream_id, to_stuck->stream_id);
  auto end = codec::read_frame<frame::Envelope>(reader);
  ASSERT_TRUE(end);
  EXPECT_EQ(payload<msg::NetStreamEof>(*end, "net-stream-eof").next_seq, 1u);
  EXPECT_FALSE(stuck->held_until());
}

// News of a peer's stream runs the arrival pass on the host's own thread; the waits end
// only when the pass could not run.
TEST_F(TwoHosts, NewsOfAPeersStreamRunsTheArrivalPassAndEndsTheWaitsOnlyWhenItCannot) {
  auto d = dial_b();
  struct Pass {
    std::atomic<int> runs{0};
    std::atomic<bool> can{true};
  };
  auto pass = std::make_shared<Pass>();
  b->set_arrival_pass([pass] {
    ++pass->runs;
    return pass->can.load();
  });
  const uint64_t before = b->wait_arrival(0, 0ms);
  auto first = a->open_stream(d.conn_id);
  ASSERT_TRUE(first);
  ASSERT_TRUE(a->send(*first, "{\"target\":\"t\"}\n", true));
  ASSERT_TRUE(eventually([&] { return pass->runs.load() >= 1; }));
  EXPECT_EQ(b->wait_arrival(before, 0ms), before);  // the pass ran: no wait ended
  pass->can = false;
  const int ran = pass->runs.load();
  auto second = a->open_stream(d.conn_id);
  ASSERT_TRUE(second);
  ASSERT_TRUE(a->send(*second, "{\"target\":\"t\"}\n", true));
  ASSERT_TRUE(eventually([&] { return pass->runs.load() > ran; }));
  EXPECT_GT(b->wait_arrival(before, 20s), before);
  b->set_arrival_pass(nullptr);
}

// An idle worker of the host reads its endpoint's socket: a peer's message is read and
// passed on by the worker that then runs the pass, with no hand-off from the I/O thread.
TEST_F(TwoHosts, AnIdleWorkerOfTheHostReadsItsEndpointsSocketAndRunsThePass) {
  auto d = dial_b();
  auto named = std::make_shared<std::atomic<int>>(0);
  b->set_arrival_pass([named] {
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    if (std::string_view(name) == TASK_THREAD_NAME) ++*named;
    return true;
  });
  const uint64_t lent = endpoint::stats(b->endpoint()).lent_rounds;
  // The worker that ran the pass lends itself again only once it is idle; on a loaded
  // machine the next message may come before that, try after try. Each try leaves it a
  // millisecond longer (about five seconds over the hundred tries, well within the
  // streams a peer may hold open).
  for (int i = 0; i < 100 && endpoint::stats(b->endpoint()).lent_rounds == lent; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(i));
    auto s = a->open_stream(d.conn_id);
    ASSERT_TRUE(s);
    ASSERT_TRUE(a->send(*s, "{\"target\":\"t\"}\n", true));
    ASSERT_TRUE(eventually([&] { return named->load() > i; }));
  }
  EXPECT_GT(endpoint::stats(b->endpoint()).lent_rounds, lent);
  b->set_arrival_pass(nullptr);
}

TEST_F(TwoHosts, LargeWriteArrivesInNumberedChunksOfBoundedSize) {
  auto d = dial_b();
  auto sid = a->open_stream(d.conn_id);
  ASSERT_TRUE(sid);
  std::string big(200'000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(a->send(*sid, big, true));
  std::optional<msg::NetStreamInfo> in;
  ASSERT_TRUE(eventually([&] { return (in = inbound_stream(*b)) && in->finished; }));
  EXPECT_GT(in->next_seq, 1u);

  Subscriber sub;
  ASSERT_TRUE(b->subscribe_stream(in->stream_id, sub.conn, 0));
  std::string got;
  for (uint64_t i = 0; i < in->next_seq; ++i) {
    auto c = payload<msg::NetStreamData>(sub.next(), "net-stream-data");
    EXPECT_EQ(c.seq, i);
    auto bytes = chunk_bytes(c);
    EXPECT_LE(bytes.size(), CHUNK_MAX);
    EXPECT_FALSE(bytes.empty());
    got += bytes;
  }
  EXPECT_EQ(got, big);
}

TEST_F(TwoHosts, ABulkStreamArrivesWholeInChunksThatMayGrowOnlyPastItsFirstMegabyte) {
  auto d = dial_b();
  auto sid = a->open_stream(d.conn_id);
  ASSERT_TRUE(sid);
  std::string big(6 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) ^ (i >> 13));
  std::thread writer([&] { EXPECT_TRUE(a->send(*sid, big, true)); });
  std::optional<msg::NetStreamInfo> in;
  ASSERT_TRUE(eventually([&] { return (in = inbound_stream(*b)).has_value(); }));
  Subscriber sub;
  ASSERT_TRUE(b->subscribe_stream(in->stream_id, sub.conn, 0));
  std::string got;
  for (uint64_t seq = 0; got.size() < big.size(); ++seq) {
    auto c = payload<msg::NetStreamData>(sub.next(), "net-stream-data");
    ASSERT_EQ(c.seq, seq);
    auto bytes = chunk_bytes(c);
    ASSERT_FALSE(bytes.empty());
    EXPECT_LE(bytes.size(), seq < BULK_READ_AFTER ? CHUNK_MAX : BULK_CHUNK_MAX) << "chunk " << seq;
    got += bytes;
  }
  writer.join();
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);
  EXPECT_EQ(sub.next()->kind, "net-stream-eof");
}

// A reader in this process (the transfer service beside the host) takes a bulk stream
// from memory: what the host held before it subscribed, then each chunk as it comes, in
// order, and the end; the chunks it gets are the buffers the host keeps, not copies.
TEST_F(TwoHosts, ABulkStreamReadInThisProcessComesThroughAnInboxWholeAndInOrder) {
  auto d = dial_b();
  auto sid = a->open_stream(d.conn_id);
  ASSERT_TRUE(sid);
  std::string big(6 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) ^ (i >> 13));
  // More than the inbox holds arrives before the reader subscribes: the replay, made on
  // the reader's own thread, does not wait for room it alone could make.
  const size_t early = 1 << 20;
  ASSERT_TRUE(a->send(*sid, big.substr(0, early), false));
  std::optional<msg::NetStreamInfo> in;
  ASSERT_TRUE(eventually([&] { return (in = inbound_stream(*b)) && in->next_seq >= early / CHUNK_MAX; }));
  auto inbox = std::make_shared<broker::StreamInbox>(256 << 10);  // small: the host waits for the reader
  auto conn = broker::StreamInbox::conn(inbox);
  ASSERT_TRUE(b->subscribe_stream_raw(in->stream_id, conn, 0));
  std::thread writer([&] { EXPECT_TRUE(a->send(*sid, big.substr(early), true)); });
  std::string got;
  uint64_t next = 0;
  bool ended = false;
  std::deque<broker::StreamInbox::Item> items;
  while (!ended) {
    items.clear();
    ASSERT_TRUE(inbox->take(items, 20s));
    for (auto& item : items) {
      if (item.event) {
        EXPECT_EQ(item.event->kind, "net-stream-eof");
        ended = true;
        continue;
      }
      ASSERT_FALSE(ended) << "nothing after the end";
      EXPECT_EQ(item.stream_id, in->stream_id);
      EXPECT_EQ(item.seq, next++);
      item.data.each_part([&](std::string_view p) { got.append(p); });
    }
  }
  writer.join();
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);
  // The reader going away lets the host go on without it.
  inbox->close();
  b->unsubscribe_stream(in->stream_id, conn);
}

// Kept and handed over are one buffer: a chunk is not copied for a reader in this process.
TEST(NetHostState, AChunkForAReaderInThisProcessIsTheBufferTheStreamKeeps) {
  auto inbox = std::make_shared<broker::StreamInbox>();
  StreamState st;
  st.initiated_locally = true;
  st.subscriber = broker::StreamInbox::conn(inbox);
  st.subscriber_raw = true;
  st.subscribed();
  st.push_data(std::string(100 << 10, 'c'));
  st.push_last(broker::SharedBytes(std::string("tail")));
  std::deque<broker::StreamInbox::Item> items;
  ASSERT_TRUE(inbox->take(items, 0ms));
  ASSERT_EQ(items.size(), 3u);
  std::vector<std::string_view> handed, kept;
  items[0].data.views(handed);
  st.events.front().second.views(kept);
  ASSERT_EQ(handed.size(), 1u);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(handed[0].data(), kept[0].data());
  EXPECT_EQ(handed[0].size(), size_t{100} << 10);
  EXPECT_EQ(items[1].seq, 1u);
  ASSERT_TRUE(items[2].event);
  EXPECT_EQ(items[2].event->kind, "net-stream-eof");
}

// A dial-send's one call: the stream opened, subscribed, let go of at its end when asked
// and written with its end, over the mesh (in one take of each lock) and over the
// loopback connection (step by step); the request arrives once and whole, its answer
// and end reach the subscriber, and a stream let go of at its end is gone from both
// sides while the other stays listed. Bytes of a failed open stay the caller's.
TEST_F(TwoHosts, OneCallOpensSubscribesAndSendsARequestWhoseAnswerReachesItsSubscriber) {
  const auto mesh = dial_b();
  const auto loop = a->dial_loopback();
  struct Case {
    bool loopback;
    bool release;
  };
  for (const Case c : {Case{false, true}, Case{false, false}, Case{true, true}, Case{true, false}}) {
    SCOPED_TRACE(fmt::format("loopback {} release {}", c.loopback, c.release));
    NetHost& far = c.loopback ? *a : *b;
    Subscriber back;
    // A body kept by reference, as a raw request's is.
    auto kept = std::make_shared<const std::string>("head{\"to\":\"t\"}\n");
    broker::SharedBytes bytes;
    bytes.append_shared(kept, std::string_view(*kept).substr(4));
    auto sent = a->open_send(c.loopback ? loop.conn_id : mesh.conn_id, back.conn, false, c.release, bytes);
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_TRUE(sent->sent) << sent->sent.error().message;
    EXPECT_EQ(sent->releases, c.release);
    std::optional<msg::NetStreamInfo> in;
    ASSERT_TRUE(eventually([&] { return (in = inbound_stream(far)) && in->finished; }));
    ASSERT_TRUE(far.take_first_line(in->stream_id));
    auto whole = far.take_whole(in->stream_id, 20s);
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, "{\"to\":\"t\"}\n");
    ASSERT_TRUE(far.answer_whole(in->stream_id, "ack\n"));
    auto data = payload<msg::NetStreamData>(back.next(), "net-stream-data");
    EXPECT_EQ(data.stream_id, sent->stream_id);
    EXPECT_EQ(chunk_bytes(data), "ack\n");
    EXPECT_EQ(payload<msg::NetStreamEof>(back.next(), "net-stream-eof").next_seq, 1u);
    EXPECT_TRUE(back.quiet());
    auto listed = [&] {
      for (auto& s : a->list_streams())
        if (s.stream_id == sent->stream_id) return true;
      return false;
    };
    if (c.release)
      EXPECT_TRUE(eventually([&] { return !listed() && !inbound_stream(far); }));
    else
      EXPECT_TRUE(listed());
  }
  Subscriber back;
  broker::SharedBytes bytes("{}\n");
  auto none = a->open_send(mesh.conn_id + 1000, back.conn, false, true, bytes);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, fmt::format("no such conn {}", mesh.conn_id + 1000));
  EXPECT_EQ(bytes.size(), 3u);
}

TEST_F(TwoHosts, EmptySendWithFinishEndsTheDirectionWithoutData) {
  auto d = dial_b();
  auto sid = a->open_stream(d.conn_id);
  ASSERT_TRUE(sid);
  // Opening alone tells the peer nothing; a first byte does.
  ASSERT_TRUE(a->send(*sid, "x", false));
  std::optional<msg::NetStreamInfo> in;
  ASSERT_TRUE(eventually([&] { return (in = inbound_stream(*b)) && in->next_seq == 1; }));
  ASSERT_TRUE(a->send(*sid, "", true));
  ASSERT_TRUE(eventually([&] { return (in = inbound_stream(*b)) && in->finished; }));
  EXPECT_EQ(in->next_seq, 1u);
}

TEST_F(TwoHosts, PeerGoingAwayGivesOneDisconnectWithTheSameIdAndKeepsItsStreams) {
  auto d = dial_b();
  auto sid = a->open_stream(d.conn_id);
  ASSERT_TRUE(sid);
  ASSERT_TRUE(a->send(*sid, "ping", false));
  auto up = payload<msg::NetPresenceEvent>(b_presence.next(), "net-presence-event");
  ASSERT_TRUE(eventually([&] { return inbound_stream(*b).has_value(); }));

  a.reset();
  auto down = payload<msg::NetPresenceEvent>(b_presence.next(), "net-presence-event");
  EXPECT_EQ(down.kind, "disconnected");
  EXPECT_EQ(down.conn_id, up.conn_id);
  EXPECT_EQ(down.seq, up.seq + 1);
  EXPECT_EQ(b->conn_count(), 0u);
  EXPECT_FALSE(b->conn(up.conn_id));
  EXPECT_TRUE(b_presence.quiet());
  ASSERT_TRUE(eventually([&] { return inbound_stream(*b)->finished; }));
  EXPECT_EQ(inbound_stream(*b)->conn_id, up.conn_id);

  // A later subscriber replays the log from where it asks.
  Subscriber late;
  b->subscribe_presence(late.conn, 1);
  EXPECT_EQ(payload<msg::NetPresenceEvent>(late.next(), "net-presence-event").kind, "disconnected");
  EXPECT_TRUE(late.quiet());
}

}  // namespace
}  // namespace qiv::nethost
