/*
 * Keeps each function's thread in a mutex-guarded list beside a flag set once the function
 * returns, so a later spawn joins only threads that are finishing.
 */
#include "daemon/net_tasks.h"

#include <pthread.h>

namespace qiv::nethost {

void Tasks::spawn(std::function<void()> fn) {
  std::list<Task> finished;
  std::lock_guard l(mu_);
  if (closing_) return;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // Taken first, because splice moves this node into the other list.
    auto next = std::next(it);
    if (it->done->load(std::memory_order_acquire)) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
  for (auto& t : finished) t.thread.join();
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                          pthread_setname_np(pthread_self(), TASK_THREAD_NAME);
                          fn();
                          done->store(true, std::memory_order_release);
                        }),
                        done});
}

void Tasks::join_all() {
  for (;;) {
    std::list<Task> batch;
    {
      std::lock_guard l(mu_);
      closing_ = true;
      // Emptied here but joined outside the lock: a task calling spawn meanwhile needs mu_ to see
      // closing_ and return.
      batch.swap(tasks_);
    }
    if (batch.empty()) return;
    for (auto& t : batch) t.thread.join();
  }
}

}  // namespace qiv::nethost
