/*
 * Passes each task to a waiting detached thread through a queue under one mutex, or starts a
 * thread when every waiting one is already spoken for. A thread runs its task outside the lock,
 * then counts itself idle and waits.
 */
#include "platform/kept_threads.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/thread_name.h"

namespace qiv {

namespace {

struct KeptTask {
  // Only the pointer travels, so the text must stay valid after run_kept returns.
  const char* name;
  std::function<void()> fn;
};

struct KeptPool {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<KeptTask> handed;  // never more than `idle`: each has a thread waiting for it
  size_t idle = 0;
};

// Never destroyed: its threads are detached and may outlive the statics at exit.
KeptPool& kept_pool() {
  static KeptPool* k = new KeptPool;
  return *k;
}

void kept_live(KeptTask h) {
  KeptPool& k = kept_pool();
  for (;;) {
    name_this_thread(h.name);
    h.fn();
    // Frees what the task captured now, outside the lock, not when the next task arrives.
    h.fn = nullptr;
    std::unique_lock l(k.mu);
    if (k.idle >= KEPT_IDLE) return;
    ++k.idle;
    k.cv.wait(l, [&] { return !k.handed.empty(); });
    --k.idle;
    h = std::move(k.handed.front());
    k.handed.pop_front();
  }
}

}  // namespace

bool run_kept(const char* name, std::function<void()> fn) {
  KeptPool& k = kept_pool();
  {
    std::lock_guard l(k.mu);
    // A notified thread stays in `idle` until it retakes the lock, so queued tasks count against
    // it: with 2 idle and 2 queued, a third task gets a new thread.
    if (k.handed.size() < k.idle) {
      k.handed.push_back({name, std::move(fn)});
      k.cv.notify_one();
      return true;
    }
  }
  try {
    std::thread(kept_live, KeptTask{name, std::move(fn)}).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

size_t kept_idle() {
  KeptPool& k = kept_pool();
  std::lock_guard l(k.mu);
  return k.idle - k.handed.size();
}

}  // namespace qiv
