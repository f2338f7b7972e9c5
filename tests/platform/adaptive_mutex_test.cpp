#include "platform/adaptive_mutex.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>
#include <vector>

namespace {

// It is made adaptive (the kind glibc spins for), and stays a whole mutex: threads that
// take it in turns through a condition variable, and others that only count under it,
// each see every step the others made.
TEST(AdaptiveMutex, SpinsBeforeItSleepsAndStillExcludesAndWaitsWithACondition) {
  qiv::AdaptiveMutex mu;
  EXPECT_EQ(mu.native_handle()->__data.__kind & 0x7f, PTHREAD_MUTEX_ADAPTIVE_NP);

  std::condition_variable cv;
  int turn = 0;
  uint64_t counted = 0;
  constexpr int kTurns = 2000, kCounts = 100000;
  auto taker = [&](int me) {
    for (int i = 0; i < kTurns; ++i) {
      std::unique_lock<std::mutex> lk(mu);
      cv.wait(lk, [&] { return turn % 2 == me; });
      ++turn;
      cv.notify_all();
    }
  };
  auto counter = [&] {
    for (int i = 0; i < kCounts; ++i) {
      std::lock_guard lk(mu);
      ++counted;
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(taker, 0);
  threads.emplace_back(taker, 1);
  for (int i = 0; i < 3; ++i) threads.emplace_back(counter);
  for (auto& t : threads) t.join();
  EXPECT_EQ(turn, 2 * kTurns);
  EXPECT_EQ(counted, 3u * kCounts);
}

}  // namespace
