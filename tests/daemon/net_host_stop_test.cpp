// A stopping host: it takes no new stream or connection, gets out the answers it owes
// on what it took, and closes each connection with the word that tells the peer
// whether what it still waits for there was taken.
#include <gtest/gtest.h>

#include <future>

#include "daemon/net/net_host.h"
#include "net_host_fixture.h"

namespace qiv::nethost {
namespace {

class StoppingPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    a = start_host(token_gate("seed-1"));
    b = start_host(token_gate("seed-1"));
    ASSERT_TRUE(a && b);
    auto d = a->dial_addr(b->own_endpoint_addr());
    ASSERT_TRUE(d) << d.error().message;
    conn = d->conn_id;
    // B registers the connection on a task of its own: a stop before that would close it
    // as an endpoint closes, with no word for A.
    ASSERT_TRUE(eventually([&] { return b->conn_count() == 1; }));
  }
  // A stream from A to B with A's subscriber on it and `bytes` written (and its end).
  uint64_t open_and_send(Subscriber& sub, const std::string& bytes, bool finish) {
    auto sid = a->open_stream(conn);
    EXPECT_TRUE(sid) << sid.error().message;
    if (!sid) return 0;
    EXPECT_TRUE(a->subscribe_stream(*sid, sub.conn, 0));
    EXPECT_TRUE(a->send(*sid, bytes, finish));
    return *sid;
  }
  // B's inbound streams, as its dispatcher lists them.
  std::vector<msg::NetStreamInfo> inbound() {
    std::vector<msg::NetStreamInfo> out;
    for (auto& s : b->list_streams())
      if (!s.initiated_locally) out.push_back(s);
    return out;
  }

  std::shared_ptr<NetHost> a, b;
  uint64_t conn = 0;
};

// A message B took before the stop is answered, and its answer reaches A, before the
// connection closes; a stream that came once B stopped taking is refused at once, one
// still arriving when B closed ends as not taken, and a new connection is refused.
TEST_F(StoppingPeer, WhatWasTakenIsAnsweredAndTheRestEndsAsNotTaken) {
  Subscriber taken, arriving, late;
  const uint64_t taken_id = open_and_send(taken, "{\"m\":1}\n", true);
  const uint64_t arriving_id = open_and_send(arriving, "{\"m\":", false);  // its end never comes
  ASSERT_TRUE(eventually([&] {
    auto in = inbound();
    return in.size() == 2 && std::ranges::any_of(in, [](const auto& s) { return s.finished; });
  }));
  b->stop_taking();

  const uint64_t late_id = open_and_send(late, "{\"m\":2}\n", true);
  auto refused = payload<msg::NetStreamEof>(late.next(), "net-stream-eof");
  EXPECT_EQ(refused.stream_id, late_id);
  EXPECT_EQ(refused.peer_stopping, true);
  EXPECT_EQ(inbound().size(), 2u);  // never registered on B

  // B's service takes the whole message while the stop waits for its answer.
  auto closing = std::async(std::launch::async, [&] { return b->close_answered(endpoint::Clock::now() + 20s); });
  uint64_t in_id = 0;
  for (const auto& s : inbound())
    if (s.finished) in_id = s.stream_id;
  ASSERT_TRUE(b->take_first_line(in_id));
  auto whole = b->take_whole(in_id, 20s);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, "{\"m\":1}\n");
  ASSERT_TRUE(b->answer_whole(in_id, "ack\n"));
  const auto closed = closing.get();
  EXPECT_EQ(closed.stopping, 1u);
  EXPECT_EQ(closed.owing, 0u);

  auto ack = payload<msg::NetStreamData>(taken.next(), "net-stream-data");
  EXPECT_EQ(ack.stream_id, taken_id);
  EXPECT_EQ(chunk_bytes(ack), "ack\n");
  auto answered = payload<msg::NetStreamEof>(taken.next(), "net-stream-eof");
  EXPECT_EQ(answered.peer_stopping, std::nullopt);  // its own end: answered

  auto cut = payload<msg::NetStreamEof>(arriving.next(), "net-stream-eof");
  EXPECT_EQ(cut.stream_id, arriving_id);
  EXPECT_EQ(cut.peer_stopping, true);

  // Nothing more is handed to a service on B.
  for (const auto& s : inbound()) EXPECT_FALSE(b->take_first_line(s.stream_id));
  EXPECT_TRUE(eventually([&] { return a->conn_count() == 0; }));
}

// A stream B took but never answered within the stop's time: its connection closes as
// an endpoint closes, and A cannot read "not taken" into what it waits for there.
TEST_F(StoppingPeer, AConnectionWithAnAnswerOwedDoesNotCloseAsStopping) {
  Subscriber taken, arriving;
  open_and_send(taken, "{\"m\":1}\n", true);
  ASSERT_TRUE(eventually([&] {
    auto in = inbound();
    return in.size() == 1 && in[0].finished;
  }));
  ASSERT_TRUE(b->take_first_line(inbound()[0].stream_id));  // taken, never answered
  open_and_send(arriving, "{\"m\":", false);
  ASSERT_TRUE(eventually([&] { return inbound().size() == 2; }));
  b->stop_taking();
  const auto closed = b->close_answered(endpoint::Clock::now() + 100ms);
  EXPECT_EQ(closed.stopping, 0u);
  EXPECT_EQ(closed.owing, 1u);
  for (Subscriber* s : {&taken, &arriving}) {
    auto eof = payload<msg::NetStreamEof>(s->next(), "net-stream-eof");
    EXPECT_EQ(eof.peer_stopping, std::nullopt);
  }
}

// A new connection to a host that stopped taking is closed, and a dial to it fails.
TEST_F(StoppingPeer, ANewConnectionIsRefused) {
  b->stop_taking();
  auto c = start_host(token_gate("seed-1"));
  ASSERT_TRUE(c);
  c->set_op_bound(5s);
  EXPECT_FALSE(c->dial_addr(b->own_endpoint_addr()));
  // The connection held before goes on until the close.
  EXPECT_TRUE(a->conn(conn));
}

// A node that closed its connection saying it stops is known for it until a connection
// to it registers again; one closed for another reason, by either side, is not.
TEST_F(StoppingPeer, APeerThatSaidItStopsIsKnownUntilItConnectsAgain) {
  EXPECT_FALSE(a->said_stopping(b->node_id()));
  b->stop_taking();
  (void)b->close_answered(endpoint::Clock::now() + 5s);
  ASSERT_TRUE(eventually([&] { return a->said_stopping(b->node_id()).has_value(); }));
  EXPECT_EQ(a->conn_count(), 0u);

  auto c = start_host(token_gate("seed-1"));
  ASSERT_TRUE(c);
  for (const bool peer_closes : {false, true}) {
    SCOPED_TRACE(peer_closes ? "closed by the peer" : "closed here");
    auto d = a->dial_addr(c->own_endpoint_addr());
    ASSERT_TRUE(d) << d.error().message;
    // C registers it on a task of its own. A dial from C before that makes a second
    // connection, as when both nodes dial at once, and the one the two nodes keep may be
    // that one: closing this one would leave it held.
    ASSERT_TRUE(eventually([&] { return c->conn_count() == 1; }));
    NetHost& closer = peer_closes ? *c : *a;
    const auto held = closer.connections();
    ASSERT_EQ(held.size(), 1u);
    ASSERT_TRUE(closer.close_conn(held[0].conn_id, "cut"));
    ASSERT_TRUE(eventually([&] { return a->conn_count() == 0 && c->conn_count() == 0; }));
    EXPECT_FALSE(a->said_stopping(c->node_id()));
  }
  EXPECT_TRUE(a->said_stopping(b->node_id()));
}

}  // namespace
}  // namespace qiv::nethost
