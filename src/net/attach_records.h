// The records of an attach stream: a client attaches a terminal to a PTY session that
// the broker at the other end holds. The client writes one Request first and keeps its
// sending direction open; then Input and Resize. The serving side writes Output (one
// per PTY chunk, replayed backlog then live output, one numbering), Size (to watching
// attaches only), InputStopped once it types no more of the client's keys, and ends with
// Exit or Displaced. A refusal ends the server's
// direction without any record; the client's end of its direction detaches.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "net/ndjson.h"

namespace qiv::wire {

// How an attach wants the session: watch, drive, or take driving over from another.
enum class AttachIntent : uint8_t { Viewer, Control, Take };

struct AttachRequest {
  uint64_t session_id = 0;
  uint64_t from_seq = 0;  // first output chunk wanted; 0: all the live ring still holds
  AttachIntent intent = AttachIntent::Control;  // absent: "control"
  // Set by an attach from another node, which cannot know the holder's session ids:
  // session_id is then 0 (never a session's id) and the holder attaches the endpoint's
  // live session.
  std::optional<std::string> endpoint;
  // Set by a client that reads output as raw records (AttachRawOutput); a server that
  // does not know the field ignores it and writes Output records, which such a client
  // reads as well.
  bool raw = false;
  // Set by a client of this node that maps the session's output ring (its descriptor
  // asked of the broker as "session-ring"): output may then come as AttachRingOutput
  // records. A server that does not know the field ignores it.
  bool ring = false;

  bool operator==(const AttachRequest&) const = default;

  static constexpr std::string_view record_name = "AttachRecord::Request";
  static constexpr std::string_view record_kind = "struct variant";
  static constexpr auto record_fields() {
    using R = AttachRequest;
    return std::tuple{rec::field("session_id", &R::session_id), rec::field("from_seq", &R::from_seq),
                      rec::field("intent", &R::intent, rec::Default),
                      rec::field("endpoint", &R::endpoint, rec::Default | rec::SkipNone),
                      rec::field("raw", &R::raw, rec::Default | rec::SkipDefault),
                      rec::field("ring", &R::ring, rec::Default | rec::SkipDefault)};
  }
};

struct AttachOutput {
  uint64_t seq = 0;
  std::string data_b64;  // the PTY's bytes; decoded only when used

  bool operator==(const AttachOutput&) const = default;

  static constexpr std::string_view record_name = "AttachRecord::Output";
  static constexpr std::string_view record_kind = "struct variant";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("seq", &AttachOutput::seq), rec::field("data_b64", &AttachOutput::data_b64)};
  }
};

// The head of one output chunk sent raw: this line, then `length` bytes as the PTY gave
// them (no base64, no JSON), then the next line. Written only to a client that asked.
struct AttachRawOutput {
  uint64_t seq = 0;
  uint64_t length = 0;

  bool operator==(const AttachRawOutput&) const = default;

  static constexpr std::string_view record_name = "AttachRecord::RawOutput";
  static constexpr std::string_view record_kind = "struct variant";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("seq", &AttachRawOutput::seq), rec::field("length", &AttachRawOutput::length)};
  }
};

// One output chunk that lies in the session's output ring, written only to a client
// that asked for the ring: its `length` bytes from ring position `pos`. A client that
// finds them overwritten (it fell more than the ring behind) shows kViewerSkippedNotice
// in their place, once for a run of such chunks, and goes on.
struct AttachRingOutput {
  uint64_t seq = 0;
  uint64_t pos = 0;
  uint64_t length = 0;

  bool operator==(const AttachRingOutput&) const = default;

  static constexpr std::string_view record_name = "AttachRecord::RingOutput";
  static constexpr std::string_view record_kind = "struct variant";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("seq", &AttachRingOutput::seq), rec::field("pos", &AttachRingOutput::pos),
                      rec::field("length", &AttachRingOutput::length)};
  }
};

struct AttachInput {
  std::string data_b64;  // terminal input bytes, already translated by the client
  uint64_t op_id = 0;    // distinct per Input of one attach

  bool operator==(const AttachInput&) const = default;

  static constexpr std::string_view record_name = "AttachRecord::Input";
  static constexpr std::string_view record_kind = "struct variant";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("data_b64", &AttachInput::data_b64), rec::field("op_id", &AttachInput::op_id)};
  }
};

// The client's terminal size.
struct AttachResize {
  uint16_t rows = 0;
  uint16_t cols = 0;

  bool operator==(const AttachResize&) const = default;

  static constexpr std::string_view record_name = "AttachRecord::Resize";
  static constexpr std::string_view record_kind = "struct variant";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("rows", &AttachResize::rows), rec::field("cols", &AttachResize::cols)};
  }
};

// The session PTY's size, sent to watching attaches.
struct AttachSize {
  uint16_t rows = 0;
  uint16_t cols = 0;

  bool operator==(const AttachSize&) const = default;

  static constexpr std::string_view record_name = "AttachRecord::Size";
  static constexpr std::string_view record_kind = "struct variant";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("rows", &AttachSize::rows), rec::field("cols", &AttachSize::cols)};
  }
};

// Always written with `code`, null when the broker knows none; missing reads as none.
struct AttachExit {
  std::optional<int32_t> code;

  bool operator==(const AttachExit&) const = default;

  static constexpr std::string_view record_name = "AttachRecord::Exit";
  static constexpr std::string_view record_kind = "struct variant";
  static constexpr auto record_fields() { return std::tuple{rec::field("code", &AttachExit::code)}; }
};

// `by`: the taker's label; an attach over a stream is labelled with the node id at the
// stream's client end.
struct AttachDisplaced {
  std::string by;

  bool operator==(const AttachDisplaced&) const = default;

  static constexpr std::string_view record_name = "AttachRecord::Displaced";
  static constexpr std::string_view record_kind = "struct variant";
  static constexpr auto record_fields() { return std::tuple{rec::field("by", &AttachDisplaced::by)}; }
};

// Why the serving node refused the attach, written right before it ends its direction
// (nothing else came before it): one of the causes below, and for a controller that did
// not yield the label of the terminal that drives. A client that does not know the
// record skips its line, as any line that does not decode, and names every cause.
struct AttachRefused {
  std::string cause;
  std::optional<std::string> by;

  bool operator==(const AttachRefused&) const = default;

  static constexpr std::string_view record_name = "AttachRecord::Refused";
  static constexpr std::string_view record_kind = "struct variant";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("cause", &AttachRefused::cause),
                      rec::field("by", &AttachRefused::by, rec::Default | rec::SkipNone)};
  }
};
// It holds no live session for the endpoint named.
inline constexpr std::string_view kRefusedNoSession = "no_session";
// Its access rules refuse this node the endpoint altogether.
inline constexpr std::string_view kRefusedBlocked = "blocked";
// Driving (or taking over) needs its whitelist for the endpoint to name this node.
inline constexpr std::string_view kRefusedNotAllowed = "drive_not_allowed";
// Another terminal drives the session and did not yield (`by`).
inline constexpr std::string_view kRefusedControlled = "controlled";
// A later request of the stream named another session than its first.
inline constexpr std::string_view kRefusedOtherSession = "other_session";

// The serving node types no more of this attach's input: a piece of it waited for room
// past the node's bound (the program did not read its input for that long) and was not
// typed, and neither is any key after it, so the program never reads input with a hole
// in it. Output goes on; the terminal attaches again to type. A client that does not
// know the record skips its line.
struct AttachInputStopped {
  bool operator==(const AttachInputStopped&) const = default;

  static constexpr std::string_view record_name = "AttachRecord::InputStopped";
  static constexpr std::string_view record_kind = "struct variant";
  static constexpr auto record_fields() { return std::tuple{}; }
};

using AttachRecord = std::variant<AttachRequest, AttachOutput, AttachInput, AttachResize, AttachSize, AttachExit,
                                  AttachDisplaced, AttachRawOutput, AttachRefused, AttachInputStopped,
                                  AttachRingOutput>;

// The last Output of a driving attach whose lost chunks left the broker's live ring
// (80 bytes), sent with the seq of the first missing chunk before the server ends its
// direction.
inline constexpr std::string_view kOutputTruncatedNotice =
    "\r\n[qiv: output truncated -- controller fell behind the live ring, frames lost]\r\n";

// What a viewer is shown in place of output the broker's ring no longer held when it
// came back after being evicted (it lost its place behind the live output), sent with
// the seq of the first missing chunk; the output goes on after it.
inline constexpr std::string_view kViewerSkippedNotice =
    "\r\n[qiv: output skipped -- viewer fell behind the live ring, frames lost]\r\n";

// The line of AttachOutput{seq, data_b64}, byte for byte ndjson::encode_record's, built
// without a record in between: the server passes the broker's base64 on as it came.
std::string output_line(uint64_t seq, std::string_view data_b64);

// The line of AttachRingOutput{seq, pos, length}, byte for byte ndjson::encode_record's.
std::string ring_output_line(uint64_t seq, uint64_t pos, uint64_t length);

// The head line of a raw output chunk of `length` bytes, byte for byte
// ndjson::encode_record's; the bytes follow it.
std::string raw_output_head(uint64_t seq, uint64_t length);
// The most bytes one raw output chunk may carry; a longer head is a stream fault.
inline constexpr uint64_t kRawOutputMax = uint64_t{16} << 20;

// Reads an attach stream as it arrives: record lines, and raw output chunks handed
// over whole (without a copy when a chunk lies inside one received piece, as a server
// writes it). Lines that do not decode are skipped. A raw head over kRawOutputMax is an
// error: feed returns false and error() says why.
class AttachReader {
 public:
  template <class OnRecord, class OnRaw>
  bool feed(std::string_view received, OnRecord&& on_record, OnRaw&& on_raw);
  const std::string& error() const { return error_; }

 private:
  ndjson::RecvBuffer lines_;
  std::optional<AttachRawOutput> head_;
  std::string body_;  // a raw chunk's bytes so far, when it spans pieces
  std::string error_;
};

// The client's view of the output numbering: a chunk below the next expected seq was
// shown already (a replay) and is dropped; any other is shown and the numbering goes
// on after it, so a jump forward is accepted. After seq 2^64 - 1 no chunk can follow,
// and every later one is dropped.
class OutputCursor {
 public:
  // True when the chunk is to be shown.
  bool accept(uint64_t seq);
  uint64_t next() const { return next_; }
  bool exhausted() const { return exhausted_; }

 private:
  uint64_t next_ = 0;
  bool exhausted_ = false;
};

}  // namespace qiv::wire

template <>
struct qiv::rec::EnumNames<qiv::wire::AttachIntent> {
  static constexpr std::array<std::string_view, 3> names{"viewer", "control", "take"};
};

template <>
struct qiv::rec::InternallyTagged<qiv::wire::AttachRecord> {
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 11> names{"request", "output",     "input",   "resize",
                                                          "size",    "exit",       "displaced", "output_raw",
                                                          "refused", "input_stopped", "output_ring"};
  static constexpr std::string_view name = "AttachRecord";
};

QIV_NDJSON_EXTERN(qiv::wire::AttachRecord);

// on_record(AttachRecord&&) for every record line but a raw head; on_raw(seq, bytes) for
// every raw chunk. Either returning false stops the reading (feed then returns false).
template <class OnRecord, class OnRaw>
bool qiv::wire::AttachReader::feed(std::string_view received, OnRecord&& on_record, OnRaw&& on_raw) {
  while (!received.empty()) {
    if (head_) {
      const uint64_t want = head_->length - body_.size();
      if (body_.empty() && received.size() >= want) {
        const uint64_t seq = head_->seq;
        head_.reset();
        const std::string_view bytes = received.substr(0, want);
        received.remove_prefix(want);
        if (!on_raw(seq, bytes)) return false;
        continue;
      }
      const size_t n = static_cast<size_t>(std::min<uint64_t>(want, received.size()));
      body_.append(received.substr(0, n));
      received.remove_prefix(n);
      if (body_.size() == head_->length) {
        const uint64_t seq = head_->seq;
        head_.reset();
        std::string bytes = std::move(body_);
        body_.clear();
        if (!on_raw(seq, std::string_view(bytes))) return false;
      }
      continue;
    }
    // Up to the end of the next line: a raw head switches to raw bytes after it.
    const size_t lf = received.find('\n');
    const size_t take = lf == std::string_view::npos ? received.size() : lf + 1;
    std::optional<AttachRecord> got;
    ndjson::for_each_line(lines_, received.substr(0, take), [&](std::string_view line) {
      if (auto r = ndjson::decode_line<AttachRecord>(line)) got = std::move(*r);
    });
    received.remove_prefix(take);
    if (!got) continue;
    if (const auto* raw = std::get_if<AttachRawOutput>(&*got)) {
      if (raw->length > kRawOutputMax) {
        error_ = "raw output of " + std::to_string(raw->length) + " bytes is longer than " +
                 std::to_string(kRawOutputMax);
        return false;
      }
      if (raw->length == 0) {
        if (!on_raw(raw->seq, std::string_view())) return false;
        continue;
      }
      head_ = *raw;
      continue;
    }
    if (!on_record(std::move(*got))) return false;
  }
  return true;
}
