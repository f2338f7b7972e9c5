// A thread that wakes the consumers of queues for a producer that only fills them.
//
// A session's output reader queues each chunk to every viewer; waking a viewer's writer
// costs the waker a system call and, most often, a cross-processor interrupt, so with
// many viewers a flood spent much of the reader's time waking writers instead of reading
// the PTY. The reader queues quietly (BoundedQueue::offer_quiet) and rings once; the
// bell's thread wakes each queue's consumer. Rings that come while the thread is busy
// merge, so a writer woken late finds several chunks and writes them together.
//
// With a linger, a ring that comes sooner than that after the last round of wake-ups
// waits out the rest of it (more rings merge into one round): a flood's consumers wake
// about once a linger, each finding everything since, while a lone ring after a quiet
// spell is passed on at once. A lingering round wakes its consumers one by one,
// spread evenly over the next linger, not all at once: a herd of writers woken together
// (each waking a reader of its own in turn) took every processor for a moment, and the
// threads the producer depends on (a PTY's reader, the kernel's worker feeding it) then
// waited for one, which slowed the very flood being delivered.
//
// A consumer that offers drive() has the bell's thread do its work in place of a wake-up
// (one thread writing for many instead of many woken): during each round for as long as
// the round keeps within a linger of its start; past that the rest are woken, so a bell
// that falls behind (a busy machine, a flood too large for one thread) spreads the work
// over the consumers' own threads again.
//
// The owner holds the Bell; dropping it lets the thread wake what is still due, then end.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace qiv::broker {

template <class Q>
class Bell {
 public:
  explicit Bell(std::chrono::microseconds linger = {}) : linger_(linger) {}
  Bell(const Bell&) = delete;
  Bell& operator=(const Bell&) = delete;
  ~Bell() { close(); }

  // Starts the thread, if it is not running yet; false when no thread could be started
  // (the producer then wakes the consumers itself; a bell that failed once does not try
  // again on every offer).
  bool start() {
    if (state_) return true;
    if (failed_) return false;
    auto state = std::make_shared<State>();
    try {
      std::thread([state, linger = linger_] { run(*state, linger); }).detach();
    } catch (const std::system_error&) {
      failed_ = true;
      return false;
    }
    state_ = std::move(state);
    return true;
  }
  bool running() const { return state_ != nullptr; }

  // Has the thread wake the consumer of each queue (once each, however often rung).
  void ring(const std::vector<std::shared_ptr<Q>>& queues) {
    if (!state_ || queues.empty()) return;
    bool idle = false;
    {
      std::lock_guard lock(state_->mu);
      for (const auto& q : queues)
        if (std::find(state_->due.begin(), state_->due.end(), q) == state_->due.end()) state_->due.push_back(q);
      idle = state_->idle;
    }
    // A thread busy waking or lingering comes back for what is due by itself.
    if (idle) state_->cv.notify_one();
  }

 private:
  using Clock = std::chrono::steady_clock;

  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::shared_ptr<Q>> due;
    bool closed = false;
    bool idle = false;  // waiting for a ring (not waking, not lingering)
  };

  static void run(State& s, std::chrono::microseconds linger) {
    pthread_setname_np(pthread_self(), "qiv-bell");  // told apart in a profile
    std::vector<std::shared_ptr<Q>> now;
    Clock::time_point last{};
    for (;;) {
      bool flood = false;
      {
        std::unique_lock lock(s.mu);
        s.idle = true;
        s.cv.wait(lock, [&] { return !s.due.empty() || s.closed; });
        s.idle = false;
        if (s.due.empty()) return;
        if (linger.count() > 0 && Clock::now() - last < linger) {
          flood = true;
          s.cv.wait_until(lock, last + linger, [&] { return s.closed; });
        }
        now.swap(s.due);
      }
      // A lingering round's wakes are spread over a linger, after which the next round
      // lingers in turn: during a flood each consumer wakes about once in two lingers.
      const Clock::time_point start = Clock::now();
      const auto step = flood ? linger / static_cast<int64_t>(now.size()) : std::chrono::microseconds{};
      for (size_t i = 0; i < now.size(); ++i) {
        if (i > 0 && step.count() > 0) std::this_thread::sleep_until(start + step * i);
        if constexpr (requires { now[i]->drive(); }) {
          if (Clock::now() - start < std::max<std::chrono::microseconds>(linger, std::chrono::microseconds{500})) {
            now[i]->drive();
            continue;
          }
        }
        now[i]->wake();
      }
      now.clear();
      last = Clock::now();
    }
  }

  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      state_->closed = true;
    }
    state_->cv.notify_one();
    state_.reset();
  }

  const std::chrono::microseconds linger_;
  std::shared_ptr<State> state_;
  bool failed_ = false;
};

}  // namespace qiv::broker
