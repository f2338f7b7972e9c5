// An in-process queue between threads: any number of senders, one receiver, no bound.
// A receive waits for an item; a timed receive also gives up at a limit, and the two
// ways of coming back empty-handed are told apart: the limit passed (TimedOut), or
// every sender is gone and nothing is left to take (Closed). Items sent before the
// last sender went are still delivered, in order.
//
// Senders and the receiver are handles on one shared state; copying a Sender adds a
// sender. When the receiver is gone, send refuses and hands the item back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace qiv::channel {

enum class RecvError { TimedOut, Closed };

template <class T>
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> items;
  size_t senders = 1;
  bool receiver_alive = true;
};

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<Shared<T>> s) : s_(std::move(s)) {}
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lock(s_->mu);
      ++s_->senders;
    }
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // Queues the item; when the receiver is gone the item comes back unsent.
  std::optional<T> send(T item) {
    if (!s_) return item;
    {
      std::lock_guard lock(s_->mu);
      if (!s_->receiver_alive) return item;
      s_->items.push_back(std::move(item));
    }
    s_->cv.notify_one();
    return std::nullopt;
  }

  // Whether the receiver still exists.
  bool receiver_alive() const {
    if (!s_) return false;
    std::lock_guard lock(s_->mu);
    return s_->receiver_alive;
  }

  // Drops this sender now.
  void reset() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mu);
      --s_->senders;
    }
    s_->cv.notify_all();
    s_.reset();
  }

 private:
  std::shared_ptr<Shared<T>> s_;
};

// A sender that does not count as one: it never keeps a channel open whose senders are
// all gone, so the receiver still learns that. For a nudge beside the real senders.
template <class T>
class SideSender {
 public:
  SideSender() = default;
  explicit SideSender(std::weak_ptr<Shared<T>> s) : s_(std::move(s)) {}
  // Queues the item while the receiver is alive; false when it was not queued.
  bool send(T item) const {
    auto s = s_.lock();
    if (!s) return false;
    {
      std::lock_guard lock(s->mu);
      if (!s->receiver_alive) return false;
      s->items.push_back(std::move(item));
    }
    s->cv.notify_one();
    return true;
  }

 private:
  std::weak_ptr<Shared<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<Shared<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Waits as long as needed; none once every sender is gone and the queue is empty.
  std::optional<T> recv() {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return !s_->items.empty() || s_->senders == 0; });
    return pop_locked();
  }

  // Waits until `deadline` at most.
  std::variant<T, RecvError> recv_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(s_->mu);
    bool ready = s_->cv.wait_until(lock, deadline, [&] { return !s_->items.empty() || s_->senders == 0; });
    if (!ready) return RecvError::TimedOut;
    if (auto item = pop_locked()) return std::move(*item);
    return RecvError::Closed;
  }

  std::variant<T, RecvError> recv_timeout(std::chrono::steady_clock::duration limit) {
    return recv_until(std::chrono::steady_clock::now() + limit);
  }

  SideSender<T> side_sender() const { return SideSender<T>(s_); }

  // Never waits: an item, or why there is none.
  std::variant<T, RecvError> try_recv() {
    std::lock_guard lock(s_->mu);
    if (auto item = pop_locked()) return std::move(*item);
    return s_->senders == 0 ? RecvError::Closed : RecvError::TimedOut;
  }

 private:
  std::optional<T> pop_locked() {
    if (s_->items.empty()) return std::nullopt;
    T item = std::move(s_->items.front());
    s_->items.pop_front();
    return item;
  }
  void close() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->receiver_alive = false;
    s_->items.clear();
  }

  std::shared_ptr<Shared<T>> s_;
};

// A new channel with one sender.
template <class T>
std::pair<Sender<T>, Receiver<T>> make() {
  auto s = std::make_shared<Shared<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace qiv::channel
