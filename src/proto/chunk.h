// Splitting an envelope that is longer than a transport's line budget into EVENT-PART
// lines that share one part id:
//
//   <EVENT-PART seq="1/3" id="0a1b2c3d" type="msg" from="north">piece</EVENT-PART>
//   <EVENT-PART seq="2/3" id="0a1b2c3d">piece</EVENT-PART>
//
// Only part 1 repeats the envelope's attribute text (verbatim, still escaped). Pieces
// are byte slices of the still escaped body: concatenated in order they give it back
// exactly; a cut never falls inside a UTF-8 character but may fall inside an entity.
// Every line is at most the budget long while its seq text has at most 9 characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qiv::chunk {

struct Header {
  std::string_view name;   // the element name
  std::string_view attrs;  // the opening tag's text after the name, trimmed
  std::string_view body;   // the raw body before "</EVENT>"
};

// The parts of an EVENT element (no trimming: the text must start with "<"); none for
// any other text.
std::optional<Header> split_header(std::string_view text);

// The lines to send in order: the text itself when it fits the budget (in bytes), is
// not an EVENT element, or leaves less than 32 bytes for a piece; otherwise its parts.
std::vector<std::string> split_event(std::string_view text, size_t budget);
// The same lines, each followed by a line feed, appended to `out` in place.
void append_event_lines(std::string& out, std::string_view text, size_t budget);

// append_event_lines a run of lines at a time: a long envelope's first lines can be
// handed on (a pipe's reader takes them) while the rest are being cut. The text must
// outlive the cutter.
class EventLines {
 public:
  EventLines(std::string_view text, size_t budget);
  // Appends whole lines, each followed by a line feed: at least one, then more until
  // `out` holds `fill` bytes or the last line is in. False once none is left to append.
  bool append_next(std::string& out, size_t fill);
  bool done() const { return next_ >= count_; }
  // At least the bytes all the lines take, line feeds included.
  size_t size_hint() const;

 private:
  std::string_view text_;  // the whole text, while it goes as one line
  std::string_view attrs_;
  std::vector<std::string_view> pieces_;
  std::string mid_;  // what follows each line's seq number up to its attributes: "/{total}\" id=\"{id}\""
  size_t body_size_ = 0, next_ = 0, count_ = 0;
};

// A fresh part id: 8 lowercase hex digits derived from the clock. It only tells the
// parts of one envelope from another's.
std::string part_id();
// The id for a clock reading in nanoseconds since the Unix epoch.
std::string part_id_at(uint64_t unix_nanos);

}  // namespace qiv::chunk
