// Transfers whose other side dies, in a lab of network namespaces (lab.h) with the
// default configuration (ports the system picks): a push or a fetch cut by the holder's
// daemon killed without a word goes on trying while the node may come back, each try
// failing within seconds on the port unreachable its kernel answers (not at the 10 s
// bound), the retry lines saying why; once every try for a while found nothing listening, it fails as offline, well
// inside the retry window it keeps for a node that may only be slow; run again once the
// node is back, it continues where it stopped. Skipped where namespaces cannot be made.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "lab.h"
#include "mesh_util.h"
#include "net/endpoint.h"
#include "testutil.h"

namespace qiv::testing::dead_holder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const auto kJoin = lab_bound(30s);

// Kills every process of the node's home (its daemon and the listener, which would
// otherwise start the daemon again), as a crash of the machine's agents would.
void kill_node(const Lab& lab, int i) {
  for (int round = 0; round < 20; ++round) {
    auto pids = pids_of_home(lab[i].home());
    if (pids.empty()) return;
    for (pid_t p : pids) ::kill(p, SIGKILL);
    (void)within(2s, [&] { return pids_of_home(lab[i].home()).empty(); });
  }
}

// Two nodes of one subnet, "bob" listed on node 1 from node 0.
struct Pair {
  Lab lab{2};
  std::string target;
  bool made(std::string& why) {
    if (!lab.ok()) return why = lab.why(), false;
    if (auto f = lab.form("lab"); !f.empty()) return why = f, false;
    auto bob = ready_listener(lab, 1, "bob");
    if (!within(kJoin, [&] { return lists(lab, 0, "bob", 1); })) return why = "bob never listed on node 0", false;
    target = "bob@" + lab[1].short_id();
    return true;
  }
};

// What a cut transfer must show: tries that fail at once on the port unreachable, said
// in the retry lines, and the offline failure long before the 120 s retry window ran out
// after the last progress (measured from the kill: the port unreachable ends the
// connection within seconds, then 15 s of refusals; before, the transport's 30 s idle
// limit came first, and earlier still it took about 137 s).
void expect_told_soon(const Background& cmd, const std::string& target, Clock::duration took) {
  const std::string err = cmd.err();
  EXPECT_TRUE(std::regex_search(err, std::regex("XFER_RETRY:x[fg]-[0-9a-f]+: [^\n]*" +
                                                std::string(endpoint::kPortUnreachable) +
                                                "[^\n]* \\(gives up in [0-9]+ s without progress\\)\n")))
      << err;
  EXPECT_TRUE(contains(err, "XFER_FAIL:" + target + ": node ")) << err;
  EXPECT_TRUE(contains(err, " is offline: its daemon is not running (every try for 15 s found nothing listening")) << err;
  EXPECT_LT(took, lab_bound(90s)) << err;  // a ceiling only
}

TEST(DeadHolder, APushCutByAKilledDaemonIsToldOfflineSoonAndContinuesWhenRunAgain) {
  Pair p;
  std::string why;
  if (!p.lab.ok()) GTEST_SKIP() << p.lab.why();
  ASSERT_TRUE(p.made(why)) << why << p.lab[0].log();
  auto& lab = p.lab;
  const fs::path src = lab[0].home() / "big.bin";
  write_random_file(src, uint64_t{128} << 20);
  ASSERT_TRUE(lab.limit_rate(0, "64mbit"));
  std::vector<std::string> push_args{"send", p.target, "--file", src.string(), "--as", "big.bin"};
  auto push = lab[0].bg(push_args, "push");
  // Once the node holds a durable part (every 32 MiB), so that the run after has one:
  // 80 MiB sent, of which the node has more than 32 whatever the buffers hold meanwhile.
  ASSERT_TRUE(within(lab_bound(60s), [&] {
    return std::regex_search(push->err(), std::regex("XFER_PROGRESS:xf-[0-9a-f]+ (8[3-9]|9[0-9]|1[0-3][0-9])[0-9]{6}/"));
  })) << push->err();
  kill_node(lab, 1);
  const auto cut = Clock::now();
  ASSERT_TRUE(within(lab_bound(180s), [&] { return contains(push->err(), "XFER_FAIL:"); })) << push->err();
  const auto took = Clock::now() - cut;
  EXPECT_EQ(push->wait(), 1);
  expect_told_soon(*push, p.target, took);

  lab.clear_rate(0);
  ASSERT_EQ(lab.start(1).exit_code, 0) << lab[1].log();
  // Once the node's new daemon holds a connection, and node 0 no other (its old one to the
  // killed daemon, given up at the idle limit or replaced by the new one).
  ASSERT_TRUE(within(kJoin, [&] {
    const auto at0 = lab.peers(0);
    return lab.peers(1).connected(lab[0].id) && at0.connected(lab[1].id) && at0.lines.at(lab[1].id) == 1;
  })) << lab.describe();
  auto again = lab[0].qiv(push_args);
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(contains(again.err, "XFER_RESUMED:")) << again.err;
  EXPECT_TRUE(contains(again.out, "XFER_SENT:" + p.target)) << again.out;
}

TEST(DeadHolder, AFetchWhoseHolderIsKilledIsToldOfflineSoonAndContinuesWhenRunAgain) {
  Pair p;
  std::string why;
  if (!p.lab.ok()) GTEST_SKIP() << p.lab.why();
  ASSERT_TRUE(p.made(why)) << why << p.lab[0].log();
  auto& lab = p.lab;
  const fs::path served = lab[1].home() / "transfers" / "bob" / "f.bin";
  fs::create_directories(served.parent_path());
  write_random_file(served, uint64_t{128} << 20);
  ASSERT_TRUE(lab.limit_rate(1, "64mbit"));
  const fs::path dest = lab[0].home() / "f.bin";
  std::vector<std::string> fetch_args{"send", p.target, "--fetch", "f.bin", "--as", dest.string()};
  auto fetch = lab[0].bg(fetch_args, "fetch");
  // Once a durable prefix is recorded (every 32 MiB), so that the run after has one.
  ASSERT_TRUE(within(lab_bound(60s), [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(lab[0].home(), ec))
      if (e.path().extension() == ".have") return true;
    return false;
  })) << fetch->err();
  kill_node(lab, 1);
  const auto cut = Clock::now();
  ASSERT_TRUE(within(lab_bound(180s), [&] { return contains(fetch->err(), "XFER_FAIL:"); })) << fetch->err();
  const auto took = Clock::now() - cut;
  EXPECT_EQ(fetch->wait(), 1);
  expect_told_soon(*fetch, p.target, took);

  lab.clear_rate(1);
  ASSERT_EQ(lab.start(1).exit_code, 0) << lab[1].log();
  // Once the node's new daemon holds a connection, and node 0 no other (its old one to the
  // killed daemon, given up at the idle limit or replaced by the new one).
  ASSERT_TRUE(within(kJoin, [&] {
    const auto at0 = lab.peers(0);
    return lab.peers(1).connected(lab[0].id) && at0.connected(lab[1].id) && at0.lines.at(lab[1].id) == 1;
  })) << lab.describe();
  auto again = lab[0].qiv(fetch_args);
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(contains(again.err, "XFER_RESUMED:")) << again.err;
  EXPECT_TRUE(contains(again.out, "XFER_FETCHED:" + p.target)) << again.out;
}

// A push run right after the holder's daemon was killed and started again, while this
// node may still hold its connection to the killed run: the first try finds the new run
// (before, it could spend its 2.5 s to reach the node on the old connection and fail
// "nothing reached it within 2.5s").
TEST(DeadHolder, APushRightAfterTheHolderRestartedReachesItsNewRun) {
  Pair p;
  std::string why;
  if (!p.lab.ok()) GTEST_SKIP() << p.lab.why();
  ASSERT_TRUE(p.made(why)) << why << p.lab[0].log();
  auto& lab = p.lab;
  auto push = [&](const std::string& name) {
    const fs::path src = lab[0].home() / name;
    write_random_file(src, 64 << 10);
    return lab[0].qiv({"send", p.target, "--file", src.string(), "--as", name});
  };
  // A first push, so that node 0 holds a connection to node 1 that has carried a transfer.
  auto first = push("first.bin");
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // Twice over: which side dialled the connection node 0 holds (whether the killed run's
  // reset could be checked) differs from one restart to the next.
  int round = 0;
  for (const auto delay : {0ms, 200ms, 1000ms, 0ms, 200ms, 1000ms}) {
    SCOPED_TRACE(delay.count());
    ++round;
    ASSERT_TRUE(within(kJoin, [&] { return lab.peers(0).connected(lab[1].id); })) << lab.describe();
    lab.kill9(1);
    // Node 1's listener may start it again first; either way it serves after this.
    ASSERT_EQ(lab.start(1).exit_code, 0) << lab[1].log();
    std::this_thread::sleep_for(delay);
    auto r = push("after-" + std::to_string(round) + ".bin");
    EXPECT_EQ(r.exit_code, 0) << r.err << lab.describe();
    EXPECT_TRUE(contains(r.out, "XFER_SENT:" + p.target)) << r.out << r.err;
    EXPECT_FALSE(contains(r.err, "nothing reached it")) << r.err;
  }
}

// A push in flight when the holder's daemon is killed: the connection it went on ends on
// the port unreachable the holder's kernel answers to its retransmissions (nothing heard
// from the peer meanwhile), so the push tries again within seconds, instead of waiting
// out its 10 s bound for an answer on a connection to a daemon that is gone.
TEST(DeadHolder, APushInFlightEndsOnThePortUnreachableOfItsKilledHolder) {
  Pair p;
  std::string why;
  if (!p.lab.ok()) GTEST_SKIP() << p.lab.why();
  ASSERT_TRUE(p.made(why)) << why << p.lab[0].log();
  auto& lab = p.lab;
  const fs::path src = lab[0].home() / "slow.bin";
  write_random_file(src, uint64_t{32} << 20);
  ASSERT_TRUE(lab.limit_rate(0, "16mbit"));
  auto push = lab[0].bg({"send", p.target, "--file", src.string(), "--as", "slow.bin"}, "push");
  ASSERT_TRUE(within(lab_bound(60s), [&] {
    return std::regex_search(push->err(), std::regex("XFER_PROGRESS:xf-[0-9a-f]+ [1-9][0-9]{6,}/"));
  })) << push->err();
  const auto killed = Clock::now();
  kill_node(lab, 1);
  ASSERT_TRUE(within(lab_bound(60s), [&] { return contains(push->err(), "XFER_RETRY:"); })) << push->err();
  const auto took = Clock::now() - killed;
  // A ceiling only: the connection ends some 2 s after the first port unreachable, at the
  // next one (3-5 s after the kill, at load 20-60); before, the try gave up at its 10 s
  // bound for the node's answer.
  EXPECT_LT(took, lab_bound(8s)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n"
                                 << push->err();
  push->stop();
  lab.clear_rate(0);
}

}  // namespace
}  // namespace qiv::testing::dead_holder
