// What a listener prints for one delivered message: the body itself when it already is
// an envelope, else a msg envelope around it; split into EVENT-PART lines when longer
// than DELIVERY_LINE_BUDGET bytes.
//
// Nothing a sender chose reaches the agent's terminal raw: every control character left
// in the envelope text (C0 but for the line breaks a msg body turns into "<br>", DEL,
// and C1) is written as a numeric character reference "&#N;" (N in decimal), so one
// delivery is always one line and no escape sequence or bell is ever printed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/chunk.h"

namespace qiv::msg {

inline constexpr size_t DELIVERY_LINE_BUDGET = 400;

// The envelope text, and true when the body passed through unchanged (but for its
// control characters).
std::pair<std::string, bool> render_delivery(std::string_view sender, std::string_view body);
std::string render_delivery_text(std::string_view sender, std::string_view body);
std::vector<std::string> delivery_lines(std::string_view sender, std::string_view body);
// The same lines, each ended by a line feed, appended to `out` from the envelope text
// render_delivery_text gave: a long body's thousands of parts cost no string each.
void append_delivery_lines(std::string& out, std::string_view rendered);
// The same lines a run at a time, for a holder that hands the first on while the rest
// are cut (see chunk::EventLines); `rendered` must outlive it.
chunk::EventLines delivery_line_runs(std::string_view rendered);

// A delivery's envelope text made while its body still comes, a piece at a time: once
// the body is whole, the text render_delivery_text gives for it. Of each piece only its
// last byte can depend on what follows (a CR before an LF, the first byte of a C1
// control): a piece that ends in one keeps it back for the next. A body that begins as an
// envelope but does not end as one is rendered again whole at the end.
class DeliveryRenderer {
 public:
  // `body_len`: the whole body's length, for the room the text takes.
  DeliveryRenderer(std::string_view sender, size_t body_len);
  // Renders on up to the end of `body`, the body's bytes come so far (each call's a
  // prefix of the next).
  void advance(std::string_view body);
  // The envelope text of the whole body (the bytes `advance` saw, and the rest).
  std::string finish(std::string_view sender, std::string_view body);

 private:
  enum class Mode : uint8_t { Unknown, Msg, Envelope, None };
  Mode mode_ = Mode::Unknown;
  std::string sender_;
  std::string out_;
  size_t done_ = 0;  // bytes of the body rendered
  size_t body_len_ = 0;
};

// Every C0 control, DEL and C1 control (U+0080..U+009F) of UTF-8 text as "&#N;".
std::string escape_controls(std::string_view text);
// The same, giving back `text` itself when nothing in it needs a reference.
std::string escape_controls(std::string&& text);

}  // namespace qiv::msg
