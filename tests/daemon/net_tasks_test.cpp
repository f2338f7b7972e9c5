// The host's task runner: spawned threads that linger take the next spawn, a spawn never
// waits behind a busy one, and join_all ends the lingering at once.
#include "daemon/net/net_tasks.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace qiv::nethost {
namespace {

using namespace std::chrono_literals;

// Runs `fn` as a spawn and waits for it: the id of the thread it ran on.
std::thread::id ran_on(Tasks& t) {
  std::promise<std::thread::id> p;
  auto f = p.get_future();
  t.spawn([&p] { p.set_value(std::this_thread::get_id()); });
  return f.get();
}

TEST(TaskThreads, ALingeringThreadTakesTheNextSpawnAndJoinAllEndsItsWait) {
  // A linger far past the test's own bound: join_all must not wait it out.
  Tasks t("qiv-test", 0, std::chrono::hours(1));
  const auto first = ran_on(t);
  // Once the first job's thread waits for another, the next job goes to it.
  std::thread::id second;
  for (int i = 0; i < 200 && (second = ran_on(t)) != first; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(second, first);
  t.join_all();
  bool ran = false;
  t.spawn([&] { ran = true; });  // after join_all: nothing runs
  EXPECT_FALSE(ran);
}

TEST(TaskThreads, ASpawnNeverWaitsBehindABusyThread) {
  Tasks t("qiv-test", 0, std::chrono::hours(1));
  std::promise<void> release;
  auto held = release.get_future().share();
  std::promise<void> started;
  t.spawn([&, held] {
    started.set_value();
    held.wait();
  });
  started.get_future().wait();
  // The one thread is busy: the next job gets a thread of its own and ends first.
  std::promise<void> second;
  t.spawn([&] { second.set_value(); });
  second.get_future().wait();
  release.set_value();
  t.join_all();
}

TEST(TaskThreads, WithoutALingerEachSpawnEnds) {
  Tasks t("qiv-test", 0);
  (void)ran_on(t);
  (void)ran_on(t);
  t.join_all();
}

TEST(TaskThreads, AnIdleWorkerRunsWhatItPostsItselfAndIsWokenForWhatOthersPost) {
  Tasks t("qiv-test", 1);
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  int idles = 0;
  std::thread::id idler;
  std::promise<std::thread::id> own;
  t.set_idle(
      [&] {
        std::unique_lock l(mu);
        idler = std::this_thread::get_id();
        if (++idles == 1) {
          l.unlock();
          t.post([&] { own.set_value(std::this_thread::get_id()); });
          return true;
        }
        // Waits as a lent worker does, until something ends the wait.
        cv.wait_for(l, 60s, [&] { return woken; });
        woken = false;
        return true;
      },
      [&] {
        std::lock_guard l(mu);
        woken = true;
        cv.notify_all();
      });
  t.post([] {});  // the worker sleeps until a first task, then goes idle
  auto own_on = own.get_future();
  ASSERT_EQ(own_on.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(own_on.get(), idler);
  // The one worker is idle and none sleeps: a task from elsewhere ends its wait.
  std::promise<void> other;
  t.post([&] { other.set_value(); });
  EXPECT_EQ(other.get_future().wait_for(10s), std::future_status::ready);
  t.join_all();  // ends the idle wait too
}

}  // namespace
}  // namespace qiv::nethost
