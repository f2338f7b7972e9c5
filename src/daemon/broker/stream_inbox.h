// A stream subscriber's connection whose reader lives in this process: the network host
// hands it a stream's chunks and events as they are, and the reader takes them from
// memory. No frame is encoded, no byte goes through a socket (two copies and two system
// calls per chunk), and a chunk the host retains is shared with the reader, not copied.
//
// Bounded like a socket's send buffer: a put waits while more than `bound` bytes of data
// wait unread (the host's reader then waits, and through flow control the sender), until
// its deadline if it has one; past that, as a socket write cut off mid-frame, the inbox
// is closed. A single chunk larger than the bound goes into an empty inbox. Either side
// may close it: puts then fail, and the reader still takes what was put before.
//
// Each side wakes the other only when that side waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "daemon/broker/broker_conn.h"
#include "daemon/broker/shared_bytes.h"
#include "daemon/local/frame.h"
#include "platform/io.h"

namespace qiv::broker {

class StreamInbox {
 public:
  // One chunk of a stream's data, or an event (its end, say).
  struct Item {
    uint64_t stream_id = 0;
    uint64_t seq = 0;
    SharedBytes data;
    std::optional<frame::Envelope> event;
  };

  explicit StreamInbox(size_t bound = kBulkSendBuffer) : bound_(bound == 0 ? 1 : bound) {}
  StreamInbox(const StreamInbox&) = delete;
  StreamInbox& operator=(const StreamInbox&) = delete;

  // A subscriber handle the host writes to as to any other (see ConnWriter's inbox form).
  static Conn conn(const std::shared_ptr<StreamInbox>& inbox);

  // BrokenPipe (nothing put) once closed; TimedOut past the deadline, the inbox then
  // closed.
  IoResult<> put_data(uint64_t stream_id, uint64_t seq, SharedBytes bytes,
                      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // Events are never held back by the bound.
  IoResult<> put_event(frame::Envelope event);
  // What a subscription replays, put by the reader's own thread as it subscribes: never
  // held back either (that thread cannot take while it puts), so the bound holds only
  // for what comes after.
  IoResult<> put_replay(uint64_t stream_id, uint64_t seq, SharedBytes bytes);

  // Everything put so far (appended to `out`), waiting up to `wait` (forever: none) for
  // something when nothing is there; TimedOut when nothing came, UnexpectedEof once
  // closed and drained.
  IoResult<> take(std::deque<Item>& out, std::optional<std::chrono::milliseconds> wait = std::nullopt);

  void close();

 private:
  std::mutex mu_;
  std::condition_variable put_cv_, take_cv_;
  std::deque<Item> items_;
  size_t bytes_ = 0;
  const size_t bound_;
  bool closed_ = false;
  bool putter_waits_ = false;
  bool taker_waits_ = false;
};

}  // namespace qiv::broker
