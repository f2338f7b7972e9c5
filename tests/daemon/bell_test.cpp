#include "daemon/broker/bell.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <string>
#include <future>
#include <memory>
#include <mutex>
#include <utility>
#include <thread>
#include <vector>

#include "daemon/broker/bounded_queue.h"

namespace qiv::broker {
namespace {

using BellQueue = BoundedQueue<int>;
using namespace std::chrono_literals;

// What a bell did to its consumers, in order, for a test to wait on.
template <class T>
struct WakeLogOf {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<T> items;
  void note(T v) {
    {
      std::lock_guard l(mu);
      items.push_back(std::move(v));
    }
    cv.notify_all();
  }
  bool wait_for(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 20s, [&] { return items.size() >= n; });
  }
  std::vector<T> seen() {
    std::lock_guard l(mu);
    return items;
  }
};

TEST(BoundedQueueQuiet, AQuietOfferIsQueuedAndRefusedLikeAnyOther) {
  BellQueue q(2);
  EXPECT_EQ(q.offer_quiet(1), Offer::Accepted);
  EXPECT_EQ(q.offer(2), Offer::Accepted);
  EXPECT_EQ(q.offer_quiet(3), Offer::Full);
  EXPECT_EQ(q.try_take(), 1);
  EXPECT_EQ(q.take(), 2);
  q.close();
  EXPECT_EQ(q.offer_quiet(4), Offer::Closed);
}

// The consumer, already waiting, gets an item offered quietly once somebody wakes it.
TEST(BoundedQueueQuiet, AWaitingConsumerTakesAQuietOfferOnceWoken) {
  auto q = std::make_shared<BellQueue>(8);
  auto taken = std::async(std::launch::async, [q] { return q->take(); });
  ASSERT_EQ(q->offer_quiet(7), Offer::Accepted);
  // The wake may come before the consumer waits: the item is found either way.
  q->wake();
  EXPECT_EQ(taken.get(), 7);
}

// A consumer that waits without taking is woken by an item, by a poke (work left for it
// outside the queue) and, at the end, by the close once the queue is drained.
TEST(BoundedQueueQuiet, WaitTakesNothingAndReturnsForAnItemAPokeOrTheEnd) {
  auto q = std::make_shared<BellQueue>(8);
  ASSERT_EQ(q->offer(1), Offer::Accepted);
  EXPECT_TRUE(q->wait());
  EXPECT_EQ(q->size(), 1u);
  EXPECT_EQ(q->try_take_if([](int v) { return v == 2; }), std::nullopt);
  EXPECT_EQ(q->try_take_if([](int v) { return v == 1; }), 1);
  auto poked = std::async(std::launch::async, [q] { return q->wait(); });
  q->poke();
  EXPECT_TRUE(poked.get());
  q->poke();
  q->close();
  EXPECT_TRUE(q->wait());  // the poke comes first
  EXPECT_FALSE(q->wait());
}

// Drives one consumer of its round itself instead of waking it, and tells which.
struct DrivenQueue {
  std::shared_ptr<WakeLogOf<std::string>> log;
  void drive() { log->note("drive"); }
  void wake() { log->note("wake"); }
};

// A consumer that can be driven is driven in place of a wake-up.
TEST(Bell, DrivesAConsumerThatCanBeDriven) {
  Bell<DrivenQueue> bell;
  ASSERT_TRUE(bell.start());
  auto log = std::make_shared<WakeLogOf<std::string>>();
  bell.ring({std::make_shared<DrivenQueue>(DrivenQueue{log})});
  ASSERT_TRUE(log->wait_for(1));
  EXPECT_EQ(log->seen(), std::vector<std::string>{"drive"});
}

TEST(Bell, WakesTheConsumerOfEveryQueueRung) {
  Bell<BellQueue> bell;
  ASSERT_TRUE(bell.start());
  ASSERT_TRUE(bell.running());
  std::vector<std::shared_ptr<BellQueue>> queues;
  std::vector<std::future<std::optional<int>>> taken;
  for (int i = 0; i < 5; ++i) {
    queues.push_back(std::make_shared<BellQueue>(8));
    taken.push_back(std::async(std::launch::async, [q = queues.back()] { return q->take(); }));
  }
  for (int i = 0; i < 5; ++i) ASSERT_EQ(queues[i]->offer_quiet(i), Offer::Accepted);
  bell.ring(queues);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(taken[i].get(), i);
}

// A flood's rings come faster than the linger: each round of wake-ups finds everything
// queued since, and every item still arrives, in order.
TEST(Bell, RingsWithinTheLingerStillReachTheConsumer) {
  Bell<BellQueue> bell(std::chrono::microseconds(2000));
  ASSERT_TRUE(bell.start());
  auto q = std::make_shared<BellQueue>(10000);
  constexpr int kItems = 2000;
  auto got = std::async(std::launch::async, [q] {
    std::vector<int> out;
    while (auto v = q->take()) out.push_back(*v);
    return out;
  });
  for (int i = 0; i < kItems; ++i) {
    ASSERT_EQ(q->offer_quiet(i), Offer::Accepted);
    bell.ring({q});
  }
  q->close();
  std::vector<int> out = got.get();
  ASSERT_EQ(out.size(), size_t{kItems});
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(out[i], i);
}

// A consumer that notes when the bell woke it.
struct WakeLog {
  std::mutex mu;
  std::vector<std::pair<int, std::chrono::steady_clock::time_point>> wakes;
};
struct NotedQueue {
  int id;
  std::shared_ptr<WakeLog> log;
  void wake() {
    std::lock_guard lock(log->mu);
    log->wakes.emplace_back(id, std::chrono::steady_clock::now());
  }
};

// A flood's round does not wake its consumers as one herd: the wakes of a lingering round
// are spread over a linger, one by one in the order they were rung. Only lower bounds are
// checked (a sleep never ends early), so a slow machine cannot fail it.
TEST(Bell, ALingeringRoundSpreadsItsWakesOverALinger) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kLinger = std::chrono::microseconds(40'000);
  constexpr int kQueues = 8;
  auto log = std::make_shared<WakeLog>();
  std::vector<std::shared_ptr<NotedQueue>> queues;
  for (int i = 0; i < kQueues; ++i) queues.push_back(std::make_shared<NotedQueue>(NotedQueue{i, log}));
  {
    Bell<NotedQueue> bell(kLinger);
    ASSERT_TRUE(bell.start());
    bell.ring({queues[0]});  // a first round, at once: a ring within the linger lingers
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(log->mu);
        if (!log->wakes.empty()) break;
      }
      std::this_thread::sleep_for(1ms);
    }
    bell.ring(queues);
    std::this_thread::sleep_for(3 * kLinger);  // dropped, it would skip the linger
  }
  std::lock_guard lock(log->mu);
  ASSERT_EQ(log->wakes.size(), size_t{kQueues + 1});
  const Clock::time_point first = log->wakes[0].second;
  // The second round starts no sooner than a linger after the first; its i-th wake comes
  // i/n of a linger after its start. All at once, every wake would come at one linger.
  for (int i = 0; i < kQueues; ++i) {
    EXPECT_EQ(log->wakes[1 + i].first, i);
    if (i > 0) {
      EXPECT_GE(log->wakes[1 + i].second - log->wakes[1].second, kLinger * i / kQueues) << i;
    }
  }
  EXPECT_GE(log->wakes[1].second - first, kLinger);
}

// Dropping the bell right after a ring still wakes what was due.
TEST(Bell, WhatIsDueWhenTheBellIsDroppedIsStillWoken) {
  auto q = std::make_shared<BellQueue>(8);
  auto taken = std::async(std::launch::async, [q] { return q->take(); });
  {
    Bell<BellQueue> bell(std::chrono::microseconds(50'000));
    ASSERT_TRUE(bell.start());
    bell.ring({q});  // a first round, so the next ring would linger
    ASSERT_EQ(q->offer_quiet(9), Offer::Accepted);
    bell.ring({q});
  }
  EXPECT_EQ(taken.get(), 9);
}

TEST(Bell, ABellNotStartedRingsNothing) {
  Bell<BellQueue> bell;
  EXPECT_FALSE(bell.running());
  auto q = std::make_shared<BellQueue>(8);
  bell.ring({q});  // no thread, no effect
  EXPECT_EQ(q->offer_quiet(1), Offer::Accepted);
  EXPECT_EQ(q->try_take(), 1);
}

}  // namespace
}  // namespace qiv::broker
