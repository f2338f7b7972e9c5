// A bounded first-in first-out queue between the broker's producers (the output
// reader, connection threads) and one consuming writer thread.
//
// Offers never wait and say why they were refused: the queue is full, or it is closed
// (the producing side closed it, or the consumer has ended). The consumer waits for
// the next item and, once the queue is closed, still drains what was queued before it
// learns of the end. Shared by shared_ptr between the two sides.
//
// A queue may also be bounded in bytes: given a weight for its items, an offer is
// refused as full once the queued items weigh `byte_capacity` or more (an empty queue
// takes any one item, so a single item heavier than the bound still goes through).
//
// An offer wakes the consumer at once, or, made quietly, leaves that to a later wake().
//
// A consumer whose items another thread may sometimes take and write for it (see
// daemon/broker/broker_live.h) waits with wait() instead of take(), so nothing it has
// taken is in its hands while it waits; poke() wakes it for work left outside the queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

namespace qiv::broker {

enum class Offer { Accepted, Full, Closed };

template <class T>
class BoundedQueue {
 public:
  using Weight = std::function<size_t(const T&)>;

  explicit BoundedQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(size_t capacity, size_t byte_capacity, Weight weight)
      : capacity_(capacity == 0 ? 1 : capacity), byte_capacity_(byte_capacity), weight_(std::move(weight)) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  Offer offer(T item) {
    const Offer o = offer_quiet(std::move(item));
    if (o == Offer::Accepted) wake();
    return o;
  }

  // As offer, without waking the consumer: whoever offered wakes it later (wake()), so a
  // producer feeding many queues can leave the wake-ups to another thread.
  Offer offer_quiet(T item) {
    std::lock_guard lock(mu_);
    if (closed_ || consumer_gone_) return Offer::Closed;
    if (items_.size() >= capacity_) return Offer::Full;
    const size_t w = weigh(item);
    if (!items_.empty() && bytes_ + w > byte_capacity_) return Offer::Full;
    bytes_ += w;
    items_.push_back(std::move(item));
    return Offer::Accepted;
  }

  // Wakes a consumer waiting in take(); nothing when none waits.
  void wake() { cv_.notify_one(); }

  // The last item a producer will ever queue: taken even by a full queue (so memory
  // stays bounded by one more item), then the queue closes.
  Offer offer_last(T item) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || consumer_gone_) return Offer::Closed;
      bytes_ += weigh(item);
      items_.push_back(std::move(item));
      closed_ = true;
    }
    cv_.notify_one();
    return Offer::Accepted;
  }

  // Producing side: nothing more will come; the consumer drains, then ends.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  // Consuming side: the consumer has ended; later offers are refused as closed.
  void consumer_done() {
    std::lock_guard lock(mu_);
    consumer_gone_ = true;
    items_.clear();
    bytes_ = 0;
  }

  // Waits for the next item; none once the queue is closed and empty.
  std::optional<T> take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    bytes_ -= weigh(item);
    return item;
  }

  // Waits until an item is queued, the queue is closed, or poke() was called since the
  // last wait; false only for a closed, empty queue that was not poked. Takes nothing.
  bool wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_ || poked_; });
    const bool poked = std::exchange(poked_, false);
    return poked || !items_.empty();
  }

  // Wakes the consumer's wait() even when nothing is queued.
  void poke() {
    {
      std::lock_guard lock(mu_);
      poked_ = true;
    }
    cv_.notify_one();
  }

  // The next item when one is queued now and `pred` holds for it; none otherwise.
  template <class Pred>
  std::optional<T> try_take_if(Pred&& pred) {
    std::lock_guard lock(mu_);
    if (items_.empty() || !pred(items_.front())) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    bytes_ -= weigh(item);
    return item;
  }

  bool empty() const {
    std::lock_guard lock(mu_);
    return items_.empty();
  }

  // The next item when one is queued now; none otherwise (never waits).
  std::optional<T> try_take() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    bytes_ -= weigh(item);
    return item;
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }
  // What the queued items weigh (0 without a weight).
  size_t bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }

 private:
  size_t weigh(const T& item) const { return weight_ ? weight_(item) : 0; }

  const size_t capacity_;
  const size_t byte_capacity_ = std::numeric_limits<size_t>::max();
  const Weight weight_;
  size_t bytes_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
  bool consumer_gone_ = false;
  bool poked_ = false;
};

}  // namespace qiv::broker
