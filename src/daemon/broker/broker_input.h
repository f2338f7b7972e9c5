// The input path of a hosted session: one bounded queue per session, drained by a PTY
// writer thread, so no request ever waits for a slow PTY.
//
// Input that finds nothing queued or being written is written by the offering thread
// itself, as far as the PTY takes it without waiting (a keystroke goes in without
// waking another thread); the rest goes to the queue. Pieces reach the PTY in the
// order they were offered either way.
//
// An offer that finds the queue full drops the bytes and raises the backpressure
// flag, published once per change to the endpoint's perch (input_backpressure). The
// queue depth is QIV_INPUT_QUEUE_DEPTH, read when the session is spawned; unset, not
// a number, or 0 gives 4096.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "daemon/broker/bounded_queue.h"
#include "daemon/broker/broker_live.h"
#include "term/pty.h"

namespace qiv::broker {

inline constexpr size_t kDefaultInputQueueDepth = 4096;

size_t input_queue_depth();

class InputWriter {
 public:
  // Pieces the writer thread has still to write: queued, or being written. Shared with
  // that thread, which counts each one off once it is written.
  struct Backlog {
    std::mutex mu;
    size_t pieces = 0;
  };

  InputWriter(std::shared_ptr<BoundedQueue<std::string>> queue, std::string endpoint,
              std::shared_ptr<const SessionContext> ctx, std::shared_ptr<term::PtyWriter> pty = nullptr,
              std::shared_ptr<Backlog> backlog = std::make_shared<Backlog>())
      : queue_(std::move(queue)),
        endpoint_(std::move(endpoint)),
        ctx_(std::move(ctx)),
        pty_(std::move(pty)),
        backlog_(std::move(backlog)) {}
  // The last holder closes the queue; the writer thread writes what is queued and ends.
  ~InputWriter() { queue_->close(); }
  InputWriter(const InputWriter&) = delete;
  InputWriter& operator=(const InputWriter&) = delete;

  // The non-blocking offer that keeps the backpressure flag: true when queued.
  bool offer(std::string bytes);
  bool backpressure() const { return backpressure_.load(); }

 private:
  void publish(bool on) const;

  std::shared_ptr<BoundedQueue<std::string>> queue_;
  std::atomic<bool> backpressure_{false};
  std::string endpoint_;
  std::shared_ptr<const SessionContext> ctx_;
  std::shared_ptr<term::PtyWriter> pty_;  // none: every piece goes through the queue
  std::shared_ptr<Backlog> backlog_;
};

// Creates the session's queue and starts its PTY writer thread: every chunk is written
// whole and in order; a failed write loses that chunk only.
std::shared_ptr<InputWriter> start_input_writer(std::shared_ptr<term::PtySurface> surface, std::string endpoint,
                                                std::shared_ptr<const SessionContext> ctx, size_t depth);

}  // namespace qiv::broker
