#include "platform/fifo.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>
#include <string>

namespace {

// Against std::deque over a long run of pushes and pops in every pattern (short
// queues, long ones, emptied and refilled), through many compactions.
TEST(Fifo, KeepsOrderAsADequeWouldThroughCompactions) {
  qiv::Fifo<std::string> fifo;
  std::deque<std::string> want;
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    // Runs of pushes, then of pops: the queue's length wanders between 0 and ~100.
    const bool push = (round / 50) % 2 == 0 ? rng() % 4 != 0 : rng() % 4 == 0;
    if (push || want.empty()) {
      std::string v = "v" + std::to_string(round) + std::string(rng() % 40, 'x');
      fifo.push_back(v);
      want.push_back(v);
    } else {
      ASSERT_EQ(fifo.front(), want.front());
      fifo.pop_front();
      want.pop_front();
    }
    ASSERT_EQ(fifo.size(), want.size());
    ASSERT_EQ(fifo.empty(), want.empty());
    if (!want.empty()) {
      ASSERT_EQ(fifo.back(), want.back());
      ASSERT_EQ(fifo[want.size() / 2], want[want.size() / 2]);
    }
  }
  size_t i = 0;
  for (const auto& v : fifo) ASSERT_EQ(v, want[i++]);
  EXPECT_EQ(i, want.size());
}

TEST(Fifo, APoppedElementIsLetGoOfAtOnce) {
  qiv::Fifo<std::shared_ptr<int>> fifo;
  auto a = std::make_shared<int>(1);
  auto b = std::make_shared<int>(2);
  fifo.push_back(a);
  fifo.emplace_back(b);
  fifo.pop_front();
  EXPECT_EQ(a.use_count(), 1);  // not kept until the list compacts
  EXPECT_EQ(*fifo.front(), 2);
  fifo.clear();
  EXPECT_EQ(b.use_count(), 1);
  EXPECT_TRUE(fifo.empty());
}

TEST(Fifo, RoomReservedTakesTheFirstElementsWithoutMovingThem) {
  qiv::Fifo<std::string> fifo;
  fifo.reserve(2);
  fifo.push_back(std::string(100, 'a'));
  const std::string* first = &fifo.front();
  fifo.push_back("b");
  EXPECT_EQ(&fifo.front(), first);
}

}  // namespace
