// The bounded input queue of a PTY session: the broker offers each piece of input
// without ever blocking, and the session's writer loop receives them in order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace qiv::term {

namespace detail {
struct InputQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> items;
  size_t capacity = 1;
  size_t senders = 0;
  bool receiver = true;
};
}  // namespace detail

class InputSender {
 public:
  explicit InputSender(std::shared_ptr<detail::InputQueue> q);
  InputSender(const InputSender& o);
  InputSender& operator=(const InputSender& o);
  InputSender(InputSender&& o) noexcept = default;
  InputSender& operator=(InputSender&& o) noexcept;
  ~InputSender();
  // Never blocks: false (and the buffer is dropped) when the queue is full or nobody
  // receives any more.
  bool try_send(std::string buf);

 private:
  void release();
  std::shared_ptr<detail::InputQueue> q_;
};

class InputReceiver {
 public:
  explicit InputReceiver(std::shared_ptr<detail::InputQueue> q) : q_(std::move(q)) {}
  InputReceiver(InputReceiver&&) noexcept = default;
  InputReceiver& operator=(InputReceiver&&) noexcept = default;
  ~InputReceiver();
  // Blocks until a buffer arrives; none once every sender is gone and the queue is empty.
  std::optional<std::string> recv();

 private:
  std::shared_ptr<detail::InputQueue> q_;
};

// A queue of `capacity` buffers (at least 1).
std::pair<InputSender, InputReceiver> input_channel(size_t capacity);

}  // namespace qiv::term
