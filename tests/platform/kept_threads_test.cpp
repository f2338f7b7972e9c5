// Kept threads: a task runs on the thread an earlier one ended on, tasks at once never
// wait behind each other, and no more than KEPT_IDLE threads stay waiting.
#include "platform/kept_threads.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>

namespace qiv {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 400; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

size_t threads_named(const std::string& name) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string got;
    std::getline(comm, got);
    n += got == name;
  }
  return n;
}

std::string own_name() {
  std::ifstream comm("/proc/thread-self/comm");
  std::string got;
  std::getline(comm, got);
  return got;
}

TEST(KeptThreads, ATaskRunsOnTheThreadAnEarlierOneEndedOnUnderItsOwnName) {
  std::atomic<pid_t> first{0}, second{0};
  std::string second_name;
  ASSERT_TRUE(run_kept("kept-first", [&] { first = ::gettid(); }));
  ASSERT_TRUE(eventually([&] { return first != 0 && kept_idle() >= 1; }));
  const size_t idle = kept_idle();
  std::latch done(1);
  ASSERT_TRUE(run_kept("kept-second", [&] {
    second_name = own_name();
    second = ::gettid();
    done.count_down();
  }));
  done.wait();
  if (idle == 1) EXPECT_EQ(second.load(), first.load());
  EXPECT_EQ(second_name, "kept-second");
  EXPECT_TRUE(eventually([&] { return kept_idle() == idle; }));
}

TEST(KeptThreads, TasksAtOnceEachGetAThreadAndAtMostTheBoundStayWaiting) {
  constexpr int kAtOnce = static_cast<int>(KEPT_IDLE) + 4;
  // Each task waits for all the others to run: one queued behind another never ends.
  auto all = std::make_shared<std::latch>(kAtOnce);
  for (int i = 0; i < kAtOnce; ++i) ASSERT_TRUE(run_kept("kept-burst", [all] { all->arrive_and_wait(); }));
  all->wait();
  EXPECT_TRUE(eventually([] { return kept_idle() == KEPT_IDLE; })) << kept_idle();
  // The rest ended: the process holds no more threads than the bound waiting.
  EXPECT_TRUE(eventually([] { return threads_named("kept-burst") <= KEPT_IDLE; })) << threads_named("kept-burst");
}

}  // namespace
}  // namespace qiv
