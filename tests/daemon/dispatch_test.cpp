#include "daemon/peer/dispatch.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include "broker_client.h"
#include "daemon/peer/attachhost.h"
#include "daemon/run/daemon_run.h"
#include "daemon/local/seedmap.h"
#include "daemon/local/transport_names.h"
#include "net/ndjson.h"
#include "platform/base64.h"
#include "testutil.h"

namespace qiv::dispatch {
namespace {

using namespace std::chrono_literals;

TEST(Classify, FirstLinesByTheirMembers) {
  struct Case {
    const char* line;
    InboundKind want;
  };
  const Case cases[] = {
      {R"({"kind":"request","sync_id":"s"})", InboundKind::Sync},
      {R"({"kind":"request","session_id":1,"endpoint":"e","event":"x"})", InboundKind::Attach},
      {R"({"kind":"request","endpoint":"e","event":"x"})", InboundKind::Rest},
      {R"({"kind":"request","owner":"o","shell_ref":"r"})", InboundKind::ShellLink},
      {R"({"kind":"request","serve_probe":null})", InboundKind::ServeProbe},
      {R"({"kind":"request"})", InboundKind::Unknown},
      {R"({"kind":"query"})", InboundKind::Update},
      {R"({"kind":"status_query"})", InboundKind::Update},
      {R"({"kind":"row"})", InboundKind::NotifFeed},
      {R"({"kind":"fetch"})", InboundKind::Xfer},
      {R"({"kind":"push"})", InboundKind::Xfer},
      {R"({"kind":"roster","ask":false})", InboundKind::RosterFeed},
      {R"({"kind":"message","target":"t","op_id":1})", InboundKind::Unknown},
      {R"({"kind":5,"target":"t","op_id":1})", InboundKind::WanFeed},
      {R"({"target":null,"op_id":null})", InboundKind::WanFeed},
      {R"({"subnet":"s","instance":{}})", InboundKind::RegistryFeed},
      {R"({"subnet":"s","node":"n","label":"l"})", InboundKind::RegistryFeed},
      {R"({"subnet":"s","node":"n"})", InboundKind::Unknown},
      {R"([1,2])", InboundKind::Unknown},
      {R"(5)", InboundKind::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(Json::parse(c.line)), c.want) << c.line;
}

// A long first line is read for its shape: the same class as its whole value gives, its
// long values passed over, its short ones kept; what is not one JSON object is refused.
TEST(Classify, ALongFirstLineByItsShape) {
  const std::string body(SHAPE_ONLY_ABOVE, 'x');
  const std::string wan = R"({"target":"bob","from":"a\"b","body":")" + body + R"(\"\\}","op_id":"n:cli:1"})";
  auto shape = first_line_value(wan);
  ASSERT_TRUE(shape);
  EXPECT_EQ(classify(*shape), InboundKind::WanFeed);
  EXPECT_EQ(shape->at("from"), "a\"b");
  EXPECT_TRUE(shape->at("body").is_null());
  EXPECT_EQ(classify(*first_line_value(R"({"kind":"push","rows":[{"a":"}"},[1,2]],"pad":")" + body + "\"}")),
            InboundKind::Xfer);
  EXPECT_EQ(classify(*first_line_value(R"( {"subnet":"s","instance":{"n":1}, "pad":")" + body + "\"} ")),
            InboundKind::RegistryFeed);
  for (const std::string& bad : {R"({"target":"bob","op_id":1,"body":")" + body, R"({"target":")" + body + R"("} x)",
                                 R"({"target" "x","op_id":")" + body + "\"}", "[" + body + "]"})
    EXPECT_FALSE(first_line_value(bad)) << bad.substr(0, 40);
  // A string may end just after an escaped backslash.
  EXPECT_EQ(first_line_value(R"({"target":"b","from":"c\\","op_id":"n","pad":")" + body + "\"}")->at("from"), "c\\");
  // Short lines are parsed whole, as ever.
  EXPECT_EQ(first_line_value(R"({"target":"a","op_id":1})")->at("op_id"), 1);
}

// A message's line, read straight from its text when it has its sender's shape, is the
// value the parser gives; any line the parser refuses stays refused.
TEST(Classify, AMessagesFirstLineIsTheValueTheParserGives) {
  const std::string lines[] = {
      R"({"target":"bob","from":"alice@0a1b","body":"ping","op_id":"n:cli:7"})",
      R"({"target":"t","from":"f","body":"a\"b\\c\/d\be\ff\ng\rh\ti\u00e9\ud83d\ude00\u0000","op_id":"o"})",
      R"({"target":"t","from":"f","body":"","op_id":""})",
      R"({"target":"t","from":"f","body":")" + std::string(5000, 'x') + R"(","op_id":"o"})",  // past the straight reach
      R"({"target":"t","from":"f","op_id":"o","body":"b"})",
      R"({"target":"t","from":"f","body":"b","op_id":"o","kind":"row"})",
      R"({"target":"t","from":"f","body":"b","op_id":"o"} )",
      "{\"target\":\"t\",\"from\":\"f\",\"body\":\"caf\xc3\xa9 \xf0\x9f\x98\x80\",\"op_id\":\"o\"}",
      R"({"target":"t,\"body\":","from":"f","op_id":"n:cli:9","body":"a\"b\u00e9\n,\"op_id\":"})",
  };
  for (const auto& line : lines) {
    auto got = first_line_value(line);
    ASSERT_TRUE(got) << line.substr(0, 60);
    EXPECT_EQ(got->dump(), Json::parse(line).dump()) << line.substr(0, 60);
    EXPECT_EQ(classify(*got), classify(Json::parse(line))) << line.substr(0, 60);
  }
  const std::string refused[] = {
      R"({"target":"t","from":"f","body":"\ud83d","op_id":"o"})",  // a lone surrogate
      R"({"target":"t","from":"f","body":"b\q","op_id":"o"})",
      "{\"target\":\"t\",\"from\":\"f\",\"body\":\"raw\nbreak\",\"op_id\":\"o\"}",
      "{\"target\":\"t\",\"from\":\"f\",\"body\":\"bad \xff\",\"op_id\":\"o\"}",
      "{\"target\":\"t\",\"from\":\"f\",\"body\":\"over \xc0\xaf\",\"op_id\":\"o\"}",
      "{\"target\":\"t\",\"from\":\"f\",\"body\":\"half \xed\xa0\x80\",\"op_id\":\"o\"}",
      "{\"target\":\"t\",\"from\":\"f\",\"body\":\"past \xf4\x90\x80\x80\",\"op_id\":\"o\"}",
      R"({"target":"t","from":"f","body":"b","op_id":"o"}{"x":1})",
  };
  for (const auto& line : refused) {
    EXPECT_FALSE(Json::accept(line)) << line;
    EXPECT_FALSE(first_line_value(line)) << line;
  }

  // As the loop reads them: a message of its sender's own shape is its record, whose
  // shape classifies as the line does, and which is the record the parsed line decodes
  // to; any other line is the value above.
  // The sender's own shape, the key after the body or before it.
  const bool straight[] = {true, true, true, false, true, false, false, true, true};
  static_assert(std::size(straight) == std::size(lines));
  for (size_t i = 0; i < std::size(lines); ++i) {
    const std::string& line = lines[i];
    const FirstLine first = read_first_line_of(line);
    ASSERT_TRUE(first.value()) << line.substr(0, 60);
    EXPECT_EQ(classify(*first.value()), classify(Json::parse(line))) << line.substr(0, 60);
    if (straight[i]) {
      ASSERT_TRUE(first.message) << line.substr(0, 60);
      EXPECT_FALSE(first.parsed);
      EXPECT_EQ(*first.message, *rec::from_json<wire::WanMessage>(Json::parse(line))) << line.substr(0, 60);
    } else {
      EXPECT_FALSE(first.message) << line.substr(0, 60);
      EXPECT_EQ(first.value()->dump(), Json::parse(line).dump()) << line.substr(0, 60);
    }
  }
  for (size_t i = 0; i < std::size(refused); ++i) {
    EXPECT_FALSE(read_first_line_of(refused[i]).message) << refused[i];
    EXPECT_FALSE(read_first_line_of(refused[i]).value()) << refused[i];
  }
}

TEST(Outcome, DebugFormQuotesTheText) {
  EXPECT_EQ((DispatchOutcome{DispatchOutcome::Kind::Unknown, {}}).debug(), "Unknown");
  EXPECT_EQ((DispatchOutcome{DispatchOutcome::Kind::Failed, "broker never answered"}).debug(),
            "Failed(\"broker never answered\")");
  EXPECT_EQ((DispatchOutcome{DispatchOutcome::Kind::Served, "a \"b\"\n"}).debug(), "Served(\"a \\\"b\\\"\\n\")");
}

// A daemon on a fresh home that runs the dispatcher with `services` while its network
// host runs, and a broker client of it.
struct DispatchingDaemon {
  explicit DispatchingDaemon(std::shared_ptr<Services> services, std::map<InboundKind, WholeService> whole = {}) {
    daemon::ForegroundOptions options;
    options.net = daemon::NetOptions{endpoint::BindMode{endpoint::BIND_LOOPBACK, 0}, true, {}, {}, {}, services};
    options.net->whole_services = std::move(whole);
    done = std::async(std::launch::async,
                      [this, o = std::move(options)]() mutable { return daemon::run_foreground(home.path(), std::move(o)); });
    for (int i = 0; i < 4000 && !seedmap::ping(seed()); ++i) std::this_thread::sleep_for(5ms);
    auto c = brain::BrainClient::connect(daemon::broker_socket_name(home.str()), 1);
    if (c) client.emplace(std::move(*c));
    EXPECT_TRUE(client.has_value()) << c.error().message;
  }
  ~DispatchingDaemon() {
    client.reset();
    EXPECT_TRUE(seedmap::stop(seed()));
    auto r = done.get();
    EXPECT_TRUE(r) << r.error().message;
  }
  std::string seed() const { return daemon::seed_socket_name(home.str()); }
  // A new stream on this node's loopback connection (dialled on first use), or none.
  std::optional<uint64_t> open_stream() {
    if (!conn_id) {
      auto conn = client->net_dial_loopback();
      EXPECT_TRUE(conn) << conn.error().message;
      if (!conn) return std::nullopt;
      conn_id = conn->conn_id;
    }
    auto opened = client->net_stream_open(*conn_id, std::nullopt);
    EXPECT_TRUE(opened) << opened.error().message;
    if (!opened) return std::nullopt;
    return opened->stream_id;
  }

  qiv::testing::TempDir home;
  std::future<IoResult<>> done;
  std::optional<brain::BrainClient> client;
  std::optional<uint64_t> conn_id;
};

// What the test service saw, shared with its detached stream thread.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> streams;  // whole contents, one per call
};

TEST(Dispatch, AStreamOnTheLoopbackIsClassifiedAndServedFromItsFirstByte) {
  auto seen = std::make_shared<Seen>();
  auto services = std::make_shared<Services>();
  (*services)[InboundKind::WanFeed] = [seen](brain::BrainClient& c, uint64_t id,
                                             const std::string&) -> std::expected<std::string, std::string> {
    if (!c.subscribe_stream(id, 0)) return std::unexpected(std::string("subscribe failed"));
    std::string all;
    for (;;) {
      auto ev = c.next_event();
      if (!ev) return std::unexpected(ev.error().message);
      if (ev->as<msg::NetStreamData>()) all += ev->data;
      if (ev->as<msg::NetStreamEof>()) break;
    }
    (void)c.net_stream_send(id, "ok\n", 1, true);
    std::lock_guard l(seen->mu);
    seen->streams.push_back(all);
    seen->cv.notify_all();
    return "delivered";
  };
  DispatchingDaemon d(services);
  ASSERT_TRUE(d.client);
  auto& c = d.client;
  auto opened = d.open_stream();
  ASSERT_TRUE(opened);
  const std::string line = "{\"target\":\"a\",\"op_id\":1}\n{\"second\":true}\n";
  ASSERT_TRUE(c->net_stream_send(*opened, line, 2, true));
  ASSERT_TRUE(c->subscribe_stream(*opened, 0));
  std::string reply;
  for (;;) {
    auto ev = c->next_event();
    ASSERT_TRUE(ev) << ev.error().message;
    if (ev->as<msg::NetStreamData>()) reply += ev->data;
    if (ev->as<msg::NetStreamEof>()) break;
  }
  EXPECT_EQ(reply, "ok\n");
  {
    std::unique_lock l(seen->mu);
    ASSERT_TRUE(seen->cv.wait_for(l, 20s, [&] { return !seen->streams.empty(); }));
    EXPECT_EQ(seen->streams, std::vector<std::string>{line});
  }

  // A first line in two pieces, and more after it: the service still reads every byte
  // once, in order, though the dispatcher's read took the first two chunks before it.
  auto second = d.open_stream();
  ASSERT_TRUE(second);
  const std::vector<std::string> pieces{"{\"target\":\"b\",", "\"op_id\":2}\nmore-1\n", "more-2\n", "more-3\n"};
  for (size_t i = 0; i < pieces.size(); ++i) {
    ASSERT_TRUE(c->net_stream_send(*second, pieces[i], 10 + i, i + 1 == pieces.size()));
    std::this_thread::sleep_for(50ms);
  }
  {
    std::unique_lock l(seen->mu);
    ASSERT_TRUE(seen->cv.wait_for(l, 20s, [&] { return seen->streams.size() == 2; }));
    EXPECT_EQ(seen->streams[1], pieces[0] + pieces[1] + pieces[2] + pieces[3]);
  }

  // The streams this client opened were never dispatched.
  EXPECT_EQ(seen->streams.size(), 2u);
}

// An attach for a session this node does not have is answered by ending the stream at
// once, and that answer is the service's outcome, not its failure: the stream counts as
// served and leaves no diagnostic.
TEST(Dispatch, AnAttachForAnUnknownSessionIsServedAsARefusal) {
  auto seen = std::make_shared<Seen>();
  auto ctx = std::make_shared<peer::Context>();
  auto services = std::make_shared<Services>();
  (*services)[InboundKind::Attach] = [seen, ctx](brain::BrainClient& c, uint64_t id,
                                                 const std::string& peer) -> std::expected<std::string, std::string> {
    auto r = peer::serve_attach(c, id, peer, *ctx);
    std::lock_guard l(seen->mu);
    seen->streams.push_back(r ? "served: " + *r : "failed: " + r.error());
    seen->cv.notify_all();
    return r;
  };
  DispatchingDaemon d(services);
  ASSERT_TRUE(d.client);
  ctx->home = d.home.path();
  for (const auto& request : {wire::AttachRequest{.session_id = 4242},
                              wire::AttachRequest{.session_id = 0, .endpoint = std::string("nobody")}}) {
    auto opened = d.open_stream();
    ASSERT_TRUE(opened);
    ASSERT_TRUE(d.client->net_stream_send(*opened, ndjson::encode_record(wire::AttachRecord{request}), std::nullopt,
                                          false));
    ASSERT_TRUE(d.client->subscribe_stream(*opened, 0));
    std::string reply;
    for (;;) {
      auto ev = d.client->read_event(60s);
      ASSERT_TRUE(ev) << ev.error().message;
      if (ev->as<msg::NetStreamData>()) reply += ev->data;
      if (ev->as<msg::NetStreamEof>()) break;
    }
    // Nothing but the refusal, which names its cause.
    EXPECT_EQ(reply, "{\"kind\":\"refused\",\"cause\":\"no_session\"}\n");
  }
  std::unique_lock l(seen->mu);
  ASSERT_TRUE(seen->cv.wait_for(l, 20s, [&] { return seen->streams.size() == 2; }));
  const std::string want = "served: " + std::string(peer::kAttachRefusedUnknown);
  EXPECT_EQ(seen->streams, (std::vector<std::string>{want, want}));
}

// Polls `done` for up to 20 s.
template <class F>
bool settles(F done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Message streams one after another are served on the broker connection the first one
// was served on, given back after each: a flow of messages makes no connection (and no
// broker thread) per message. The service marks the connection it was handed, so a
// connection used again shows the marks of the streams before.
void streams_share_one_broker_connection(InboundKind kind, const std::string& first_line) {
  auto marks = std::make_shared<std::vector<uint64_t>>();
  auto mu = std::make_shared<std::mutex>();
  auto services = std::make_shared<Services>();
  (*services)[kind] = [marks, mu](brain::BrainClient& c, uint64_t id,
                                                  const std::string&) -> std::expected<std::string, std::string> {
    if (!c.subscribe_stream(id, 0)) return std::unexpected(std::string("subscribe failed"));
    for (;;) {
      auto ev = c.next_event();
      if (!ev) return std::unexpected(ev.error().message);
      if (auto* e = ev->as<msg::NetStreamEof>(); e && e->stream_id == id) break;
    }
    {
      std::lock_guard l(*mu);
      marks->push_back(++c.stamp_counter());
    }
    (void)c.net_stream_send(id, "ok\n", std::nullopt, true);
    return "delivered";
  };
  DispatchingDaemon d(services);
  ASSERT_TRUE(d.client);
  auto& c = d.client;
  for (int i = 0; i < 5; ++i) {
    auto opened = d.open_stream();
    ASSERT_TRUE(opened);
    ASSERT_TRUE(c->net_stream_send(*opened, first_line, 100 + i, true));
    ASSERT_TRUE(c->subscribe_stream(*opened, 0));
    std::string reply;
    for (;;) {
      auto ev = c->next_event();
      ASSERT_TRUE(ev) << ev.error().message;
      if (auto* dt = ev->as<msg::NetStreamData>(); dt && dt->stream_id == *opened) reply += ev->data;
      if (auto* e = ev->as<msg::NetStreamEof>(); e && e->stream_id == *opened) break;
    }
    EXPECT_EQ(reply, "ok\n");
    // The served side lets go of its stream before its connection serves the next.
    ASSERT_TRUE(c->release_stream(*opened));
    ASSERT_TRUE(settles([&] {
      std::lock_guard l(*mu);
      return marks->size() == static_cast<size_t>(i + 1);
    }));
  }
  std::lock_guard l(*mu);
  // A stream may come while the connection before it is still on its way back to the
  // pool, and then takes one made ahead: at most two connections are new, and one
  // serves three streams or more. A connection per message would mark every stream 1.
  EXPECT_LE(std::ranges::count(*marks, uint64_t{1}), 2) << fmt::format("{}", fmt::join(*marks, ","));
  EXPECT_GE(std::ranges::max(*marks), uint64_t{3}) << fmt::format("{}", fmt::join(*marks, ","));
  // Both ends let go of every stream: none of them is left in the host's table.
  EXPECT_TRUE(settles([&] {
    auto now = c->net_streams();
    return now && now->empty();
  }));
}

// The stream's data until its end, and whether it ended.
std::string read_reply(brain::BrainClient& c, uint64_t stream_id) {
  std::string reply;
  for (;;) {
    auto ev = c.read_event(60s);
    if (!ev) return reply + "<" + ev.error().message + ">";
    if (auto* dt = ev->as<msg::NetStreamData>(); dt && dt->stream_id == stream_id) reply += ev->data;
    if (auto* e = ev->as<msg::NetStreamEof>(); e && e->stream_id == stream_id) return reply + "<end>";
  }
}

// A message the host holds whole (its record and its end) is served in the daemon's
// own process: the whole service is handed its bytes, its answer goes back with the
// end, no broker road is taken and the stream is gone from the host's table once
// answered. A stream that has not ended when its first line is whole goes by the
// broker road, from its first byte.
TEST(Dispatch, AMessageHeldWholeIsServedWithoutTheBrokerRoad) {
  auto seen = std::make_shared<Seen>();
  auto services = std::make_shared<Services>();
  (*services)[InboundKind::WanFeed] = [seen](brain::BrainClient& c, uint64_t id,
                                             const std::string&) -> std::expected<std::string, std::string> {
    if (!c.subscribe_stream(id, 0)) return std::unexpected(std::string("subscribe failed"));
    {
      std::lock_guard l(seen->mu);
      seen->streams.push_back("broker road");
      seen->cv.notify_all();
    }
    std::string all;
    for (;;) {
      auto ev = c.next_event();
      if (!ev) return std::unexpected(ev.error().message);
      if (ev->as<msg::NetStreamData>()) all += ev->data;
      if (ev->as<msg::NetStreamEof>()) break;
    }
    (void)c.net_stream_send(id, "by broker: " + all, std::nullopt, true);
    return "delivered";
  };
  std::map<InboundKind, WholeService> whole;
  whole[InboundKind::WanFeed].serve = [seen](std::string bytes, OneRecord, const std::string&, WholeReply reply) {
    {
      std::lock_guard l(seen->mu);
      seen->streams.push_back("whole: " + bytes);
      seen->cv.notify_all();
    }
    reply(WholeAnswer{"ok\n", "served", {}});
  };
  DispatchingDaemon d(services, std::move(whole));
  ASSERT_TRUE(d.client);
  auto& c = d.client;
  const std::string line = "{\"target\":\"a\",\"op_id\":1}\n";
  for (int i = 0; i < 3; ++i) {
    auto opened = d.open_stream();
    ASSERT_TRUE(opened);
    ASSERT_TRUE(c->subscribe_stream(*opened, 0));
    ASSERT_TRUE(c->net_stream_send(*opened, line, std::nullopt, true));
    EXPECT_EQ(read_reply(*c, *opened), "ok\n<end>");
    ASSERT_TRUE(c->release_stream(*opened));
  }
  {
    std::lock_guard l(seen->mu);
    EXPECT_EQ(seen->streams, std::vector<std::string>(3, "whole: " + line));
  }
  // Both ends let go of every stream: none is left in the host's table.
  EXPECT_TRUE(settles([&] {
    auto now = c->net_streams();
    return now && now->empty();
  }));

  // Still open once its first line is whole: its service reads it over the broker.
  auto open = d.open_stream();
  ASSERT_TRUE(open);
  ASSERT_TRUE(c->subscribe_stream(*open, 0));
  ASSERT_TRUE(c->net_stream_send(*open, line, std::nullopt, false));
  {
    std::unique_lock l(seen->mu);
    ASSERT_TRUE(seen->cv.wait_for(l, 20s, [&] { return seen->streams.size() == 4; }));
    EXPECT_EQ(seen->streams.back(), "broker road");
  }
  ASSERT_TRUE(c->net_stream_send(*open, "more\n", std::nullopt, true));
  EXPECT_EQ(read_reply(*c, *open), "by broker: " + line + "more\n<end>");
}

// A stream that is one record and its line feed is handed to its whole service with the
// record as the loop read it: a message of its sender's own shape as its record, any
// other line as its parsed value, but only when that says what a strict reading of the
// text does: no key twice, no nested value. Any other stream comes as its bytes alone.
TEST(Dispatch, AOneRecordStreamIsHandedOnParsedOnlyWhenTheValueSaysWhatItsTextDoes) {
  enum How { None, Value, Record };
  struct Case {
    std::string bytes;
    How how;
  };
  const std::vector<Case> cases{
      {"{\"target\":\"a\",\"op_id\":\"1\"}\n", Value},
      {"{ \"target\" : \"a:\\\"b\\\",\\\\\" , \"op_id\" : \"1\", \"n\": 2 }\r\n", Value},
      {"{\"target\":\"a\",\"op_id\":\"1\"}", None},  // no line feed: no record
      {"{\"target\":\"a\",\"op_id\":\"1\"}\n{\"target\":\"b\",\"op_id\":\"2\"}\n", None},
      {"{\"target\":\"a\",\"op_id\":\"1\",\"op_id\":\"2\"}\n", None},  // a strict reading refuses it
      {"{\"target\":\"a\",\"op_id\":\"1\",\"x\":{\"y\":1,\"y\":2}}\n", None},
      {"{\"target\":\"a\",\"from\":\"f\",\"body\":\"caf\xc3\xa9\\n\\u0001\",\"op_id\":\"1\"}\n", Record},
      {"{\"target\":\"a\",\"from\":\"f\",\"body\":\"b\",\"op_id\":\"1\"}", None},
      {"{\"target\":\"a\",\"from\":\"f\",\"body\":\"b\",\"op_id\":\"1\"}\n{\"target\":\"a\",\"op_id\":\"2\"}\n", None},
  };
  auto seen = std::make_shared<Seen>();
  std::map<InboundKind, WholeService> whole;
  whole[InboundKind::WanFeed].serve = [seen](std::string bytes, OneRecord one, const std::string&, WholeReply reply) {
    {
      std::lock_guard l(seen->mu);
      seen->streams.push_back(bytes + "=" +
                              (one.message ? "record " + rec::to_json(*one.message).dump()
                                           : one.value ? one.value->dump() : std::string("none")));
    }
    reply(WholeAnswer{"ok\n", "served", {}});
  };
  // Routed as any stream is: its class needs a service, which none of these reaches.
  auto services = std::make_shared<Services>();
  (*services)[InboundKind::WanFeed] = [](brain::BrainClient&, uint64_t,
                                         const std::string&) -> std::expected<std::string, std::string> {
    return std::unexpected(std::string("the broker road was taken"));
  };
  DispatchingDaemon d(services, std::move(whole));
  ASSERT_TRUE(d.client);
  auto& c = d.client;
  for (const auto& k : cases) {
    auto opened = d.open_stream();
    ASSERT_TRUE(opened);
    ASSERT_TRUE(c->subscribe_stream(*opened, 0));
    ASSERT_TRUE(c->net_stream_send(*opened, k.bytes, std::nullopt, true));
    EXPECT_EQ(read_reply(*c, *opened), "ok\n<end>") << k.bytes;
    ASSERT_TRUE(c->release_stream(*opened));
    std::lock_guard l(seen->mu);
    ASSERT_FALSE(seen->streams.empty()) << k.bytes;
    const std::string parsed = k.how == None ? "" : Json::parse(k.bytes.substr(0, k.bytes.find('\n'))).dump();
    const std::string want = k.bytes + "=" + (k.how == Record ? "record " + parsed : k.how == Value ? parsed : "none");
    EXPECT_EQ(seen->streams.back(), want);
  }
}

TEST(Dispatch, MessageStreamsOneAfterAnotherShareOneBrokerConnection) {
  streams_share_one_broker_connection(InboundKind::WanFeed, "{\"target\":\"a\",\"op_id\":1}\n");
}

// So do a member's registry and notification feeds, which every member sends every
// other one each period.
TEST(Dispatch, RegistryAndNotificationFeedsShareOneBrokerConnectionToo) {
  streams_share_one_broker_connection(InboundKind::RegistryFeed,
                                      "{\"subnet\":\"home\",\"node\":\"n\",\"label\":\"l\",\"epoch\":1}\n");
  streams_share_one_broker_connection(InboundKind::NotifFeed, "{\"kind\":\"row\"}\n");
}

// A WanFeed service that only counts the streams it was handed.
std::shared_ptr<Services> counting_services(std::shared_ptr<std::atomic<int>> called) {
  auto services = std::make_shared<Services>();
  (*services)[InboundKind::WanFeed] = [called](brain::BrainClient&, uint64_t,
                                               const std::string&) -> std::expected<std::string, std::string> {
    ++*called;
    return "served";
  };
  return services;
}

// A peer that opens a stream and never finishes its first line gets the stream given up
// (its end from this side) instead of holding one of the daemon's threads for good.
TEST(Dispatch, AStreamWhoseFirstLineNeverEndsIsGivenUp) {
  auto called = std::make_shared<std::atomic<int>>(0);
  DispatchingDaemon d(counting_services(called));
  ASSERT_TRUE(d.client);
  auto& c = d.client;
  auto opened = d.open_stream();
  ASSERT_TRUE(opened);
  ASSERT_TRUE(c->net_stream_send(*opened, "{\"target\":\"a\",", 1, false));
  ASSERT_TRUE(c->subscribe_stream(*opened, 0));
  bool ended = false;
  while (!ended) {
    auto ev = c->read_event(60s);
    ASSERT_TRUE(ev) << ev.error().message;
    ended = ev->as<msg::NetStreamEof>() != nullptr;
  }
  EXPECT_EQ(called->load(), 0);
}

// Streams whose first line is not whole hold no place: a peer with more of them than it
// may have served at once still gets its next whole stream served at once, well before
// the unfinished ones are given up.
TEST(Dispatch, UnfinishedFirstLinesDoNotKeepAWholeOneWaiting) {
  auto called = std::make_shared<std::atomic<int>>(0);
  DispatchingDaemon d(counting_services(called));
  ASSERT_TRUE(d.client);
  auto& c = d.client;
  for (uint64_t i = 0; i < STREAMS_PER_PEER + 8; ++i) {
    auto opened = d.open_stream();
    ASSERT_TRUE(opened);
    ASSERT_TRUE(c->net_stream_send(*opened, "{\"target\":\"a\",", 100 + i, false));
  }
  std::this_thread::sleep_for(200ms);  // the dispatcher has seen them all
  auto whole = d.open_stream();
  ASSERT_TRUE(whole);
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(c->net_stream_send(*whole, "{\"target\":\"a\",\"op_id\":1}\n", 1, true));
  while (called->load() == 0 && std::chrono::steady_clock::now() - sent < FIRST_LINE_WAIT)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(called->load(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, FIRST_LINE_WAIT / 2);
}

// Services that each hold their stream until released, counting how many of each kind
// are being served at once and how many were served at all.
struct Holding {
  std::mutex mu;
  std::condition_variable cv;
  std::map<InboundKind, int> running;
  std::map<InboundKind, int> served;
  bool released = false;

  Service service(InboundKind kind) {
    return [this, kind](brain::BrainClient&, uint64_t, const std::string&) -> std::expected<std::string, std::string> {
      std::unique_lock l(mu);
      ++running[kind];
      ++served[kind];
      cv.notify_all();
      cv.wait(l, [&] { return released; });
      --running[kind];
      return "served";
    };
  }
  // True once `pred` holds, within 30 s.
  template <class P>
  bool eventually(P pred) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 30s, [&] { return pred(); });
  }
  void release() {
    std::lock_guard l(mu);
    released = true;
    cv.notify_all();
  }
};

// A session takes a driver and 32 viewers, and a peer's terminals on it are served at
// once however many other streams the peer has in service: attach streams count apart.
// The peer's other streams keep their own cap.
TEST(Dispatch, AttachStreamsAreServedBesideAPeersOtherStreams) {
  auto holding = std::make_shared<Holding>();
  auto services = std::make_shared<Services>();
  (*services)[InboundKind::WanFeed] = holding->service(InboundKind::WanFeed);
  (*services)[InboundKind::Attach] = holding->service(InboundKind::Attach);
  {
    DispatchingDaemon d(services);
    ASSERT_TRUE(d.client);
    auto& c = d.client;
    auto send_line = [&](const std::string& line, uint64_t op) {
      auto opened = d.open_stream();
      ASSERT_TRUE(opened);
      ASSERT_TRUE(c->net_stream_send(*opened, line + "\n", op, false));
    };
    uint64_t op = 1;
    for (size_t i = 0; i < STREAMS_PER_PEER; ++i) send_line(R"({"target":"a","op_id":1})", op++);
    ASSERT_TRUE(holding->eventually([&] { return holding->running[InboundKind::WanFeed] == int(STREAMS_PER_PEER); }));
    send_line(R"({"target":"a","op_id":2})", op++);  // one past the cap: it waits
    constexpr int kTerminals = 33;                     // a driver and 32 viewers
    for (int i = 0; i < kTerminals; ++i)
      send_line(R"({"kind":"request","session_id":7,"from_seq":0,"intent":"viewer"})", op++);
    EXPECT_TRUE(holding->eventually([&] { return holding->running[InboundKind::Attach] == kTerminals; }));
    {
      std::lock_guard l(holding->mu);
      EXPECT_EQ(holding->running[InboundKind::WanFeed], int(STREAMS_PER_PEER));
    }
    holding->release();
    EXPECT_TRUE(
        holding->eventually([&] { return holding->served[InboundKind::WanFeed] == int(STREAMS_PER_PEER) + 1; }));
  }
  holding->release();  // whatever happened above, no service thread waits past the test
}

}  // namespace
}  // namespace qiv::dispatch
