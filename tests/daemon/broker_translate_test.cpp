// The input path through a real broker: PTY programs that record what they receive,
// translation helpers as shell scripts, a queue that fills up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "broker_client.h"
#include "daemon/broker/broker.h"
#include "daemon/local/transport_names.h"
#include "testutil.h"

namespace qiv::broker {
namespace {

using qiv::testing::FrameClient;
using qiv::testing::output_bytes;
using namespace std::chrono_literals;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

class InputPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BrokerOptions opts;
    opts.perch.input_backpressure = [this](const std::string& ep, bool on) {
      std::lock_guard lock(mu_);
      published_.push_back(ep + (on ? " on" : " off"));
    };
    name_ = daemon::broker_socket_name(dir_.str());
    auto b = Broker::bind_with(name_, dir_.path() / "effects.log", std::move(opts));
    ASSERT_TRUE(b) << b.error().message;
    broker_ = *b;
    serve_ = std::thread([b = broker_] { (void)b->serve(); });
  }

  void TearDown() override {
    if (broker_) broker_->shutdown();
    if (serve_.joinable()) serve_.join();
    ::unsetenv("QIV_INPUT_QUEUE_DEPTH");
    ::unsetenv("QIV_INJECT_COMMIT_DEADLINE_MS");
  }

  FrameClient client() {
    auto c = FrameClient::connect(name_);
    EXPECT_TRUE(c);
    return std::move(*c);
  }

  std::filesystem::path file(const std::string& name) const { return dir_.path() / name; }

  std::filesystem::path script(const std::string& name, const std::string& body) {
    auto p = file(name);
    std::ofstream(p) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p;
  }

  // A program that records every byte it receives, unaltered, in "pty-in", after
  // running `first` (shell commands).
  uint64_t spawn_recorder(FrameClient& c, const std::string& endpoint, std::optional<std::filesystem::path> helper,
                          const std::string& first = "") {
    Json req = {{"program", "sh"},
                {"args", {"-c", "stty raw -echo; echo READY; " + first + "exec cat >> '" + file("pty-in").string() + "'"}},
                {"rows", 24},
                {"cols", 80},
                {"endpoint", endpoint}};
    if (helper) req["translation_binary"] = helper->string();
    EXPECT_TRUE(c.send("spawn", req));
    auto env = c.read_kind("spawned");
    EXPECT_TRUE(env);
    // Output may come before "spawned".
    std::string out;
    for (const auto& e : c.skipped)
      if (e.kind == "output") out += output_bytes(e);
    while (out.find("READY") == std::string::npos) {
      auto o = c.read_kind("output");
      EXPECT_TRUE(o);
      if (!o) break;
      out += output_bytes(*o);
    }
    c.skipped.clear();
    return env ? env->payload.at("session_id").get<uint64_t>() : 0;
  }

  void wait_until(const std::function<bool()>& cond) {
    for (int i = 0; i < 4000 && !cond(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(cond());
  }
  void wait_for_pty(const std::string& want) {
    wait_until([&] { return slurp(file("pty-in")) == want; });
  }

  bool endpoint_input(FrameClient& c, const std::string& endpoint, const std::string& bytes) {
    EXPECT_TRUE(c.send("endpoint-input", Json{{"endpoint", endpoint}, {"data_b64", base64::encode(bytes)}}));
    auto env = c.read_kind("endpoint-injected");
    EXPECT_TRUE(env);
    EXPECT_EQ(env->payload.at("endpoint"), endpoint);
    return env && env->payload.at("delivered").get<bool>();
  }

  // The answer to input with an op id and ack: "applied" {applied_now} or the error text.
  std::string acked_input(FrameClient& c, uint64_t session, uint64_t op, const std::string& bytes) {
    EXPECT_TRUE(c.send("input", Json{{"session_id", session}, {"data_b64", base64::encode(bytes)}, {"op_id", op},
                                     {"ack", true}}));
    for (;;) {
      auto env = c.read();
      if (!env) return "<nothing>";
      if (env->kind == "applied") return env->payload.at("applied_now").get<bool>() ? "applied" : "already";
      if (env->kind == "error") return env->payload.at("message").get<std::string>();
    }
  }

  std::vector<std::string> published() {
    std::lock_guard lock(mu_);
    return published_;
  }

  // A helper that logs what it reads to "helper-in" and answers each event with `reply`
  // (shell commands writing command lines to standard output).
  std::filesystem::path helper(const std::string& reply) {
    return script("helper.sh", "while IFS= read -r line; do\n"
                               "  printf '%s\\n' \"$line\" >> '" +
                                   file("helper-in").string() +
                                   "'\n"
                                   "  case \"$line\" in *'\"type\":\"event\"'*) " +
                                   reply +
                                   ";; esac\n"
                                   "done\n"
                                   ": > '" +
                                   file("helper-ended").string() + "'\n");
  }

  // A helper that types "a" for each event, says so in "busy", and types "b" and commits
  // only once "go" exists: until then the injection is in flight.
  std::filesystem::path holding_helper() {
    return helper("printf '%s\\n' '{\"text\":\"a\"}'; : > '" + file("busy").string() + "'; while [ ! -e '" +
                  file("go").string() + "' ]; do sleep 0.02; done; printf '%s\\n' '{\"text\":\"b\"}' '{\"commit\":true}'");
  }

  // A recorder session of `endpoint` with holding_helper, an injection in flight in it.
  uint64_t spawn_injecting(FrameClient& c, const std::string& endpoint) {
    ::setenv("QIV_INJECT_COMMIT_DEADLINE_MS", "60000", 1);
    uint64_t id = spawn_recorder(c, endpoint, holding_helper());
    EXPECT_TRUE(endpoint_input(c, endpoint, "msg"));
    wait_until([&] { return std::filesystem::exists(file("busy")); });
    return id;
  }

  qiv::testing::TempDir dir_;
  std::string name_;
  std::shared_ptr<Broker> broker_;
  std::thread serve_;
  std::mutex mu_;
  std::vector<std::string> published_;
};

TEST_F(InputPathTest, EndpointInputIsTranslatedIntoKeysUntilTheCommit) {
  auto h = helper("printf '%s\\n' '{\"key\":\"enter\"}' '{\"commit\":true}'");
  auto c = client();
  ::testing::internal::CaptureStderr();
  uint64_t id = spawn_recorder(c, "ep-t", h);
  EXPECT_TRUE(endpoint_input(c, "ep-t", "hello"));
  wait_for_pty("\r");
  EXPECT_TRUE(endpoint_input(c, "ep-t", "again\xff"));
  wait_for_pty("\r\r");
  c.send("input", Json{{"session_id", id}, {"data_b64", base64::encode("raw")}});
  wait_for_pty("\r\rraw");
  wait_until([&] { return slurp(file("helper-in")).find("{\"type\":\"input\"}") != std::string::npos; });
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ENDPOINT_INJECT:ep-t (5 bytes → translation binary)\n"), std::string::npos) << err;
  EXPECT_NE(err.find("ENDPOINT_INJECT:ep-t (6 bytes → translation binary)\n"), std::string::npos) << err;
  std::string in = slurp(file("helper-in"));
  EXPECT_TRUE(in.starts_with("{\"type\":\"init\",\"endpoint_id\":\"ep-t\",\"node\":\"" + local_machine_name() + "\"}\n"))
      << in;
  EXPECT_NE(in.find("{\"type\":\"event\",\"envelope\":\"hello\"}\n"), std::string::npos) << in;
  // Bytes that are not UTF-8 reach the helper as replacement characters.
  EXPECT_NE(in.find("{\"type\":\"event\",\"envelope\":\"again\xef\xbf\xbd\"}\n"), std::string::npos) << in;
}

TEST_F(InputPathTest, RawInputDuringAnInjectionIsTypedAfterTheTranslatedKeys) {
  auto c = client();
  uint64_t id = spawn_injecting(c, "ep-h");
  c.send("input", Json{{"session_id", id}, {"data_b64", base64::encode("X")}});
  EXPECT_EQ(acked_input(c, id, 7, "Y"), "applied");
  std::ofstream(file("go")).flush();
  wait_for_pty("abXY");
}

// A driving terminal's keys held behind an injection take the queue's room: once they
// fill it, the next wait for room, and once the terminal leaves, the waiting and the held
// keys are dropped. Input of no terminal still follows the helper's keys.
TEST_F(InputPathTest, AnInjectionHoldsATerminalsKeysAsTheQueueWouldAndDropsThemWhenItLeaves) {
  ::setenv("QIV_INPUT_QUEUE_DEPTH", "2", 1);
  auto c = client();
  uint64_t id = spawn_injecting(c, "ep-l");
  std::atomic<bool> gone{false};
  KeysLeft left = [&] { return gone.load(); };
  EXPECT_TRUE(broker_->deliver_input(id, 1, "k1", left));
  EXPECT_TRUE(broker_->deliver_input(id, 2, "k2", left));
  std::atomic<bool> returned{false};
  bool third = true;
  std::thread waiting([&] {
    third = broker_->deliver_input(id, 3, "k3", left);
    returned = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(returned.load()) << "the third piece did not wait for room";
  gone = true;
  waiting.join();
  EXPECT_FALSE(third);
  c.send("input", Json{{"session_id", id}, {"data_b64", base64::encode("raw")}});
  std::ofstream(file("go")).flush();
  wait_for_pty("abraw");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(slurp(file("pty-in")), "abraw");
}

TEST_F(InputPathTest, AHelperThatNeverCommitsFaultsAndTheSessionRevertsToRawInject) {
  ::setenv("QIV_INJECT_COMMIT_DEADLINE_MS", "0", 1);
  auto h = helper("printf '%s\\n' '{\"key\":\"enter\"}' '{\"commit\":true}'");
  auto c = client();
  ::testing::internal::CaptureStderr();
  spawn_recorder(c, "ep-f", h);
  EXPECT_TRUE(endpoint_input(c, "ep-f", "first"));
  // The fault shuts the helper down: it sees the end of its input.
  wait_until([&] { return std::filesystem::exists(file("helper-ended")); });
  EXPECT_TRUE(endpoint_input(c, "ep-f", "direct"));
  wait_for_pty("direct");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ENDPOINT_INJECT:ep-f (5 bytes → translation binary)\n"), std::string::npos) << err;
  EXPECT_NE(err.find("TRANSLATION_FAULT: no {commit} within INJECT_COMMIT_DEADLINE — terminating binary, reverting to "
                     "raw inject\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("ENDPOINT_INJECT:ep-f (6 bytes, idle-direct — activity not yet gated)\n"), std::string::npos)
      << err;
}

TEST_F(InputPathTest, ADelayPastTheDeadlineEndsTheInjectionUncommittedAndReleasesHeldInput) {
  ::setenv("QIV_INJECT_COMMIT_DEADLINE_MS", "1500", 1);
  // The commit is already waiting when the delay ends.
  auto h = helper("printf '%s\\n' '{\"text\":\"t\"}'; : > '" + file("busy").string() +
                  "'; printf '%s\\n' '{\"delay_ms\":600000}' '{\"commit\":true}'");
  auto c = client();
  ::testing::internal::CaptureStderr();
  uint64_t id = spawn_recorder(c, "ep-d", h);
  EXPECT_TRUE(endpoint_input(c, "ep-d", "x"));
  wait_until([&] { return std::filesystem::exists(file("busy")); });
  // Held while the injection runs, typed when the fault releases the gate.
  c.send("input", Json{{"session_id", id}, {"data_b64", base64::encode("H")}});
  wait_until([&] { return std::filesystem::exists(file("helper-ended")); });
  EXPECT_TRUE(endpoint_input(c, "ep-d", "raw"));
  wait_for_pty("tHraw");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("TRANSLATION_FAULT: no {commit} within INJECT_COMMIT_DEADLINE"), std::string::npos) << err;
}

TEST_F(InputPathTest, AHelperThatStopsReadingFaultsWithAFailedWrite) {
  ::setenv("QIV_INJECT_COMMIT_DEADLINE_MS", "300", 1);
  auto h = script("helper.sh", "exec sleep 600\n");
  auto c = client();
  ::testing::internal::CaptureStderr();
  spawn_recorder(c, "ep-w", h);
  // More than the helper's input pipe holds.
  EXPECT_TRUE(endpoint_input(c, "ep-w", std::string(1 << 20, 'm')));
  // Queued behind it, typed directly once the helper is given up.
  EXPECT_TRUE(endpoint_input(c, "ep-w", "queued"));
  wait_for_pty("queued");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("TRANSLATION_FAULT: stdin write failed — terminating binary, reverting to raw inject\n"),
            std::string::npos)
      << err;
}

TEST(InjectCommitDeadline, ReadsTheEnvironmentAtEveryCall) {
  struct Case {
    const char* value;
    int64_t ms;
  } cases[] = {{nullptr, 5000}, {"0", 0}, {"250", 250}, {"soon", 5000}, {"-1", 5000}, {"", 5000}};
  for (const auto& k : cases) {
    if (k.value) ::setenv("QIV_INJECT_COMMIT_DEADLINE_MS", k.value, 1);
    else ::unsetenv("QIV_INJECT_COMMIT_DEADLINE_MS");
    EXPECT_EQ(inject_commit_deadline().count(), k.ms) << (k.value ? k.value : "unset");
  }
  ::unsetenv("QIV_INJECT_COMMIT_DEADLINE_MS");
}

TEST_F(InputPathTest, AHelperThatCannotStartLeavesRawInject) {
  auto c = client();
  ::testing::internal::CaptureStderr();
  spawn_recorder(c, "ep-s", file("no-such-helper"));
  EXPECT_TRUE(endpoint_input(c, "ep-s", "typed"));
  wait_for_pty("typed");
  EXPECT_FALSE(endpoint_input(c, "nobody", "lost"));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("TRANSLATION_SPAWN_FAILED:" + file("no-such-helper").string() + ": "), std::string::npos) << err;
  EXPECT_NE(err.find(" — degrading to raw inject\n"), std::string::npos) << err;
  EXPECT_NE(err.find("ENDPOINT_INJECT:ep-s (5 bytes, idle-direct — activity not yet gated)\n"), std::string::npos)
      << err;
  EXPECT_EQ(err.find("ENDPOINT_INJECT:nobody"), std::string::npos) << err;
}

TEST_F(InputPathTest, AFullQueueFailsTheOpAndRaisesBackpressureUntilAChunkIsAccepted) {
  ::setenv("QIV_INPUT_QUEUE_DEPTH", "2", 1);
  auto c = client();
  // Reads nothing until "go" exists, then the first half of the first chunk, then nothing
  // until "drain" exists.
  constexpr size_t kBig = 2 << 20;
  auto pty_in = file("pty-in").string();
  auto wait_for = [&](const char* name) {
    return "while [ ! -e '" + file(name).string() + "' ]; do sleep 0.02; done; ";
  };
  uint64_t id = spawn_recorder(c, "ep-q", std::nullopt,
                               wait_for("go") + "head -c " + std::to_string(kBig / 2) + " > '" + pty_in + "'; : > '" +
                                   file("reading").string() + "'; " + wait_for("drain"));
  // Far more than the terminal holds. The request's own thread writes what the terminal
  // takes at once (nobody reads yet) and queues the rest; the program then reads far more
  // than that, which only the writer thread can have written, so the writer has taken the
  // chunk off the queue, and stays blocked on its second half once the program stops
  // reading: the queue (two chunks) is empty, however late the writer thread ran.
  std::string big(kBig, 'z');
  ASSERT_EQ(acked_input(c, id, 1, big), "applied");
  std::ofstream(file("go")).flush();
  wait_until([&] { return std::filesystem::exists(file("reading")); });
  EXPECT_EQ(acked_input(c, id, 2, "<2>"), "applied");
  EXPECT_EQ(acked_input(c, id, 3, "<3>"), "applied");
  EXPECT_EQ(published(), std::vector<std::string>{});
  uint64_t refused = 4;
  ASSERT_EQ(acked_input(c, id, refused, "<4>"), "input enqueue failed: input queue full");
  EXPECT_EQ(published(), std::vector<std::string>{"ep-q on"});
  // The refused op id was not marked done: it is refused again, not "already applied".
  EXPECT_EQ(acked_input(c, id, refused, "<" + std::to_string(refused) + ">"), "input enqueue failed: input queue full");
  // Endpoint input that cannot be queued is not delivered, so the sender keeps it.
  EXPECT_FALSE(endpoint_input(c, "ep-q", "message"));

  std::ofstream(file("drain")).flush();
  for (std::string answer; answer != "applied";) {
    answer = acked_input(c, id, refused, "<" + std::to_string(refused) + ">");
    ASSERT_TRUE(answer == "applied" || answer == "input enqueue failed: input queue full") << answer;
    if (answer != "applied") std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(acked_input(c, id, refused, "<again>"), "already");
  std::string want = big;
  for (uint64_t i = 2; i <= refused; ++i) want += "<" + std::to_string(i) + ">";
  wait_for_pty(want);
  EXPECT_EQ(published(), (std::vector<std::string>{"ep-q on", "ep-q off"}));
}

}  // namespace
}  // namespace qiv::broker
