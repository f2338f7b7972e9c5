// Frames on the daemon's local sockets: a 4-byte big-endian body length, then that
// many bytes of compact JSON. One call moves exactly one record; a read consumes its
// frame and nothing beyond it, so the next call starts at the next frame.
//
// A stream is anything with
//   IoResult<> write_all(std::string_view), IoResult<> flush(),
//   IoResult<> read_exact(char*, size_t)  (an early end: UnexpectedEof).
// A stream that also has write_parts(a, b) (a local socket) takes a frame's length and
// body in one gathered write: one system call, and its reader never wakes for a length
// whose body is still to come. Two threads must not write frames to one stream at once:
// on any other stream a frame is two writes.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "platform/io.h"
#include "platform/read_announced.h"
#include "platform/json.h"
#include "platform/record.h"

namespace qiv::codec {

inline constexpr uint32_t MAX_FRAME_LEN = 16 * 1024 * 1024;

inline std::string frame_too_large(uint64_t n) { return fmt::format("frame too large: {} bytes", n); }

// Writes a body that is already encoded.
template <class S>
IoResult<> write_body(S& stream, std::string_view body) {
  if (body.size() > MAX_FRAME_LEN) return io_fail(IoKind::InvalidData, frame_too_large(body.size()));
  uint32_t n = static_cast<uint32_t>(body.size());
  const char header[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                          static_cast<char>(n)};
  if constexpr (requires { stream.write_parts(std::string_view(), std::string_view()); }) {
    if (auto r = stream.write_parts(std::string_view(header, 4), body); !r) return r;
  } else {
    if (auto r = stream.write_all(std::string_view(header, 4)); !r) return r;
    if (auto r = stream.write_all(body); !r) return r;
  }
  return stream.flush();
}

template <class S, class R>
IoResult<> write_frame(S& stream, const R& record) {
  auto body = json_compact(rec::to_json(record));
  if (!body) return io_fail(IoKind::InvalidData, body.error());
  return write_body(stream, *body);
}

// Reads one frame's length prefix, refusing one past MAX_FRAME_LEN.
template <class S>
IoResult<uint32_t> read_length(S& stream) {
  unsigned char header[4];
  if (auto r = stream.read_exact(reinterpret_cast<char*>(header), 4); !r) return std::unexpected(r.error());
  uint32_t n = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) | header[3];
  if (n > MAX_FRAME_LEN) return io_fail(IoKind::InvalidData, frame_too_large(n));
  return n;
}

// Reads one frame's body, unparsed.
template <class S>
IoResult<std::string> read_body(S& stream) {
  auto n = read_length(stream);
  if (!n) return std::unexpected(n.error());
  return read_announced(*n, [&](char* p, size_t len) { return stream.read_exact(p, len); });
}

// Decodes a body read by read_body.
template <class R>
IoResult<R> decode_body(const std::string& body) {
  auto rec = rec::from_text<R>(body);
  if (!rec) return io_fail(IoKind::InvalidData, std::move(rec.error()));
  return std::move(*rec);
}

template <class R, class S>
IoResult<R> read_frame(S& stream) {
  auto body = read_body(stream);
  if (!body) return std::unexpected(body.error());
  return decode_body<R>(*body);
}

}  // namespace qiv::codec
