// A stop request that a loop's thread sleeps on: its pauses end at once when the stop
// comes instead of being cut into short sleeps that look at a flag, so an idle loop wakes
// only when it has something to do. A ring ends the current (or next) pause early
// without stopping: something the loop waits for has changed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qiv {

class StopLatch {
 public:
  void stop() {
    {
      std::lock_guard l(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  bool stopped() {
    std::lock_guard l(mu_);
    return stopped_;
  }
  void ring() {
    {
      std::lock_guard l(mu_);
      rung_ = true;
    }
    cv_.notify_all();
  }
  // Sleeps for `pause` unless the stop or a ring comes first; whether the stop came.
  bool rest(std::chrono::milliseconds pause) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, pause, [&] { return stopped_ || rung_; });
    rung_ = false;
    return stopped_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  bool rung_ = false;
};

}  // namespace qiv
