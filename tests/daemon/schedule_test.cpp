#include "daemon/run/schedule.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/net/peer_pump.h"
#include "store/subnet.h"
#include "testutil.h"

namespace qiv {
namespace {

using std::chrono::milliseconds;

// The pulse sleeps until the sweep clock (wall clock less the protection window) reaches
// the next perch's due time, and never for something already due or beyond a day.
TEST(PulseDue, TheWaitEndsWhenTheSweepClockReachesTheDueTime) {
  EXPECT_EQ(schedule::until_due(10'000, 2'000, 11'000), milliseconds(1'000));
  EXPECT_EQ(schedule::until_due(10'000, 0, 9'999), milliseconds(1));
  EXPECT_EQ(schedule::until_due(10'000, 2'000, 12'000), std::nullopt);  // just swept
  EXPECT_EQ(schedule::until_due(10'000, 2'000, 50'000), std::nullopt);
  EXPECT_EQ(schedule::until_due(UINT64_MAX, 2'000, 50'000), std::nullopt);
  EXPECT_EQ(schedule::until_due(86'400'000 + 1, 0, 0), std::nullopt);
  EXPECT_EQ(schedule::until_due(86'400'000, 0, 0), milliseconds(86'400'000));
  EXPECT_EQ(schedule::until_due(500, 2'000, 1'000), milliseconds(500));  // the clock starts at 0
  EXPECT_EQ(schedule::until_due(5'000, 2'000, 1'000), milliseconds(5'000));
}

// After a held seed moved, each beat past one of ROUND_AGAIN's times asks the roster
// round again (once however many came due); a beat that finds the seeds as they were, or
// the first read, asks nothing.
TEST(PulseWork, AfterAHeldSeedMovedTheRosterRoundIsAskedAgainAtEachStep) {
  testing::TempDir home;
  const auto identity = home.path() / "identity";
  std::filesystem::create_directories(identity);
  const auto trigger = mesh::roster_round_trigger(home.path());
  subnet::SubnetStore store;
  ASSERT_TRUE(store.create("lab"));
  ASSERT_TRUE(store.save_at(identity / "subnet.json"));
  using Clock = schedule::PulseWork::Clock;
  const auto t0 = Clock::now();
  schedule::PulseWork pulse(home.path(), t0);
  auto asked_at = [&](Clock::duration after) {
    pulse.beat(t0 + after, 1);
    return std::filesystem::remove(trigger);
  };
  EXPECT_FALSE(asked_at(std::chrono::seconds(1)));
  store.subnets[0].seed_hex = subnet::seed_to_hex(subnet::random_seed());
  ASSERT_TRUE(store.save_at(identity / "subnet.json"));
  EXPECT_FALSE(asked_at(std::chrono::seconds(2)));  // the move seen: the steps start here
  const auto moved = std::chrono::seconds(2);
  EXPECT_FALSE(asked_at(moved + schedule::ROUND_AGAIN[0] - std::chrono::seconds(1)));
  EXPECT_TRUE(asked_at(moved + schedule::ROUND_AGAIN[0]));
  EXPECT_FALSE(asked_at(moved + schedule::ROUND_AGAIN[0] + std::chrono::seconds(1)));
  EXPECT_TRUE(asked_at(moved + schedule::ROUND_AGAIN[2]));  // the second and third at once
  EXPECT_TRUE(asked_at(moved + schedule::ROUND_AGAIN[3]));
  EXPECT_FALSE(asked_at(moved + schedule::ROUND_AGAIN[3] + std::chrono::minutes(5)));
}

uint64_t pulse_rss_anon_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("RssAnon:")) return std::strtoull(line.c_str() + 8, nullptr, 10);
  return 0;
}

// Memory freed between blocks still in use, on threads of their own (each its own
// arena), stays resident in the allocator's heaps; the first beat a minute on hands its
// pages back, and one before that does not.
TEST(PulseWork, ABeatAMinuteOnHandsTheHeapsFreePagesBack) {
  testing::TempDir home;
  using Clock = schedule::PulseWork::Clock;
  const auto t0 = Clock::now();
  schedule::PulseWork pulse(home.path(), t0);
  constexpr int kThreads = 4, kBlocks = 512;
  constexpr size_t kBlock = 16 * 1024;  // below the mapping threshold: from the heaps
  std::vector<std::vector<void*>> kept(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&kept, t] {
      std::vector<void*> all;
      for (int i = 0; i < kBlocks; ++i) all.push_back(std::memset(std::malloc(kBlock), 1, kBlock));
      // Every other block freed: each a hole between two still in use.
      for (int i = 0; i < kBlocks; ++i) (i % 2 ? kept[t].push_back(all[i]) : std::free(all[i]));
    });
  for (auto& t : threads) t.join();
  const uint64_t freed_kib = kThreads * kBlocks / 2 * kBlock / 1024;
  const uint64_t before = pulse_rss_anon_kib();
  pulse.beat(t0 + schedule::TRIM_EVERY - std::chrono::seconds(1), 1);
  const uint64_t early = pulse_rss_anon_kib();
  pulse.beat(t0 + schedule::TRIM_EVERY, 1);
  const uint64_t after = pulse_rss_anon_kib();
  for (auto& v : kept)
    for (void* p : v) std::free(p);
  EXPECT_LT(before - std::min(before, early), freed_kib / 4) << before << " " << early;
  EXPECT_GT(early - std::min(early, after), freed_kib / 2) << early << " " << after << " of " << freed_kib;
}

}  // namespace
}  // namespace qiv
