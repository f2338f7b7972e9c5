#include "qiv/send/wansend.h"

#include <gtest/gtest.h>

#include <thread>

#include "daemon/local/codec.h"
#include "daemon/peer/feeds.h"
#include "daemon/local/transport_names.h"
#include "net/feed_records.h"
#include "net/ndjson.h"
#include "platform/base64.h"
#include "platform/clock.h"
#include "qiv/endpoint/endpoint_list.h"
#include "testutil.h"

namespace qiv::wansend {
namespace {

using subnet_registry::Instance;
using subnet_registry::Status;

const std::string kSelf(64, 'a');
const std::string kNorth = "1" + std::string(63, 'b');
const std::string kSouth = "2" + std::string(63, 'c');

Instance inst(const std::string& node, std::optional<std::string> label, Status status = Status::Active) {
  Instance i;
  i.node = node;
  i.status = status;
  i.node_label = std::move(label);
  return i;
}

Snapshots snapshots() {
  Snapshots s;
  s["fleet"].by_id["relay"] = {inst(kNorth, "north"), inst(kSouth, "south")};
  s["fleet"].by_id["bob"] = {inst(kNorth, "north")};
  s["fleet"].by_id["mine"] = {inst(kSelf, "here")};
  s["fleet"].by_id["odd"] = {inst("beef", std::nullopt)};
  s["work"].by_id["twin"] = {inst(kNorth, "north")};
  s["fleet"].by_id["twin"] = {inst(kSouth, "south")};
  s["fleet"].by_id["gone"] = {inst(kSouth, "south", Status::Offline)};
  return s;
}

std::string text_of(const std::variant<Resolved, WanSendOutcome>& r) {
  if (const auto* ok = std::get_if<Resolved>(&r)) return "resolved " + ok->id + " " + ok->node;
  const auto& o = std::get<WanSendOutcome>(r);
  if (const auto* a = std::get_if<sent::Ambiguous>(&o)) return "ambiguous " + a->detail;
  if (std::holds_alternative<sent::NotFound>(o)) return "not found";
  if (const auto* f = std::get_if<sent::Failed>(&o)) return "failed " + f->error;
  return "sent";
}

TEST(WanResolve, TargetsResolveOrAreRefusedWithCopyPasteCandidates) {
  const auto snaps = snapshots();
  auto addr_of = [](std::string_view node) -> std::expected<Json, std::string> {
    if (node.size() != 64) return std::unexpected("not a node key");
    return Json(std::string(node));
  };
  auto none_hidden = [](std::string_view, std::string_view) { return false; };
  struct Case {
    std::string target;
    std::string want;
  };
  const Case cases[] = {
      {"bob@north", "resolved bob " + kNorth},
      {"bob@NORTH", "resolved bob " + kNorth},
      {"bob@" + kNorth.substr(0, 6), "resolved bob " + kNorth},
      {"bob", "resolved bob " + kNorth},
      {"relay", "ambiguous several nodes hold 'relay' — pick one: relay@north, relay@south"},
      {"twin", "ambiguous 'twin' exists in several subnets — pick one: fleet:twin, work:twin"},
      {"work:twin", "resolved twin " + kNorth},
      {"mine", "not found"},
      {"mine@here", "not found"},
      {"ghost@north", "not found"},
      {"nosuch:bob", "not found"},
      {"odd", "failed no dialable address for beef: not a node key"},
      {"gone", "resolved gone " + kSouth},  // offline only: still spooled for on its node
      {"b ad@north", "failed bad address: AddrError { part: Id, source: BadChar { ch: ' ', pos: 1 } }"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(resolve(snaps, kSelf, c.target, addr_of, none_hidden)), c.want) << c.target;
  // Hidden in its only subnet: absent.
  auto hide_bob = [](std::string_view, std::string_view id) { return id == "bob"; };
  EXPECT_EQ(text_of(resolve(snaps, kSelf, "bob@north", addr_of, hide_bob)), "not found");
}

TEST(EndpointListing, RemoteRowsByNodeLabelAndNoControlCharacters) {
  subnet_registry::SubnetRegistry reg;
  reg.by_id["bob"] = {inst(kNorth, "no\x1b[31mrth")};
  reg.by_id["bob"][0].resources = std::string("builds\x07 things");
  auto rows = cli::subnet_rows(reg);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].node_label, "no[31mrth");
  EXPECT_EQ(rows[0].description, "builds things");
  EXPECT_EQ(cli::printable("a\xc2\x9b" "b\x7f" "c\u00e9"), "abc\u00e9");
}

// A broker played by the test, on a socket of its own: one connection, the requests it
// reads kept in order, each answered by `answer` with the frames it returns (a kPause
// frame is a wait between two, never sent). A stream the sender lets go of is answered
// here and kept apart, in `released`; so is one it asks to take back (`withdraw_asked`),
// answered by `withdraws`, or as a broker without the request when that is none.
constexpr std::string_view kPause = "test-pause";
frame::Envelope pause_ms(int ms) { return frame::Envelope::make(std::string(kPause), Json{{"ms", ms}}); }

struct ScriptedBroker {
  qiv::testing::TempDir dir;
  std::string name = daemon::broker_socket_name(dir.str());
  transport::LocalListener listener = transport::bind(name).value();
  std::vector<frame::Envelope> requests;
  std::vector<uint64_t> released;
  std::vector<uint64_t> withdraw_asked;
  std::optional<bool> withdraws;
  std::optional<std::string> withdrawn_why;  // what the broker says about one it took back
  std::thread serving;

  void serve(std::function<std::vector<frame::Envelope>(const frame::Envelope&)> answer) {
    serving = std::thread([this, answer = std::move(answer)] {
      auto server = listener.accept();
      if (!server || !transport::expect_hello(*server, frame::Role::Brain)) return;
      for (;;) {
        auto req = codec::read_frame<frame::Envelope>(*server);
        if (!req) return;
        // As a broker that reads no raw dial-send: a sender that stays up asks once.
        if (req->kind == "net-dial-send-raw") {
          if (!codec::write_frame(*server, msg::error_envelope(msg::unknown_command("\"net-dial-send-raw\"")))) return;
          continue;
        }
        if (req->kind == "net-stream-release") {
          const uint64_t id = req->payload.at("stream_id").get<uint64_t>();
          released.push_back(id);
          if (!codec::write_frame(*server, frame::Envelope::make(msg::kStreamReleased, Json{{"stream_id", id}}))) return;
          continue;
        }
        if (req->kind == "net-stream-withdraw") {
          const uint64_t id = req->payload.at("stream_id").get<uint64_t>();
          withdraw_asked.push_back(id);
          const auto said = withdraws ? msg::envelope(msg::kStreamWithdrawn, msg::NetStreamWithdrawn{id, *withdraws, withdrawn_why})
                                      : msg::error_envelope(msg::unknown_command("\"net-stream-withdraw\""));
          if (!codec::write_frame(*server, said)) return;
          continue;
        }
        requests.push_back(*req);
        for (const auto& f : answer(*req)) {
          if (f.kind == kPause) {
            std::this_thread::sleep_for(std::chrono::milliseconds(f.payload.at("ms").get<int>()));
            continue;
          }
          if (!codec::write_frame(*server, f)) return;
        }
      }
    });
  }
  brain::BrainClient connect() { return brain::BrainClient::connect_bounded(name, 1, std::chrono::seconds(5)).value(); }
  std::vector<std::string> kinds() {
    if (serving.joinable()) serving.join();
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r.kind);
    return out;
  }
};

// The op id of the WanMessage in a record's bytes.
std::string op_in(std::string_view bytes) {
  ndjson::RecvBuffer buf;
  auto records = ndjson::read_record<wire::WanMessage>(buf, bytes);
  return records.size() == 1 ? records[0].op_id : std::string();
}

const Resolved kBob{"bob", kNorth, Json{{"id", kNorth}, {"addrs", Json::array()}}};

TEST(WanSendMessage, OneRequestCarriesTheRecordAndTheAnswerMayComeFirst) {
  ScriptedBroker b;
  b.serve([](const frame::Envelope& req) -> std::vector<frame::Envelope> {
    if (req.kind != "net-dial-send") return {msg::error_envelope("unexpected " + req.kind)};
    auto bytes = base64::decode(req.payload.at("data_b64").get<std::string>()).value();
    // The peer's acknowledgement ahead of the broker's answer.
    return {msg::net_stream_data_envelope(4, 0, peer::ack_line(op_in(bytes))),
            msg::envelope("net-dial-sent", msg::NetDialSent{1, 4, false})};
  });
  {
    auto client = b.connect();
    bool travelled = false;
    MessageOptions options;
    options.while_travelling = [&] { travelled = true; };
    auto out = send_message(client, [&] { return b.connect(); }, kBob, "alice", "hi", "n:cli:1", options);
    ASSERT_TRUE(std::holds_alternative<sent::Sent>(out));
    EXPECT_TRUE(travelled);
  }
  EXPECT_EQ(b.kinds(), std::vector<std::string>{"net-dial-send"});
  EXPECT_EQ(b.released, std::vector<uint64_t>{4});  // answered: the sender lets go of its stream
  EXPECT_EQ(b.requests[0].payload.at("held"), true);
  EXPECT_EQ(op_in(base64::decode(b.requests[0].payload.at("data_b64").get<std::string>()).value()), "n:cli:1");
}

// A broker that lets go of the stream at its end is asked to, and is then not asked to
// release it: the end that comes after the answer is read past by the next message.
TEST(WanSendMessage, ABrokerThatReleasesAtTheEndIsNotAskedAgain) {
  ScriptedBroker b;
  uint64_t next_stream = 4;
  b.serve([&next_stream](const frame::Envelope& req) -> std::vector<frame::Envelope> {
    if (req.kind != "net-dial-send" || req.payload.value("release_at_end", false) != true)
      return {msg::error_envelope("unexpected " + req.kind)};
    auto bytes = base64::decode(req.payload.at("data_b64").get<std::string>()).value();
    const uint64_t id = next_stream++;
    msg::NetDialSent sent{1, id, false, true};
    return {msg::envelope("net-dial-sent", sent), msg::net_stream_data_envelope(id, 0, peer::ack_line(op_in(bytes))),
            msg::net_stream_eof_envelope(id, 1)};
  });
  {
    auto client = b.connect();
    auto reconnect = [&] { return b.connect(); };
    ASSERT_TRUE(std::holds_alternative<sent::Sent>(send_message(client, reconnect, kBob, "alice", "hi", "n:cli:1")));
    ASSERT_TRUE(std::holds_alternative<sent::Sent>(send_message(client, reconnect, kBob, "alice", "hi", "n:cli:2")));
  }
  EXPECT_EQ(b.kinds(), (std::vector<std::string>{"net-dial-send", "net-dial-send"}));
  EXPECT_TRUE(b.released.empty());
}

// A target that is not listening: its node keeps the message and says so.
TEST(WanSendMessage, AnAnswerThatTheNodeSpooledItIsQueued) {
  ScriptedBroker b;
  b.serve([](const frame::Envelope& req) -> std::vector<frame::Envelope> {
    auto bytes = base64::decode(req.payload.at("data_b64").get<std::string>()).value();
    return {msg::envelope("net-dial-sent", msg::NetDialSent{1, 4, false}),
            msg::net_stream_data_envelope(4, 0, peer::ack_line(op_in(bytes), true))};
  });
  {
    auto client = b.connect();
    auto out = send_message(client, [&] { return b.connect(); }, kBob, "alice", "hi", "n:cli:1");
    EXPECT_TRUE(std::holds_alternative<sent::Sent>(out) && std::get<sent::Sent>(out).queued);
  }
  EXPECT_EQ(b.kinds(), std::vector<std::string>{"net-dial-send"});
}

// The host holds a connection that leads nowhere (the node went without a word) and a
// dial made for the message gets no handshake: the send names the node offline once
// the node had its time to show itself, not when the host would give up. The record
// went onto the held connection: the node may hold it, and is not said to have been
// reached by nothing, unless the broker took it back as one that provably never reached
// the node. Table: what the broker answers when asked to take it back, and the text.
TEST(WanSendMessage, ANodeThatNeverShowsItselfIsOfflineWithinTheBound) {
  const std::string may_arrive =
      "node north (1bbbbbbb…) is offline: it went silent with the message unanswered (no acknowledgement within "
      "0.7s), so it may still arrive should the node come back";
  const std::string reached_nothing = "node north (1bbbbbbb…) is offline: nothing reached it within 0.7s";
  const std::string last_try = " (last try: no connection to it was made in time)";
  struct Case {
    const char* name;
    std::optional<bool> withdraws;
    std::string text;
    std::optional<std::string> why;  // the broker's reason for taking it back
    bool whole = false;              // `text` is the whole failure, not its start
  };
  const Case cases[] = {
      {"a broker without the request", std::nullopt, may_arrive},
      {"the node may hold it", false, may_arrive},
      // A broker that tells no reason (an older build, or a node heard since): the text
      // callers parse, exactly as it always was.
      {"it never reached the node, and is taken back", true, reached_nothing + last_try, std::nullopt, true},
      {"taken back with a reason", true,
       reached_nothing + ": its port refused the message (no daemon runs there)" + last_try,
       "its port refused the message (no daemon runs there)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBroker b;
    b.withdraws = c.withdraws;
    b.withdrawn_why = c.why;
    b.serve([](const frame::Envelope& req) -> std::vector<frame::Envelope> {
      if (req.payload.value("held", false)) return {msg::envelope("net-dial-sent", msg::NetDialSent{1, 4, false})};
      return {};  // the dial goes on, with no answer in sight
    });
    Resolved to = kBob;
    to.node_label = "north";
    MessageOptions options;
    options.offline_after = std::chrono::milliseconds(700);
    options.held_ack_bound = std::chrono::milliseconds(200);
    const auto began = std::chrono::steady_clock::now();
    WanSendOutcome out;
    {
      auto client = b.connect();
      out = send_message(client, [&] { return b.connect(); }, to, "alice", "hi", "n:cli:1", options);
    }
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(std::holds_alternative<sent::Failed>(out)) << text_of(out);
    if (c.whole)
      EXPECT_EQ(std::get<sent::Failed>(out).error, c.text);
    else
      EXPECT_TRUE(std::get<sent::Failed>(out).error.starts_with(c.text)) << std::get<sent::Failed>(out).error;
    EXPECT_LT(took, std::chrono::seconds(5));  // a ceiling only: far below the host's own bound
    auto kinds = b.kinds();
    ASSERT_EQ(kinds.size(), 2u);
    EXPECT_TRUE(b.requests[0].payload.value("held", false));
    EXPECT_FALSE(b.requests[1].payload.value("held", false));
    EXPECT_EQ(b.withdraw_asked, std::vector<uint64_t>{4});  // the held try's stream
  }
}

// The record went onto the held connection and was not answered; the dial made right
// after reaches the node, which proves a member of no subnet shared with it (it
// detached): it ran throughout, so no copy waits in it for later, and the failure does
// not say it may still arrive. But it may have delivered the record and cut the
// connection before its answer left, so the failure never says nothing reached it (the
// caller would send it again, and it would arrive twice). A node that was away in
// between (a dial found nothing: it may have crashed holding the record, and come back
// detached) keeps the warning. Table: how the held try ended, whether the node was away
// after, and the failure's text.
TEST(WanSendMessage, ANodeThatServesNoSharedSubnetRightAfterMayHaveTakenTheRecord) {
  const std::string refused = "seed-proof failed: peer is not a subnet member";
  const std::string may_have_taken =
      "node north (1bbbbbbb…) is offline: it left the subnets it shares with this node with the message unanswered (no "
      "acknowledgement within 0.7s), so it may have taken it before it left; it takes nothing from this node now (last "
      "try: " +
      refused + ")";
  const std::string may_arrive =
      "node north (1bbbbbbb…) is offline: it went silent with the message unanswered (no acknowledgement within "
      "0.7s), so it may still arrive should the node come back (last try: " +
      refused + ")";
  struct Case {
    const char* name;
    bool ends_on_held;
    bool away_after;
    std::string text;
  };
  const Case cases[] = {
      {"unanswered on the held connection", false, false, may_have_taken},
      {"the held connection cut before the answer", true, false, may_have_taken},
      {"cut, then away for a while", true, true, may_arrive},
      {"unanswered, then away for a while", false, true, may_arrive},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBroker b;
    const auto back_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(c.away_after ? 450 : 0);
    b.serve([&](const frame::Envelope& req) -> std::vector<frame::Envelope> {
      if (req.kind == "net-status") return {msg::error_envelope("no such connection")};
      if (!req.payload.value("held", false)) {
        if (std::chrono::steady_clock::now() < back_at) return {msg::error_envelope("dial failed: no answer")};
        return {msg::error_envelope(refused)};
      }
      if (c.ends_on_held)
        return {msg::envelope("net-dial-sent", msg::NetDialSent{1, 4, false}), msg::net_stream_eof_envelope(4, 0)};
      return {msg::envelope("net-dial-sent", msg::NetDialSent{1, 4, false})};
    });
    Resolved to = kBob;
    to.node_label = "north";
    MessageOptions options;
    options.offline_after = std::chrono::milliseconds(700);
    options.held_ack_bound = std::chrono::milliseconds(200);
    options.restart_wait = std::chrono::milliseconds(300);
    WanSendOutcome out;
    {
      auto client = b.connect();
      out = send_message(client, [&] { return b.connect(); }, to, "alice", "hi", "n:cli:1", options);
    }
    b.kinds();
    ASSERT_TRUE(std::holds_alternative<sent::Failed>(out)) << text_of(out);
    EXPECT_EQ(std::get<sent::Failed>(out).error, c.text);
  }
}

// A node that left or detached every subnet shared with it answers each dial with the
// seed-proof refusal: the failure says it is up and refuses, not that nothing reached it.
TEST(WanSendMessage, ANodeThatServesNoSharedSubnetSaysItTakesNothing) {
  ScriptedBroker b;
  b.serve([&](const frame::Envelope& req) -> std::vector<frame::Envelope> {
    if (req.kind == "net-status") return {msg::error_envelope("no such connection")};
    return {msg::error_envelope("seed-proof failed: peer is not a subnet member")};
  });
  Resolved to = kBob;
  to.node_label = "north";
  MessageOptions options;
  options.offline_after = std::chrono::milliseconds(500);
  WanSendOutcome out;
  {
    auto client = b.connect();
    out = send_message(client, [&] { return b.connect(); }, to, "alice", "hi", "n:cli:1", options);
  }
  b.kinds();
  ASSERT_TRUE(std::holds_alternative<sent::Failed>(out)) << text_of(out);
  EXPECT_EQ(std::get<sent::Failed>(out).error,
            "node north (1bbbbbbb…) is offline: it answers, but serves no subnet it shares with this node (it left or "
            "detached them, or dropped this node) (last try: seed-proof failed: peer is not a subnet member)");
}

// The record went on the held connection and its answer was slow; the dial made for the
// next try came up only after the try's deadline, so the broker sent nothing on it. The
// node is there, and may yet take the first copy: the send is not called offline (its
// caller would send the message again), and a try on the connection now made is answered.
TEST(WanSendMessage, AConnectionMadeAfterTheDeadlineShowsTheNodeIsThere) {
  ScriptedBroker b;
  int dials = 0;
  b.serve([&](const frame::Envelope& req) -> std::vector<frame::Envelope> {
    if (req.payload.value("held", false)) return {msg::envelope("net-dial-sent", msg::NetDialSent{1, 4, false})};
    if (++dials == 1) {
      // As the broker answers a dial that ends past the deadline it was given.
      const uint64_t by = req.payload.at("send_by_ms").get<uint64_t>();
      while (clock::wall_ms() <= by + 50) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return {msg::error_envelope(std::string(msg::kDialSendTooLate))};
    }
    auto bytes = base64::decode(req.payload.at("data_b64").get<std::string>()).value();
    return {msg::envelope("net-dial-sent", msg::NetDialSent{2, 8, false}),
            msg::net_stream_data_envelope(8, 0, peer::ack_line(op_in(bytes)))};
  });
  MessageOptions options;
  options.offline_after = std::chrono::milliseconds(700);
  options.held_ack_bound = std::chrono::milliseconds(200);
  WanSendOutcome out;
  {
    auto client = b.connect();
    out = send_message(client, [&] { return b.connect(); }, kBob, "alice", "hi", "n:cli:1", options);
  }
  ASSERT_TRUE(std::holds_alternative<sent::Sent>(out)) << text_of(out);
  auto kinds = b.kinds();
  ASSERT_EQ(kinds.size(), 3u);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(op_in(base64::decode(b.requests[i].payload.at("data_b64").get<std::string>()).value()), "n:cli:1");
}

// A node whose daemon is being stopped takes the record on the held connection, then
// closes the connection before its answer leaves; the dials made while it restarts fail
// for longer than `offline_after`. The send does not call it offline (its caller would
// send the message again, and both copies arrive): once the node is back, the same op id
// is answered.
TEST(WanSendMessage, ANodeThatEndedTheConnectionBeforeItsAnswerGetsTimeToComeBack) {
  ScriptedBroker b;
  const auto back_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  b.serve([&](const frame::Envelope& req) -> std::vector<frame::Envelope> {
    // The held connection is gone once its stream ended.
    if (req.kind == "net-status") return {msg::error_envelope("no such connection")};
    if (req.payload.value("held", false))
      return {msg::envelope("net-dial-sent", msg::NetDialSent{1, 4, false}), msg::net_stream_eof_envelope(4, 0)};
    if (std::chrono::steady_clock::now() < back_at) return {msg::error_envelope("dial failed: no answer at any address")};
    auto bytes = base64::decode(req.payload.at("data_b64").get<std::string>()).value();
    return {msg::envelope("net-dial-sent", msg::NetDialSent{2, 8, false}),
            msg::net_stream_data_envelope(8, 0, peer::ack_line(op_in(bytes)))};
  });
  MessageOptions options;
  options.offline_after = std::chrono::milliseconds(700);
  options.restart_wait = std::chrono::milliseconds(4000);
  WanSendOutcome out;
  {
    auto client = b.connect();
    out = send_message(client, [&] { return b.connect(); }, kBob, "alice", "hi", "n:cli:1", options);
  }
  b.kinds();
  ASSERT_TRUE(std::holds_alternative<sent::Sent>(out)) << text_of(out);
  for (size_t i = 0; i < b.requests.size(); ++i)
    if (b.requests[i].kind == "net-dial-send")
      EXPECT_EQ(op_in(base64::decode(b.requests[i].payload.at("data_b64").get<std::string>()).value()), "n:cli:1");
}

// The same node says, as it stops, that it did not take the record (it refused the
// stream, or closed the connection with all it took answered): the send names it
// offline at once, with no dial and no wait for it to come back.
TEST(WanSendMessage, ANodeThatSaysItStopsWithoutTakingTheRecordIsOfflineAtOnce) {
  ScriptedBroker b;
  b.serve([&](const frame::Envelope& req) -> std::vector<frame::Envelope> {
    if (req.kind != "net-dial-send") return {msg::error_envelope("unexpected " + req.kind)};
    return {msg::envelope("net-dial-sent", msg::NetDialSent{1, 4, false}), msg::net_stream_eof_envelope(4, 0, true)};
  });
  Resolved to = kBob;
  to.node_label = "north";
  MessageOptions options;
  options.restart_wait = std::chrono::seconds(60);  // never waited for
  WanSendOutcome out;
  {
    auto client = b.connect();
    out = send_message(client, [&] { return b.connect(); }, to, "alice", "hi", "n:cli:1", options);
  }
  ASSERT_TRUE(std::holds_alternative<sent::Failed>(out)) << text_of(out);
  EXPECT_EQ(std::get<sent::Failed>(out).error,
            "node north (1bbbbbbb…) is offline: it is stopping, and did not take the message");
  EXPECT_EQ(b.kinds(), std::vector<std::string>{"net-dial-send"});
}

// A node that is there but never answers gives each rule that waits longer for it one
// go, not one per try: the send ends. Table: every connection the record goes on ends
// before an answer (a node that dies on every message and comes back), and every dial
// reaches the node but no answer comes (a node whose daemon is wedged past its network).
TEST(WanSendMessage, ANodeThatIsThereButNeverAnswersIsGivenUpOn) {
  struct Case {
    const char* name;
    std::function<std::vector<frame::Envelope>(const frame::Envelope&)> answer;
  };
  const Case cases[] = {
      {"every connection ends unanswered",
       [](const frame::Envelope& req) -> std::vector<frame::Envelope> {
         if (req.kind == "net-status") return {msg::error_envelope("no such connection")};
         return {msg::envelope("net-dial-sent", msg::NetDialSent{1, 4, false}), msg::net_stream_eof_envelope(4, 0)};
       }},
      {"every dial reaches it, nothing answers",
       [](const frame::Envelope& req) -> std::vector<frame::Envelope> {
         return {msg::envelope("net-dial-sent", msg::NetDialSent{1, 4, !req.payload.value("held", false)})};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBroker b;
    b.serve(c.answer);
    MessageOptions options;
    options.offline_after = std::chrono::milliseconds(300);
    options.held_ack_bound = std::chrono::milliseconds(100);
    options.ack_bound = std::chrono::milliseconds(300);
    options.restart_wait = std::chrono::milliseconds(600);
    const auto began = std::chrono::steady_clock::now();
    WanSendOutcome out;
    {
      auto client = b.connect();
      out = send_message(client, [&] { return b.connect(); }, kBob, "alice", "hi", "n:cli:1", options);
    }
    b.kinds();
    EXPECT_TRUE(std::holds_alternative<sent::Failed>(out)) << text_of(out);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));  // a ceiling only
  }
}

// The node answers that it could not keep the record (its spool's disk is full), with
// the reason, then ends the stream: the send fails with that reason at once, no retry;
// a fail line for another op is no answer to this one.
TEST(WanSendMessage, ANodeThatCouldNotKeepTheRecordSaysWhyAndIsNotTriedAgain) {
  ScriptedBroker b;
  b.serve([&](const frame::Envelope& req) -> std::vector<frame::Envelope> {
    if (req.kind != "net-dial-send") return {msg::error_envelope("unexpected " + req.kind)};
    auto bytes = base64::decode(req.payload.at("data_b64").get<std::string>()).value();
    return {msg::envelope("net-dial-sent", msg::NetDialSent{1, 4, false}),
            msg::net_stream_data_envelope(4, 0, peer::fail_line("n:cli:other", "not this one")),
            msg::net_stream_data_envelope(4, 1, peer::fail_line(op_in(bytes), "the spool is full\x1b[2J")),
            msg::net_stream_eof_envelope(4, 2, false)};
  });
  Resolved to = kBob;
  to.node_label = "north";
  WanSendOutcome out;
  {
    auto client = b.connect();
    out = send_message(client, [&] { return b.connect(); }, to, "alice", "hi", "n:cli:1");
  }
  ASSERT_TRUE(std::holds_alternative<sent::Failed>(out)) << text_of(out);
  // The peer's text reaches the terminal without its control characters.
  EXPECT_TRUE(std::get<sent::Failed>(out).error.starts_with("node north (1bbbbbbb…) could not keep the message: the "
                                                            "spool is full"))
      << std::get<sent::Failed>(out).error;
  EXPECT_EQ(std::get<sent::Failed>(out).error.find('\x1b'), std::string::npos);
  EXPECT_EQ(b.kinds(), std::vector<std::string>{"net-dial-send"});
}

// A long record takes its time to cross: once the broker has written it, its node's
// answer is awaited longer, by the record's size, than a short record's would be.
TEST(WanSendMessage, ALongRecordGivesItsNodeLongerToAnswer) {
  EXPECT_EQ(carry_time(100), std::chrono::milliseconds(0));
  EXPECT_EQ(carry_time(8u << 20), std::chrono::milliseconds(2000));
  // The node acknowledges 500 ms after the broker's answer: past the 200 ms a short
  // record waits on a held connection, well inside the 1.7 s a 6 MiB one waits (whose
  // broker, holding a connection to the node, also has 1.5 s longer to answer).
  auto run_with = [](const std::string& body) {
    ScriptedBroker b;
    b.serve([](const frame::Envelope& req) -> std::vector<frame::Envelope> {
      if (req.kind == "net-status")  // it holds a connection to the node
        return {msg::envelope("net-status-reply", msg::NetStatusReply{true, std::nullopt, nullptr, 1,
                                                                      std::vector<msg::NetConnInfo>{{1, kNorth}}})};
      if (req.kind != "net-dial-send")  // a broker from before raw bodies
        return {msg::error_envelope(msg::unknown_command(rec::debug_quote(req.kind)))};
      if (!req.payload.value("held", false)) return {};  // a dial made for it gets no answer
      auto bytes = base64::decode(req.payload.at("data_b64").get<std::string>()).value();
      return {msg::envelope("net-dial-sent", msg::NetDialSent{1, 4, false}), pause_ms(500),
              msg::net_stream_data_envelope(4, 0, peer::ack_line(op_in(bytes)))};
    });
    MessageOptions options;
    options.offline_after = std::chrono::milliseconds(1000);
    options.held_ack_bound = std::chrono::milliseconds(200);
    WanSendOutcome out;
    {
      auto client = b.connect();
      // Asked ahead, as a command line does: its answer comes among the others.
      if (body.size() >= brain::BrainClient::kRawDialSendFrom) (void)client.ask_raw_dial_send();
      out = send_message(client, [&] { return b.connect(); }, kBob, "alice", body, "n:cli:1", options);
    }
    (void)b.kinds();
    return out;
  };
  auto long_one = run_with(std::string(6u << 20, 'x'));
  EXPECT_TRUE(std::holds_alternative<sent::Sent>(long_one)) << text_of(long_one);
  auto short_one = run_with("hi");
  ASSERT_TRUE(std::holds_alternative<sent::Failed>(short_one)) << text_of(short_one);
  EXPECT_NE(std::get<sent::Failed>(short_one).error.find("is offline: it went silent with the message unanswered (no "
                                                         "acknowledgement within 1.0s)"),
            std::string::npos)
      << std::get<sent::Failed>(short_one).error;
}

// A record the host's stream queues whole (under 4 MiB) never makes the broker's write
// wait for the node: it goes at once, with no question about the host's connections first.
TEST(WanSendMessage, ARecordTheHostQueuesWholeGoesWithoutAQuestionFirst) {
  ScriptedBroker b;
  b.serve([](const frame::Envelope& req) -> std::vector<frame::Envelope> {
    if (req.kind != "net-dial-send") return {msg::error_envelope("unexpected " + req.kind)};
    auto bytes = base64::decode(req.payload.at("data_b64").get<std::string>()).value();
    return {msg::envelope("net-dial-sent", msg::NetDialSent{1, 4, false}),
            msg::net_stream_data_envelope(4, 0, peer::ack_line(op_in(bytes)))};
  });
  {
    auto client = b.connect();
    auto out = send_message(client, [&] { return b.connect(); }, kBob, "alice", std::string(2u << 20, 'x'), "n:cli:1");
    EXPECT_TRUE(std::holds_alternative<sent::Sent>(out)) << text_of(out);
  }
  EXPECT_EQ(b.kinds(), std::vector<std::string>{"net-dial-send"});
}

// A broker from before the one request answers "unknown command kind": the record goes
// by the four requests at once, and the client asks for the one request no more.
TEST(WanSendMessage, ABrokerWithoutTheOneRequestGetsTheFour) {
  ScriptedBroker b;
  b.serve([](const frame::Envelope& req) -> std::vector<frame::Envelope> {
    if (req.kind == "net-dial") return {msg::envelope("net-dialed", msg::NetDialed{1, kNorth, std::nullopt, false, nullptr})};
    if (req.kind == "net-stream-open")
      return {msg::envelope("net-stream-opened", msg::NetStreamOpened{4, 1, std::nullopt, true})};
    if (req.kind == "net-stream-subscribe") return {};
    if (req.kind == "net-stream-send") {
      auto line = base64::decode(req.payload.at("data_b64").get<std::string>()).value();
      return {msg::net_stream_data_envelope(4, 0, peer::ack_line(op_in(line)))};
    }
    return {msg::error_envelope(msg::unknown_command(rec::debug_quote(req.kind)))};
  });
  {
    auto client = b.connect();
    auto reconnect = [&] { return b.connect(); };
    ASSERT_TRUE(std::holds_alternative<sent::Sent>(send_message(client, reconnect, kBob, "alice", "hi", "n:cli:1")));
    // The second message on the same client does not ask again.
    ASSERT_TRUE(std::holds_alternative<sent::Sent>(send_message(client, reconnect, kBob, "alice", "hi", "n:cli:2")));
  }
  EXPECT_EQ(b.kinds(), (std::vector<std::string>{"net-dial-send", "net-dial", "net-stream-open", "net-stream-subscribe",
                                                 "net-stream-send", "net-dial", "net-stream-open",
                                                 "net-stream-subscribe", "net-stream-send"}));
  EXPECT_EQ(b.requests[1].payload.at("held"), true);
  EXPECT_EQ(b.requests[4].payload.at("finish"), true);
  auto op_sent = [&](size_t i) {
    return op_in(base64::decode(b.requests[i].payload.at("data_b64").get<std::string>()).value());
  };
  EXPECT_EQ(op_sent(4), "n:cli:1");
  EXPECT_EQ(op_sent(8), "n:cli:2");
}

}  // namespace
}  // namespace qiv::wansend
