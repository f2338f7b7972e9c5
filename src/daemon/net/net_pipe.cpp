#include "daemon/net/net_pipe.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace qiv::nethost {

namespace detail {
// One direction: what the writing end put in and the reading end has not taken yet.
struct PipeDir {
  std::mutex mu;
  std::condition_variable cv;
  std::string buf;
  bool write_closed = false;  // no more bytes will come
  bool read_closed = false;   // nobody will read them
};
}  // namespace detail

std::pair<PipeEnd, PipeEnd> make_pipe() {
  auto a_to_b = std::make_shared<detail::PipeDir>();
  auto b_to_a = std::make_shared<detail::PipeDir>();
  return {PipeEnd(b_to_a, a_to_b), PipeEnd(a_to_b, b_to_a)};
}

IoResult<std::string> PipeEnd::read(size_t max) {
  if (!in_) return io_fail(IoKind::Other, "pipe end is not connected");
  std::unique_lock l(in_->mu);
  in_->cv.wait(l, [&] { return !in_->buf.empty() || in_->write_closed || in_->read_closed; });
  if (in_->read_closed) return std::string();
  std::string out;
  if (in_->buf.size() <= max) {
    // All of it: the buffer itself changes hands, nothing is copied.
    out.swap(in_->buf);
  } else {
    out = in_->buf.substr(0, max);
    in_->buf.erase(0, max);
  }
  in_->cv.notify_all();
  return out;
}

IoResult<> PipeEnd::write(std::string_view bytes, Deadline deadline) {
  if (!out_) return io_fail(IoKind::Other, "pipe end is not connected");
  std::unique_lock l(out_->mu);
  if (bytes.empty()) return {};
  bool ready = out_->cv.wait_until(l, deadline, [&] {
    return out_->write_closed || out_->read_closed || out_->buf.size() < PIPE_BUFFER;
  });
  if (out_->write_closed) return io_fail(IoKind::BrokenPipe, "pipe's writing side is shut down");
  if (out_->read_closed) return io_fail(IoKind::BrokenPipe, "pipe's reading end is closed");
  if (!ready) return io_fail(IoKind::TimedOut, "pipe write timed out");
  // The whole write at once, so a record stays one piece for the reader.
  out_->buf.append(bytes);
  out_->cv.notify_all();
  return {};
}

void PipeEnd::shutdown_write() {
  if (!out_) return;
  std::lock_guard l(out_->mu);
  out_->write_closed = true;
  out_->cv.notify_all();
}

void PipeEnd::close() {
  shutdown_write();
  if (!in_) return;
  std::lock_guard l(in_->mu);
  in_->read_closed = true;
  in_->buf.clear();
  in_->cv.notify_all();
}

}  // namespace qiv::nethost
