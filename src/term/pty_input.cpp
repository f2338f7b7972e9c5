/*
 * Both ends share one locked queue through a shared_ptr. The sender count lets the receiver finish
 * once the last sender has gone, and the receiver flag makes later sends fail.
 */
#include "term/pty_input.h"

#include <algorithm>

namespace qiv::term {

InputSender::InputSender(std::shared_ptr<detail::InputQueue> q) : q_(std::move(q)) {
  std::lock_guard lk(q_->mu);
  ++q_->senders;
}

InputSender::InputSender(const InputSender& o) : q_(o.q_) {
  // A moved-from sender has no queue, so its copy is not counted either.
  if (!q_) return;
  std::lock_guard lk(q_->mu);
  ++q_->senders;
}

InputSender& InputSender::operator=(const InputSender& o) {
  if (this != &o) *this = InputSender(o);
  return *this;
}

InputSender& InputSender::operator=(InputSender&& o) noexcept {
  if (this != &o) {
    release();
    q_ = std::move(o.q_);
  }
  return *this;
}

InputSender::~InputSender() { release(); }

void InputSender::release() {
  if (!q_) return;
  {
    std::lock_guard lk(q_->mu);
    --q_->senders;
  }
  // The receiver may be waiting for the count to reach 0; notifying before the reset keeps the
  // condition variable alive.
  q_->cv.notify_all();
  q_.reset();
}

bool InputSender::try_send(std::string buf) {
  if (!q_) return false;
  {
    std::lock_guard lk(q_->mu);
    if (!q_->receiver || q_->items.size() >= q_->capacity) return false;
    q_->items.push_back(std::move(buf));
  }
  q_->cv.notify_one();
  return true;
}

InputReceiver::~InputReceiver() {
  if (!q_) return;
  std::lock_guard lk(q_->mu);
  q_->receiver = false;
  q_->items.clear();
}

std::optional<std::string> InputReceiver::recv() {
  std::unique_lock lk(q_->mu);
  q_->cv.wait(lk, [&] { return !q_->items.empty() || q_->senders == 0; });
  // Empty here means no senders remain; buffers queued before the last one left are still
  // delivered first.
  if (q_->items.empty()) return std::nullopt;
  std::string buf = std::move(q_->items.front());
  q_->items.pop_front();
  return buf;
}

std::pair<InputSender, InputReceiver> input_channel(size_t capacity) {
  auto q = std::make_shared<detail::InputQueue>();
  // With a capacity of 0, try_send would refuse every buffer.
  q->capacity = std::max<size_t>(capacity, 1);
  return {InputSender(q), InputReceiver(q)};
}

}  // namespace qiv::term
