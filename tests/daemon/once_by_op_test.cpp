// Acting once per (peer, op id): a repeated request gets the first copy's result, a copy
// arriving mid-act waits for it, and what is remembered stays bounded.
#include "daemon/peer/once_by_op.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace qiv::peer {
namespace {

using namespace std::chrono_literals;

TEST(OnceByOp, ARepeatGetsTheFirstResultAndOtherKeysAct) {
  OnceByOp<int> once;
  int acted = 0;
  auto act = [&] { return ++acted; };
  EXPECT_EQ(once.run("peer-a", "op-1", act), 1);
  EXPECT_EQ(once.run("peer-a", "op-1", act), 1);
  // Another peer's op id of the same text, another op, and no op id at all each act.
  EXPECT_EQ(once.run("peer-b", "op-1", act), 2);
  EXPECT_EQ(once.run("peer-a", "op-2", act), 3);
  EXPECT_EQ(once.run("peer-a", "", act), 4);
  EXPECT_EQ(once.run("peer-a", "", act), 5);
  EXPECT_EQ(acted, 5);
}

TEST(OnceByOp, ACopyArrivingWhileTheFirstActsWaitsForItsResult) {
  OnceByOp<int> once;
  std::atomic<int> acted{0};
  std::promise<void> started, release;
  auto release_f = release.get_future().share();
  auto first = std::async(std::launch::async, [&] {
    return once.run("p", "op", [&] {
      ++acted;
      started.set_value();
      release_f.wait();
      return 7;
    });
  });
  started.get_future().wait();
  std::vector<std::future<int>> copies;
  for (int i = 0; i < 4; ++i)
    copies.push_back(std::async(std::launch::async, [&] { return once.run("p", "op", [&] { return ++acted, -1; }); }));
  std::this_thread::sleep_for(50ms);
  release.set_value();
  EXPECT_EQ(first.get(), 7);
  for (auto& c : copies) EXPECT_EQ(c.get(), 7);
  EXPECT_EQ(acted.load(), 1);
}

TEST(OnceByOp, OnlyTheNewestKeysAndOnlyForAWhileAreRemembered) {
  int acted = 0;
  auto act = [&] { return ++acted; };
  OnceByOp<int> small(2);
  for (const char* op : {"a", "b", "c"}) small.run("p", op, act);
  // Past the capacity the oldest went: it acts again; the newest are still answered.
  EXPECT_EQ(small.run("p", "c", act), 3);
  EXPECT_EQ(small.run("p", "a", act), 4);
  OnceByOp<int> brief(100, 0ms);
  EXPECT_EQ(brief.run("p", "x", act), 5);
  std::this_thread::sleep_for(2ms);
  EXPECT_EQ(brief.run("p", "x", act), 6);
}

}  // namespace
}  // namespace qiv::peer
