// The records of an attach stream: a client attaches a terminal to a PTY session that
// the broker at the other end holds. The client writes one Request first and keeps its
// sending direction open; then Input and Resize. The serving side writes Output (one
// per PTY chunk, replayed backlog then live output, one numbering), Size (to watching
// attaches only), and ends with Exit or Displaced. A refusal ends the server's
// direction without any record; the client's end of its direction detaches.
#pragma once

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

  bool operator==(const AttachRequest&) const = default;

  static constexpr std::string_view record_name = "AttachRecord::Request";
  static constexpr std::string_view record_kind = "struct variant";
  static constexpr auto record_fields() {
    using R = AttachRequest;
    return std::tuple{rec::field("session_id", &R::session_id), rec::field("from_seq", &R::from_seq),
                      rec::field("intent", &R::intent, rec::Default),
                      rec::field("endpoint", &R::endpoint, rec::Default | rec::SkipNone)};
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

using AttachRecord =
    std::variant<AttachRequest, AttachOutput, AttachInput, AttachResize, AttachSize, AttachExit, AttachDisplaced>;

// The last Output of a driving attach whose lost chunks left the broker's live ring
// (80 bytes), sent with the seq of the first missing chunk before the server ends its
// direction.
inline constexpr std::string_view kOutputTruncatedNotice =
    "\r\n[qiv: output truncated -- controller fell behind the live ring, frames lost]\r\n";

// The line of AttachOutput{seq, data_b64}, byte for byte ndjson::encode_record's, built
// without a record in between: the server passes the broker's base64 on as it came.
std::string output_line(uint64_t seq, std::string_view data_b64);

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
  static constexpr std::array<std::string_view, 7> names{"request", "output", "input", "resize",
                                                         "size",    "exit",   "displaced"};
  static constexpr std::string_view name = "AttachRecord";
};

QIV_NDJSON_EXTERN(qiv::wire::AttachRecord);
