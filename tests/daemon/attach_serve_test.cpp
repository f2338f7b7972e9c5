// The attach server against a real broker, with a network host whose sends can be held
// back: a viewer that falls behind far enough to be evicted comes back from the first
// chunk it lacks, so its terminal still gets every chunk once, in order; a controller
// whose queue lost chunks gets them from the ring, or the banner once the ring let them
// go. Both for a terminal that reads base64 records and one that reads raw records (the
// broker writes either onto the stream itself).
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker_client.h"
#include "daemon/peer/attach.h"
#include "daemon/local/brain.h"
#include "daemon/broker/broker.h"
#include "daemon/broker/broker_live.h"
#include "daemon/local/transport_names.h"
#include "net/attach_records.h"
#include "platform/base64.h"
#include "platform/shm_ring.h"
#include "testutil.h"

namespace qiv::broker {
namespace {

using namespace std::chrono_literals;
constexpr uint64_t kStream = 5;

// One inbound attach stream whose first line is `request`; what the server writes on it
// is kept, and a send waits while the gate is shut (a terminal that stopped reading).
class GatedHost : public NetHostOps {
 public:
  std::string request;
  bool ended = false;  // the peer's end follows the request at once
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::string written;

  void let_through() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
  // What was sent since the last take (the whole output is tens of MiB: copying all of
  // it on every look made the reader quadratic, and starved the sender under the lock),
  // waiting up to `wait` for a send when nothing came yet.
  std::string take_sent(std::chrono::milliseconds wait = {}) {
    std::unique_lock l(mu);
    cv.wait_for(l, wait, [&] { return !written.empty(); });
    return std::exchange(written, {});
  }

  std::string node_id() override { return std::string(64, 'a'); }
  Json own_addr() override { return nullptr; }
  uint64_t conn_count() override { return 0; }
  std::expected<void, std::string> check_addr(const Json&) override { return {}; }
  IoResult<Dialed> dial(const Json&) override { return io_fail(IoKind::Other, "no dialling here"); }
  void record_applied_dial(uint64_t, uint64_t) override {}
  std::optional<uint64_t> applied_dial(uint64_t) override { return std::nullopt; }
  std::optional<std::string> conn(uint64_t) override { return std::nullopt; }
  Json conn_info(uint64_t) override { return nullptr; }
  Dialed dial_loopback() override { return Dialed{1, node_id()}; }
  PairJoinOutcome pair_join(const std::string&, const std::string&, const std::optional<Json>&) override { return {}; }
  IoResult<uint64_t> open_stream(uint64_t) override { return io_fail(IoKind::Other, "no streams here"); }
  void record_applied_open(uint64_t, uint64_t) override {}
  std::optional<uint64_t> applied_open(uint64_t) override { return std::nullopt; }
  IoResult<> send(uint64_t stream, const std::string& bytes, bool) override {
    if (stream != kStream) return io_fail(IoKind::NotFound, "no such stream");
    std::unique_lock l(mu);
    cv.wait(l, [&] { return open; });
    written += bytes;
    cv.notify_all();
    return {};
  }
  std::vector<msg::NetStreamInfo> list_streams() override { return {}; }
  Conn reader;  // the stream's subscriber, for records a test writes later
  IoResult<> subscribe_stream(uint64_t stream, const Conn& conn, uint64_t) override {
    if (stream != kStream) return io_fail(IoKind::NotFound, "no such stream");
    {
      std::lock_guard l(mu);
      reader = conn;
    }
    (void)conn->write(encode_stream_data_frame(kStream, 0, request));
    if (ended) (void)conn->write(msg::net_stream_eof_envelope(kStream, 1));
    return {};
  }
  void subscribe_presence(const Conn&, uint64_t) override {}
  void unsubscribe_stream(uint64_t, const Conn&) override {}
  void drop_presence_subscriber(const Conn&) override {}
};

// A broker on a home of its own whose network host is a GatedHost, served on a thread
// of its own, and one session for the endpoint "ep" that a frame client spawned. The
// broker stops at the end of the test if the test did not stop it.
class BrokerSession : public ::testing::Test {
 protected:
  void TearDown() override { stop(); }

  // Binds the broker with `opts` (its network host is `host`) and serves it, then spawns
  // `program` with `args`; `let_go`: the spawner's connection lets go of its control, so
  // an attach can take it. Call it under ASSERT_NO_FATAL_FAILURE.
  void start(BrokerOptions opts, const std::string& program, const std::vector<std::string>& args, bool let_go) {
    opts.net_host = host;
    auto bound = Broker::bind_with(name, dir.path() / "effects.log", std::move(opts));
    ASSERT_TRUE(bound) << bound.error().message;
    broker = *bound;
    serve = std::thread([b = broker] { (void)b->serve(); });
    c = qiv::testing::FrameClient::connect(name);
    ASSERT_TRUE(c);
    Json spawn{{"program", program}, {"rows", 24}, {"cols", 80}, {"endpoint", "ep"}};
    if (!args.empty()) spawn["args"] = args;
    ASSERT_TRUE(c->send("spawn", spawn));
    auto spawned = c->read_kind("spawned");
    ASSERT_TRUE(spawned);
    id = spawned->payload.at("session_id").get<uint64_t>();
    if (let_go) {
      ASSERT_TRUE(c->send("unsubscribe", Json{{"session_id", id}}));
    }
  }
  // The session of `cat` the attach tests type into, let go of by its spawner; the host
  // takes every send at once.
  void start_cat() {
    host->let_through();
    start({}, "cat", {}, true);
  }
  void stop() {
    if (broker) broker->shutdown();
    if (serve.joinable()) serve.join();
  }
  // The terminal ends its side of the stream (its first record), which detaches; when
  // the server never read the stream, the broker goes instead, which ends the attach too.
  void end_from_the_terminal() {
    Conn to_server;
    {
      std::lock_guard l(host->mu);
      to_server = host->reader;
    }
    if (to_server) EXPECT_TRUE(to_server->write(msg::net_stream_eof_envelope(kStream, 1)));
    else broker->shutdown();
  }
  // An attach served on a thread of the test, joined when the test leaves early (an
  // ASSERT): after the host lets sends through and the broker stops, which end the
  // attach, and before the locals it writes are gone. A joinable thread destroyed would
  // abort every test of the binary.
  struct JoinedAtExit {
    BrokerSession& session;
    std::thread& thread;
    ~JoinedAtExit() {
      if (!thread.joinable()) return;
      session.host->let_through();
      session.stop();
      thread.join();
    }
  };

  qiv::testing::TempDir dir;
  std::shared_ptr<GatedHost> host = std::make_shared<GatedHost>();
  const std::string name = daemon::broker_socket_name(dir.str());
  std::shared_ptr<Broker> broker;
  std::thread serve;
  std::optional<qiv::testing::FrameClient> c;
  uint64_t id = 0;
};

std::string chunk(uint64_t seq) { return std::string(64 << 10, char('a' + seq % 26)); }

// What the terminal received of one output record, in order: its seq, and whether it
// was the chunk of that seq (else the skipped-output notice, or something wrong).
struct Got {
  uint64_t seq;
  enum Kind { Chunk, Notice, Banner, Other } kind;
};

Got::Kind kind_of(uint64_t seq, std::string_view bytes) {
  return bytes == chunk(seq)                      ? Got::Chunk
         : bytes == wire::kViewerSkippedNotice    ? Got::Notice
         : bytes == wire::kOutputTruncatedNotice ? Got::Banner
                                                  : Got::Other;
}

// Every output record in `sent`, base64 or raw, in order.
void read_outputs(wire::AttachReader& reader, std::string_view sent, std::vector<Got>& got) {
  reader.feed(
      sent,
      [&](wire::AttachRecord&& rec) {
        if (const auto* o = std::get_if<wire::AttachOutput>(&rec)) {
          auto bytes = base64::decode(o->data_b64);
          got.push_back(Got{o->seq, bytes ? kind_of(o->seq, *bytes) : Got::Other});
        }
        return true;
      },
      [&](uint64_t seq, std::string_view bytes) {
        got.push_back(Got{seq, kind_of(seq, bytes)});
        return true;
      });
}

// Reads what the terminal gets until `done()`, or until nothing came for a minute (the
// output is stuck: the test's checks then show what is missing). Progress, not the
// whole read, is bounded: a slow build (a sanitizer's, on a loaded machine) takes
// longer than a minute over tens of MiB of records, but never stops.
template <class Done>
void read_until(wire::AttachReader& reader, GatedHost& host, std::vector<Got>& got, Done&& done) {
  auto last = std::chrono::steady_clock::now();
  while (!done() && std::chrono::steady_clock::now() - last < 60s) {
    const size_t before = got.size();
    read_outputs(reader, host.take_sent(100ms), got);
    if (got.size() != before) last = std::chrono::steady_clock::now();
  }
}

class AttachServe : public BrokerSession, public ::testing::WithParamInterface<bool> {
 protected:
  void evicted_viewer(size_t ring_limit, int after, bool raw, std::vector<Got>& got, uint64_t& produced);
  void lossy_controller(size_t ring_limit, uint64_t burst, bool raw, std::vector<Got>& got, uint64_t& produced,
                        IoResult<attach::AttachOutcome>& outcome, int* cuts = nullptr);
};
INSTANTIATE_TEST_SUITE_P(Forms, AttachServe, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Raw" : "Base64"; });

// A viewer attaches through the real attach server; its terminal stops reading, 64 KiB
// chunks come until the broker evicts the viewer, then `after` more, then the terminal
// reads again. Returns what the terminal got and how many chunks there were.
void AttachServe::evicted_viewer(size_t ring_limit, int after, bool raw, std::vector<Got>& got, uint64_t& produced) {
  BrokerOptions opts;
  opts.ring_limit = ring_limit;
  ASSERT_NO_FATAL_FAILURE(start(std::move(opts), "sleep", {"100"}, false));
  auto live = broker->session_live(id);
  host->request = ndjson::encode_record(
      wire::AttachRecord{wire::AttachRequest{id, 0, wire::AttachIntent::Viewer, std::nullopt, raw}});

  IoResult<attach::AttachOutcome> outcome = io_fail(IoKind::Other, "not run");
  std::thread server([&] {
    auto reader = brain::BrainClient::connect(name, brain::now_stamp());
    if (!reader) return;
    attach::ServeHooks hooks;
    outcome = attach::run_attach(*reader, name, kStream, "ep", std::string(64, 'b'), 0, hooks);
  });
  auto viewers = [&] {
    std::lock_guard lock(live->mu);
    return live->st.viewers.size();
  };
  for (int i = 0; i < 2000 && viewers() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(viewers(), 1u);

  produced = 0;
  while (viewers() == 1 && produced < 700) output_callback(live, chunk(produced++));
  EXPECT_EQ(viewers(), 0u) << "the viewer was not evicted after " << produced << " chunks";
  for (int i = 0; i < after; ++i) output_callback(live, chunk(produced++));
  host->let_through();

  wire::AttachReader reader;
  read_until(reader, *host, got, [&] { return !got.empty() && got.back().seq + 1 >= produced; });
  EXPECT_EQ(viewers(), 1u);  // back as a viewer

  stop();
  server.join();
}

// A controller attaches through the real attach server; its terminal stops reading while
// `burst` chunks come, more than the controller's queue holds, so the broker loses some
// for it; then the terminal reads again and one more chunk comes. Returns what the
// terminal got, how many chunks there were and how the attach ended.
void AttachServe::lossy_controller(size_t ring_limit, uint64_t burst, bool raw, std::vector<Got>& got,
                                   uint64_t& produced, IoResult<attach::AttachOutcome>& outcome, int* cuts) {
  BrokerOptions opts;
  opts.ring_limit = ring_limit;
  // The stale-controller clock stands still: the burst loses chunks for the controller
  // but must not take long enough (a sanitizer's build on a loaded machine) for the
  // broker to drop it as stale (broker_test covers that rule).
  const auto still = Clock::now();
  opts.now = [still] { return still; };
  // The spawner's connection lets go of its control, so the attach can take it.
  ASSERT_NO_FATAL_FAILURE(start(std::move(opts), "sleep", {"100"}, true));
  auto live = broker->session_live(id);
  host->request = ndjson::encode_record(
      wire::AttachRecord{wire::AttachRequest{id, 0, wire::AttachIntent::Control, std::nullopt, raw}});

  outcome = io_fail(IoKind::Other, "not run");
  std::thread server([&] {
    auto reader = brain::BrainClient::connect(name, brain::now_stamp());
    if (!reader) return;
    attach::ServeHooks hooks;
    if (cuts) hooks.cut = [cuts](uint64_t) { ++*cuts; };
    outcome = attach::run_attach(*reader, name, kStream, "ep", std::string(64, 'b'), 0, hooks);
  });
  const JoinedAtExit joined{*this, server};
  auto by = [&] {
    std::lock_guard lock(live->mu);
    return live->st.controller ? live->st.controller->by : std::nullopt;
  };
  for (int i = 0; i < 2000 && !by(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(by());

  produced = 0;
  while (produced < burst) output_callback(live, chunk(produced++));
  EXPECT_TRUE(by()) << "the controller was dropped during the burst";
  host->let_through();
  // The last chunk must find room in the controller's queue: lost as well, it would leave
  // the controller nothing after the loss to see the gap by. The queue has room once its
  // writer took everything queued before the loss (the terminal reads again).
  auto queued = [&] {
    std::lock_guard lock(live->mu);
    return live->st.controller ? live->st.controller->queue->size() : size_t{0};
  };
  while (queued() > 0) std::this_thread::sleep_for(5ms);
  output_callback(live, chunk(produced++));

  wire::AttachReader reader;
  read_until(reader, *host, got, [&] {
    return !got.empty() && (got.back().seq + 1 >= produced || got.back().kind == Got::Banner);
  });
  stop();
  server.join();
  read_outputs(reader, host->take_sent(), got);
}

TEST_P(AttachServe, AnEvictedViewerComesBackFromTheChunkItLacks) {
  std::vector<Got> got;
  uint64_t produced = 0;
  evicted_viewer(kRingLimit, 10, GetParam(), got, produced);
  // The ring still held everything: every chunk once, in order, nothing in place of any.
  ASSERT_EQ(got.size(), produced);
  for (uint64_t i = 0; i < produced; ++i) {
    ASSERT_EQ(got[i].seq, i);
    ASSERT_EQ(got[i].kind, Got::Chunk) << "seq " << i;
  }
}

TEST_P(AttachServe, WhatTheRingNoLongerHeldIsReplacedByOneNotice) {
  std::vector<Got> got;
  uint64_t produced = 0;
  evicted_viewer(64, 100, GetParam(), got, produced);  // the ring keeps the newest 64 chunks only
  // The chunks before the eviction in order, one notice where the lost ones were, then
  // the ring's oldest on to the last.
  size_t i = 0;
  for (; i < got.size() && got[i].kind == Got::Chunk; ++i) ASSERT_EQ(got[i].seq, i);
  ASSERT_LT(i, got.size());
  EXPECT_EQ(got[i].kind, Got::Notice);
  EXPECT_EQ(got[i].seq, i);
  ASSERT_LT(i + 1, got.size());
  EXPECT_EQ(got[i + 1].seq, produced - 64);
  for (size_t j = i + 1; j < got.size(); ++j) {
    EXPECT_EQ(got[j].kind, Got::Chunk);
    EXPECT_EQ(got[j].seq, got[i + 1].seq + (j - i - 1));
  }
  EXPECT_EQ(got.back().seq, produced - 1);
}

TEST_P(AttachServe, AControllerGetsTheChunksItsQueueLostFromTheRing) {
  std::vector<Got> got;
  uint64_t produced = 0;
  IoResult<attach::AttachOutcome> outcome = io_fail(IoKind::Other, "not run");
  // 64 KiB chunks: the controller's queue holds 512 of them, the ring 768.
  lossy_controller(kRingLimit, 700, GetParam(), got, produced, outcome);
  ASSERT_EQ(got.size(), produced);
  for (uint64_t i = 0; i < produced; ++i) {
    ASSERT_EQ(got[i].seq, i);
    ASSERT_EQ(got[i].kind, Got::Chunk) << "seq " << i;
  }
}

TEST_P(AttachServe, AControllerWhoseLostChunksLeftTheRingGetsTheBannerLast) {
  std::vector<Got> got;
  uint64_t produced = 0;
  IoResult<attach::AttachOutcome> outcome = io_fail(IoKind::Other, "not run");
  int cuts = 0;
  lossy_controller(64, 700, GetParam(), got, produced, outcome, &cuts);
  // The banner ended the stream: it is not cut behind it.
  EXPECT_EQ(cuts, 0);
  // Every chunk up to the first one lost, in order, then the banner at that seq.
  ASSERT_FALSE(got.empty());
  size_t i = 0;
  for (; i < got.size() && got[i].kind == Got::Chunk; ++i) ASSERT_EQ(got[i].seq, i);
  ASSERT_EQ(i + 1, got.size()) << "the banner is the last record";
  EXPECT_EQ(got[i].kind, Got::Banner);
  EXPECT_EQ(got[i].seq, i);
  EXPECT_LT(i, produced - 1);
  ASSERT_FALSE(outcome);
  auto behind = attach::irrecoverably_behind(outcome.error());
  ASSERT_TRUE(behind) << outcome.error().message;
  EXPECT_EQ(behind->floor, i);
}

// The attach server's handling of keys, on a session of `cat`.
class AttachServeInput : public BrokerSession {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start_cat()); }
};

// A server that fails with its side of the stream open (here on keys that do not
// decode) has the host cut the stream: its terminal learns the attach was lost.
TEST_F(AttachServeInput, AServerThatFailsHasItsStreamCut) {
  host->request =
      ndjson::encode_record(wire::AttachRecord{wire::AttachRequest{id, 0, wire::AttachIntent::Control, std::nullopt, true}}) +
      ndjson::encode_record(wire::AttachRecord{wire::AttachInput{"not base64!", 1}});
  std::vector<uint64_t> cut;
  attach::ServeHooks hooks;
  hooks.cut = [&](uint64_t stream) { cut.push_back(stream); };
  auto reader = brain::BrainClient::connect(name, brain::now_stamp());
  ASSERT_TRUE(reader);
  auto outcome = attach::run_attach(*reader, name, kStream, "ep", std::string(64, 'b'), 0, hooks);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, IoKind::InvalidData) << outcome.error().message;
  EXPECT_EQ(cut, std::vector<uint64_t>{kStream});
  stop();
}

// Once the attach drives, before any key came, its keys are offered to the terminal's
// own thread: a paste that starts then goes in there from its first piece, not piece by
// piece on the server's thread for as long as it comes faster than it goes in.
TEST_F(AttachServeInput, KeysAreOfferedToTheTerminalsThreadOnceTheAttachDrives) {
  host->request =
      ndjson::encode_record(wire::AttachRecord{wire::AttachRequest{id, 0, wire::AttachIntent::Control, std::nullopt, true}});
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint64_t> offered;  // the next seq of each offer
  attach::ServeHooks hooks;
  hooks.session_input = [](uint64_t, uint64_t, std::string, std::function<bool()>, auto) { return true; };
  hooks.offer_inline = [&](uint64_t, uint64_t next_seq, std::function<bool(std::string_view)>) {
    std::lock_guard l(mu);
    offered.push_back(next_seq);
    cv.notify_all();
    return true;
  };
  hooks.end_inline = [](uint64_t) {};
  auto reader = brain::BrainClient::connect(name, brain::now_stamp());
  ASSERT_TRUE(reader);
  std::optional<IoResult<attach::AttachOutcome>> outcome;
  std::thread server([&] { outcome = attach::run_attach(*reader, name, kStream, "ep", std::string(64, 'b'), 0, hooks); });
  {
    std::unique_lock l(mu);
    cv.wait_for(l, 20s, [&] { return !offered.empty(); });
    EXPECT_EQ(offered, std::vector<uint64_t>{1});  // from the chunk after the request
  }
  end_from_the_terminal();
  server.join();
  ASSERT_TRUE(outcome && *outcome) << (outcome ? outcome->error().message : "no outcome");
  EXPECT_EQ(attach::debug(**outcome), "Detached");
  stop();
}

// Keys right behind the request and then the peer's end, all there before the broker has
// answered the subscription: the end waits for the role, the keys go in, then the attach
// ends as a detach.
TEST_F(AttachServeInput, KeysBehindTheRequestGoInBeforeThePeersEnd) {
  host->request =
      ndjson::encode_record(wire::AttachRecord{wire::AttachRequest{id, 0, wire::AttachIntent::Control, std::nullopt, true}}) +
      ndjson::encode_record(wire::AttachRecord{wire::AttachInput{base64::encode("typed-behind\r"), 7}});
  host->ended = true;

  auto reader = brain::BrainClient::connect(name, brain::now_stamp());
  ASSERT_TRUE(reader);
  attach::ServeHooks hooks;
  auto outcome = attach::run_attach(*reader, name, kStream, "ep", std::string(64, 'b'), 0, hooks);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(attach::debug(*outcome), "Detached");

  // The session typed them: its output (the terminal's echo and cat's copy) has them.
  ASSERT_TRUE(c->send("subscribe", Json{{"session_id", id}, {"from_seq", 0}, {"intent", "viewer"}}));
  std::string out;
  for (int i = 0; i < 200 && out.find("typed-behind") == std::string::npos; ++i) {
    auto ev = c->read_kind("output", 100ms);
    if (!ev) continue;
    if (auto bytes = base64::decode(ev->payload.at("data_b64").get<std::string>())) out += *bytes;
  }
  EXPECT_NE(out.find("typed-behind"), std::string::npos) << out;
  stop();
}

// A driving attach's keys go straight into the session through the in-process hook: the
// keys held for the role answer, then those after it, typed in that order.
TEST_F(AttachServeInput, AControllersKeysGoInThroughTheInProcessHook) {
  EXPECT_FALSE(broker->deliver_input(id + 1000, 1, "x"));  // no such session
  host->request =
      ndjson::encode_record(wire::AttachRecord{wire::AttachRequest{id, 0, wire::AttachIntent::Control, std::nullopt, true}}) +
      ndjson::encode_record(wire::AttachRecord{wire::AttachInput{base64::encode("typed-behind\r"), 7}});

  std::mutex mu;
  std::vector<std::pair<uint64_t, std::string>> hooked;  // (op id, bytes)
  attach::ServeHooks hooks;
  hooks.session_input = [&](uint64_t session, uint64_t op, std::string bytes, std::function<bool()>,
                            std::optional<std::chrono::steady_clock::time_point>) {
    EXPECT_EQ(session, id);
    {
      std::lock_guard l(mu);
      hooked.emplace_back(op, bytes);
    }
    const bool took = broker->deliver_input(session, op, std::move(bytes));
    EXPECT_TRUE(took);
    return took;
  };
  auto reader = brain::BrainClient::connect(name, brain::now_stamp());
  ASSERT_TRUE(reader);
  std::optional<IoResult<attach::AttachOutcome>> outcome;
  std::thread server([&] { outcome = attach::run_attach(*reader, name, kStream, "ep", std::string(64, 'b'), 0, hooks); });

  // Once the attach drives the session (not the spawner, whose unsubscribe may still be
  // on its way), a key and then the peer's end.
  const std::string label = attach::attach_label(std::string(64, 'b'), kStream);
  bool driving = false;
  Conn to_server;
  for (int i = 0; i < 1000 && !(driving && to_server); ++i) {
    if (auto live = broker->session_live(id)) {
      std::lock_guard l(live->mu);
      driving = live->st.controller && live->st.controller->by == label;
    }
    {
      std::lock_guard l(host->mu);
      to_server = host->reader;
    }
    if (!(driving && to_server)) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(driving && to_server);
  if (driving && to_server) {
    EXPECT_TRUE(to_server->write(encode_stream_data_frame(
        kStream, 1, ndjson::encode_record(wire::AttachRecord{wire::AttachInput{base64::encode("typed-after\r"), 8}}))));
    EXPECT_TRUE(to_server->write(msg::net_stream_eof_envelope(kStream, 2)));
  } else {
    broker->shutdown();  // the server's connection ends, and the server with it
  }
  server.join();
  ASSERT_TRUE(driving && to_server);
  ASSERT_TRUE(outcome && *outcome) << (outcome ? outcome->error().message : "no outcome");
  EXPECT_EQ(attach::debug(**outcome), "Detached");
  {
    std::lock_guard l(mu);
    ASSERT_EQ(hooked.size(), 2u);
    EXPECT_EQ(hooked[0], (std::pair<uint64_t, std::string>{7, "typed-behind\r"}));
    EXPECT_EQ(hooked[1], (std::pair<uint64_t, std::string>{8, "typed-after\r"}));
  }

  ASSERT_TRUE(c->send("subscribe", Json{{"session_id", id}, {"from_seq", 0}, {"intent", "viewer"}}));
  std::string out;
  for (int i = 0; i < 200 && out.find("typed-after") == std::string::npos; ++i) {
    auto ev = c->read_kind("output", 100ms);
    if (!ev) continue;
    if (auto bytes = base64::decode(ev->payload.at("data_b64").get<std::string>())) out += *bytes;
  }
  const size_t behind = out.find("typed-behind"), after = out.find("typed-after");
  ASSERT_NE(after, std::string::npos) << out;
  EXPECT_LT(behind, after) << out;
  stop();
}

// A paste into a program that reads, but slowly: each piece the server types on its own
// thread gets room only after 1.5 s. Their waits share one bound, the broker's for a
// single piece, so the server is back on its connection within it (the network host's
// write of the keys behind them would give up past its own bound and cut the
// connection); the piece that finds the bound spent stops the input, and the terminal is
// told.
TEST_F(AttachServeInput, PiecesTypedOnTheServersThreadShareOneWaitBound) {
  constexpr uint64_t kPieces = 6;
  host->request =
      ndjson::encode_record(wire::AttachRecord{wire::AttachRequest{id, 0, wire::AttachIntent::Control, std::nullopt, true}});
  for (uint64_t op = 1; op <= kPieces; ++op)
    host->request += ndjson::encode_record(wire::AttachRecord{wire::AttachInput{base64::encode("piece\r"), op}});

  using Clock = std::chrono::steady_clock;
  constexpr auto kRoomAfter = 1500ms;
  std::mutex mu;
  std::vector<uint64_t> hooked;  // op ids, in order
  Clock::duration waited{};      // in the hook, over all pieces
  attach::ServeHooks hooks;
  hooks.session_input = [&](uint64_t, uint64_t op, std::string, std::function<bool()>,
                            std::optional<Clock::time_point> room_until) {
    const auto start = Clock::now();
    const auto until = std::min(start + kRoomAfter, room_until.value_or(start + 5s));
    std::this_thread::sleep_until(until);
    std::lock_guard l(mu);
    hooked.push_back(op);
    waited += Clock::now() - start;
    return until == start + kRoomAfter;  // room came before the bound
  };
  auto reader = brain::BrainClient::connect(name, brain::now_stamp());
  ASSERT_TRUE(reader);
  std::optional<IoResult<attach::AttachOutcome>> outcome;
  std::thread server([&] { outcome = attach::run_attach(*reader, name, kStream, "ep", std::string(64, 'b'), 0, hooks); });

  // The terminal is told the input stopped; then its end.
  bool stopped = false;
  wire::AttachReader records;
  for (int i = 0; i < 300 && !stopped; ++i)
    records.feed(
        host->take_sent(100ms),
        [&](wire::AttachRecord&& rec) {
          stopped = stopped || std::holds_alternative<wire::AttachInputStopped>(rec);
          return true;
        },
        [](uint64_t, std::string_view) { return true; });
  end_from_the_terminal();
  server.join();
  EXPECT_TRUE(stopped);
  ASSERT_TRUE(outcome && *outcome) << (outcome ? outcome->error().message : "no outcome");
  EXPECT_EQ(attach::debug(**outcome), "Detached");
  {
    std::lock_guard l(mu);
    // Three pieces got room, the fourth found the bound spent; none after it was typed.
    EXPECT_EQ(hooked, (std::vector<uint64_t>{1, 2, 3, 4}));
    EXPECT_LT(waited, 5s + 700ms) << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
  }
  stop();
}

// The broker's stop and what the terminal gets before it, on a session of `sleep`.
class AttachServeStop : public BrokerSession {
 protected:
  void exit_reaches_the_terminal_before_the_broker_goes(bool raw);
};

// The broker's stop ends a watched session: the terminal gets the exit record right
// behind the session's last output, and the stream ends with it, before the broker's
// connections close. The terminal is slow to take the last output: the stop waits for
// it, and the exit still comes behind it. `raw`: the terminal reads raw records, as
// `qiv rc` does; else base64 records.
void AttachServeStop::exit_reaches_the_terminal_before_the_broker_goes(bool raw) {
  ASSERT_NO_FATAL_FAILURE(start({}, "sleep", {"100"}, false));
  auto live = broker->session_live(id);
  host->request = ndjson::encode_record(
      wire::AttachRecord{wire::AttachRequest{id, 0, wire::AttachIntent::Viewer, std::nullopt, raw}});

  IoResult<attach::AttachOutcome> outcome = io_fail(IoKind::Other, "not run");
  std::thread server([&] {
    auto reader = brain::BrainClient::connect(name, brain::now_stamp());
    if (!reader) return;
    attach::ServeHooks hooks;
    outcome = attach::run_attach(*reader, name, kStream, "ep", std::string(64, 'b'), 0, hooks);
  });
  const JoinedAtExit joined{*this, server};
  auto viewers = [&] {
    std::lock_guard lock(live->mu);
    return live->st.viewers.size();
  };
  for (int i = 0; i < 2000 && viewers() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(viewers(), 1u);
  constexpr uint64_t kChunks = 8;
  for (uint64_t i = 0; i < kChunks; ++i) output_callback(live, chunk(i));

  std::thread stopping([b = broker] { b->shutdown(); });
  // The stop is under way (the session ended) while the terminal has not taken the
  // output yet.
  for (int i = 0; i < 2000 && broker->session_count() > 0; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(200ms);
  host->let_through();
  stopping.join();
  serve.join();
  server.join();
  // Every chunk, then the exit, as the last record on the stream.
  std::vector<std::string> records;
  auto output = [&](uint64_t seq, std::string_view bytes) {
    records.push_back(bytes == chunk(seq) ? "chunk " + std::to_string(seq) : "wrong bytes");
  };
  wire::AttachReader reader;
  reader.feed(
      host->take_sent(),
      [&](wire::AttachRecord&& rec) {
        if (const auto* o = std::get_if<wire::AttachOutput>(&rec)) {
          auto bytes = base64::decode(o->data_b64);
          output(o->seq, bytes ? *bytes : std::string("not base64"));
        } else {
          records.push_back(std::holds_alternative<wire::AttachExit>(rec) ? "exit" : "other");
        }
        return true;
      },
      [&](uint64_t seq, std::string_view bytes) {
        output(seq, raw ? bytes : "a raw record");
        return true;
      });
  std::vector<std::string> want;
  want.push_back("other");  // the size record a viewer starts with
  for (uint64_t i = 0; i < kChunks; ++i) want.push_back("chunk " + std::to_string(i));
  want.push_back("exit");
  EXPECT_EQ(records, want);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(attach::debug(*outcome).rfind("Exited", 0), 0u) << attach::debug(*outcome);
}

// For a terminal that reads base64 records the broker writes them onto the stream
// itself, the exit record last: the attach server relays nothing a stop could cut off.
TEST_F(AttachServeStop, TheBrokerWritesABase64TerminalsRecordsAndItsExitItself) {
  host->let_through();
  ASSERT_NO_FATAL_FAILURE(start({}, "sleep", {"100"}, false));
  auto live = broker->session_live(id);

  auto sub = brain::BrainClient::connect(name, brain::now_stamp());
  ASSERT_TRUE(sub);
  ASSERT_TRUE(sub->subscribe_into_stream(id, 0, wire::AttachIntent::Viewer, "peer/5", kStream, false, true));
  auto viewers = [&] {
    std::lock_guard lock(live->mu);
    return live->st.viewers.size();
  };
  for (int i = 0; i < 2000 && viewers() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(viewers(), 1u);
  for (uint64_t i = 0; i < 3; ++i) output_callback(live, chunk(i));
  stop();

  std::vector<std::string> records;
  wire::AttachReader reader;
  reader.feed(
      host->take_sent(),
      [&](wire::AttachRecord&& rec) {
        if (const auto* o = std::get_if<wire::AttachOutput>(&rec)) {
          auto bytes = base64::decode(o->data_b64);
          records.push_back(bytes && *bytes == chunk(o->seq) ? "chunk " + std::to_string(o->seq) : "wrong bytes");
        } else {
          records.push_back(std::holds_alternative<wire::AttachExit>(rec)   ? "exit"
                            : std::holds_alternative<wire::AttachSize>(rec) ? "size"
                                                                            : "other");
        }
        return true;
      },
      [&](uint64_t, std::string_view) {
        records.push_back("a raw record");
        return true;
      });
  EXPECT_EQ(records, (std::vector<std::string>{"size", "chunk 0", "chunk 1", "chunk 2", "exit"}));
}

TEST_F(AttachServeStop, TheExitRecordReachesTheTerminalBeforeTheBrokerGoes) {
  exit_reaches_the_terminal_before_the_broker_goes(true);
}

TEST_F(AttachServeStop, ATerminalOfBase64RecordsGetsItsExitBeforeTheBrokerGoesToo) {
  exit_reaches_the_terminal_before_the_broker_goes(false);
}

// A viewer that asks for the output ring gets its chunks as ring records, which point at
// the chunk's bytes in the ring, where the server lets it (a terminal of this node); a
// terminal of another node, whose memory the ring is not in, gets the bytes themselves.
class AttachRing : public BrokerSession, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(Terminals, AttachRing, ::testing::Values(true, false),
                         [](const auto& p) { return p.param ? "OfThisNode" : "OfAnotherNode"; });

TEST_P(AttachRing, OnlyATerminalOfThisNodeGetsRingRecords) {
  const bool ours = GetParam();
  ASSERT_NO_FATAL_FAILURE(start({}, "sleep", {"100"}, false));
  auto live = broker->session_live(id);
  auto fd = brain::fetch_session_ring(name, id);
  ASSERT_TRUE(fd) << fd.error().message;
  auto ring = ShmRingReader::open(std::move(*fd));
  ASSERT_TRUE(ring) << ring.error().message;
  host->let_through();
  host->request = ndjson::encode_record(
      wire::AttachRecord{wire::AttachRequest{id, 0, wire::AttachIntent::Viewer, std::nullopt, true, true}});
  std::thread server([&] {
    auto reader = brain::BrainClient::connect(name, brain::now_stamp());
    if (!reader) return;
    attach::ServeHooks hooks;
    hooks.ring_allowed = ours;
    (void)attach::run_attach(*reader, name, kStream, "ep", std::string(64, 'b'), 0, hooks);
  });
  const JoinedAtExit joined{*this, server};
  auto viewers = [&] {
    std::lock_guard lock(live->mu);
    return live->st.viewers.size();
  };
  for (int i = 0; i < 2000 && viewers() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(viewers(), 1u);
  output_callback(live, chunk(0));
  wire::AttachReader reader;
  size_t ring_records = 0, raw_chunks = 0;
  for (int i = 0; i < 600 && ring_records + raw_chunks == 0; ++i)
    reader.feed(
        host->take_sent(100ms),
        [&](wire::AttachRecord&& rec) {
          if (const auto* g = std::get_if<wire::AttachRingOutput>(&rec)) {
            std::string bytes;
            EXPECT_TRUE(ring->copy(g->pos, g->length, bytes));
            EXPECT_TRUE(g->seq == 0 && bytes == chunk(0));
            ++ring_records;
          }
          return true;
        },
        [&](uint64_t seq, std::string_view bytes) {
          EXPECT_TRUE(seq == 0 && bytes == chunk(0));
          ++raw_chunks;
          return true;
        });
  EXPECT_EQ(ring_records, ours ? 1u : 0u);
  EXPECT_EQ(raw_chunks, ours ? 0u : 1u);
  end_from_the_terminal();
  server.join();
  stop();
}

}  // namespace
}  // namespace qiv::broker
