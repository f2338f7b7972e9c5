#include "daemon/broker/broker.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "broker_client.h"
#include "daemon/broker/stream_inbox.h"
#include "daemon/local/transport_names.h"
#include "net/transfer_records.h"
#include "testutil.h"

namespace qiv::broker {
namespace {

using qiv::testing::FrameClient;

// An in-memory network host: the broker's side of the contract, without peers.
class TableHost : public NetHostOps {
 public:
  std::mutex mu;
  int dials = 0;
  std::vector<std::string> sent;
  std::vector<uint64_t> finished;  // the streams sends finished, in order
  std::map<uint64_t, uint64_t> dial_ops, open_ops;
  std::set<uint64_t> conns, streams;
  std::set<uint64_t> unopenable;  // listed, but opening a stream on them fails
  bool fail_sends = false;
  uint64_t next_id = 1;
  std::atomic<int> unsubscribed{0};
  std::map<uint64_t, Conn> subscribers;  // by stream
  std::set<uint64_t> releasing;          // let go of at their end
  std::set<uint64_t> raw_subscribed;     // subscribed for raw frames
  int subscription_checks = 0;
  std::vector<uint64_t> unsubscribed_ids;
  std::atomic<int> addr_checks{0};

  std::string node_id() override { return std::string(64, 'a'); }
  Json own_addr() override { return Json{{"id", node_id()}, {"addrs", Json::array()}}; }
  uint64_t conn_count() override {
    std::lock_guard l(mu);
    return conns.size();
  }
  std::expected<void, std::string> check_addr(const Json& addr) override {
    ++addr_checks;
    if (!addr.is_object() || !addr.contains("addrs")) return std::unexpected(std::string("missing field `addrs`"));
    return {};
  }
  IoResult<Dialed> dial(const Json&) override {
    std::lock_guard l(mu);
    ++dials;
    uint64_t id = next_id++;
    conns.insert(id);
    return Dialed{id, std::string(64, 'b')};
  }
  void record_applied_dial(uint64_t op, uint64_t conn) override { dial_ops[op] = conn; }
  std::optional<uint64_t> applied_dial(uint64_t op) override {
    auto it = dial_ops.find(op);
    return it == dial_ops.end() ? std::nullopt : std::optional(it->second);
  }
  std::vector<msg::NetConnInfo> connections() override {
    std::lock_guard l(mu);
    std::vector<msg::NetConnInfo> out;
    for (uint64_t id : conns) out.push_back({id, std::string(64, 'b')});
    return out;
  }
  std::optional<std::string> conn(uint64_t id) override {
    if (!conns.count(id)) return std::nullopt;
    return std::string(64, 'b');
  }
  Json conn_info(uint64_t) override { return nullptr; }
  Dialed dial_loopback() override { return Dialed{99, node_id()}; }
  PairJoinOutcome pair_join(const std::string&, const std::string& code, const std::optional<Json>&) override {
    if (code == "000000") return {PairJoinOutcome::Kind::WrongCode, "", std::nullopt};
    return {PairJoinOutcome::Kind::Joined, "joined subnet 'home'", std::nullopt};
  }
  IoResult<uint64_t> open_stream(uint64_t conn_id) override {
    if (!conns.count(conn_id) || unopenable.count(conn_id))
      return io_fail(IoKind::NotFound, fmt::format("no such conn {}", conn_id));
    uint64_t id = next_id++;
    streams.insert(id);
    return id;
  }
  void record_applied_open(uint64_t op, uint64_t stream) override { open_ops[op] = stream; }
  std::optional<uint64_t> applied_open(uint64_t op) override {
    auto it = open_ops.find(op);
    return it == open_ops.end() ? std::nullopt : std::optional(it->second);
  }
  IoResult<> send(uint64_t stream, const std::string& bytes, bool finish) override {
    if (!streams.count(stream)) return io_fail(IoKind::NotFound, fmt::format("no such stream {}", stream));
    std::lock_guard l(mu);
    if (fail_sends && !bytes.empty()) return io_fail(IoKind::BrokenPipe, "stream stopped by peer");
    if (!bytes.empty() || !finish) sent.push_back(bytes);
    if (finish) finished.push_back(stream);
    if (finish && releasing.erase(stream)) subscribers.erase(stream);
    return {};
  }
  std::vector<uint64_t> finishes() {
    std::lock_guard l(mu);
    return finished;
  }
  std::vector<msg::NetStreamInfo> list_streams() override { return {}; }
  IoResult<> subscribe_stream(uint64_t stream, const Conn& conn, uint64_t) override {
    if (!streams.count(stream)) return io_fail(IoKind::NotFound, fmt::format("no such stream {}", stream));
    std::lock_guard l(mu);
    subscribers[stream] = conn;
    return {};
  }
  IoResult<> subscribe_stream_raw(uint64_t stream, const Conn& conn, uint64_t from) override {
    {
      std::lock_guard l(mu);
      raw_subscribed.insert(stream);
    }
    return subscribe_stream(stream, conn, from);
  }
  // A stream let go of at its end is answered (and so let go of) as soon as it is finished.
  bool release_at_end(uint64_t stream, const Conn& conn) override {
    std::lock_guard l(mu);
    auto it = subscribers.find(stream);
    if (it == subscribers.end() || it->second != conn) return false;
    releasing.insert(stream);
    return true;
  }
  void keep_subscribed(std::set<uint64_t>& ids, const Conn& conn) override {
    std::lock_guard l(mu);
    ++subscription_checks;
    std::erase_if(ids, [&](uint64_t id) {
      auto it = subscribers.find(id);
      return it == subscribers.end() || it->second != conn;
    });
  }
  void subscribe_presence(const Conn&, uint64_t) override {}
  void unsubscribe_stream(uint64_t stream, const Conn&) override {
    std::lock_guard l(mu);
    unsubscribed_ids.push_back(stream);
    ++unsubscribed;
  }
  void drop_presence_subscriber(const Conn&) override {}
};

class BrokerNetTest : public ::testing::Test {
 protected:
  void start(std::string journal_text = "", BrokerOptions options = {}) {
    if (!journal_text.empty()) qiv::testing::write_file(dir_.path() / "effects.log", journal_text);
    name_ = daemon::broker_socket_name(dir_.str());
    options.net_host = host_;
    auto b = Broker::bind_with(name_, dir_.path() / "effects.log", std::move(options));
    ASSERT_TRUE(b) << b.error().message;
    broker_ = *b;
    serve_ = std::thread([b = broker_] { (void)b->serve(); });
    client_ = FrameClient::connect(name_);
    ASSERT_TRUE(client_);
  }
  void TearDown() override {
    if (broker_) broker_->shutdown();
    if (serve_.joinable()) serve_.join();
  }
  Json reply(std::string_view kind, Json payload, std::string_view want) {
    client_->send(kind, std::move(payload));
    auto env = client_->read();
    EXPECT_TRUE(env);
    if (!env) return nullptr;
    EXPECT_EQ(env->kind, want) << env->payload.dump();
    return env->payload;
  }
  std::string journal() { return qiv::testing::read_file(dir_.path() / "effects.log"); }

  qiv::testing::TempDir dir_;
  std::string name_;
  std::shared_ptr<TableHost> host_ = std::make_shared<TableHost>();
  std::shared_ptr<Broker> broker_;
  std::thread serve_;
  std::optional<FrameClient> client_;
};

const Json kAddr = {{"id", std::string(64, 'b')}, {"addrs", Json::array()}};

TEST_F(BrokerNetTest, ARepeatedDialOpDialsOnce) {
  start();
  auto first = reply("net-dial", Json{{"addr", kAddr}, {"op_id", 7}}, "net-dialed");
  auto second = reply("net-dial", Json{{"addr", kAddr}, {"op_id", 7}}, "net-dialed");
  EXPECT_EQ(host_->dials, 1);
  EXPECT_EQ(first.at("applied_now"), true);
  EXPECT_EQ(second.at("applied_now"), false);
  EXPECT_EQ(first.at("conn_id"), second.at("conn_id"));
  EXPECT_EQ(second.at("op_id"), 7);
  EXPECT_EQ(journal(), "PENDING 0 7 net-dial\nDONE 0 7\n");
  // The same op id on a stream open finds the key done and opens nothing.
  EXPECT_EQ(reply("net-stream-open", Json{{"conn_id", 1}, {"op_id", 7}}, "error").at("message"), kOpenRestarted);
}

// A held dial takes the newest connection to the address's node; it dials only when
// there is none (another node's connections do not count).
TEST_F(BrokerNetTest, AHeldDialTakesTheNewestConnectionToTheNodeAndDialsWithoutOne) {
  start();
  auto first = reply("net-dial", Json{{"addr", kAddr}, {"held", true}}, "net-dialed");
  EXPECT_EQ(host_->dials, 1);
  EXPECT_EQ(first.at("applied_now"), true);
  auto second = reply("net-dial", Json{{"addr", kAddr}}, "net-dialed");
  EXPECT_EQ(host_->dials, 2);
  auto held = reply("net-dial", Json{{"addr", kAddr}, {"held", true}}, "net-dialed");
  EXPECT_EQ(host_->dials, 2);
  EXPECT_EQ(held.at("applied_now"), false);
  EXPECT_EQ(held.at("conn_id"), second.at("conn_id"));
  EXPECT_EQ(held.at("remote_id_hex"), std::string(64, 'b'));
  const Json other = {{"id", std::string(64, 'c')}, {"addrs", Json::array()}};
  EXPECT_EQ(reply("net-dial", Json{{"addr", other}, {"held", true}}, "net-dialed").at("applied_now"), true);
  EXPECT_EQ(host_->dials, 3);
}

TEST_F(BrokerNetTest, ADialDoneBeforeARestartAsksForAFreshOpId) {
  start("PENDING 0 7 net-dial\nDONE 0 7\n");
  EXPECT_EQ(reply("net-dial", Json{{"addr", kAddr}, {"op_id", 7}}, "error").at("message"), kDialRestarted);
  EXPECT_EQ(reply("net-dial", Json{{"addr", {{"id", "x"}}}, {"op_id", 7}}, "error").at("message"),
            "bad net-dial addr: missing field `addrs`");
  EXPECT_EQ(host_->dials, 0);
  EXPECT_EQ(journal(), "PENDING 0 7 net-dial\nDONE 0 7\n");
}

TEST_F(BrokerNetTest, AnOnlyPendingDialRunsAgain) {
  start("PENDING 0 7 net-dial\n");
  EXPECT_EQ(reply("net-dial", Json{{"addr", kAddr}, {"op_id", 7}}, "net-dialed").at("applied_now"), true);
  EXPECT_EQ(host_->dials, 1);
  EXPECT_EQ(journal(), "PENDING 0 7 net-dial\nPENDING 0 7 net-dial\nDONE 0 7\n");
}

TEST_F(BrokerNetTest, StreamsOpenSendAndSubscribe) {
  start();
  auto dialed = reply("net-dial", Json{{"addr", kAddr}}, "net-dialed");
  EXPECT_FALSE(dialed.contains("op_id"));
  uint64_t conn = dialed.at("conn_id").get<uint64_t>();
  auto opened = reply("net-stream-open", Json{{"conn_id", conn}, {"op_id", 2}}, "net-stream-opened");
  uint64_t stream = opened.at("stream_id").get<uint64_t>();
  Json send = {{"stream_id", stream}, {"data_b64", base64::encode("line\n")}, {"op_id", 3}};
  EXPECT_EQ(reply("net-stream-send", send, "net-sent").at("applied_now"), true);
  EXPECT_EQ(reply("net-stream-send", send, "net-sent").at("applied_now"), false);
  // Without an op id a send answers nothing on success, and errors as events.
  client_->send("net-stream-send", Json{{"stream_id", stream}, {"data_b64", base64::encode("x")}});
  EXPECT_EQ(reply("net-stream-send", Json{{"stream_id", 77}, {"data_b64", ""}}, "error").at("message"),
            "no such stream 77");
  EXPECT_EQ(host_->sent, (std::vector<std::string>{"line\n", "x"}));
  EXPECT_EQ(journal(), "PENDING 0 2 net-send\nDONE 0 2\nPENDING 0 3 net-send\nDONE 0 3\n");

  EXPECT_EQ(reply("net-stream-subscribe", Json{{"stream_id", 5000}, {"from_seq", 0}}, "error").at("message"),
            "no such stream 5000");
  client_->send("net-stream-subscribe", Json{{"stream_id", stream}, {"from_seq", 0}});
  EXPECT_EQ(reply("net-status", nullptr, "net-status-reply"),
            (Json{{"enabled", true}, {"node_id_hex", std::string(64, 'a')}, {"addr", host_->own_addr()}, {"conn_count", 1},
                  {"conns", Json::array({Json{{"conn_id", conn}, {"remote_id_hex", std::string(64, 'b')}}})}}));
  client_.reset();  // the subscription is withdrawn when the connection ends
  for (int i = 0; i < 2000 && host_->unsubscribed == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(host_->unsubscribed, 1);
}

TEST_F(BrokerNetTest, AnEndingConnectionFinishesTheStreamsItOpened) {
  start();
  uint64_t conn = reply("net-dial", Json{{"addr", kAddr}}, "net-dialed").at("conn_id").get<uint64_t>();
  uint64_t a = reply("net-stream-open", Json{{"conn_id", conn}, {"op_id", 2}}, "net-stream-opened").at("stream_id").get<uint64_t>();
  uint64_t b = reply("net-stream-open", Json{{"conn_id", conn}}, "net-stream-opened").at("stream_id").get<uint64_t>();
  // A stream another connection opened is that connection's to end.
  auto other = FrameClient::connect(name_);
  ASSERT_TRUE(other);
  other->send("net-stream-open", Json{{"conn_id", conn}});
  auto env = other->read();
  ASSERT_TRUE(env);
  uint64_t c = env->payload.at("stream_id").get<uint64_t>();
  // This connection writes on it and finishes `a` itself.
  client_->send("net-stream-send", Json{{"stream_id", c}, {"data_b64", base64::encode("x")}});
  EXPECT_EQ(reply("net-stream-send", Json{{"stream_id", a}, {"data_b64", ""}, {"finish", true}, {"op_id", 3}}, "net-sent")
                .at("applied_now"),
            true);
  EXPECT_EQ(host_->finishes(), std::vector<uint64_t>{a});
  client_.reset();
  for (int i = 0; i < 2000 && host_->finishes().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // `a` was finished already and `c` stays open.
  EXPECT_EQ(host_->finishes(), (std::vector<uint64_t>{a, b}));
  other.reset();
  for (int i = 0; i < 2000 && host_->finishes().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(host_->finishes(), (std::vector<uint64_t>{a, b, c}));
}

// A raw send is the enveloped send without an op id, its bytes as they are.
TEST_F(BrokerNetTest, ARawSendIsAStreamSend) {
  start();
  auto c = reply("net-dial", Json{{"addr", kAddr}}, "net-dialed").at("conn_id").get<uint64_t>();
  auto s =
      reply("net-stream-open", Json{{"conn_id", c}, {"op_id", 7}}, "net-stream-opened").at("stream_id").get<uint64_t>();
  const std::string bytes("raw\0\n\xff", 6);
  ASSERT_TRUE(client_->send_wire(msg::net_stream_raw_send_frame(s, "head\n", bytes, false)));
  ASSERT_TRUE(client_->send_wire(msg::net_stream_raw_send_frame(s, "", "", true)));
  // Nothing is answered: a status request after them comes back first.
  reply("net-status", nullptr, "net-status-reply");
  EXPECT_EQ(host_->sent, (std::vector<std::string>{"head\n" + bytes}));
  EXPECT_EQ(host_->finishes(), (std::vector<uint64_t>{s}));
  // A raw send to a stream the host does not hold is answered with its error.
  ASSERT_TRUE(client_->send_wire(msg::net_stream_raw_send_frame(s + 100, "", "x", false)));
  auto err = client_->read_kind("error");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->payload.at("message"), "no such stream " + std::to_string(s + 100));
}

// One request dials (or takes the held connection), opens, subscribes and writes with
// the stream finished; the answer names the connection and the stream.
TEST_F(BrokerNetTest, ADialSendTakesTheHeldConnectionAndFinishesItsStream) {
  start();
  const std::string data = base64::encode("line\n");
  auto first = reply("net-dial-send", Json{{"addr", kAddr}, {"data_b64", data}, {"held", true}}, "net-dial-sent");
  EXPECT_EQ(host_->dials, 1);
  EXPECT_EQ(first.at("dialed_now"), true);
  const uint64_t conn = first.at("conn_id").get<uint64_t>();
  const uint64_t stream = first.at("stream_id").get<uint64_t>();
  auto held = reply("net-dial-send", Json{{"addr", kAddr}, {"data_b64", data}, {"held", true}}, "net-dial-sent");
  EXPECT_EQ(host_->dials, 1);
  EXPECT_EQ(held.at("dialed_now"), false);
  EXPECT_EQ(held.at("conn_id"), conn);
  EXPECT_NE(held.at("stream_id"), stream);
  auto fresh = reply("net-dial-send", Json{{"addr", kAddr}, {"data_b64", data}}, "net-dial-sent");
  EXPECT_EQ(host_->dials, 2);
  EXPECT_EQ(fresh.at("dialed_now"), true);
  EXPECT_EQ(host_->sent, (std::vector<std::string>{"line\n", "line\n", "line\n"}));
  EXPECT_EQ(host_->finishes(), (std::vector<uint64_t>{stream, held.at("stream_id").get<uint64_t>(),
                                                      fresh.at("stream_id").get<uint64_t>()}));
  // Nothing went through the effect journal.
  EXPECT_EQ(journal(), "");
  // Each stream's subscription is withdrawn when the connection ends.
  client_.reset();
  for (int i = 0; i < 2000 && host_->unsubscribed < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(host_->unsubscribed, 3);
}

// A connection that stays open for many messages forgets each stream the host let go of
// at its end: only the streams it still reads are unsubscribed when it ends, however
// many messages went before.
TEST_F(BrokerNetTest, ALongLivedConnectionForgetsTheStreamsLetGoOfAtTheirEnd) {
  start();
  const std::string data = base64::encode("line\n");
  constexpr int kMessages = 2000;
  for (int i = 0; i < kMessages; ++i) {
    auto sent = reply("net-dial-send", Json{{"addr", kAddr}, {"data_b64", data}, {"held", true}, {"release_at_end", true}},
                      "net-dial-sent");
    ASSERT_EQ(sent.at("releases_at_end"), true);
  }
  // Asked for nothing: the connection keeps it to the end.
  auto kept = reply("net-dial-send", Json{{"addr", kAddr}, {"data_b64", data}, {"held", true}}, "net-dial-sent");
  EXPECT_FALSE(kept.contains("releases_at_end"));
  const uint64_t kept_id = kept.at("stream_id").get<uint64_t>();
  {
    std::lock_guard l(host_->mu);
    EXPECT_GT(host_->subscription_checks, 0);
    EXPECT_LE(host_->subscription_checks, kMessages / 32);  // not one look per message
  }
  client_.reset();
  // Unsubscribed in the order of their ids: the kept stream, the newest, comes last.
  auto unsubscribed = [&] {
    std::lock_guard l(host_->mu);
    return host_->unsubscribed_ids;
  };
  for (int i = 0; i < 4000 && (unsubscribed().empty() || unsubscribed().back() != kept_id); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto ids = unsubscribed();
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.back(), kept_id);
  EXPECT_LT(ids.size(), 64u) << "the connection still held the streams of every message";
}

// A dial-send that asks for its answer as raw frames subscribes its client so; one that
// does not (an older client) gets envelopes.
TEST_F(BrokerNetTest, ADialSendThatAsksForARawAnswerIsSubscribedRaw) {
  start();
  const std::string data = base64::encode("line\n");
  auto raw = reply("net-dial-send", Json{{"addr", kAddr}, {"data_b64", data}, {"held", true}, {"raw_answer", true}},
                   "net-dial-sent");
  auto framed = reply("net-dial-send", Json{{"addr", kAddr}, {"data_b64", data}, {"held", true}}, "net-dial-sent");
  std::lock_guard l(host_->mu);
  EXPECT_TRUE(host_->raw_subscribed.contains(raw.at("stream_id").get<uint64_t>()));
  EXPECT_FALSE(host_->raw_subscribed.contains(framed.at("stream_id").get<uint64_t>()));
  EXPECT_TRUE(host_->subscribers.contains(framed.at("stream_id").get<uint64_t>()));
}

// A dial-send that asks to have its answer held gets it in front of the stream's first
// event (one wake-up of the client for both), or alone once the hold's time is up, or in
// front of the error event of a write that failed.
TEST_F(BrokerNetTest, AHeldDialSendAnswerGoesWithTheStreamsFirstEventOrAloneInTime) {
  BrokerOptions options;
  options.hold_sent_for = std::chrono::milliseconds(1000);  // past any wait here, short of the reads' bound
  start("", std::move(options));
  const Json req = {{"addr", kAddr}, {"data_b64", base64::encode("line\n")}, {"held", true}, {"hold_sent", true}};
  // The conn the broker holds the answer on: the stream's subscriber, once it holds it.
  auto holding = [&]() -> std::pair<uint64_t, Conn> {
    std::pair<uint64_t, Conn> found;
    for (int i = 0; i < 2000 && !found.second; ++i) {
      {
        std::lock_guard l(host_->mu);
        for (const auto& [id, conn] : host_->subscribers)
          if (conn->held_until()) found = {id, conn};
      }
      if (!found.second) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return found;
  };
  ASSERT_TRUE(client_->send("net-dial-send", req));
  auto [stream, conn] = holding();
  ASSERT_TRUE(conn);
  // The peer's answer, as the host writes it to its subscriber.
  ASSERT_TRUE(conn->write(encode_stream_data_frame(stream, 0, "ack\n")));
  auto sent = client_->read();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->kind, "net-dial-sent");
  EXPECT_EQ(sent->payload.at("stream_id"), stream);
  auto data = client_->read();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->kind, "net-stream-data");

  // No answer comes: the broker lets its own go.
  ASSERT_TRUE(client_->send("net-dial-send", req));
  auto alone = client_->read();
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->kind, "net-dial-sent");
  EXPECT_GT(alone->payload.at("stream_id").get<uint64_t>(), stream);

  // A write that fails: the answer, then the error.
  host_->fail_sends = true;
  ASSERT_TRUE(client_->send("net-dial-send", req));
  auto before_error = client_->read();
  ASSERT_TRUE(before_error);
  EXPECT_EQ(before_error->kind, "net-dial-sent");
  auto err = client_->read_kind("error");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->payload.at("message"), "stream stopped by peer");

  // Without the key (an older client) nothing is held.
  host_->fail_sends = false;
  Json plain = req;
  plain.erase("hold_sent");
  auto now = reply("net-dial-send", plain, "net-dial-sent");
  std::lock_guard l(host_->mu);
  EXPECT_FALSE(host_->subscribers.at(now.at("stream_id").get<uint64_t>())->held_until());
}

TEST_F(BrokerNetTest, ADialSendPastAHeldConnectionItCannotUseDials) {
  start();
  const std::string data = base64::encode("x\n");
  auto first = reply("net-dial-send", Json{{"addr", kAddr}, {"data_b64", data}, {"held", true}}, "net-dial-sent");
  host_->unopenable.insert(first.at("conn_id").get<uint64_t>());
  auto next = reply("net-dial-send", Json{{"addr", kAddr}, {"data_b64", data}, {"held", true}}, "net-dial-sent");
  EXPECT_EQ(host_->dials, 2);
  EXPECT_EQ(next.at("dialed_now"), true);
  EXPECT_NE(next.at("conn_id"), first.at("conn_id"));
  // A write that fails comes after the answer, as an error event.
  host_->fail_sends = true;
  auto failed = reply("net-dial-send", Json{{"addr", kAddr}, {"data_b64", data}, {"held", true}}, "net-dial-sent");
  auto err = client_->read_kind("error");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->payload.at("message"), "stream stopped by peer");
  // The stream is finished all the same.
  EXPECT_EQ(host_->finishes().back(), failed.at("stream_id").get<uint64_t>());
}

TEST_F(BrokerNetTest, ADialSendWithABadPayloadIsRefusedBeforeAnyDial) {
  start();
  EXPECT_EQ(reply("net-dial-send", Json{{"addr", {{"id", "x"}}}, {"data_b64", ""}}, "error").at("message"),
            "bad net-dial-send addr: missing field `addrs`");
  auto bad = reply("net-dial-send", Json{{"addr", kAddr}, {"data_b64", "*"}}, "error").at("message").get<std::string>();
  EXPECT_TRUE(bad.starts_with("bad net-dial-send base64: ")) << bad;
  EXPECT_TRUE(reply("net-dial-send", Json{{"addr", kAddr}}, "error").at("message").get<std::string>().starts_with(
      "bad net-dial-send payload: "));
  EXPECT_EQ(host_->dials, 0);
}

std::string raw_dial_send_text(const std::string& req, std::string_view bytes) {
  return msg::raw_frame_head(msg::kRawDialSendMark, req.size(), 0, req.size() + bytes.size()) + req + std::string(bytes);
}

std::string raw_dial_send(const Json& request, std::string_view bytes) { return raw_dial_send_text(request.dump(), bytes); }

// The raw form of a dial-send carries its bytes as they are and is answered as the JSON
// one; the broker says it reads it when asked.
TEST_F(BrokerNetTest, ARawDialSendIsADialSend) {
  start();
  EXPECT_EQ(reply("net-dial-send-raw", Json::object(), "net-dial-send-raw-ready"), Json::object());
  const std::string bytes("raw\0\n\xff", 6);
  ASSERT_TRUE(client_->send_wire(raw_dial_send(Json{{"addr", kAddr}, {"data_b64", ""}, {"held", true}}, bytes)));
  auto sent = client_->read_kind("net-dial-sent");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->payload.at("dialed_now"), true);
  EXPECT_EQ(host_->sent, (std::vector<std::string>{bytes}));
  EXPECT_EQ(host_->finishes(), (std::vector<uint64_t>{sent->payload.at("stream_id").get<uint64_t>()}));

  // Bad ones are refused with the reason, and the connection goes on serving.
  auto error = [&](const std::string& frame) {
    EXPECT_TRUE(client_->send_wire(frame));
    auto err = client_->read_kind("error");
    return err ? err->payload.at("message").get<std::string>() : std::string();
  };
  std::string past_end = raw_dial_send(Json{{"addr", kAddr}, {"data_b64", ""}}, "");
  past_end[5] = '\x7f';  // the top byte of the request's length: far past the frame's end
  EXPECT_EQ(error(past_end), "bad net-dial-send-raw frame: its request runs past the frame's end");
  EXPECT_EQ(error(raw_dial_send(Json{{"addr", kAddr}, {"data_b64", "eA=="}}, "x")),
            "bad net-dial-send-raw payload: its bytes go after the request, not in data_b64");
  EXPECT_TRUE(error(raw_dial_send(Json{{"addr", kAddr}}, "x")).starts_with("bad net-dial-send-raw payload: "));
  EXPECT_EQ(error(raw_dial_send(Json{{"addr", {{"id", "x"}}}, {"data_b64", ""}}, "x")),
            "bad net-dial-send addr: missing field `addrs`");
  EXPECT_EQ(host_->dials, 1);
  reply("net-status", nullptr, "net-status-reply");

  // Its stream's subscription is withdrawn when the connection ends.
  client_.reset();
  for (int i = 0; i < 2000 && host_->unsubscribed < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(host_->unsubscribed, 1);
}

// A sender that stays up names the same node in request after request: the address is
// read and checked once, while a request that names another, or writes it otherwise, is
// read whole again; a bad request after a known address is refused as before.
TEST_F(BrokerNetTest, ARawDialSendNamingTheLastOnesAddressIsReadPastIt) {
  start();
  reply("net-dial-send-raw", Json::object(), "net-dial-send-raw-ready");
  const Json other = {{"id", std::string(64, 'c')}, {"addrs", Json::array()}};
  const std::string spaced = R"({"addr": {"id":")" + std::string(64, 'b') + R"(","addrs":[]},"data_b64":""})";
  const struct {
    std::string frame;
    int checks;  // check_addr calls after it
  } sends[] = {
      {raw_dial_send(Json{{"addr", kAddr}, {"data_b64", ""}, {"held", true}}, "1"), 1},
      {raw_dial_send(Json{{"addr", kAddr}, {"data_b64", ""}, {"held", true}, {"release_at_end", true}}, "2"), 1},
      {raw_dial_send(Json{{"addr", other}, {"data_b64", ""}}, "3"), 2},
      {raw_dial_send(Json{{"addr", kAddr}, {"data_b64", ""}}, "4"), 3},
      {raw_dial_send_text(spaced, "5"), 4},
      {raw_dial_send(Json{{"addr", kAddr}, {"data_b64", ""}}, "6"), 5},
      {raw_dial_send(Json{{"addr", kAddr}, {"data_b64", ""}}, "7"), 5},
  };
  for (const auto& s : sends) {
    ASSERT_TRUE(client_->send_wire(s.frame));
    ASSERT_TRUE(client_->read_kind("net-dial-sent"));
    EXPECT_EQ(host_->addr_checks, s.checks);
  }
  EXPECT_EQ(host_->sent, (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7"}));
  ASSERT_TRUE(client_->send_wire(raw_dial_send(Json{{"addr", kAddr}, {"data_b64", 7}}, "x")));
  auto err = client_->read_kind("error");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->payload.at("message").get<std::string>().starts_with("bad net-dial-send-raw payload: "));
  ASSERT_TRUE(client_->send_wire(raw_dial_send(Json{{"addr", kAddr}, {"data_b64", ""}}, "8")));
  ASSERT_TRUE(client_->read_kind("net-dial-sent"));
  EXPECT_EQ(host_->sent.back(), "8");
}

TEST_F(BrokerNetTest, LoopbackAndPairing) {
  start();
  EXPECT_EQ(reply("net-dial-loopback", nullptr, "net-dialed"),
            (Json{{"conn_id", 99}, {"remote_id_hex", std::string(64, 'a')}, {"applied_now", true}, {"remote_addr", nullptr}}));
  EXPECT_EQ(reply("pair-join", Json{{"subnet", "home"}, {"code", "000000"}}, "pair-joined"),
            (Json{{"ok", false}, {"class", "wrong-code"}, {"detail", "pairing confirmation failed (wrong code?)"}}));
  EXPECT_EQ(reply("pair-join", Json{{"subnet", "home"}, {"code", "1"}, {"responder_addr", nullptr}}, "pair-joined"),
            (Json{{"ok", true}, {"detail", "joined subnet 'home'"}}));
  EXPECT_EQ(reply("pair-join", Json{{"subnet", "home"}, {"code", "1"}, {"responder_addr", 5}}, "error").at("message"),
            "bad pair-join responder_addr: missing field `addrs`");
}

TEST(PairJoinReply, EveryOutcomeHasItsReply) {
  using K = PairJoinOutcome::Kind;
  struct Case {
    PairJoinOutcome o;
    Json want;
  } cases[] = {
      {{K::NoSeedHolder, "none answered", std::nullopt},
       {{"ok", false}, {"class", "no-seed-holder"}, {"detail", "no seed-holder found: none answered"}}},
      {{K::RateLimited, "", 30},
       {{"ok", false}, {"class", "rate-limited"}, {"retry_after_secs", 30}, {"detail", "rate-limited — retry in 30s"}}},
      {{K::RateLimited, "", std::nullopt},
       {{"ok", false}, {"class", "rate-limited"}, {"detail", "responder busy with another ceremony"}}},
      {{K::UnknownSubnet, "lab", std::nullopt},
       {{"ok", false}, {"class", "unknown-subnet"}, {"detail", "responder holds no subnet 'lab'"}}},
      {{K::ClockSkew, "", std::nullopt},
       {{"ok", false}, {"class", "clock-skew"}, {"detail", "TOTP step rejected — check this machine's clock"}}},
      {{K::Other, "relay down", std::nullopt}, {{"ok", false}, {"class", "other"}, {"detail", "relay down"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(rec::to_json(pair_join_reply(c.o)), c.want);
}


// ---- the broker writing a fetched file (net-stream-recv-file) ----

namespace recvfile {

const std::string kId = "xg-000000000000000000000001";

std::string resume(uint64_t offset, uint64_t total) { return wire::to_line(wire::XferResume{kId, offset, true, total, "t", {}}); }
std::string raw(std::string_view id, uint64_t at, std::string_view bytes) {
  return wire::raw_head(id, at, bytes.size()) + std::string(bytes);
}
std::string done(uint64_t total) { return wire::to_line(wire::XferDone{kId, total}); }

// What the client heard: the last note's place, the records passed on, an error, the end.
struct Heard {
  uint64_t upto = 0, received = 0;
  std::string records, error;
  bool ended = false;
};

// Feeds `stream` to a receiver writing into `file` (holding `have` already) in pieces of
// `piece` bytes, the stream's end after it, and collects the notes until the last.
Heard receive(TableHost& host, int fd, uint64_t have, const std::string& stream, size_t piece) {
  const uint64_t sid = 500;
  host.streams.insert(sid);
  auto heard_inbox = std::make_shared<StreamInbox>();
  auto started = FileReceiver::start(host, msg::NetStreamRecvFileReq{sid, kId, have, "fetch-line"}, Fd(::dup(fd)),
                                     StreamInbox::conn(heard_inbox));
  EXPECT_TRUE(started) << started.error();
  if (!started) return {};
  Conn sub;
  {
    std::lock_guard l(host.mu);
    sub = host.subscribers.at(sid);
  }
  uint64_t seq = 0;
  for (size_t at = 0; at < stream.size(); at += piece)
    (void)sub->inbox()->put_data(sid, seq++, SharedBytes(stream.substr(at, piece)));
  (void)sub->inbox()->put_event(msg::net_stream_eof_envelope(sid, seq));
  Heard h;
  for (std::deque<StreamInbox::Item> items; !h.ended && h.error.empty();) {
    items.clear();
    if (!heard_inbox->take(items, std::chrono::milliseconds(5000))) break;
    for (auto& it : items) {
      if (!it.event || it.event->kind != msg::kRecvFileNote) continue;
      auto n = rec::from_json<msg::NetRecvFileNote>(it.event->payload);
      EXPECT_TRUE(n);
      if (!n) continue;
      h.upto = n->upto, h.received = n->received, h.records += n->records, h.error = n->error, h.ended = n->ended;
      if (h.records.find("\"done\"") != std::string::npos) h.ended = true;  // nothing more is written
    }
  }
  started->reset();  // its connection's end: the receiver stops and lets go
  std::lock_guard l(host.mu);
  EXPECT_EQ(host.sent.back(), "fetch-line");  // sent, finished, once subscribed
  EXPECT_EQ(host.finished.back(), sid);
  return h;
}

}  // namespace recvfile

TEST(FileReceiver, WritesTheStreamsChunksIntoTheFileItWasHandedWithTheClientsChecks) {
  using namespace recvfile;
  const std::string data = "abcdefghij";
  // Longer than one gathered write: written in parts, each at its place.
  std::string big(150001, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  struct Case {
    std::string name;
    std::string before;  // the file as the client holds it (sized to the total at the resume)
    uint64_t have;
    std::string stream;
    std::string want_file;
    std::string want_error;  // its beginning
    uint64_t want_upto;
  };
  const Case cases[] = {
      {"from 0", "", 0, resume(0, 10) + raw(kId, 0, "abcd") + raw(kId, 4, "efghij") + done(10), data, "", 10},
      {"the client's prefix is taken up", "abcd", 4, resume(4, 10) + raw(kId, 4, "efghij") + done(10), data, "", 10},
      {"a resume at 0 truncates what the client held", "zzzzzzzzzzzzzzzz", 4, resume(0, 10) + raw(kId, 0, data) + done(10),
       data, "", 10},
      {"an older node's chunk records", "", 0, wire::chunk_line(kId, 0, data) + done(10), data, "", 10},
      {"another transfer's chunks and what follows the done are not written", "", 0,
       resume(0, 10) + raw("xg-other", 0, "XXXXXXXXXX") + raw(kId, 0, data) + done(10) + raw(kId, 0, "YYYYYYYYYY"), data,
       "", 10},
      {"a resume past what the client holds", "ab", 2, resume(4, 10) + raw(kId, 4, "efghij"), "ab",
       "the node offered to continue past what this side holds", 2},
      {"a chunk past the total (each piece is checked as it comes)", "", 0,
       resume(0, 10) + raw(kId, 0, "abcdef") + raw(kId, 8, "ijkl"), "abcdef" + std::string(4, '\0'), "chunk at 8 with ",
       6},
      {"a chunk longer than a gathered write, after a short one", "", 0,
       resume(0, big.size() + 10) + raw(kId, 0, data) + raw(kId, 10, big) + done(big.size() + 10), data + big, "",
       big.size() + 10},
  };
  for (const auto& c : cases)
    for (size_t piece : {size_t{3}, size_t{4096}, size_t{1} << 20}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      qiv::testing::TempDir dir;
      const auto path = dir.path() / "f.part";
      qiv::testing::write_file(path, c.before);
      Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
      ASSERT_TRUE(fd);
      TableHost host;
      auto h = receive(host, fd.get(), c.have, c.stream, piece);
      EXPECT_EQ(h.error.substr(0, c.want_error.size()), c.want_error) << h.error;
      EXPECT_EQ(h.upto, c.want_upto);
      EXPECT_EQ(qiv::testing::read_file(path), c.want_file);
      if (c.want_error.empty()) {
        EXPECT_NE(h.records.find("\"done\""), std::string::npos) << h.records;
      }
    }
}

TEST(FileReceiver, RefusesADescriptorItCannotWriteAFileThrough) {
  qiv::testing::TempDir dir;
  qiv::testing::write_file(dir.path() / "f", "x");
  TableHost host;
  host.streams.insert(1);
  for (int flags : {O_RDONLY, O_WRONLY | O_APPEND}) {
    Fd fd(::open((dir.path() / "f").c_str(), flags | O_CLOEXEC));
    auto r = FileReceiver::start(host, msg::NetStreamRecvFileReq{1, "xg-1", 0, "line"}, std::move(fd),
                                 StreamInbox::conn(std::make_shared<StreamInbox>()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "net-stream-recv-file: the descriptor is not a regular file open for writing");
  }
  EXPECT_TRUE(host.sent.empty());  // nothing went on the stream
}

}  // namespace
}  // namespace qiv::broker
