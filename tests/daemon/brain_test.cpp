#include "daemon/local/brain.h"

#include <gtest/gtest.h>

#include <thread>

#include "daemon/local/codec.h"
#include "platform/base64.h"
#include "daemon/local/transport_names.h"
#include "testutil.h"

namespace qiv::brain {
namespace {

using namespace std::chrono_literals;

// A broker socket played by the test: frames written to `server` are what the client
// reads; frames the client sends are read back from it.
struct Broker {
  qiv::testing::TempDir dir;
  std::string name = daemon::broker_socket_name(dir.str());
  transport::LocalListener listener = transport::bind(name).value();
  transport::LocalStream server;

  BrainClient connect(bool pumped = false) {
    auto c = pumped ? BrainClient::connect_pumped(name, 7, 50ms) : BrainClient::connect(name, 7);
    EXPECT_TRUE(c);
    server = listener.accept().value();
    EXPECT_TRUE(transport::expect_hello(server, frame::Role::Brain));
    return std::move(*c);
  }
  void send(const frame::Envelope& e) { ASSERT_TRUE(codec::write_frame(server, e)); }
  void output(uint64_t session, uint64_t seq, std::string_view bytes = "x") {
    send(msg::output_envelope(session, seq, bytes));
  }
  frame::Envelope request() { return codec::read_frame<frame::Envelope>(server).value(); }
};

uint64_t seq_of(const IoResult<Event>& ev) { return ev.value().as<msg::OutputEvent>()->seq; }

TEST(BrainClient, StrictTrackerSkipsStaleAndReportsGaps) {
  Broker b;
  auto c = b.connect();
  ASSERT_TRUE(c.subscribe_control(1, 0));
  EXPECT_EQ(b.request().kind, "subscribe");
  for (uint64_t s : {0, 1, 2}) b.output(1, s);
  b.output(1, 5);
  b.output(2, 1);  // stale: another session shares the one expectation
  b.output(1, 3, "three");
  for (uint64_t s : {0, 1, 2}) EXPECT_EQ(seq_of(c.next_event()), s);
  auto gap = c.next_event();
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error().kind, IoKind::InvalidData);
  EXPECT_EQ(gap.error().message, "output gap: got seq 5 want 3");
  auto three = c.next_event();
  EXPECT_EQ(seq_of(three), 3u);
  EXPECT_EQ(three->data, "three");
  EXPECT_EQ(c.next_output_seq(), 4u);
}

TEST(BrainClient, TolerantTrackerAcceptsAnyStartAndJumps) {
  Broker b;
  auto c = b.connect();
  ASSERT_TRUE(c.subscribe_live(4, "me"));
  auto req = b.request();
  EXPECT_EQ(req.payload["from_seq"], std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(req.payload["intent"], "viewer");
  b.output(4, 1234);
  b.output(4, 1236);
  b.output(4, 1235);  // stale
  b.output(9, 50);    // a session never seen starts where it starts
  EXPECT_EQ(seq_of(c.next_event()), 1234u);
  EXPECT_EQ(seq_of(c.next_event()), 1236u);
  EXPECT_EQ(seq_of(c.next_event()), 50u);
}

TEST(BrainClient, StreamAndPresenceGaps) {
  Broker b;
  auto c = b.connect();
  ASSERT_TRUE(c.subscribe_stream(7, 10));
  b.send(msg::net_stream_data_envelope(7, 12, "d"));
  b.send(msg::net_stream_data_envelope(8, 3, "e"));
  b.send(msg::net_presence_event_envelope({6, "connected", 1, "ab"}));
  b.send(msg::net_presence_event_envelope({9, "connected", 1, "ab"}));
  auto gap = c.next_event();
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error().message, "stream 7 gap: got seq 12 want 10");
  auto e = c.next_event();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->data, "e");
  EXPECT_TRUE(c.next_event());
  auto pgap = c.next_event();
  ASSERT_FALSE(pgap);
  EXPECT_EQ(pgap.error().message, "presence gap: got seq 9 want 7");
}

TEST(BrainClient, BadBase64MovesTheExpectation) {
  Broker b;
  auto c = b.connect();
  b.send(frame::Envelope::make("output", Json{{"session_id", 1}, {"seq", 0}, {"data_b64", "***"}}));
  b.output(1, 1);
  auto bad = c.next_event();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, IoKind::InvalidData);
  EXPECT_EQ(seq_of(c.next_event()), 1u);
}

TEST(BrainClient, WaitingCallsDiscardOtherEventsAndEndOnErrors) {
  Broker b;
  auto c = b.connect();
  b.output(1, 0);
  b.send(frame::Envelope::make("brain-restarted", Json{{"honored", false}}));
  b.send(msg::error_envelope("no network host"));
  auto st = c.net_status();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, IoKind::Other);
  EXPECT_EQ(st.error().message, "no network host");
  EXPECT_EQ(b.request().kind, "net-status");

  b.send(msg::envelope("net-sent", msg::NetSent{3, 8, true}));
  b.send(msg::envelope("net-sent", msg::NetSent{3, 9, false}));
  auto sent = c.net_stream_send(3, "hi", 9, false);
  ASSERT_TRUE(sent);
  ASSERT_TRUE(*sent);
  EXPECT_EQ((*sent)->op_id, 9u);
  EXPECT_FALSE((*sent)->applied_now);
  auto unacked = c.net_stream_send(3, "hi", std::nullopt, true);
  ASSERT_TRUE(unacked);
  EXPECT_FALSE(*unacked);
  EXPECT_EQ(b.request().payload["data_b64"], "aGk=");
  EXPECT_EQ(b.request().payload.contains("op_id"), false);
}

// Sends from several threads through a pumped client's sender arrive as whole frames,
// each thread's in its order, while the owner reads its events; a direct client has no
// sender.
TEST(BrainClient, AStreamSendersFramesStayWholeAcrossThreads) {
  Broker b;
  auto c = b.connect(true);
  const StreamSender sender = c.stream_sender();
  ASSERT_TRUE(sender);
  constexpr int kThreads = 4, kSends = 200;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kSends; ++i)
        ASSERT_TRUE(sender.send(uint64_t(t), std::to_string(i) + std::string(3000, char('a' + t)), false));
    });
  b.output(1, 0);
  EXPECT_EQ(seq_of(c.read_event(10s)), 0u);
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kSends; ++n) {
    auto req = b.request();
    ASSERT_EQ(req.kind, "net-stream-send");
    const int t = req.payload["stream_id"].get<int>();
    ASSERT_TRUE(t >= 0 && t < kThreads);
    auto bytes = base64::decode(req.payload["data_b64"].get<std::string>());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, std::to_string(next[size_t(t)]++) + std::string(3000, char('a' + t)));
  }
  for (auto& t : ts) t.join();

  Broker d;
  auto direct = d.connect();
  EXPECT_FALSE(direct.stream_sender());
  EXPECT_FALSE(direct.stream_sender().send(1, "x", false));
}

// The broker writes the record before its answer: the stream's first events may come
// first, and are read after the answer.
TEST(BrainClient, DialSendKeepsTheStreamEventsThatCameBeforeItsAnswer) {
  Broker b;
  auto c = b.connect();
  b.output(1, 0);  // another kind of event is dropped, as by any waiting call
  b.send(msg::net_stream_data_envelope(5, 0, "ack\n"));
  b.send(msg::net_stream_eof_envelope(5, 1));
  b.send(msg::envelope("net-dial-sent", msg::NetDialSent{2, 5, false}));
  const Json addr = {{"id", "k"}, {"addrs", Json::array()}};
  auto sent = c.net_dial_send(addr, "line\n", true);
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(sent->conn_id, 2u);
  EXPECT_EQ(sent->stream_id, 5u);
  EXPECT_FALSE(sent->dialed_now);
  auto req = b.request();
  EXPECT_EQ(req.kind, "net-dial-send");
  EXPECT_EQ(req.payload,
            (Json{{"addr", addr}, {"data_b64", base64::encode("line\n")}, {"held", true}, {"raw_answer", true}}));
  auto data = c.next_event();
  ASSERT_TRUE(data);
  ASSERT_TRUE(data->as<msg::NetStreamData>());
  EXPECT_EQ(data->data, "ack\n");
  auto eof = c.next_event();
  ASSERT_TRUE(eof);
  EXPECT_TRUE(eof->as<msg::NetStreamEof>());
  // Later events of the stream follow on.
  b.send(msg::net_stream_data_envelope(5, 1, "more"));
  auto more = c.next_event();
  ASSERT_TRUE(more);
  EXPECT_EQ(more->data, "more");
  EXPECT_FALSE(c.lacks_dial_send());
}

TEST(BrainClient, ABrokerWithoutDialSendIsRememberedAsSuch) {
  Broker b;
  auto c = b.connect();
  b.send(msg::error_envelope("no such conn 3"));
  auto other = c.net_dial_send(Json(1), "x", false);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "no such conn 3");
  EXPECT_FALSE(c.lacks_dial_send());
  b.send(msg::error_envelope(msg::unknown_command("\"net-dial-send\"")));
  auto unknown = c.net_dial_send(Json(1), "x", false);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "unknown command kind \"net-dial-send\"");
  EXPECT_TRUE(c.lacks_dial_send());
}

// A long body goes as it is to a broker that says it reads a raw dial-send; the client
// asks once and remembers the answer, and a short body after it goes raw too.
TEST(BrainClient, ALongDialSendGoesRawOnceTheBrokerSaysItReadsIt) {
  Broker b;
  auto c = b.connect();
  std::string big(BrainClient::kRawDialSendFrom, 'x');
  big[7] = '\0';
  big[8] = '\xff';
  b.send(frame::Envelope::make(msg::kDialSendRawReady, Json::object()));
  b.send(msg::net_stream_data_envelope(5, 0, "early"));  // kept through the question too
  b.send(msg::envelope("net-dial-sent", msg::NetDialSent{2, 5, false}));
  const Json addr = {{"id", "k"}, {"addrs", Json::array()}};
  auto sent = c.net_dial_send(addr, big, true);
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(sent->stream_id, 5u);
  EXPECT_TRUE(c.sends_raw_dial_send());
  EXPECT_EQ(b.request().kind, "net-dial-send-raw");
  auto body = codec::read_body(b.server);
  ASSERT_TRUE(body);
  auto raw = msg::read_raw_dial_send_body(*body);
  ASSERT_TRUE(raw);
  EXPECT_EQ(Json::parse(raw->request), (Json{{"addr", addr}, {"data_b64", ""}, {"held", true}, {"raw_answer", true}}));
  EXPECT_EQ(raw->bytes, big);
  auto early = c.next_event();
  ASSERT_TRUE(early);
  EXPECT_EQ(early->data, "early");

  b.send(msg::envelope("net-dial-sent", msg::NetDialSent{2, 6, false}));
  ASSERT_TRUE(c.net_dial_send(addr, "short\n", false));
  body = codec::read_body(b.server);
  ASSERT_TRUE(body);
  raw = msg::read_raw_dial_send_body(*body);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->bytes, "short\n");
}

// An older broker does not know the question: the body goes in base64 inside the JSON
// request on the same connection, and the question is not asked again.
TEST(BrainClient, ABrokerThatDoesNotReadARawDialSendGetsTheJsonForm) {
  Broker b;
  auto c = b.connect();
  ASSERT_TRUE(c.ask_raw_dial_send());
  EXPECT_EQ(b.request().kind, "net-dial-send-raw");
  b.send(msg::error_envelope(msg::unknown_command("\"net-dial-send-raw\"")));
  b.send(msg::envelope("net-dial-sent", msg::NetDialSent{2, 5, false}));
  const std::string big(BrainClient::kRawDialSendFrom, 'y');
  auto sent = c.net_dial_send(Json(1), big, false);
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_FALSE(c.sends_raw_dial_send());
  auto req = b.request();
  EXPECT_EQ(req.kind, "net-dial-send");
  EXPECT_EQ(req.payload["data_b64"], base64::encode(big));
  b.send(msg::envelope("net-dial-sent", msg::NetDialSent{2, 6, false}));
  ASSERT_TRUE(c.net_dial_send(Json(1), big, false));
  EXPECT_EQ(b.request().kind, "net-dial-send");
}

// A connection's first short dial-send goes as JSON, asking nothing; before its second
// the client asks without waiting, and from the answer on the records go raw.
TEST(BrainClient, ASenderThatStaysUpSendsRawFromItsSecondDialSendOn) {
  Broker b;
  auto c = b.connect();
  const Json addr = {{"id", "k"}, {"addrs", Json::array()}};
  b.send(msg::envelope("net-dial-sent", msg::NetDialSent{2, 5, false}));
  ASSERT_TRUE(c.net_dial_send(addr, "one\n", true));
  EXPECT_EQ(b.request().kind, "net-dial-send");
  b.send(frame::Envelope::make(msg::kDialSendRawReady, Json::object()));
  b.send(msg::net_stream_data_envelope(5, 0, "ack\n"));  // the first's answer, kept for its reader
  b.send(msg::envelope("net-dial-sent", msg::NetDialSent{2, 6, false}));
  auto second = c.net_dial_send(addr, "two\n", true);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->stream_id, 6u);
  EXPECT_EQ(b.request().kind, "net-dial-send-raw");
  auto req = b.request();
  EXPECT_EQ(req.kind, "net-dial-send");
  EXPECT_EQ(req.payload["data_b64"], base64::encode("two\n"));
  EXPECT_TRUE(c.sends_raw_dial_send());
  auto ack = c.next_event();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->data, "ack\n");
  b.send(msg::envelope("net-dial-sent", msg::NetDialSent{2, 7, false}));
  ASSERT_TRUE(c.net_dial_send(addr, "three\n", true));
  auto body = codec::read_body(b.server);
  ASSERT_TRUE(body);
  auto raw = msg::read_raw_dial_send_body(*body);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->bytes, "three\n");
}

// An older broker refuses the ask made along with the second send: the refusal is the
// ask's, not the send's, and the sends go on as JSON without asking again.
TEST(BrainClient, AnOlderBrokerRefusesTheAskAndTheSendsStayJson) {
  Broker b;
  auto c = b.connect();
  b.send(msg::envelope("net-dial-sent", msg::NetDialSent{2, 5, false}));
  ASSERT_TRUE(c.net_dial_send(Json(1), "one\n", false));
  EXPECT_EQ(b.request().kind, "net-dial-send");
  b.send(msg::error_envelope(msg::unknown_command("\"net-dial-send-raw\"")));
  b.send(msg::envelope("net-dial-sent", msg::NetDialSent{2, 6, false}));
  auto second = c.net_dial_send(Json(1), "two\n", false);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(b.request().kind, "net-dial-send-raw");
  EXPECT_EQ(b.request().kind, "net-dial-send");
  EXPECT_FALSE(c.sends_raw_dial_send());
  b.send(msg::envelope("net-dial-sent", msg::NetDialSent{2, 7, false}));
  ASSERT_TRUE(c.net_dial_send(Json(1), "three\n", false));
  EXPECT_EQ(b.request().kind, "net-dial-send");
}

// Frames the broker wrote together are read in one go and handed out one by one, a
// long one after short ones whole; a wait with nothing read ahead still ends at its
// deadline, and the frame that comes later is read.
TEST(BrainClient, FramesWrittenTogetherAreHandedOutWholeAndInOrder) {
  Broker b;
  auto c = BrainClient::connect_bounded(b.name, 7, 50ms);
  ASSERT_TRUE(c);
  b.server = b.listener.accept().value();
  ASSERT_TRUE(transport::expect_hello(b.server, frame::Role::Brain));
  std::string big(48 * 1024 + 11, '\0');  // past what one read takes ahead
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 253);
  b.send(msg::net_stream_data_envelope(5, 0, "ack\n"));
  b.send(msg::net_stream_eof_envelope(5, 1));
  b.send(msg::net_stream_data_envelope(6, 0, big));
  auto ack = c->read_event(2s);
  ASSERT_TRUE(ack) << ack.error().message;
  EXPECT_EQ(ack->data, "ack\n");
  auto eof = c->read_event(2s);
  ASSERT_TRUE(eof);
  EXPECT_TRUE(eof->as<msg::NetStreamEof>());
  auto long_one = c->read_event(2s);
  ASSERT_TRUE(long_one) << long_one.error().message;
  EXPECT_EQ(long_one->data, big);
  auto none = c->read_event(20ms);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, IoKind::TimedOut);
  b.send(msg::net_stream_data_envelope(5, 1, "late"));
  auto late = c->read_event(2s);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->data, "late");
}

TEST(BrainClient, InputNeedsASessionAndFollowsSpawn) {
  Broker b;
  auto c = b.connect();
  auto none = c.input(1, "ls\n");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, IoKind::NotFound);
  EXPECT_EQ(none.error().message, "no active session");
  b.send(msg::envelope("spawned", msg::Spawned{12, 345}));
  auto sp = c.spawn(msg::SpawnReq{.program = "sh", .rows = 24, .cols = 80});
  ASSERT_TRUE(sp);
  EXPECT_EQ(b.request().kind, "spawn");
  ASSERT_TRUE(c.input(1, "ls\n"));
  auto in = b.request();
  EXPECT_EQ(in.kind, "input");
  EXPECT_EQ(in.payload["session_id"], 12);
  EXPECT_EQ(in.payload["ack"], true);
}

// A bounded direct client gives up a wait without a reader thread (nothing on standard
// error) and still reads the frame that came late.
TEST(BrainClient, BoundedDirectDeadlineThenLateFrame) {
  Broker b;
  auto c = BrainClient::connect_bounded(b.name, 7, 50ms);
  ASSERT_TRUE(c);
  b.server = b.listener.accept().value();
  ASSERT_TRUE(transport::expect_hello(b.server, frame::Role::Brain));
  EXPECT_EQ(c->transport(), Transport::Direct);
  ::testing::internal::CaptureStderr();
  auto late = c->net_dial(nullptr, std::nullopt);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, IoKind::TimedOut);
  EXPECT_EQ(late.error().message, "brain IPC read deadline elapsed");
  b.send(frame::Envelope::make("brain-restarted", Json{{"honored", true}}));
  auto other = c->read_event(1s);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->as<frame::Envelope>()->kind, "brain-restarted");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(BrainClient, PumpedDeadlineThenLateFrameThenEnd) {
  Broker b;
  auto c = b.connect(true);
  EXPECT_EQ(c.transport(), Transport::Pumped);
  auto late = c.read_event(20ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, IoKind::TimedOut);
  EXPECT_EQ(late.error().message, "brain IPC read deadline elapsed");
  b.send(frame::Envelope::make("brain-restarted", Json{{"honored", true}}));
  auto other = c.next_event();
  ASSERT_TRUE(other);
  EXPECT_EQ(other->as<frame::Envelope>()->kind, "brain-restarted");
  b.server = {};  // the broker closes
  auto first = c.next_event();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, IoKind::UnexpectedEof);
  EXPECT_NE(first.error().message, "brain IPC reader thread ended (conn closed)");
  for (int i = 0; i < 2; ++i) {
    auto then = c.read_event(i == 0 ? std::optional<Duration>(1s) : std::nullopt);
    ASSERT_FALSE(then);
    EXPECT_EQ(then.error().message, "brain IPC reader thread ended (conn closed)");
  }
}

// Raw frames come to the client as their bytes alone, whole, on either transport; a
// JSON frame after them reads as before, and a frame announced past the bound ends the
// read with the bound's error.
TEST(BrainClient, RawFramesAndEnvelopesReadWholeOnEitherTransport) {
  for (bool pumped : {false, true}) {
    SCOPED_TRACE(pumped ? "pumped" : "direct");
    Broker b;
    auto c = b.connect(pumped);
    std::string big(300 << 10, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
    // More than the socket holds: written while the client reads.
    std::thread writer([&] {
      EXPECT_TRUE(b.server.write_all(msg::net_stream_raw_frame(9, 0, big)));
      EXPECT_TRUE(b.server.write_all(msg::session_output_raw_frame(4, 0, "out")));
      EXPECT_TRUE(b.server.write_all(msg::net_stream_raw_frame(9, 1, "")));
      // Past the string's inline room and under twice it: the size its growth passes on
      // is not the chunk's.
      EXPECT_TRUE(b.server.write_all(msg::net_stream_raw_frame(9, 2, "twenty bytes of data")));
      b.send(frame::Envelope::make("brain-restarted", Json{{"honored", true}}));
    });
    auto data = c.read_event(1s);
    ASSERT_TRUE(data);
    ASSERT_NE(data->as<msg::NetStreamData>(), nullptr);
    EXPECT_EQ(data->as<msg::NetStreamData>()->stream_id, 9u);
    EXPECT_EQ(data->data, big);
    auto out = c.read_event(1s);
    ASSERT_TRUE(out);
    ASSERT_NE(out->as<msg::OutputEvent>(), nullptr);
    EXPECT_EQ(out->as<msg::OutputEvent>()->session_id, 4u);
    EXPECT_EQ(out->data, "out");
    auto empty = c.read_event(1s);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->as<msg::NetStreamData>()->seq, 1u);
    EXPECT_EQ(empty->data, "");
    auto twenty = c.read_event(1s);
    ASSERT_TRUE(twenty);
    EXPECT_EQ(twenty->data, "twenty bytes of data");
    auto env = c.read_event(1s);
    ASSERT_TRUE(env);
    EXPECT_EQ(env->as<frame::Envelope>()->kind, "brain-restarted");
    writer.join();
    const uint32_t n = codec::MAX_FRAME_LEN + 1;
    const char len[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    ASSERT_TRUE(b.server.write_all(std::string_view(len, 4)));
    auto refused = c.read_event(1s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, codec::frame_too_large(n));
  }
}

}  // namespace
}  // namespace qiv::brain
