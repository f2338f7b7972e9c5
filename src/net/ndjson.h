// Newline-delimited JSON, the framing of every peer stream: each record is its compact
// JSON text followed by one line feed, the last record included. The JSON writer
// escapes every control character inside strings, so a record never holds a raw line
// feed and the line feed always ends it.
//
// Reading is forgiving by design: a line that does not decode as the stream's record
// type (blank, not JSON, not UTF-8, a missing or repeated field, an unknown tag) is
// dropped without a report and the lines after it are still read. Bytes after the last
// line feed wait in the stream's receive buffer for the rest of their line; when the
// stream ends they are never decoded, so a sender ends every record with a line feed.
//
//   ndjson::RecvBuffer buf;
//   for (const auto& chunk : stream)
//     for (auto& rec : ndjson::read_record<XferRecord>(buf, chunk)) handle(rec);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/record.h"
#include "platform/record_variant.h"

namespace qiv::ndjson {

// Raw bytes in one chunk record of bulk content (a file, a bundle, an update
// artifact); its data_b64 then holds at most 87,384 characters.
inline constexpr size_t kChunkBytes = 65536;

// The default bound on one line. The largest records that daemons write are chunk
// records (under 88 KiB) and messages whose bodies the local channels already cap at
// 16 MiB; the bound leaves room for JSON escaping of such a body and keeps a peer that
// never sends a line feed from growing the buffer without end.
inline constexpr size_t kDefaultMaxLine = size_t{128} << 20;

// The receive buffer of one stream, owned by the task that reads it.
struct RecvBuffer {
  std::string pending;                // bytes after the last complete line: never a line feed
  size_t max_line = kDefaultMaxLine;  // longer lines are dropped unread; 0: no bound
  bool discarding = false;            // inside a line that outgrew max_line
};

// The record's compact JSON text and a line feed. Keys come in the record's field
// order (a tagged record's tag first). Never fails: texts are expected to be UTF-8
// (every reader of outside input checks that), and a byte sequence that is not is
// written as U+FFFD rather than taking the process down.
template <class T>
std::string encode_record(const T& record) {
  std::string line = json_compact_lossy(rec::to_json(record));
  line += '\n';
  return line;
}

// One line (without its line feed) as a T: strict JSON text, whitespace around the
// value allowed (so a carriage return before the line feed is harmless), a repeated
// field refused. The error is the record layer's text with its position.
template <class T>
rec::Result<T> decode_line(std::string_view line) {
  return rec::from_text<T>(line);
}

namespace detail {
// Keeps the unfinished tail of the stream for the next call, or starts discarding
// when the line outgrows the bound.
void keep_tail(RecvBuffer& buf, std::string_view tail);
inline bool fits(const RecvBuffer& buf, size_t line_size) { return buf.max_line == 0 || line_size <= buf.max_line; }
}  // namespace detail

// Appends `received` to the stream and calls on_line(std::string_view) for every line
// it completes, in stream order, without the line feed. A line longer than max_line is
// skipped. Only the new bytes are searched for line feeds, and a line that lies whole
// inside `received` is handed over without being copied.
template <class Fn>
void for_each_line(RecvBuffer& buf, std::string_view received, Fn&& on_line) {
  size_t pos = 0;
  if (buf.discarding || !buf.pending.empty()) {
    size_t lf = received.find('\n');
    if (lf == std::string_view::npos) {
      detail::keep_tail(buf, received);
      return;
    }
    if (!buf.discarding && detail::fits(buf, buf.pending.size() + lf)) {
      buf.pending.append(received.data(), lf);
      on_line(std::string_view(buf.pending));
    }
    buf.pending.clear();
    buf.discarding = false;
    pos = lf + 1;
  }
  for (;;) {
    size_t lf = received.find('\n', pos);
    if (lf == std::string_view::npos) break;
    if (detail::fits(buf, lf - pos)) on_line(received.substr(pos, lf - pos));
    pos = lf + 1;
  }
  detail::keep_tail(buf, received.substr(pos));
}

// The records that `received` completes, in stream order; empty when it completes no
// line. Lines that do not decode as T are dropped.
template <class T>
std::vector<T> read_record(RecvBuffer& buf, std::string_view received) {
  std::vector<T> out;
  for_each_line(buf, received, [&](std::string_view line) {
    if (auto r = decode_line<T>(line)) out.push_back(std::move(*r));
  });
  return out;
}

}  // namespace qiv::ndjson

// Declares, for one record type, the instances that its own .cpp file compiles once
// (QIV_NDJSON_INSTANTIATE there), so that users of the record do not compile the
// codec again.
#define QIV_NDJSON_EXTERN(T)                                                                          \
  extern template std::string qiv::ndjson::encode_record<T>(const T&);                                \
  extern template qiv::rec::Result<T> qiv::ndjson::decode_line<T>(std::string_view);                  \
  extern template std::vector<T> qiv::ndjson::read_record<T>(qiv::ndjson::RecvBuffer&, std::string_view)

#define QIV_NDJSON_INSTANTIATE(T)                                                              \
  template std::string qiv::ndjson::encode_record<T>(const T&);                                \
  template qiv::rec::Result<T> qiv::ndjson::decode_line<T>(std::string_view);                  \
  template std::vector<T> qiv::ndjson::read_record<T>(qiv::ndjson::RecvBuffer&, std::string_view)
