// The loopback message frame: one message from a sender to a listening endpoint.
//
//   u32 N (big-endian)   payload length, at most MAX_FRAME_LEN
//   u32 F (big-endian)   byte length of `from`
//   F bytes              from (UTF-8)
//   N - 4 - F bytes      body (UTF-8), to the end of the payload
//
// A connection carries one frame at a time, sender to listener. A sender that wants to
// know the message was handed on writes one ACK_REQUEST byte right after the frame and
// keeps the connection open; the listener answers one ACK byte once the message is out of
// its hands (printed and flushed). It then keeps the connection for that sender's next
// frame for up to KEEP_OPEN, and closes it when none has begun by then. A sender that
// closes after the ACK is the same to it. A connection closed without the ACK means the
// message was not delivered, and that sender spools it (a kept connection that closes
// before the next frame's answer is tried again once on a fresh one, with the same id:
// the listener skips an id it has printed). A sender without the request byte closes
// after its frame and hears nothing, as before.
// A sender that gives its message an id writes ACK_REQUEST_ID and the MSG_ID_LEN id
// bytes instead of ACK_REQUEST; the copy it spools when no acknowledgement comes carries
// the same id, so whichever copy is printed second is skipped.
// Readers check N before they allocate, so one frame never costs more than 16 MiB + 4.
// Reads and writes run against a deadline: a peer that stalls mid-frame is given up on.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/io.h"
#include "platform/tcp.h"

namespace qiv::msg {

inline constexpr uint32_t MAX_FRAME_LEN = 16 * 1024 * 1024;
// How long one whole frame may take to cross a connection, either way.
inline constexpr std::chrono::milliseconds FRAME_IO_TIMEOUT{2000};
// How long a listener keeps an acknowledged connection open for the sender's next frame.
inline constexpr std::chrono::milliseconds KEEP_OPEN{2000};

inline constexpr char ACK_REQUEST = 0x05;
inline constexpr char ACK = 0x06;
inline constexpr char ACK_REQUEST_ID = 0x07;
inline constexpr size_t MSG_ID_LEN = 16;

// A fresh message id, MSG_ID_LEN bytes: the time in milliseconds since the Unix epoch
// (6 bytes, most significant first), then 10 random bytes. Ids made later sort later, so
// a receiver's index of the ids it printed grows at one end instead of being written
// all over.
std::string new_msg_id();
// The message id of a message known by a key its sender chose (a message from another
// node, by that node and its operation id): every copy of it, however often and by
// whichever process it is handed on, carries the same id, so a listener prints it once.
// These ids do not sort by time.
std::string msg_id_for(std::string_view key);
// As a spool row carries it: lowercase hex.
std::string msg_id_text(std::string_view id);

struct MsgFrame {
  std::string from;  // may be empty: an anonymous sender
  std::string body;
  bool operator==(const MsgFrame&) const = default;
};

// The payload bytes: F, from, body (the writer checks no limit).
std::string encode_frame(std::string_view from, std::string_view body);
// InvalidData: "frame shorter than the 4-byte from-length prefix",
// "from-length prefix overruns the frame", or the UTF-8 error of either text.
IoResult<MsgFrame> decode_frame(std::string_view payload);
// The same for a payload that came in two pieces: `head` (F and from, F = from's
// length) and the body, which becomes the frame's body without a copy. The body's first
// `body_checked` bytes are known to be UTF-8 already, up to a character's end, and are not
// looked at again.
IoResult<MsgFrame> decode_frame(std::string_view head, std::string&& body, size_t body_checked = 0);

// N and the payload: the whole frame as it crosses the connection.
std::string frame_bytes(std::string_view from, std::string_view body);
// What of those bytes goes before a body of `body_len` bytes: N, F and from.
std::string frame_head(std::string_view from, size_t body_len);
// Writes N and the payload on a connected socket before the deadline.
IoResult<> write_frame(int fd, std::string_view from, std::string_view body, tcp::Clock::time_point deadline);
// Reads one whole frame before the deadline. N above MAX_FRAME_LEN is InvalidData
// "Message too large: {N} bytes" and nothing more is read.
IoResult<MsgFrame> read_frame(int fd, tcp::Clock::time_point deadline);

}  // namespace qiv::msg
