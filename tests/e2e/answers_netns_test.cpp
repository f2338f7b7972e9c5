// Commands that reach another node answer in time: two daemons of the real binary in two
// network namespaces, members of one subnet (stores as pairing leaves them), each on a
// fixed port. A stop lets go of every port and socket before it returns, so a start
// right after binds them again; a send or a rest event for a node that is gone says it
// is offline at once; a send made while the sender's own daemon restarts waits for it;
// messages in flight when the receiver is killed arrive once or are said offline; a push
// cut by the receiver's restart goes on once it is back; a push to a receiver
// whose disk is full stops with the receiver's error. Skipped where namespaces cannot be
// made.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <atomic>
#include <mutex>
#include <random>
#include <regex>
#include <thread>
#include <vector>

#include "daemon/local/transport_names.h"
#include "mesh_util.h"
#include "paired_stores.h"
#include "private_mount.h"
#include "platform/io.h"
#include "proto/keys.h"
#include "store/nodeid.h"
#include "testutil.h"

namespace qiv::testing::answers_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kPort = 47300;

class PromptAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    machines_.emplace(12);
    if (!machines_->ok()) GTEST_SKIP() << "cannot create network namespaces here";
    std::vector<PairedMember> members;
    const char* labels[2] = {"alpha", "beta"};
    for (int i = 0; i < 2; ++i) {
      auto key = nodeid::load_or_create_at(homes_[i].path() / "identity" / "node.key");
      ASSERT_TRUE(key);
      ids_[i] = identity::pubkey_hex(identity::public_key(*key));
      members.push_back({homes_[i].path(), ids_[i],
                         addr_json(ids_[i], {machines_->address(i) + ":" + std::to_string(kPort)}), labels[i]});
    }
    write_paired_stores("lab", members);
    for (int i = 0; i < 2; ++i) {
      nodes_[i] = machines_->node(i, homes_[i], R"({"bind_port":)" + std::to_string(kPort) + R"(,"no_local_discovery":true})");
      ASSERT_EQ(nodes_[i].run({"daemon", "start"}).exit_code, 0) << nodes_[i].log();
    }
    bob_ = std::make_unique<Background>(b().command({"ready", "bob"}), homes_[1].path() / "bob.out");
    ASSERT_TRUE(eventually([&] { return contains(bob_->err(), "READY:"); })) << bob_->err();
    target_ = "bob@" + ids_[1].substr(0, 8);
    ASSERT_TRUE(eventually([&] { return contains(a().run({"endpoint", "list"}).out, ids_[1].substr(0, 8)); }, 30s))
        << a().run({"endpoint", "list"}).out << a().log() << b().log();
    ASSERT_TRUE(a_holds_b());
  }
  void TearDown() override {
    bob_again_.reset();
    bob_.reset();
    // The daemons go with the machines; any left by their home.
    if (machines_ && machines_->ok())
      for (auto& n : nodes_)
        if (!n.home.empty()) {
          (void)n.run({"daemon", "stop"});
          end_processes_of_home(n.home);
        }
    machines_.reset();
  }

  const Node& a() const { return nodes_[0]; }
  const Node& b() const { return nodes_[1]; }
  RunResult send(const Node& from, const std::string& target, const std::string& body) const {
    RunOptions o = no_color();
    o.stdin_data = body;
    return run(from.command({"send", target, "--from", "alice"}), o);
  }
  // Whether A lists a connection to B, waiting for one to come.
  bool a_holds_b() const {
    return eventually([&] { return contains(a().run({"daemon", "status"}).out, "PEER " + ids_[1] + " conn "); }, 30s);
  }

  // Bob listening again once B runs again, should his listener have ended with the daemon.
  void listen_again() {
    if (!process_ended(bob_->pid)) return;
    bob_again_ = std::make_unique<Background>(b().command({"ready", "bob"}), homes_[1].path() / "bob-again.out");
    ASSERT_TRUE(eventually([&] { return contains(bob_again_->err(), "READY:"); })) << bob_again_->err();
  }
  // How many times bob's listeners printed a message with `body`.
  int printed(const std::string& body) const {
    const std::string mark = ">" + body + "</EVENT>";
    int n = 0;
    for (const std::string& text : {bob_->text(), bob_again_ ? bob_again_->text() : std::string()})
      for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) ++n;
    return n;
  }

  TempHome homes_[2];
  std::optional<TwoMachines> machines_;
  Node nodes_[2];
  std::string ids_[2];
  std::string target_;
  std::unique_ptr<Background> bob_;
  std::unique_ptr<Background> bob_again_;
};

TEST_F(PromptAnswers, StopLetsGoOfEveryPortBeforeItReturnsAndAStartRightAfterBindsThemAgain) {
  const auto began = std::chrono::steady_clock::now();
  auto stop = b().run({"daemon", "stop"});
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);  // a ceiling only
  EXPECT_EQ(stop.exit_code, 0);
  EXPECT_EQ(stop.err, "DAEMON_STOPPED\n");
  // The moment it returned, nothing in B's namespace holds the daemon's UDP port or its
  // local sockets.
  auto udp = run({"ip", "netns", "exec", machines_->ns(1), "ss", "-Hluan", "sport = :" + std::to_string(kPort)});
  ASSERT_EQ(udp.exit_code, 0) << udp.err;
  EXPECT_EQ(udp.out, "");
  auto local = run({"ip", "netns", "exec", machines_->ns(1), "ss", "-Hxl"});
  ASSERT_EQ(local.exit_code, 0) << local.err;
  EXPECT_FALSE(contains(local.out, daemon::socket_id(b().home.string()))) << local.out;
  // A saw B go: its connection ended with B's close, not at the transport's idle limit.
  EXPECT_TRUE(eventually([&] { return !contains(a().run({"daemon", "status"}).out, "PEER " + ids_[1]); }, 10s));

  auto start = b().run({"daemon", "start"});
  ASSERT_EQ(start.exit_code, 0) << start.err << b().log();
  auto status = b().run({"daemon", "status"});
  EXPECT_TRUE(contains(status.out, ":" + std::to_string(kPort))) << status.out << b().log();
  EXPECT_FALSE(contains(b().log(), "Address already in use")) << b().log();
  EXPECT_TRUE(a_holds_b()) << a().run({"daemon", "status"}).out;
}

TEST_F(PromptAnswers, ASendOrARestEventForAStoppedNodeSaysItIsOfflineAtOnce) {
  ASSERT_EQ(b().run({"daemon", "stop"}).exit_code, 0);
  const std::string named = "is offline: nothing reached it within 2.5s";
  auto began = std::chrono::steady_clock::now();
  auto sent = send(a(), target_, "anyone there?");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);  // a ceiling only: the host's own bound is 10 s a try
  EXPECT_EQ(sent.exit_code, 1);
  EXPECT_EQ(sent.out, "");
  EXPECT_TRUE(std::regex_search(sent.err, std::regex("^SEND_FAIL:" + target_ + ": node [^\n]*\\(" + ids_[1].substr(0, 8) +
                                                         "…\\) " + named)))
      << sent.err;

  began = std::chrono::steady_clock::now();
  auto sus = a().run({"endpoint", "suspend", target_});
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_EQ(sus.exit_code, 1);
  EXPECT_TRUE(sus.err.starts_with("SUSPEND_FAIL:" + target_ + ": node ")) << sus.err;
  EXPECT_TRUE(contains(sus.err, named)) << sus.err;

  // B was heard a moment ago, but no connection stands: it reads offline.
  auto nodes = a().run({"subnet", "status", "--nodes"});
  EXPECT_EQ(nodes.exit_code, 0);
  EXPECT_TRUE(std::regex_search(nodes.out, std::regex("\n  alpha +online +\\[")) ) << nodes.out;
  EXPECT_TRUE(std::regex_search(nodes.out, std::regex("\n  beta +offline +\\["))) << nodes.out;
}

TEST_F(PromptAnswers, ASendWhileTheSendersOwnDaemonRestartsWaitsForItAndResolves) {
  // A's daemon goes; the send starts the next one itself, whose mesh is not up yet, and
  // resolves from the registry the last one left.
  ASSERT_EQ(a().run({"daemon", "stop"}).err, "DAEMON_STOPPED\n");
  auto first = send(a(), target_, "right after the stop");
  EXPECT_EQ(first.exit_code, 0) << first.err << a().log();
  EXPECT_EQ(first.out, "SENT:" + target_ + "\n") << first.err;
  EXPECT_TRUE(eventually([&] { return contains(bob_->text(), "right after the stop</EVENT>"); })) << bob_->text();

  // Restarted by hand: the first send after it finds bob at once.
  ASSERT_EQ(a().run({"daemon", "stop"}).exit_code, 0);
  ASSERT_EQ(a().run({"daemon", "start"}).exit_code, 0);
  auto second = send(a(), target_, "right after the start");
  EXPECT_EQ(second.exit_code, 0) << second.err << a().log();
  EXPECT_EQ(second.out, "SENT:" + target_ + "\n") << second.err;

  // bob not listening: B keeps the message for him and says so.
  bob_.reset();
  auto queued = send(a(), target_, "while away");
  EXPECT_EQ(queued.exit_code, 0) << queued.err;
  EXPECT_EQ(queued.out, "QUEUED:" + target_ + "\n") << queued.err;
}

// Messages sent while the receiving daemon stops: each send is either taken, and the
// message printed once (live, or from the spool once the node is back), or says the
// node is offline, and the message never arrives. A node that stops lets nothing it
// took go unanswered, so no send waits the 8 s given to a node that may hold the message.
TEST_F(PromptAnswers, AMessageSentWhileItsReceiverStopsArrivesOnceOrIsOfflineAtOnce) {
  struct Outcome {
    std::string body;
    RunResult result;
    std::chrono::steady_clock::duration took;
  };
  std::mutex mu;
  std::vector<Outcome> outcomes;
  std::atomic<bool> stopped{false};
  std::vector<std::jthread> senders;
  for (int t = 0; t < 6; ++t)
    senders.emplace_back([&, t] {
      for (int k = 0; !stopped; ++k) {
        const std::string body = "r" + std::to_string(t) + "-" + std::to_string(k);
        const auto began = std::chrono::steady_clock::now();
        auto r = send(a(), target_, body);
        std::lock_guard l(mu);
        outcomes.push_back({body, std::move(r), std::chrono::steady_clock::now() - began});
      }
    });
  auto sent_so_far = [&] {
    std::lock_guard l(mu);
    return outcomes.size();
  };
  ASSERT_TRUE(eventually([&] { return sent_so_far() >= 8; }, 60s));
  ASSERT_EQ(b().run({"daemon", "stop"}).err, "DAEMON_STOPPED\n");
  // A few more go to the stopped node.
  const size_t at_stop = sent_so_far();
  eventually([&] { return sent_so_far() >= at_stop + 4; }, 30s);
  stopped = true;
  senders.clear();

  // B back, with bob listening (again, should his listener have ended with the daemon):
  // what B spooled for him comes now.
  ASSERT_EQ(b().run({"daemon", "start"}).exit_code, 0) << b().log();
  listen_again();
  if (HasFatalFailure()) return;
  int taken = 0, offline = 0, said_stopping = 0;
  for (const auto& o : outcomes) {
    if (contains(o.result.err, "is offline: it is stopping")) ++said_stopping;
    if (o.result.exit_code == 0) {
      ++taken;
      EXPECT_TRUE(eventually([&] { return printed(o.body) >= 1; }, 30s)) << o.body << ": " << o.result.out;
      EXPECT_EQ(printed(o.body), 1) << o.body;
      continue;
    }
    ++offline;
    EXPECT_TRUE(std::regex_search(o.result.err, std::regex("^SEND_FAIL:" + target_ + ": node [^\n]* is offline: ")))
        << o.body << ": " << o.result.err;
    EXPECT_EQ(printed(o.body), 0) << o.body;
    // A send that waited for a node that may hold its message would take 8 s at least.
    EXPECT_LT(o.took, 8s) << o.body << ": " << o.result.err;
  }
  EXPECT_GT(taken, 0);
  EXPECT_GT(offline, 0);
  RecordProperty("taken", taken);
  RecordProperty("offline", offline);
  RecordProperty("said_stopping", said_stopping);
}

// Senders at once to B, whose daemon is killed while their messages are in flight (several
// of them on one feed) and started again: each message said sent was printed once; one
// said offline was printed at most once, and only if its sender said it may still arrive.
TEST_F(PromptAnswers, MessagesInFlightWhenTheirReceiverIsKilledArriveOnceOrAreSaidOffline) {
  struct Outcome {
    std::string body;
    RunResult result;
  };
  std::mutex mu;
  std::vector<Outcome> outcomes;
  std::atomic<bool> stopped{false};
  std::vector<std::jthread> senders;
  for (int t = 0; t < 8; ++t)
    senders.emplace_back([&, t] {
      for (int k = 0; !stopped; ++k) {
        const std::string body = "k" + std::to_string(t) + "-" + std::to_string(k);
        auto r = send(a(), target_, body);
        std::lock_guard l(mu);
        outcomes.push_back({body, std::move(r)});
      }
    });
  auto sent_so_far = [&] {
    std::lock_guard l(mu);
    return outcomes.size();
  };
  ASSERT_TRUE(eventually([&] { return sent_so_far() >= 24; }, 60s));
  for (pid_t p : daemon_pids_of_home(b().home)) ::kill(p, SIGKILL);
  ASSERT_TRUE(eventually([&] { return daemon_pids_of_home(b().home).empty(); }, 10s));
  (void)b().run({"daemon", "start"});
  const size_t at_kill = sent_so_far();
  EXPECT_TRUE(eventually([&] { return sent_so_far() >= at_kill + 16; }, 60s)) << b().log();
  stopped = true;
  senders.clear();
  listen_again();
  if (HasFatalFailure()) return;
  int taken = 0;
  for (const auto& o : outcomes) {
    if (o.result.exit_code == 0) {
      ++taken;
      EXPECT_TRUE(eventually([&] { return printed(o.body) >= 1; }, 30s)) << o.body << ": " << o.result.out;
      EXPECT_EQ(printed(o.body), 1) << o.body;
      continue;
    }
    EXPECT_TRUE(std::regex_search(o.result.err, std::regex("^SEND_FAIL:" + target_ + ": node [^\n]* is offline: ")))
        << o.body << ": " << o.result.err;
    EXPECT_LE(printed(o.body), contains(o.result.err, "it may still arrive") ? 1 : 0) << o.body << ": " << o.result.err;
  }
  EXPECT_GT(taken, static_cast<int>(at_kill) / 2);
  RecordProperty("taken", taken);
  RecordProperty("sent", static_cast<int>(outcomes.size()));
}

// B's daemon freezes (a stopped process, a paused machine) with a connection A holds to
// it: the record reaches B's socket, but B answers nothing. The send cannot know whether
// B took it, and must not say nothing reached B: once B runs again the message arrives,
// once. A sender told "nothing reached it" would send again and bob would get it twice.
TEST_F(PromptAnswers, ASendToANodeThatFrozeWithItsMessageSaysItMayStillArriveAndItArrivesOnce) {
  ASSERT_EQ(send(a(), target_, "before").exit_code, 0);
  RunResult sent;
  {
    FrozenPids frozen(daemon_pids_of_home(b().home));
    ASSERT_FALSE(frozen.pids.empty());
    sent = send(a(), target_, "while frozen");
  }
  EXPECT_EQ(sent.exit_code, 1) << sent.err;
  EXPECT_EQ(sent.out, "");
  EXPECT_TRUE(std::regex_search(sent.err, std::regex("^SEND_FAIL:" + target_ + ": node [^\n]* is offline: ")))
      << sent.err;
  EXPECT_FALSE(contains(sent.err, "nothing reached it")) << sent.err;
  EXPECT_TRUE(contains(sent.err, "it may still arrive")) << sent.err;
  const std::string mark = ">while frozen</EVENT>";
  auto printed = [&] {
    const std::string text = bob_->text();
    int n = 0;
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) ++n;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return printed() >= 1; }, 30s)) << bob_->text() << b().log();
  EXPECT_EQ(send(a(), target_, "after").exit_code, 0);
  EXPECT_TRUE(eventually([&] { return contains(bob_->text(), ">after</EVENT>"); }, 30s)) << bob_->text();
  EXPECT_EQ(printed(), 1) << bob_->text();
}

// bob's listener stops reading (its process stopped): B's hand-off waits for it in vain
// and spools the message, while A, given no answer on its held connection as soon, has
// sent the record again. The answer to that copy tells the truth: queued, as a send on
// B itself says, not sent live. Once the listener runs again it prints it, once.
TEST_F(PromptAnswers, AMessageForAListenerThatStoppedReadingIsQueuedNotSent) {
  const auto listener = pids_of_home_running(b().home, [](const std::vector<std::string>& args) {
    return args.size() >= 3 && args[0] == qiv_binary() && args[1] == "ready" && args[2] == "bob";
  });
  ASSERT_EQ(listener.size(), 1u);
  RunResult sent;
  {
    struct Stopped {
      pid_t pid;
      ~Stopped() { ::kill(pid, SIGCONT); }
    } stopped{listener[0]};
    ASSERT_EQ(::kill(listener[0], SIGSTOP), 0);
    sent = send(a(), target_, "while not reading");
  }
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  EXPECT_EQ(sent.out, "QUEUED:" + target_ + "\n") << sent.err;
  const std::string mark = ">while not reading</EVENT>";
  EXPECT_TRUE(eventually([&] { return contains(bob_->text(), mark); }, 30s)) << bob_->text();
  EXPECT_EQ(bob_->text().find(mark), bob_->text().rfind(mark)) << bob_->text();
}

TEST_F(PromptAnswers, APushCutByTheReceiversRestartGoesOnOnceItIsBack) {
  const fs::path src = a().home / "cut.bin";
  write_random_file(src, uint64_t{48} << 20);
  // About 8 s for the file: time to stop the receiver in the middle.
  ASSERT_TRUE(machines_->limit_rate(0, "48mbit"));
  Background push(a().command({"send", target_, "--file", src.string(), "--as", "cut.bin"}), a().home / "push.out");
  const fs::path dir = b().home / "transfers" / "bob";
  auto marked = [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
      if (e.path().extension() == ".have") return true;
    return false;
  };
  ASSERT_TRUE(eventually(marked, 60s)) << push.err() << b().log();
  ASSERT_EQ(b().run({"daemon", "stop"}).err, "DAEMON_STOPPED\n");
  ASSERT_EQ(b().run({"daemon", "start"}).exit_code, 0) << b().log();
  ASSERT_EQ(push.wait(), 0) << push.err() << a().log() << b().log();
  machines_->clear_rate(0);
  EXPECT_TRUE(std::regex_search(push.err(), std::regex("XFER_RESUMED:xf-[0-9a-f]+ at [1-9][0-9]* of 50331648\n")))
      << push.err();
  EXPECT_TRUE(contains(push.text(), "XFER_SENT:" + target_ + " ")) << push.text();
  auto sum = [](const fs::path& p) { return run({"sha256sum", p.string()}).out.substr(0, 64); };
  EXPECT_EQ(sum(dir / "cut.bin"), sum(src));
}

// The receiver's disk fills up in the middle: the sender hears the receiver's own reason
// and stops, rather than retrying a node that looks unresponsive.
TEST_F(PromptAnswers, APushToAReceiverWhoseDiskIsFullStopsWithTheReceiversError) {
  PrivateMount disk(b().home / "transfers", "1m");
  ASSERT_TRUE(disk.ok());
  ASSERT_EQ(b().run({"daemon", "stop"}).err, "DAEMON_STOPPED\n");
  ASSERT_EQ(run(disk.enter(b().command({"daemon", "start"}))).exit_code, 0) << b().log();
  ASSERT_TRUE(a_holds_b());
  const fs::path src = a().home / "big.bin";
  write_random_file(src, uint64_t{4} << 20);
  RunOptions o = no_color();
  o.timeout_ms = 120000;
  auto push = run(a().command({"send", target_, "--file", src.string(), "--as", "big.bin"}), o);
  EXPECT_EQ(push.exit_code, 1) << push.err << b().log();
  EXPECT_TRUE(contains(push.err, "XFER_FAIL:" + target_ + ": write big.bin: No space left on device")) << push.err;
  EXPECT_FALSE(contains(push.err, "XFER_RETRY:")) << push.err;
  EXPECT_EQ(push.out, "");
  // The node is fine otherwise: a message still goes through.
  EXPECT_EQ(send(a(), target_, "after").exit_code, 0);
}

// Messages for bob, who is not listening, fill the disk his spool is on: the send that
// finds it full is told that B could not keep the message, not that B's gate refused it
// or that B holds no bob.
TEST_F(PromptAnswers, AMessageToAReceiverWhoseSpoolDiskIsFullFailsWithThatReason) {
  bob_.reset();
  ASSERT_EQ(b().run({"daemon", "stop"}).err, "DAEMON_STOPPED\n");
  const fs::path perch = b().home / "ulkery" / "bob";
  const fs::path kept = b().home / "bob-perch";
  fs::copy(perch, kept, fs::copy_options::recursive);
  PrivateMount disk(perch, "1m");
  ASSERT_TRUE(disk.ok());
  ASSERT_EQ(run(disk.enter({"cp", "-a", kept.string() + "/.", perch.string()})).exit_code, 0);
  ASSERT_EQ(run(disk.enter(b().command({"daemon", "start"}))).exit_code, 0) << b().log();
  ASSERT_TRUE(a_holds_b());
  int queued = 0;
  RunResult full;
  for (int k = 0; k < 60; ++k) {
    auto r = send(a(), target_, "m" + std::to_string(k) + "-" + std::string(30000, 'y'));
    if (r.exit_code != 0) {
      full = r;
      break;
    }
    EXPECT_EQ(r.out, "QUEUED:" + target_ + "\n") << r.err;
    ++queued;
  }
  EXPECT_GT(queued, 0);
  EXPECT_EQ(full.exit_code, 1) << "the disk never filled";
  EXPECT_TRUE(std::regex_search(full.err, std::regex("^SEND_FAIL:" + target_ + ": node [^\n]* could not keep the message: ")))
      << full.err;
  EXPECT_FALSE(contains(full.err, "access gate")) << full.err;
  EXPECT_TRUE(contains(b().log(), "WAN_SPOOL_FAIL:bob: ")) << b().log();
}

}  // namespace
}  // namespace qiv::testing::answers_e2e
