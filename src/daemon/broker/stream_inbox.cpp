/*
 * Passes chunks and events between threads through one queue under one mutex, with a condition
 * variable for each direction. Plain data waits for room, while replays and events only check for
 * closing; a take empties the whole queue and so frees the whole bound at once. Closing is final:
 * puts fail from then on, and the taker is told of the end once the queue is drained.
 */
#include "daemon/broker/stream_inbox.h"

#include <utility>

namespace qiv::broker {

namespace {
auto closed_error() { return io_fail(IoKind::BrokenPipe, "the stream's reader is gone"); }
}  // namespace

Conn StreamInbox::conn(const std::shared_ptr<StreamInbox>& inbox) { return std::make_shared<ConnWriter>(inbox); }

IoResult<> StreamInbox::put_data(uint64_t stream_id, uint64_t seq, SharedBytes bytes,
                                 std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock l(mu_);
  // With a bound of 100 and 80 bytes waiting, a chunk of 30 waits. One of 500 goes in only when
  // the queue is empty, so even a single queued event keeps it out.
  auto room = [&] { return closed_ || items_.empty() || bytes_ + bytes.size() <= bound_; };
  if (!room()) {
    putter_waits_ = true;
    if (deadline) {
      if (!put_cv_.wait_until(l, *deadline, room)) {
        putter_waits_ = false;
        closed_ = true;
        take_cv_.notify_all();
        return io_fail(IoKind::TimedOut, "the stream's reader took nothing in time");
      }
    } else {
      put_cv_.wait(l, room);
    }
    putter_waits_ = false;
  }
  if (closed_) return closed_error();
  bytes_ += bytes.size();
  items_.push_back(Item{stream_id, seq, std::move(bytes), std::nullopt});
  if (taker_waits_) take_cv_.notify_one();
  return {};
}

IoResult<> StreamInbox::put_replay(uint64_t stream_id, uint64_t seq, SharedBytes bytes) {
  std::lock_guard l(mu_);
  if (closed_) return closed_error();
  // Replayed bytes are counted though they never wait, so a large replay holds back put_data until
  // it is taken.
  bytes_ += bytes.size();
  items_.push_back(Item{stream_id, seq, std::move(bytes), std::nullopt});
  if (taker_waits_) take_cv_.notify_one();
  return {};
}

IoResult<> StreamInbox::put_event(frame::Envelope event) {
  std::lock_guard l(mu_);
  if (closed_) return closed_error();
  items_.push_back(Item{0, 0, {}, std::move(event)});
  if (taker_waits_) take_cv_.notify_one();
  return {};
}

IoResult<> StreamInbox::take(std::deque<Item>& out, std::optional<std::chrono::milliseconds> wait) {
  std::unique_lock l(mu_);
  auto some = [&] { return closed_ || !items_.empty(); };
  if (!some()) {
    taker_waits_ = true;
    if (wait)
      (void)take_cv_.wait_for(l, *wait, some);
    else
      take_cv_.wait(l, some);
    taker_waits_ = false;
  }
  // The queue is looked at before closed_, so items put before the close are still handed out.
  if (items_.empty()) return closed_ ? io_fail(IoKind::UnexpectedEof, "the stream's inbox is closed")
                                     : io_fail(IoKind::TimedOut, "nothing came in time");
  if (out.empty())
    out.swap(items_);
  else
    for (auto& it : items_) out.push_back(std::move(it));
  items_.clear();
  bytes_ = 0;
  if (putter_waits_) put_cv_.notify_one();
  return {};
}

void StreamInbox::close() {
  std::lock_guard l(mu_);
  closed_ = true;
  put_cv_.notify_all();
  take_cv_.notify_all();
}

}  // namespace qiv::broker
