#include "daemon/broker/broker.h"
#include "daemon/broker/broker_input.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "broker_client.h"
#include "daemon/local/codec.h"
#include "daemon/local/msg.h"
#include "daemon/local/transport_names.h"
#include "store/spool.h"
#include "testutil.h"

namespace qiv::broker {
namespace {

using qiv::testing::FrameClient;
using qiv::testing::output_bytes;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What the broker published to perches, in order.
struct PerchLog {
  std::mutex mu;
  std::vector<std::string> lines;
  void add(std::string s) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(s));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return lines;
  }
};

class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  void start() {
    BrokerOptions opts;
    opts.now = [this] { return Clock::time_point(std::chrono::milliseconds(clock_ms_.load())); };
    opts.perch.driven_by = [this](const std::string& ep, const std::optional<std::string>& by) {
      perch_.add("driven_by " + ep + " " + (by ? *by : "-"));
    };
    opts.perch.viewer_count = [this](const std::string& ep, uint64_t n) {
      perch_.add("viewer_count " + ep + " " + std::to_string(n));
    };
    opts.perch.input_backpressure = [this](const std::string& ep, bool on) {
      backpressure_.add("input_backpressure " + ep + " " + std::to_string(on));
    };
    name_ = daemon::broker_socket_name(dir_.str());
    auto b = Broker::bind_with(name_, dir_.path() / "state" / "effects.log", std::move(opts));
    ASSERT_TRUE(b) << b.error().message;
    broker_ = *b;
    serve_ = std::thread([b = broker_] { (void)b->serve(); });
  }

  void TearDown() override {
    if (broker_) broker_->shutdown();
    if (serve_.joinable()) serve_.join();
  }

  FrameClient client() {
    auto c = FrameClient::connect(name_);
    EXPECT_TRUE(c);
    return std::move(*c);
  }

  // Spawns a program; returns the session id from "spawned".
  uint64_t spawn(FrameClient& c, std::vector<std::string> argv, std::string endpoint = "") {
    Json req = {{"program", argv[0]},
                {"args", std::vector<std::string>(argv.begin() + 1, argv.end())},
                {"rows", 24},
                {"cols", 80},
                {"endpoint", endpoint}};
    EXPECT_TRUE(c.send("spawn", req));
    auto env = c.read_kind("spawned");
    EXPECT_TRUE(env);
    return env ? env->payload.at("session_id").get<uint64_t>() : 0;
  }

  Json subscribed(FrameClient& c, uint64_t id, std::string intent, std::optional<std::string> by = std::nullopt,
                  uint64_t from = kLiveOnly) {
    Json req = {{"session_id", id}, {"from_seq", from}, {"intent", intent}};
    if (by) req["by"] = *by;
    EXPECT_TRUE(c.send("subscribe", req));
    auto env = c.read_kind("subscribed");
    EXPECT_TRUE(env);
    return env ? env->payload : Json();
  }

  void wait_until(const std::function<bool()>& cond) {
    for (int i = 0; i < 2000 && !cond(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(cond());
  }

  qiv::testing::TempDir dir_;
  std::string name_;
  std::shared_ptr<Broker> broker_;
  std::thread serve_;
  std::atomic<int64_t> clock_ms_{1'000'000};
  PerchLog perch_;
  PerchLog backpressure_;
};

std::string error_of(FrameClient& c) {
  auto env = c.read_kind("error");
  return env ? env->payload.at("message").get<std::string>() : "<no error>";
}

TEST_F(BrokerTest, UnknownKindIsAnsweredAndTheConnectionStillServes) {
  auto c = client();
  c.send("frobnicate");
  EXPECT_EQ(error_of(c), "unknown command kind \"frobnicate\"");
  c.send("hello", Json{{"protocol_version", 1}, {"role", "brain"}});
  EXPECT_EQ(error_of(c), "unknown command kind \"hello\"");
  c.send("sessions");
  auto reply = c.read_kind("sessions-reply");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload.at("sessions"), Json::array());
}

TEST_F(BrokerTest, AHelloOfAnotherRoleClosesWithNothingSent) {
  auto c = FrameClient::connect_raw(name_);
  ASSERT_TRUE(c);
  c->send("hello", Json{{"protocol_version", 1}, {"role", "broker"}});
  EXPECT_TRUE(c->closed());

  auto d = FrameClient::connect_raw(name_);
  ASSERT_TRUE(d);
  d->send("sessions");
  EXPECT_TRUE(d->closed());
}

TEST_F(BrokerTest, BadPayloadsNameTheirKind) {
  auto c = client();
  struct Case {
    const char* kind;
    Json payload;
    const char* prefix;
  } cases[] = {
      {"spawn", Json{{"program", 5}}, "bad spawn payload: "},
      {"kill", Json::object(), "bad kill payload: missing field `session_id`"},
      {"input", Json{{"session_id", 1}, {"data_b64", "@@"}}, "bad input base64: "},
      {"subscribe", nullptr, "bad subscribe payload: "},
      {"resize", Json{{"session_id", 1}}, "bad resize payload: "},
      {"kill", Json{{"session_id", 99}}, "no such session 99"},
      {"input", Json{{"session_id", 99}, {"data_b64", "eA=="}}, "no such session 99"},
      {"subscribe", Json{{"session_id", 99}, {"from_seq", 0}, {"intent", "viewer"}}, "no such session 99"},
      {"net-dial", Json{{"op_id", 1}}, "bad net-dial payload: missing field `addr`"},
      {"net-dial", Json{{"addr", {{"id", "x"}}}}, "net disabled: this broker was bound without a network host"},
      {"net-dial-loopback", nullptr, "net disabled: this broker was bound without a network host"},
      {"pair-join", Json{{"subnet", "s"}, {"code", "1"}}, "net disabled: this broker was bound without a network host"},
      {"net-stream-send", Json{{"stream_id", 1}, {"data_b64", "x"}}, "bad net-stream-send base64: "},
      {"net-stream-open", Json{{"conn_id", 1}}, "net disabled"},
      {"net-streams", nullptr, "net disabled"},
  };
  for (const auto& k : cases) {
    c.send(k.kind, k.payload);
    std::string msg = error_of(c);
    EXPECT_EQ(msg.substr(0, std::string(k.prefix).size()), k.prefix) << k.kind << ": " << msg;
  }
  c.send("net-status");
  auto st = c.read_kind("net-status-reply");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->payload, (Json{{"enabled", false}, {"addr", nullptr}, {"conn_count", 0}}));
  c.send("brain-restart");
  auto br = c.read_kind("brain-restarted");
  ASSERT_TRUE(br);
  EXPECT_EQ(br->payload, (Json{{"honored", false}}));
  c.send("unsubscribe", Json{{"session_id", 42}});  // a diagnostic line only
  c.send("sessions");
  EXPECT_TRUE(c.read_kind("sessions-reply"));
  for (const auto& e : c.skipped) EXPECT_NE(e.kind, "error");
}

TEST_F(BrokerTest, SpawnFailureRegistersNothingAndExitCodesArrive) {
  auto c = client();
  c.send("spawn", Json{{"program", "/nonexistent/x"}, {"args", Json::array()}, {"rows", 24}, {"cols", 80}});
  std::string msg = error_of(c);
  EXPECT_EQ(msg.rfind("spawn failed: ", 0), 0u) << msg;

  uint64_t id = spawn(c, {"sh", "-c", "exit 3"});
  EXPECT_EQ(id, 1u);
  auto exit = c.read_kind("exit");
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->payload, (Json{{"session_id", 1}, {"code", 3}}));
  wait_until([&] { return broker_->session_count() == 0; });
  c.send("kill", Json{{"session_id", 1}});
  EXPECT_EQ(error_of(c), "no such session 1");
}

// Everything a session printed, up to its exit.
std::string output_until_exit(FrameClient& c) {
  std::string out;
  for (const auto& e : c.skipped)
    if (e.kind == "output") out += output_bytes(e);
  for (;;) {
    auto env = c.read();
    if (!env || env->kind == "exit") return out;
    if (env->kind == "output") out += output_bytes(*env);
  }
}

TEST_F(BrokerTest, TheChildGetsItsSizeEnvironmentAndDirectory) {
  auto c = client();
  ::setenv("QIV_BROKER_TEST_INHERITED", "daemon", 1);
  Json req = {{"program", "sh"},
              {"args", {"-c", "stty size; echo \"$QIV_A $QIV_BROKER_TEST_INHERITED\"; pwd"}},
              {"rows", 40},
              {"cols", 120},
              {"cwd", dir_.str()},
              {"env", {{"QIV_A", "from-env"}, {"QIV_BROKER_TEST_INHERITED", "request"}}}};
  c.send("spawn", req);
  ASSERT_TRUE(c.read_kind("spawned"));
  std::string out = output_until_exit(c);
  EXPECT_NE(out.find("40 120"), std::string::npos) << out;
  EXPECT_NE(out.find("from-env request"), std::string::npos) << out;
  EXPECT_NE(out.find(std::filesystem::canonical(dir_.path()).string()), std::string::npos) << out;
}

TEST_F(BrokerTest, AFullInputQueueRaisesBackpressure) {
  ::setenv("QIV_INPUT_QUEUE_DEPTH", "2", 1);
  auto c = client();
  uint64_t id = spawn(c, {"sleep", "100"}, "ep-input");  // never reads its input
  // The first chunk fills the terminal and blocks the writer; two more fill the queue.
  std::string big(256 * 1024, 'k');
  Json first = {{"session_id", id}, {"data_b64", base64::encode(big)}};
  c.send("input", first);
  for (int i = 0; i < 8; ++i) c.send("input", Json{{"session_id", id}, {"data_b64", base64::encode("x")}});
  c.send("sessions");
  EXPECT_TRUE(c.read_kind("sessions-reply"));
  for (const auto& e : c.skipped) EXPECT_NE(e.kind, "error");
  // Raised at the first refusal (lowered again only if the writer took a chunk meanwhile).
  auto log = backpressure_.snapshot();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "input_backpressure ep-input 1");
  ::unsetenv("QIV_INPUT_QUEUE_DEPTH");
}

// A program on a raw pty that reads none of its input until `go` exists, then runs
// `then` (in sh); returned once it is raw, so the line discipline does not cut a long
// line of input short. Null (the test failed) when it could not be started.
std::shared_ptr<term::PtySurface> pty_reading_once(const fs::path& go, const std::string& then) {
  term::PtyCommand cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", "stty raw -echo; printf ready; while [ ! -e " + go.string() + " ]; do sleep 0.01; done; exec " +
                        then};
  auto surface = term::pty_spawn(std::move(cmd), term::pty_size(24, 80));
  EXPECT_TRUE(surface) << surface.error().display();
  if (!surface) return nullptr;
  std::shared_ptr<term::PtySurface> pty = std::move(*surface);
  auto reader = pty->take_reader();
  EXPECT_TRUE(reader.has_value());
  if (!reader) return nullptr;
  for (std::string shown; shown.find("ready") == std::string::npos;) {
    char buf[64];
    auto n = reader->read(buf, sizeof buf);
    EXPECT_TRUE(n && *n > 0);
    if (!n || *n == 0) return nullptr;
    shown.append(buf, *n);
  }
  return pty;
}

// Input written past the queue while nothing is queued must never overtake input the
// writer thread still holds: a piece too big for the pty at once leaves its rest queued,
// and every later piece goes behind it.
TEST(InputWriterOrder, PiecesReachThePtyInTheOrderOffered) {
  testing::TempDir dir;
  const fs::path out = dir.path() / "out";
  const std::string first(256 * 1024, 'a');
  std::string rest;
  for (char c = 'b'; c <= 'z'; ++c) rest += std::string(1000, c);
  // The child starts reading only once the first piece has filled the pty.
  auto pty = pty_reading_once(dir.path() / "go",
                              "head -c " + std::to_string(first.size() + rest.size()) + " > " + out.string());
  ASSERT_TRUE(pty);
  auto ctx = std::make_shared<const SessionContext>();
  {
    auto input = start_input_writer(pty, "", ctx, 64);
    ASSERT_TRUE(input->offer(first));
    for (size_t i = 0; i < rest.size(); i += 1000) ASSERT_TRUE(input->offer(rest.substr(i, 1000)));
    testing::write_file(dir.path() / "go", "");
  }
  auto status = pty->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0u);
  const std::string got = testing::read_file(out);
  ASSERT_EQ(got.size(), first.size() + rest.size());
  EXPECT_TRUE(got == first + rest) << "the pieces came out of order";
}

// A driver's keys wait for room in a full queue: past their deadline they are refused as
// any full offer is, and once the program reads they go in, behind everything before them.
TEST(InputWriterWait, AWaitingOfferGivesUpAtItsDeadlineOrGoesInOnceTheProgramReads) {
  testing::TempDir dir;
  const fs::path out = dir.path() / "out";
  const fs::path go = dir.path() / "go";
  // Far more than the pty takes while nothing reads it, however long it is left.
  const std::string first(size_t{4} << 20, 'a');
  auto pty = pty_reading_once(go, "cat > " + out.string());
  ASSERT_TRUE(pty);
  auto ctx = std::make_shared<const SessionContext>();
  std::string taken;  // every piece an offer took, in order
  {
    auto input = start_input_writer(pty, "", ctx, 2);
    // The first piece fills the pty and leaves its rest with the writer; more pieces
    // until one is refused fill the queue.
    ASSERT_TRUE(input->offer(first));
    taken += first;
    bool full = false;
    for (int i = 0; i < 8 && !full; ++i)
      if (input->offer("bb"))
        taken += "bb";
      else
        full = true;
    ASSERT_TRUE(full) << "the queue never filled";
    EXPECT_FALSE(input->offer_waiting("ee", std::chrono::steady_clock::now() + 20ms));
    EXPECT_TRUE(input->backpressure());
    std::thread reads([&] {
      std::this_thread::sleep_for(100ms);
      testing::write_file(go, "");
    });
    EXPECT_TRUE(input->offer_waiting("ff", std::chrono::steady_clock::now() + 60s));
    taken += "ff";
    reads.join();
    EXPECT_FALSE(input->backpressure());
  }
  auto arrived = [&] {
    std::error_code ec;
    const auto n = fs::file_size(out, ec);
    return ec ? 0 : n;
  };
  for (int i = 0; i < 3000 && arrived() < taken.size(); ++i) std::this_thread::sleep_for(10ms);
  pty->kill();
  (void)pty->wait();
  ASSERT_EQ(arrived(), taken.size());
  EXPECT_TRUE(testing::read_file(out) == taken) << "what went in is not what the offers took, in order";
}

// Keys whose terminal has left are dropped wherever they still wait: the rest of a piece
// the PTY had no room for, the queued pieces, an offer waiting for room. What the PTY had
// taken stays, and keys of no terminal that left still go in.
TEST(InputWriterWait, KeysWhoseTerminalLeftAreDroppedWhereverTheyWait) {
  testing::TempDir dir;
  const fs::path out = dir.path() / "out";
  const fs::path go = dir.path() / "go";
  const std::string first(size_t{4} << 20, 'a');  // far more than the pty takes
  auto pty = pty_reading_once(go, "cat > " + out.string());
  ASSERT_TRUE(pty);
  auto ctx = std::make_shared<const SessionContext>();
  std::atomic<bool> gone{false};
  KeysLeft left = [&] { return gone.load(); };
  {
    auto input = start_input_writer(pty, "", ctx, 2);
    ASSERT_TRUE(input->offer(first, left));
    bool full = false;
    for (int i = 0; i < 8 && !full; ++i) full = !input->offer("bb", left);
    ASSERT_TRUE(full) << "the queue never filled";
    std::optional<bool> waited;
    std::thread waiting([&] { waited = input->offer_waiting("cc", std::chrono::steady_clock::now() + 60s, left); });
    std::this_thread::sleep_for(100ms);
    const auto left_at = std::chrono::steady_clock::now();
    gone = true;
    waiting.join();
    EXPECT_LT(std::chrono::steady_clock::now() - left_at, 2s) << "the waiting offer did not give up";
    ASSERT_TRUE(waited.has_value());
    EXPECT_FALSE(*waited);
    EXPECT_FALSE(input->offer("dd", left));
    // Keys of nobody who left: they go in behind what the PTY holds.
    EXPECT_TRUE(input->offer_waiting("other", std::chrono::steady_clock::now() + 60s));
    testing::write_file(go, "");
    std::string got;
    for (int i = 0; i < 3000 && !got.ends_with("other"); ++i) {
      std::this_thread::sleep_for(10ms);
      got = testing::read_file(out);
    }
    ASSERT_TRUE(got.ends_with("other")) << got.size() << " bytes arrived";
    const std::string before = got.substr(0, got.size() - 5);
    EXPECT_EQ(before.find_first_not_of('a'), std::string::npos) << "a dropped piece reached the program";
    EXPECT_LT(before.size(), size_t{1} << 20) << "the rest of the piece the pty had no room for was written";
  }
  pty->kill();
  (void)pty->wait();
}

TEST(InputQueueDepth, ReadsTheEnvironment) {
  struct Case {
    const char* value;
    size_t depth;
  } cases[] = {{nullptr, 4096}, {"0", 4096}, {"many", 4096}, {"-3", 4096}, {"2", 2}, {"100000", 100000}};
  for (const auto& k : cases) {
    if (k.value) ::setenv("QIV_INPUT_QUEUE_DEPTH", k.value, 1);
    else ::unsetenv("QIV_INPUT_QUEUE_DEPTH");
    EXPECT_EQ(input_queue_depth(), k.depth) << (k.value ? k.value : "unset");
  }
  ::unsetenv("QIV_INPUT_QUEUE_DEPTH");
}

TEST_F(BrokerTest, ExitComesAfterTheLastOutput) {
  auto c = client();
  spawn(c, {"sh", "-c", "i=0; while [ $i -lt 300 ]; do echo line$i; i=$((i+1)); done; exit 7"});
  std::string out;
  for (const auto& e : c.skipped) {
    ASSERT_EQ(e.kind, "output");  // output may come before "spawned", the exit never
    out += output_bytes(e);
  }
  for (;;) {
    auto env = c.read();
    ASSERT_TRUE(env);
    if (env->kind == "exit") {
      EXPECT_EQ(env->payload.at("code"), 7);
      break;
    }
    if (env->kind == "output") out += output_bytes(*env);
  }
  EXPECT_NE(out.find("line299"), std::string::npos) << out.size();
}

TEST_F(BrokerTest, KillSendsExitToEverySubscriber) {
  auto c = client();
  uint64_t id = spawn(c, {"sleep", "100"});
  auto v = client();
  EXPECT_EQ(subscribed(v, id, "viewer").at("role"), "viewer");
  c.send("kill", Json{{"session_id", id}});
  auto e1 = c.read_kind("exit");
  auto e2 = v.read_kind("exit");
  ASSERT_TRUE(e1 && e2);
  EXPECT_EQ(e1->payload.at("code"), 128 + 9);
  wait_until([&] { return broker_->session_count() == 0; });
}

TEST_F(BrokerTest, InputWithAnOpIdIsTypedOnce) {
  auto c = client();
  uint64_t id = spawn(c, {"sh", "-c", "stty -echo; echo READY; exec cat"});
  std::string out;
  for (const auto& e : c.skipped) out += output_bytes(e);
  c.skipped.clear();
  auto read_until = [&](std::string_view what) {
    while (out.find(what) == std::string::npos) {
      auto env = c.read();
      ASSERT_TRUE(env) << out;
      if (env->kind == "output") out += output_bytes(*env);
      if (env->kind == "applied") c.skipped.push_back(*env);
    }
  };
  read_until("READY");
  Json req = {{"session_id", id}, {"data_b64", base64::encode("hello\n")}, {"op_id", 5}, {"ack", true}};
  c.send("input", req);
  c.send("input", req);
  c.send("input", Json{{"session_id", id}, {"data_b64", base64::encode("END\n")}, {"ack", true}});
  read_until("END");
  std::vector<bool> applied;
  for (const auto& e : c.skipped) {
    if (e.kind == "applied") applied.push_back(e.payload.at("applied_now").get<bool>());
  }
  EXPECT_EQ(applied, (std::vector<bool>{true, false}));
  size_t n = 0;
  for (size_t p = out.find("hello"); p != std::string::npos; p = out.find("hello", p + 1)) ++n;
  EXPECT_EQ(n, 1u) << out;
  c.send("kill", Json{{"session_id", id}});
  EXPECT_TRUE(c.read_kind("exit"));
  // The session left the table: its input keys are forgotten.
  wait_until([&] { return !broker_->journal().is_done({id, 5}); });
}


// A session typed into for long keeps only its newest input keys: a repeat of the last
// is still refused, one thousands of keys old is typed again.
TEST_F(BrokerTest, ASessionTypedIntoForLongKeepsOnlyItsNewestInputKeys) {
  auto c = client();
  uint64_t id = spawn(c, {"sh", "-c", "stty -echo; exec cat >/dev/null"});
  auto typed = [&](uint64_t op) -> std::optional<bool> {
    c.send("input", Json{{"session_id", id}, {"data_b64", base64::encode("k")}, {"op_id", op}, {"ack", true}});
    auto e = c.read_kind("applied");
    if (!e) return std::nullopt;
    return e->payload.at("applied_now").get<bool>();
  };
  const uint64_t keys = effect::JournalLimits{}.keys_per_session + 1000;
  for (uint64_t op = 1; op <= keys; ++op) ASSERT_EQ(typed(op), true) << op;
  EXPECT_EQ(broker_->journal().done_count(), effect::JournalLimits{}.keys_per_session);
  EXPECT_EQ(typed(keys), false);
  EXPECT_EQ(typed(1), true);
  c.send("kill", Json{{"session_id", id}});
  EXPECT_TRUE(c.read_kind("exit"));
}

TEST_F(BrokerTest, TheRingKeepsTheNewest4096Chunks) {
  uint64_t id;
  {
    auto c = client();
    id = spawn(c, {"sleep", "100"}, "ep-ring");
  }  // the spawner leaves: no controller
  wait_until([&] {
    auto live = broker_->session_live(id);
    std::lock_guard lock(live->mu);
    return !live->st.controller.has_value();
  });
  auto live = broker_->session_live(id);
  for (int i = 0; i < 5000; ++i) output_callback(live, "chunk" + std::to_string(i));

  auto v = client();
  Json req = {{"session_id", id}, {"from_seq", 0}, {"intent", "viewer"}};
  v.send("subscribe", req);
  std::vector<uint64_t> seqs;
  bool got_size = false, got_subscribed = false;
  while (seqs.size() < 5000 - 904) {
    auto env = v.read();
    ASSERT_TRUE(env);
    if (env->kind == "size") {
      EXPECT_TRUE(seqs.empty());
      EXPECT_EQ(env->payload, (Json{{"session_id", id}, {"rows", 24}, {"cols", 80}}));
      got_size = true;
    } else if (env->kind == "output") {
      EXPECT_TRUE(got_size);
      uint64_t seq = env->payload.at("seq").get<uint64_t>();
      EXPECT_EQ(output_bytes(*env), "chunk" + std::to_string(seq));
      seqs.push_back(seq);
    } else if (env->kind == "subscribed") {
      got_subscribed = true;
    }
  }
  EXPECT_EQ(seqs.front(), 904u);
  EXPECT_EQ(seqs.back(), 4999u);
  for (size_t i = 1; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], seqs[i - 1] + 1);
  if (!got_subscribed) {
    EXPECT_TRUE(v.read_kind("subscribed"));
  }
  output_callback(live, "live");
  auto next = v.read_kind("output");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->payload.at("seq"), 5000);

  // Live-only viewers get the size and then only new output.
  auto w = client();
  w.send("subscribe", Json{{"session_id", id}, {"from_seq", kLiveOnly}, {"intent", "viewer"}});
  EXPECT_TRUE(w.read_kind("subscribed"));
  output_callback(live, "after");
  auto first = w.read_kind("output");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload.at("seq"), 5001);
  ASSERT_EQ(w.skipped.size(), 1u);
  EXPECT_EQ(w.skipped[0].kind, "size");
}

TEST_F(BrokerTest, The33rdViewerIsRefused) {
  auto c = client();
  uint64_t id = spawn(c, {"sleep", "100"}, "ep-cap");
  auto many = client();
  for (int i = 0; i < 32; ++i) ASSERT_EQ(subscribed(many, id, "viewer").at("role"), "viewer") << i;
  auto other = client();
  EXPECT_EQ(subscribed(other, id, "viewer"),
            (Json{{"session_id", id}, {"role", "busy_controlled"}, {"by", "viewer cap reached"}}));
  // A control request without a label beside the unlabelled controller takes control.
  EXPECT_EQ(subscribed(other, id, "control").at("role"), "controller");
  many.send("unsubscribe", Json{{"session_id", id}});
  many.send("sessions");  // answered after the unsubscribe was handled
  EXPECT_TRUE(many.read_kind("sessions-reply"));
  EXPECT_EQ(subscribed(other, id, "viewer").at("role"), "viewer");
  auto log = perch_.snapshot();
  EXPECT_NE(std::find(log.begin(), log.end(), "viewer_count ep-cap 32"), log.end());
  EXPECT_EQ(log.back(), "viewer_count ep-cap 1");
}

TEST_F(BrokerTest, ControlTakeAndDisplace) {
  auto c = client();
  uint64_t id = spawn(c, {"sleep", "100"}, "ep-ctl");
  auto a = client();
  auto b = client();
  EXPECT_EQ(subscribed(a, id, "control", "A").at("role"), "controller");  // replaces the unlabelled spawner
  EXPECT_EQ(subscribed(b, id, "control", "B"),
            (Json{{"session_id", id}, {"role", "busy_controlled"}, {"by", "A"}}));
  EXPECT_EQ(subscribed(b, id, "control").at("role"), "viewer");
  EXPECT_EQ(subscribed(b, id, "take", "B").at("role"), "took_control");
  auto displaced = a.read_kind("displaced");
  ASSERT_TRUE(displaced);
  EXPECT_EQ(displaced->payload, (Json{{"session_id", id}, {"by", "B"}}));
  c.send("sessions");
  auto rows = c.read_kind("sessions-reply");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->payload.at("sessions").at(0).at("controller_by"), "B");
  auto log = perch_.snapshot();
  EXPECT_EQ(log.front(), "driven_by ep-ctl -");
  EXPECT_NE(std::find(log.begin(), log.end(), "driven_by ep-ctl A"), log.end());
  EXPECT_EQ(log.back(), "driven_by ep-ctl B");
}

TEST_F(BrokerTest, ResizeIsForTheControllerOnly) {
  auto c = client();
  uint64_t id = spawn(c, {"sleep", "100"});
  auto v = client();
  subscribed(v, id, "viewer");
  if (v.skipped.empty()) {  // the first "size" may come before or after "subscribed"
    EXPECT_TRUE(v.read_kind("size"));
  }
  v.skipped.clear();
  v.send("resize", Json{{"session_id", id}, {"rows", 40}, {"cols", 120}});
  EXPECT_EQ(error_of(v), "resize is controller-exclusive: only the interactive controller may resize");
  c.send("resize", Json{{"session_id", id}, {"rows", 40}, {"cols", 120}});
  auto size = v.read_kind("size");
  ASSERT_TRUE(size);
  EXPECT_EQ(size->payload, (Json{{"session_id", id}, {"rows", 40}, {"cols", 120}}));
  c.send("sessions");
  EXPECT_TRUE(c.read_kind("sessions-reply"));
  for (const auto& e : c.skipped) EXPECT_NE(e.kind, "size");
}

TEST_F(BrokerTest, ASpawnersDepartureClearsTheControllerOnly) {
  uint64_t id;
  {
    auto c = client();
    id = spawn(c, {"sleep", "100"}, "ep-gone");
    subscribed(c, id, "control", "me");
  }
  auto d = client();
  wait_until([&] {
    d.send("sessions");
    auto rows = d.read_kind("sessions-reply");
    return rows && rows->payload.at("sessions").size() == 1 &&
           rows->payload.at("sessions").at(0).at("controller_by").is_null();
  });
  EXPECT_EQ(perch_.snapshot().back(), "driven_by ep-gone -");
}

TEST_F(BrokerTest, AViewerThatStopsReadingIsEvicted) {
  auto c = client();
  uint64_t id = spawn(c, {"sleep", "100"}, "ep-evict");
  auto slow = client();
  subscribed(slow, id, "viewer");
  auto live = broker_->session_live(id);
  // The slow viewer reads nothing: its socket fills, then its queue of 256.
  bool evicted = false;
  for (int i = 0; i < 200000 && !evicted; ++i) {
    output_callback(live, std::string(512, 'x'));
    std::lock_guard lock(live->mu);
    evicted = live->st.viewers.empty();
  }
  ASSERT_TRUE(evicted);
  EXPECT_TRUE(slow.read_kind("viewer_evicted", 60s));
  for (const auto& e : slow.skipped) EXPECT_NE(e.kind, "viewer_evicted");
  EXPECT_EQ(perch_.snapshot().back(), "viewer_count ep-evict 0");
}

// A flood read as fast as it comes arrives in small chunks: a viewer a few hundred of
// them behind (well within its bytes) keeps its place and later gets every one in order.
TEST_F(BrokerTest, AViewerBehindByManySmallChunksIsNotEvicted) {
  auto c = client();
  uint64_t id = spawn(c, {"sleep", "100"}, "ep-small");
  auto slow = client();
  subscribed(slow, id, "viewer");
  auto live = broker_->session_live(id);
  uint64_t first = 0;
  {
    std::lock_guard lock(live->mu);
    first = live->st.next_seq;
  }
  constexpr int kChunks = 3000;  // 3 MiB: more frames than the old 256, far fewer bytes than the bound
  for (int i = 0; i < kChunks; ++i) output_callback(live, std::string(1024, char('a' + i % 26)));
  {
    std::lock_guard lock(live->mu);
    ASSERT_EQ(live->st.viewers.size(), 1u) << "the viewer was evicted";
  }
  uint64_t want = first;
  while (want < first + kChunks) {
    auto env = slow.read_kind("output");
    ASSERT_TRUE(env) << "output stopped at seq " << want;
    ASSERT_EQ(env->payload.at("seq").get<uint64_t>(), want);
    ASSERT_EQ(output_bytes(*env), std::string(1024, char('a' + (want - first) % 26)));
    ++want;
  }
  for (const auto& e : slow.skipped) EXPECT_NE(e.kind, "viewer_evicted");
}

// With several viewers their writers are woken by the session's bell, not by the reader:
// each viewer still gets every chunk, in order, a lone chunk after a flood as well.
TEST_F(BrokerTest, SeveralViewersEachGetEveryChunkInOrder) {
  auto c = client();
  uint64_t id = spawn(c, {"sleep", "100"}, "ep-many");
  std::vector<FrameClient> viewers;
  for (int i = 0; i < 5; ++i) {
    viewers.push_back(client());
    subscribed(viewers.back(), id, "viewer");
  }
  auto live = broker_->session_live(id);
  uint64_t first = 0;
  {
    std::lock_guard lock(live->mu);
    first = live->st.next_seq;
  }
  constexpr int kChunks = 200;
  for (int i = 0; i < kChunks; ++i) output_callback(live, std::string(700, char('a' + i % 26)));
  output_callback(live, "lone");
  {
    std::lock_guard lock(live->mu);
    ASSERT_EQ(live->st.viewers.size(), 5u) << "a viewer was evicted";
  }
  for (auto& v : viewers) {
    for (uint64_t want = first; want < first + kChunks; ++want) {
      auto env = v.read_kind("output");
      ASSERT_TRUE(env) << "output stopped at seq " << want;
      ASSERT_EQ(env->payload.at("seq").get<uint64_t>(), want);
      ASSERT_EQ(output_bytes(*env), std::string(700, char('a' + (want - first) % 26)));
    }
    auto env = v.read_kind("output");
    ASSERT_TRUE(env);
    EXPECT_EQ(output_bytes(*env), "lone");
  }
}

// A subscriber that asks for raw output gets the chunks as raw frames, backlog and live,
// beside one that takes envelopes; the seqs and bytes are the same for both.
TEST_F(BrokerTest, RawAndEnvelopeSubscribersGetTheSameChunks) {
  auto c = client();
  uint64_t id = spawn(c, {"sleep", "100"}, "ep-raw");
  auto live = broker_->session_live(id);
  uint64_t first = 0;
  {
    std::lock_guard lock(live->mu);
    first = live->st.next_seq;
  }
  output_callback(live, "before");  // backlog for both
  auto raw = client();
  auto json = client();
  ASSERT_TRUE(raw.send("subscribe", Json{{"session_id", id}, {"from_seq", first}, {"intent", "viewer"}, {"raw", true}}));
  ASSERT_TRUE(json.send("subscribe", Json{{"session_id", id}, {"from_seq", first}, {"intent", "viewer"}}));
  // Both start at `first`: before or after their subscription, the binary chunk is theirs.
  std::string binary("\0\n\x01\xff{\"x\":1}", 11);
  output_callback(live, binary);
  // Raw: after the size envelope and the reply, two raw frames in order.
  std::vector<std::pair<uint64_t, std::string>> got;
  while (got.size() < 2) {
    auto body = raw.read_body();
    ASSERT_TRUE(body);
    if (auto r = msg::read_raw_output_body(*body)) {
      EXPECT_EQ(r->session_id, id);
      got.emplace_back(r->seq, std::string(r->bytes));
    } else {
      auto env = codec::decode_body<frame::Envelope>(*body);
      ASSERT_TRUE(env) << "neither a raw frame nor an envelope";
      EXPECT_NE(env->kind, "output");
    }
  }
  EXPECT_EQ(got[0], (std::pair<uint64_t, std::string>{first, "before"}));
  EXPECT_EQ(got[1], (std::pair<uint64_t, std::string>{first + 1, binary}));
  for (const auto& [seq, bytes] : got) {
    auto env = json.read_kind("output");
    ASSERT_TRUE(env);
    EXPECT_EQ(env->payload.at("seq").get<uint64_t>(), seq);
    EXPECT_EQ(output_bytes(*env), bytes);
  }
}

// Big chunks fill a controller's queue by its bytes long before its frame count.
TEST_F(BrokerTest, AStalledControllersQueueIsBoundedByBytes) {
  auto c = client();
  uint64_t id = spawn(c, {"sleep", "100"}, "ep-bytes");
  auto stuck = client();
  subscribed(stuck, id, "control", "S");
  auto live = broker_->session_live(id);
  const std::string chunk(64 << 10, 'b');
  size_t frames = 0, bytes = 0;
  for (int i = 0; i < 2000; ++i) {
    output_callback(live, chunk);
    std::lock_guard lock(live->mu);
    ASSERT_TRUE(live->st.controller.has_value());
    frames = live->st.controller->queue->size();
    bytes = live->st.controller->queue->bytes();
  }
  EXPECT_LE(bytes, kControllerQueueBytes);
  EXPECT_GT(bytes, kControllerQueueBytes - (128u << 10));
  EXPECT_LT(frames, kControllerQueue / 4);
}

TEST_F(BrokerTest, AStuckControllerIsDroppedAfterFiveSeconds) {
  auto c = client();
  uint64_t id = spawn(c, {"sleep", "100"}, "ep-stale");
  auto stuck = client();
  subscribed(stuck, id, "control", "S");
  auto live = broker_->session_live(id);
  auto full = [&] {
    std::lock_guard lock(live->mu);
    return live->st.controller && live->st.controller->queue->size() == kControllerQueue;
  };
  auto last_accepted = [&] {
    std::lock_guard lock(live->mu);
    return live->st.controller ? live->st.controller->last_accepted : Clock::time_point{};
  };
  // A full queue says the writer is stuck only once the socket is full too: a writer that
  // was held off the processor while the queue filled takes frames again when it runs,
  // and an offer it makes room for is accepted, which starts the five seconds afresh.
  // Then the queue is filled again and the five seconds begin from that acceptance.
  bool dropped = false;
  for (int round = 0; round < 50 && !dropped; ++round) {
    for (int i = 0; i < 400000 && !full(); ++i) output_callback(live, std::string(256, 'y'));
    ASSERT_TRUE(full());
    const auto since = last_accepted();
    clock_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(since.time_since_epoch()).count() + 4999;
    output_callback(live, "z");
    {
      std::lock_guard lock(live->mu);
      ASSERT_TRUE(live->st.controller.has_value());
    }
    if (last_accepted() != since) continue;  // the writer had room after all
    clock_ms_ += 1;
    output_callback(live, "z");
    std::lock_guard lock(live->mu);
    dropped = !live->st.controller.has_value();
    if (!dropped) ASSERT_NE(live->st.controller->last_accepted, since) << "refused for five seconds, yet kept";
  }
  EXPECT_TRUE(dropped);
  EXPECT_EQ(perch_.snapshot().back(), "driven_by ep-stale -");
  auto d = client();
  EXPECT_EQ(subscribed(d, id, "control", "T").at("role"), "controller");
}

TEST_F(BrokerTest, AJournalThatCannotBeReadFailsTheBindAndReleasesTheSocket) {
  qiv::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "effects.log");  // a directory where the file belongs
  std::string name = daemon::broker_socket_name(dir.str());
  auto b = Broker::bind(name, dir.path() / "effects.log");
  ASSERT_FALSE(b);
  auto again = Broker::bind(name, dir.path() / "other" / "effects.log");
  ASSERT_TRUE(again) << again.error().message;
}

TEST_F(BrokerTest, ASeededJournalIsLoadedAtBind) {
  qiv::testing::TempDir dir;
  qiv::testing::write_file(dir.path() / "effects.log", "PENDING 0 7 net-dial\nDONE 0 7\nPENDING 0 8 net-send\n");
  auto b = Broker::bind(daemon::broker_socket_name(dir.str()), dir.path() / "effects.log");
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_TRUE((*b)->journal().is_done({0, 7}));
  EXPECT_TRUE((*b)->journal().is_pending({0, 8}));
}

TEST_F(BrokerTest, TwoConnectionsSpawningGetDistinctIds) {
  std::vector<uint64_t> ids(4);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&, i] {
      auto c = client();
      ids[i] = spawn(c, {"sleep", "100"});
    });
  for (auto& t : ts) t.join();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3, 4}));
}

// Without a spool root (a broker bound for sessions only) spooling is refused, so the
// sender spools the message itself.
TEST_F(BrokerTest, SpoolEnqueueWithoutASpoolRootIsRefused) {
  auto c = client();
  c.send("spool-enqueue", Json{{"target", "b"}, {"from", "a"}, {"body", "x"}, {"msg_id", ""}});
  EXPECT_EQ(error_of(c), "spool-enqueue refused: this broker keeps no spools");
}

TEST(BrokerSpool, SpoolsIntoAPerchOfItsOwnRootAndAnswersAfterTheCommit) {
  qiv::testing::TempDir dir;
  const std::filesystem::path root = dir.path() / "ulkery";
  std::filesystem::create_directories(root / "b");
  BrokerOptions opts;
  opts.spool_root = root;
  const std::string name = daemon::broker_socket_name(dir.str());
  auto b = Broker::bind_with(name, dir.path() / "effects.log", std::move(opts));
  ASSERT_TRUE(b) << b.error().message;
  std::thread serve([b = *b] { (void)b->serve(); });
  {
    auto c = FrameClient::connect(name);
    ASSERT_TRUE(c);
    for (const char* body : {"one", "two"}) {
      c->send("spool-enqueue", Json{{"target", "b"}, {"from", "a"}, {"body", body}, {"msg_id", std::string("id-") + body}});
      auto done = c->read_kind("spool-enqueued");
      ASSERT_TRUE(done);
      EXPECT_EQ(done->payload, (Json{{"target", "b"}}));
    }
    // Committed when answered: another connection sees both, ids and all.
    auto rows = spool::pending_at(root / "b");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].body, "one");
    EXPECT_EQ((*rows)[1].from_id, "a");
    EXPECT_TRUE(std::filesystem::exists(root / "b" / spool::kMarkerFile));

    // Only an endpoint id is taken, and only for a perch that is there.
    c->send("spool-enqueue", Json{{"target", "../b"}, {"from", "a"}, {"body", "x"}});
    EXPECT_EQ(error_of(*c).rfind("spool-enqueue refused: \"../b\": not an endpoint id", 0), 0u);
    c->send("spool-enqueue", Json{{"target", "nobody"}, {"from", "a"}, {"body", "x"}});
    EXPECT_EQ(error_of(*c), "spool-enqueue refused: nobody: no perch");
    EXPECT_FALSE(std::filesystem::exists(root / "nobody"));
    c->send("spool-enqueue", Json{{"target", "b"}});
    EXPECT_EQ(error_of(*c).rfind("bad spool-enqueue payload: ", 0), 0u);
    EXPECT_EQ(spool::pending_at(root / "b")->size(), 2u);
  }
  (*b)->shutdown();
  serve.join();
}

}  // namespace
}  // namespace qiv::broker
