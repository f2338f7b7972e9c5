/*
 * Runs posted closures on a fixed set of workers fed by one queue, and spawned closures on
 * separate threads. One mutex guards both queues, the counters and the closing flag; the closures
 * run with it released. Workers count themselves as sleeping, idling or busy, and post reads those
 * counts to pick whom to wake. A spawned thread marks itself done as it ends, so that a later
 * spawn can join it. Shutdown sets the flag, wakes the waiters, then joins spawned threads before
 * workers.
 */
#include "daemon/net/net_tasks.h"

#include <utility>

#include "platform/thread_name.h"

namespace qiv::nethost {

Tasks::Tasks(const char* name, size_t workers, std::chrono::milliseconds linger) : name_(name), linger_(linger) {
  for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

namespace {
// The pool whose worker runs its idle function on this thread, and whether a task it
// posted meanwhile is already left for it.
thread_local const Tasks* t_idle_of = nullptr;
thread_local bool t_idle_posted = false;
}  // namespace

// Wakes nobody: a worker already asleep first lends itself after its next task.
void Tasks::set_idle(std::function<bool()> idle, std::function<void()> wake) {
  std::lock_guard l(mu_);
  idle_ = std::move(idle);
  wake_idle_ = std::move(wake);
}

void Tasks::work() {
  name_this_thread(name_);
  std::unique_lock l(mu_);
  for (;;) {
    // Idle, one worker lends itself (see set_idle) until it says there is no point now.
    bool lend_on = true;
    while (lend_on && queue_.empty() && !closing_ && idle_ && !idling_) {
      idling_ = true;
      l.unlock();
      t_idle_of = this;
      t_idle_posted = false;
      lend_on = idle_();
      t_idle_of = nullptr;
      l.lock();
      idling_ = false;
    }
    ++sleeping_;
    cv_.wait(l, [&] { return !queue_.empty() || (closing_ && busy_ == 0); });
    --sleeping_;
    if (queue_.empty()) {
      // Closing and nothing running could post more.
      cv_.notify_all();
      return;
    }
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    l.unlock();
    fn();
    // Destroys the captures while mu_ is free, as a destructor among them may call post, which
    // locks it.
    fn = nullptr;
    l.lock();
    --busy_;
    if (closing_) cv_.notify_all();
  }
}

void Tasks::post(std::function<void()> fn) {
  bool wake_idle = false;
  {
    std::lock_guard l(mu_);
    if (closing_ && workers_.empty()) return;
    queue_.push_back(std::move(fn));
    if (t_idle_of == this && !std::exchange(t_idle_posted, true)) return;  // its own worker runs it next
    // The idle worker itself needs no waking: it is back at the queue next.
    wake_idle = sleeping_ == 0 && idling_ && t_idle_of != this;
  }
  if (wake_idle) wake_idle_();
  else cv_.notify_one();
}

void Tasks::run_spawned(std::function<void()> fn, std::shared_ptr<std::atomic<bool>> done) {
  name_this_thread(name_);
  for (;;) {
    fn();
    fn = nullptr;
    std::unique_lock l(mu_);
    if (linger_.count() <= 0) break;
    ++lingering_;
    const bool got = spawn_cv_.wait_for(l, linger_, [&] { return !spawned_.empty() || closing_; });
    --lingering_;
    if (!got || spawned_.empty()) break;
    fn = std::move(spawned_.front());
    spawned_.pop_front();
  }
  // Set after the last use of mu_, so spawn can join this thread while holding that mutex.
  done->store(true, std::memory_order_release);
}

void Tasks::spawn(std::function<void()> fn) {
  std::list<Task> finished;
  std::lock_guard l(mu_);
  if (closing_) return;
  // A lingering thread stays counted until it wakes, so jobs already handed over are set against
  // the count: with two lingering and two jobs waiting, a third gets a new thread.
  if (lingering_ > spawned_.size()) {
    spawned_.push_back(std::move(fn));
    spawn_cv_.notify_one();
    return;
  }
  for (auto it = threads_.begin(); it != threads_.end();) {
    // Taken before the splice, which moves the node into the other list.
    auto next = std::next(it);
    if (it->done->load(std::memory_order_acquire)) finished.splice(finished.end(), threads_, it);
    it = next;
  }
  for (auto& t : finished) t.thread.join();
  auto done = std::make_shared<std::atomic<bool>>(false);
  threads_.push_back(Task{std::thread([this, fn = std::move(fn), done]() mutable { run_spawned(std::move(fn), done); }),
                          done});
}

void Tasks::join_all() {
  std::vector<std::thread> workers;
  std::function<void()> wake_idle;
  {
    std::lock_guard l(mu_);
    closing_ = true;
    if (idling_) wake_idle = wake_idle_;
  }
  if (wake_idle) wake_idle();
  cv_.notify_all();
  spawn_cv_.notify_all();
  for (;;) {
    std::list<Task> batch;
    {
      std::lock_guard l(mu_);
      batch.swap(threads_);
    }
    if (batch.empty()) break;
    // Joined without mu_, which these threads need in order to finish. Calling join_all from a
    // task or spawned job would make a thread join itself.
    for (auto& t : batch) t.thread.join();
  }
  {
    std::lock_guard l(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  std::lock_guard l(mu_);
  queue_.clear();
}

}  // namespace qiv::nethost
