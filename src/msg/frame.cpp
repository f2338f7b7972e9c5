/*
 * Turns a sender name and a body into the bytes of a frame and back, and makes the ids that mark
 * copies of one message. On the way out, write_frame sends what frame_bytes builds. On the way in,
 * read_frame takes the length prefix, bounds it, reads the payload and hands it to decode_frame,
 * which checks the lengths before it looks at the text. Apart from a counter used when random
 * bytes are unavailable, nothing is kept between calls.
 */
#include "msg/frame.h"

#include <fmt/format.h>

#include <sodium.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "platform/hex.h"
#include "platform/read_announced.h"
#include "platform/utf8.h"

namespace qiv::msg {
namespace {

// Shifting rather than copying memory gives the same byte order on every host: 0x01020304 goes out
// as 01 02 03 04.
void put_u32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

uint32_t get_u32(const char* p) {
  // Through unsigned char first: where char is signed, a byte of 0x80 or more would otherwise
  // widen with its upper bits set and spoil the OR.
  auto b = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(p[i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// The first malformed byte, in the words of a UTF-8 decoding error.
IoError utf8_error(std::string_view s) {
  size_t good = 0;
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    char32_t cp = utf8::next(s, i);
    std::string_view piece = s.substr(start, i - start);
    // U+FFFD may also stand in the text as a genuine character, so only a piece that is itself
    // invalid ends the scan. For "ab" followed by a stray 0xFF, good stays at 2.
    if (cp == 0xFFFD && !utf8::valid(piece)) break;
    good = i;
  }
  return IoError{IoKind::InvalidData, fmt::format("invalid utf-8 sequence of 1 bytes from index {}", good)};
}

}  // namespace

std::string new_msg_id() {
  constexpr size_t kTimeLen = 6;
  std::string id(MSG_ID_LEN, '\0');
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
  // The first byte takes the shift by 40 and the sixth the shift by 0, so the low 48 bits of the
  // milliseconds are kept.
  for (size_t i = 0; i < kTimeLen; ++i) id[i] = static_cast<char>(ms >> (8 * (kTimeLen - 1 - i)));
  // An error and a short count both lead to the fallback, which overwrites all ten bytes after the
  // time.
  if (::getrandom(id.data() + kTimeLen, id.size() - kTimeLen, GRND_NONBLOCK) !=
      static_cast<ssize_t>(id.size() - kTimeLen)) {
    // No entropy yet (early boot): the pid, a counter and the clock's nanoseconds still
    // tell apart the messages of this machine.
    static std::atomic<uint64_t> counter{0};
    uint64_t b = static_cast<uint64_t>(::getpid()) << 32 | (counter++ & 0xffffffffu);
    for (size_t i = 0; i < 8; ++i) id[kTimeLen + i] = static_cast<char>(b >> (8 * i));
    id[kTimeLen + 8] = static_cast<char>(now.tv_nsec);
    id[kTimeLen + 9] = static_cast<char>(now.tv_nsec >> 8);
  }
  return id;
}

std::string msg_id_for(std::string_view key) {
  // Its own label, so no other hash of the same bytes is ever this id.
  static constexpr std::string_view kLabel = "qiv message id\n";
  std::string id(MSG_ID_LEN, '\0');
  crypto_generichash_state st;
  // No key is used, and the length given here has to match the one passed to the final call.
  crypto_generichash_init(&st, nullptr, 0, MSG_ID_LEN);
  crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(kLabel.data()), kLabel.size());
  crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  crypto_generichash_final(&st, reinterpret_cast<unsigned char*>(id.data()), id.size());
  return id;
}

std::string msg_id_text(std::string_view id) { return hex::encode(id); }

std::string encode_frame(std::string_view from, std::string_view body) {
  std::string out;
  out.reserve(4 + from.size() + body.size());
  put_u32(out, static_cast<uint32_t>(from.size()));
  out.append(from);
  out.append(body);
  return out;
}

IoResult<MsgFrame> decode_frame(std::string_view payload) {
  if (payload.size() < 4) return io_fail(IoKind::InvalidData, "frame shorter than the 4-byte from-length prefix");
  // Held in 64 bits so that 4 + f cannot wrap: a length of 0xFFFFFFFF gives 4294967299, which
  // fails the check below, where 32 bits would give 3 and pass.
  uint64_t f = get_u32(payload.data());
  if (4 + f > payload.size()) return io_fail(IoKind::InvalidData, "from-length prefix overruns the frame");
  std::string_view from = payload.substr(4, f);
  std::string_view body = payload.substr(4 + f);
  if (!utf8::valid(from)) return std::unexpected(utf8_error(from));
  if (!utf8::valid(body)) return std::unexpected(utf8_error(body));
  return MsgFrame{std::string(from), std::string(body)};
}

IoResult<MsgFrame> decode_frame(std::string_view head, std::string&& body, size_t body_checked) {
  if (head.size() < 4) return io_fail(IoKind::InvalidData, "frame shorter than the 4-byte from-length prefix");
  uint64_t f = get_u32(head.data());
  if (4 + f > head.size() + body.size()) return io_fail(IoKind::InvalidData, "from-length prefix overruns the frame");
  // A head that runs past from (or stops short of it) is the one-piece reading's case.
  if (4 + f != head.size()) {
    std::string whole(head);
    whole += body;
    return decode_frame(whole);
  }
  std::string_view from = head.substr(4);
  if (!utf8::valid(from)) return std::unexpected(utf8_error(from));
  // The clamp keeps substr from throwing when body_checked exceeds the body. On failure the error
  // scan starts at the body's first byte, so its index counts from there.
  if (!utf8::valid(std::string_view(body).substr(std::min(body_checked, body.size()))))
    return std::unexpected(utf8_error(body));
  return MsgFrame{std::string(from), std::move(body)};
}

std::string frame_bytes(std::string_view from, std::string_view body) {
  std::string out;
  // Room for the trailer a sender adds (its ack request and message id), so a long
  // frame is not copied again to grow by those few bytes.
  out.reserve(8 + from.size() + body.size() + 1 + MSG_ID_LEN);
  // N leaves out its own four bytes: "bob" and "hi" give N = 9 in a frame of 13 bytes.
  put_u32(out, static_cast<uint32_t>(4 + from.size() + body.size()));
  put_u32(out, static_cast<uint32_t>(from.size()));
  out.append(from);
  out.append(body);
  return out;
}

std::string frame_head(std::string_view from, size_t body_len) {
  std::string out;
  out.reserve(8 + from.size());
  // The caller must follow this with exactly body_len bytes, or the reader loses its place in the
  // stream.
  put_u32(out, static_cast<uint32_t>(4 + from.size() + body_len));
  put_u32(out, static_cast<uint32_t>(from.size()));
  out.append(from);
  return out;
}

IoResult<> write_frame(int fd, std::string_view from, std::string_view body, tcp::Clock::time_point deadline) {
  std::string bytes = frame_bytes(from, body);
  return tcp::write_all(fd, bytes.data(), bytes.size(), deadline);
}

IoResult<MsgFrame> read_frame(int fd, tcp::Clock::time_point deadline) {
  char head[4];
  if (auto r = tcp::read_exact(fd, head, sizeof head, deadline); !r) return std::unexpected(r.error());
  uint32_t n = get_u32(head);
  if (n > MAX_FRAME_LEN) return io_fail(IoKind::InvalidData, fmt::format("Message too large: {} bytes", n));
  // The deadline is the same point in time as for the prefix, so both reads share one allowance.
  // An N below 4 gets through to decode_frame, which refuses it.
  auto payload = read_announced(n, [&](char* p, size_t len) { return tcp::read_exact(fd, p, len, deadline); });
  if (!payload) return std::unexpected(payload.error());
  return decode_frame(*payload);
}

}  // namespace qiv::msg
