// The send half of one broker connection, shared by everything that writes to it.
//
// A connection's replies, its subscriber writer threads and the exit watcher all
// write through one ConnWriter; each write puts one whole frame on the wire under the
// writer's lock, so frames of different writers never interleave. The ConnWriter is
// also the connection's identity: a session knows its controller and viewers by
// comparing ConnWriter handles (the same shared object), never by content.
#pragma once

#include <atomic>
#include <cstddef>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/local/frame.h"
#include "daemon/local/transport.h"
#include "platform/io.h"

namespace qiv::broker {

// One envelope, encoded once as its whole frame (length prefix and compact JSON) and
// shared by every queue it goes to, so a fan-out copies a pointer, not the bytes.
struct Frame {
  std::shared_ptr<const std::string> wire;
};

// Encodes an envelope. Turning a record into JSON cannot fail: a failure stops the
// process with "{what} serializes"; a body over the frame limit likewise.
Frame encode_frame(const frame::Envelope& env, std::string_view what);
// The frame of msg::output_envelope(session_id, seq, bytes), the same bytes, with the
// base64 written from the raw bytes straight into the frame: no text, tree or escape
// pass of its own. A chunk over the frame limit stops the process as above.
Frame encode_output_frame(uint64_t session_id, uint64_t seq, std::string_view bytes);
// Likewise the frame of msg::net_stream_data_envelope(stream_id, seq, bytes).
Frame encode_stream_data_frame(uint64_t stream_id, uint64_t seq, std::string_view bytes);
// The frame of msg::net_stream_eof_envelope(stream_id, next_seq, peer_stopping), the same
// bytes, appended to `out` without a tree or a buffer of its own: every stream a
// dial-send opened ends with one, written by the transport's thread.
void append_stream_eof_frame(std::string& out, uint64_t stream_id, uint64_t next_seq, bool peer_stopping,
                             bool cut);
Frame encode_stream_eof_frame(uint64_t stream_id, uint64_t next_seq, bool peer_stopping, bool cut);
// Likewise the frame of msg::envelope("net-dial-sent", NetDialSent{conn_id, stream_id,
// dialed_now, releases_at_end}), the broker's answer to every dial-send.
Frame encode_dial_sent_frame(uint64_t conn_id, uint64_t stream_id, bool dialed_now, bool releases_at_end);
void append_dial_sent_frame(std::string& out, uint64_t conn_id, uint64_t stream_id, bool dialed_now,
                            bool releases_at_end);

// What a connection that reads a bulk stream may have in flight in the kernel: room for
// a reader that stops for a moment (a disk write, a wake-up that came late) without
// the host's reader, and through flow control the peer's sender, stopping with it. The
// default (about 200 KB, three 64 KiB chunks) stalled a transfer at every such pause.
inline constexpr size_t kBulkSendBuffer = size_t{4} << 20;

class StreamInbox;

class ConnWriter {
 public:
  explicit ConnWriter(transport::SendHalf half) : half_(std::move(half)) {}
  // A connection whose reader is in this process (see stream_inbox.h): it takes stream
  // data and envelopes (write(Envelope)) only; every other write fails with InvalidInput.
  explicit ConnWriter(std::shared_ptr<StreamInbox> inbox);
  ~ConnWriter();
  // The in-process reader's inbox, if this is one.
  StreamInbox* inbox() const { return inbox_.get(); }
  ConnWriter(const ConnWriter&) = delete;
  ConnWriter& operator=(const ConnWriter&) = delete;

  IoResult<> write(const Frame& frame);
  IoResult<> write(const frame::Envelope& env);
  // The frame with `fd` attached to its first byte (InvalidInput for an in-process reader).
  IoResult<> write_with_fd(const Frame& frame, int fd);
  // One frame given as its head and then its body's remaining bytes, written as one
  // (gathered, not joined).
  IoResult<> write_parts(std::string_view head, std::string_view rest);
  // As write_parts (or write), waiting for the reader only until the deadline. A frame
  // not wholly written by then may be cut in the middle, so the connection is shut
  // down: its reader sees the end instead of a broken frame. TimedOut then.
  IoResult<> write_parts_until(std::chrono::steady_clock::time_point deadline, std::string_view head,
                               std::string_view rest = {});
  // One frame given as any number of pieces in order, written as one (gathered, not
  // joined); with a deadline as write_parts_until.
  IoResult<> write_gathered(std::span<const std::string_view> parts,
                            std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // As write_gathered, only when it goes now without waiting: no other write of this
  // connection is under way and the socket has room for all of it. WouldBlock, with
  // nothing written, otherwise (and always for an in-process reader). A thread that must
  // never wait on a reader (one feeding many) writes with this and leaves the rest to a
  // thread that may.
  IoResult<> try_write_gathered(std::span<const std::string_view> parts);
  // Writes only while `still()` holds, tested under the lock; false when it did not.
  IoResult<bool> write_while(const std::function<bool()>& still, const Frame& frame);
  // Ends the receiving direction, waking a reader blocked on it; frames already on
  // their way are still written.
  void stop_reading();
  // Ends both directions at once.
  void shut_down();
  // Whether a short frame written now goes whole into the kernel without waiting: the
  // socket has at least a quarter of its buffer free (what poll calls writable on a
  // Unix stream). A thread that must never wait on a reader (the transport's own) asks
  // this before it writes, and hands the write to a thread that may otherwise.
  bool writable_now() const;
  // Whether the reader has closed the connection (or it was shut down here): nothing
  // written now reaches anyone. Never for an in-process reader.
  bool hung_up() const;
  // Lets the kernel hold up to kBulkSendBuffer of frames this connection's reader has
  // not read yet (memory is taken only while they wait).
  void widen_send_buffer();

  // Holding a frame back: it goes in front of the next write (one system call, one
  // wake-up of the reader for both) or, failing one, once release_held() is called,
  // which the connection's reading thread does at the held time's end. Frames held
  // together keep their order and leave together; nothing written after a held frame
  // overtakes it.
  // The writes made so far (held frames not counted), to tell hold() what came since;
  // read without waiting for a write under way (that one is counted).
  uint64_t writes() const;
  // Holds `frame` until `until`, unless a write was made since the count was `since`
  // (that write may be what the frame should precede, such as a stream's answer), or
  // this is an in-process reader: then it is written now.
  IoResult<> hold(const Frame& frame, uint64_t since, std::chrono::steady_clock::time_point until) {
    return hold(std::string_view(*frame.wire), since, until);
  }
  // The same for a frame's bytes, copied into what is held (or written now).
  IoResult<> hold(std::string_view wire, uint64_t since, std::chrono::steady_clock::time_point until);
  // When the oldest frame held is due; none when nothing is held.
  std::optional<std::chrono::steady_clock::time_point> held_until() const;
  // Writes what is held, if anything is.
  IoResult<> release_held();

 private:
  // Under mu_: `parts` with what is held in front of them, the count of writes moved on.
  std::span<const std::string_view> with_held(std::span<const std::string_view> parts);
  void sent_held();

  mutable std::mutex mu_;
  transport::SendHalf half_;
  std::atomic<size_t> send_buffer_{0};  // the socket's send buffer once learnt, 0 before
  std::shared_ptr<StreamInbox> inbox_;
  std::string held_;  // whole frames, in order
  std::optional<std::chrono::steady_clock::time_point> held_until_;
  // Changed under mu_, read without it: the dial-send that counts before its open finds
  // the lock held by the transport's thread still finishing the last answer's write.
  std::atomic<uint64_t> writes_{0};
  std::vector<std::string_view> gathered_;  // with_held's parts
};

using Conn = std::shared_ptr<ConnWriter>;

}  // namespace qiv::broker
