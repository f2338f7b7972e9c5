#include "daemon/run/daemon_run.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "broker_client.h"
#include "daemon/shell/drivehub.h"
#include "daemon/local/seedmap.h"
#include "daemon/local/transport_names.h"
#include "store/nodeid.h"
#include "testutil.h"

namespace qiv::daemon {
namespace {

using qiv::testing::FrameClient;

// Starts the foreground daemon on a thread; the future holds its result. Returns once
// the seed socket answers, the last socket the daemon binds.
std::future<IoResult<>> start(const std::filesystem::path& home) {
  auto done = std::async(std::launch::async, [home] { return run_foreground(home); });
  for (int i = 0; i < 2000 && !seedmap::ping(seed_socket_name(home.string())); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done;
}

TEST(RunForeground, ServesTheHomeRootUntilSigterm) {
  qiv::testing::TempDir home;
  auto done = start(home.path());
  auto c = FrameClient::connect(broker_socket_name(home.str()));
  ASSERT_TRUE(c);
  c->send("spawn", Json{{"program", "sleep"}, {"args", {"100"}}, {"rows", 24}, {"cols", 80}});
  auto spawned = c->read_kind("spawned");
  ASSERT_TRUE(spawned);
  EXPECT_EQ(spawned->payload.at("session_id"), 1);
  ASSERT_TRUE(seedmap::ping(seed_socket_name(home.str())));
  EXPECT_TRUE(std::filesystem::exists(home.path() / "effects.log"));

  ::kill(::getpid(), SIGTERM);
  auto r = done.get();
  EXPECT_TRUE(r) << r.error().message;
  // The hosted session was ended with its exit event, then the connection closed.
  auto exit = c->read_kind("exit");
  ASSERT_TRUE(exit);
  EXPECT_TRUE(c->closed());
  EXPECT_FALSE(transport::connect(broker_socket_name(home.str())));
}

TEST(RunForeground, ServesTheDriveHubUntilItStops) {
  qiv::testing::TempDir home;
  auto done = start(home.path());
  const std::string drive = drive_socket_name(home.str());
  ASSERT_TRUE(drivehub::drive_write(drive, {"alice", "mock-0", "tok", "frame"}));
  // Each connection has its own thread in the hub: a take may come before the write.
  std::optional<std::string> taken;
  for (int i = 0; i < 2000 && !taken; ++i) {
    auto r = drivehub::drive_take(drive, {"alice", "mock-0", "tok"});
    ASSERT_TRUE(r) << r.error().message;
    taken = *r;
    if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(taken, "frame");
  ASSERT_TRUE(seedmap::stop(seed_socket_name(home.str())));
  EXPECT_TRUE(done.get());
  EXPECT_FALSE(transport::connect(drive)) << "the drive socket is released";
}

TEST(RunForeground, BindsAllFiveSocketsAndMakesTheNodeKeyOnItsFirstStart) {
  qiv::testing::TempDir home;
  auto done = start(home.path());
  const std::string h = home.str();
  for (const std::string& name : {broker_socket_name(h), seed_socket_name(h), drive_socket_name(h),
                                  tunnel_socket_name(h), digest_socket_name(h)})
    EXPECT_TRUE(transport::connect(name)) << name;
  const auto key = home.path() / "identity" / "node.key";
  // A first start may still be syncing its key: a reader waits for it. (Not an ASSERT: the
  // daemon must still be stopped, or the test waits on it for ever.)
  EXPECT_TRUE(nodeid::read_node_key_at(key));
  const std::string first = qiv::testing::read_file(key);
  ASSERT_TRUE(seedmap::stop(seed_socket_name(h)));
  EXPECT_TRUE(done.get());
  for (const std::string& name : {tunnel_socket_name(h), digest_socket_name(h)})
    EXPECT_FALSE(transport::connect(name)) << name << " is released";

  auto again = start(home.path());
  EXPECT_EQ(qiv::testing::read_file(key), first) << "a second start keeps the key";
  ASSERT_TRUE(seedmap::stop(seed_socket_name(h)));
  EXPECT_TRUE(again.get());
}

TEST(RunForeground, AStopOnTheSeedSocketEndsIt) {
  qiv::testing::TempDir home;
  auto done = start(home.path());
  ASSERT_TRUE(FrameClient::connect(broker_socket_name(home.str())));
  ASSERT_TRUE(seedmap::stop(seed_socket_name(home.str())));
  auto r = done.get();
  EXPECT_TRUE(r) << r.error().message;
}

// A beat that has work coming due before the period ends gets its next beat then: with
// the period made ten minutes at the first beat, the beats asked for come all the same,
// and once none is asked for the period holds again.
TEST(RunForeground, APulseThatAsksSoonerGetsItsBeatSooner) {
  qiv::testing::TempDir home;
  const auto config = home.path() / "daemon.json";
  qiv::testing::write_file(config, R"({"pulse_period_ms":50})");
  std::atomic<int> beats{0};
  ForegroundOptions options;
  options.pulse = [&beats, config]() -> std::optional<std::chrono::milliseconds> {
    if (++beats == 1) qiv::testing::write_file(config, R"({"pulse_period_ms":600000})");  // read before each wait
    if (beats < 3) return std::chrono::milliseconds(10);
    return std::nullopt;
  };
  auto done = std::async(std::launch::async,
                         [&home, o = std::move(options)]() mutable { return run_foreground(home.path(), std::move(o)); });
  for (int i = 0; i < 2000 && beats.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(beats.load(), 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(beats.load(), 3);
  for (int i = 0; i < 2000 && !seedmap::ping(seed_socket_name(home.str())); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(seedmap::stop(seed_socket_name(home.str())));
  EXPECT_TRUE(done.get());
}

TEST(RunForeground, ABrokerSocketInUseIsAnError) {
  qiv::testing::TempDir home;
  auto held = transport::bind(broker_socket_name(home.str()));
  ASSERT_TRUE(held);
  auto r = run_foreground(home.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::AddrInUse);
}

}  // namespace
}  // namespace qiv::daemon
