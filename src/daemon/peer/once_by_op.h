// Acting once per request: a peer that repeats a request under the same op id (it did not
// see the answer: its connection broke, or its wait ran out, and it asked again on a new
// connection) gets the result the first copy got, and nothing is done twice. A copy that
// arrives while the first is still being acted on waits for that result.
//
// Results are kept in memory for the daemon's life, the newest `capacity` keys for at
// most `keep` after they were made; a request without an op id is always acted on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qiv::peer {

template <class T>
class OnceByOp {
 public:
  using Clock = std::chrono::steady_clock;

  explicit OnceByOp(size_t capacity = 1024, Clock::duration keep = std::chrono::minutes(10))
      : capacity_(capacity), keep_(keep) {}

  // `act`'s result, or the one a copy of this request from `peer` under `op_id` got.
  T run(std::string_view peer, std::string_view op_id, const std::function<T()>& act) {
    if (op_id.empty()) return act();
    std::string key;
    key.reserve(peer.size() + 1 + op_id.size());
    key.append(peer).push_back('\n');
    key.append(op_id);
    std::shared_ptr<Slot> slot;
    bool mine = false;
    {
      std::unique_lock l(mu_);
      forget_old(Clock::now());
      auto it = slots_.find(key);
      if (it == slots_.end()) {
        slot = std::make_shared<Slot>();
        slots_.emplace(key, slot);
        order_.push_back(key);
        mine = true;
      } else {
        slot = it->second;
      }
    }
    if (!mine) {
      std::unique_lock l(slot->mu);
      slot->cv.wait(l, [&] { return slot->value.has_value() || slot->abandoned; });
      if (slot->value) return *slot->value;
      // The first copy threw: act for this one (nothing was recorded as done).
      return act();
    }
    try {
      T value = act();
      std::lock_guard l(slot->mu);
      slot->value = value;
      slot->made = Clock::now();
      slot->cv.notify_all();
      return value;
    } catch (...) {
      {
        std::lock_guard l(slot->mu);
        slot->abandoned = true;
        slot->cv.notify_all();
      }
      std::lock_guard l(mu_);
      slots_.erase(key);
      throw;
    }
  }

 private:
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
    bool abandoned = false;
    Clock::time_point made{};
  };

  // Drops the oldest keys past the capacity, and finished ones older than `keep`; a key
  // still being acted on is kept, whatever its age.
  void forget_old(Clock::time_point now) {
    while (!order_.empty()) {
      auto it = slots_.find(order_.front());
      if (it == slots_.end()) {
        order_.pop_front();
        continue;
      }
      bool finished, stale;
      {
        std::lock_guard l(it->second->mu);
        finished = it->second->value.has_value();
        stale = finished && now - it->second->made > keep_;
      }
      if (!(slots_.size() > capacity_ && finished) && !stale) break;
      slots_.erase(it);
      order_.pop_front();
    }
  }

  const size_t capacity_;
  const Clock::duration keep_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> slots_;
  std::deque<std::string> order_;
};

}  // namespace qiv::peer
