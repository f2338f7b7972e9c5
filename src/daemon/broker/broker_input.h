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
//
// A driving terminal's keys (a long paste into a program that does not read its input
// yet) wait for room instead, for up to kKeysWaitForRoom each: the thread that hands
// them over (the attach server's, or the terminal's own connection thread when it hands
// them straight over) takes no more meanwhile, so the terminal's side holds them (`qiv
// rc` keeps them in its outbox) and nothing is lost while the program catches up. Past
// that bound a piece is dropped as any full offer is: the bound keeps a program that
// never reads from holding a broker thread, and stays under the network host's own bound
// on a stream whose reader takes nothing (DEFAULT_OP_BOUND).
//
// Keys may come with the question whether their terminal has left (KeysLeft): once it
// has, its keys still waiting for room, queued, or part of a piece the PTY has not taken
// yet are dropped, so a program that reads later sees none of what the person left
// behind. What the PTY had already taken stays. The question is asked before each of
// those keys is written and every kStopAsk while they wait.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "daemon/broker/bounded_queue.h"
#include "daemon/broker/broker_live.h"
#include "term/pty.h"

namespace qiv::broker {

inline constexpr size_t kDefaultInputQueueDepth = 4096;
inline constexpr std::chrono::seconds kKeysWaitForRoom{5};

size_t input_queue_depth();

// Whether the terminal that typed some keys has left; none: they stay until written.
// Called from several threads; once true it must stay true.
using KeysLeft = std::function<bool()>;

// One piece of input in the session's queue.
struct InputPiece {
  std::string bytes;
  KeysLeft left;
};

class InputWriter {
 public:
  // Pieces the writer thread has still to write: queued, or being written. Shared with
  // that thread, which counts each one off once it is written.
  struct Backlog {
    std::mutex mu;
    std::condition_variable room;  // told of every piece written, and of the writer's end
    size_t pieces = 0;
    bool ended = false;  // the writer thread has ended
  };

  InputWriter(std::shared_ptr<BoundedQueue<InputPiece>> queue, std::string endpoint,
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
  bool offer(std::string bytes, KeysLeft left = {});
  // The same, waiting for room while the queue is full, until `deadline` at the latest;
  // false at once (nothing offered, the flag untouched) once `left` says so.
  bool offer_waiting(std::string bytes, std::chrono::steady_clock::time_point deadline, KeysLeft left = {});
  bool backpressure() const { return backpressure_.load(); }
  // How many pieces the queue holds.
  size_t capacity() const { return queue_->capacity(); }

 private:
  void publish(bool on) const;
  // offer() under the backlog's lock, which it lets go of.
  bool offer_locked(std::unique_lock<std::mutex>& lock, std::string bytes, KeysLeft left);

  std::shared_ptr<BoundedQueue<InputPiece>> queue_;
  std::atomic<bool> backpressure_{false};
  std::string endpoint_;
  std::shared_ptr<const SessionContext> ctx_;
  std::shared_ptr<term::PtyWriter> pty_;  // none: every piece goes through the queue
  std::shared_ptr<Backlog> backlog_;
};

// Creates the session's queue and starts its PTY writer thread: every chunk is written
// whole and in order; a failed write loses that chunk only, and a chunk whose terminal
// has left loses what the PTY has not taken of it.
std::shared_ptr<InputWriter> start_input_writer(std::shared_ptr<term::PtySurface> surface, std::string endpoint,
                                                std::shared_ptr<const SessionContext> ctx, size_t depth);

}  // namespace qiv::broker
