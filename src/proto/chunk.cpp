#include "proto/chunk.h"

#include <charconv>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "platform/utf8.h"

namespace qiv::chunk {

namespace {

constexpr std::string_view kClose = "</EVENT>";
// Bytes of a part line around its piece, with a seq text of up to 9 characters: 46 + 9
// for a later part, one more for the space before a first part's attribute text.
constexpr size_t kLaterOverhead = 55;
constexpr size_t kFirstOverhead = 56;
constexpr size_t kMinPiece = 32;

size_t saturating_sub(size_t a, size_t b) { return a > b ? a - b : 0; }

// The end of a piece of at most limit bytes from start, moved back to a character start.
size_t piece_end(std::string_view body, size_t start, size_t limit) {
  size_t end = start + limit;
  if (end >= body.size()) return body.size();
  size_t e = end;
  while (e > start && (static_cast<unsigned char>(body[e]) & 0xC0) == 0x80) --e;
  // Only continuation bytes in reach (not UTF-8): cut at the limit rather than loop.
  return e > start ? e : end;
}

// The pieces of an EVENT element's body for the budget, or none when the text goes
// whole (it fits, is no EVENT element, or leaves too little room for a piece).
std::optional<std::pair<Header, std::vector<std::string_view>>> pieces_of(std::string_view text, size_t budget) {
  if (text.size() <= budget) return std::nullopt;
  auto h = split_header(text);
  if (!h) return std::nullopt;
  size_t later = saturating_sub(budget, kLaterOverhead);
  size_t first = saturating_sub(budget, h->attrs.size() + kFirstOverhead);
  if (later < kMinPiece || first < kMinPiece) return std::nullopt;
  std::vector<std::string_view> pieces;
  pieces.reserve(h->body.size() / later + 2);
  for (size_t start = 0, limit = first; start < h->body.size(); limit = later) {
    size_t end = piece_end(h->body, start, limit);
    pieces.push_back(h->body.substr(start, end - start));
    start = end;
  }
  // Only white space padding the tag can make the text long with an empty body.
  if (pieces.empty()) return std::nullopt;
  return std::pair{*h, std::move(pieces)};
}

}  // namespace

std::optional<Header> split_header(std::string_view text) {
  if (!text.starts_with('<')) return std::nullopt;
  size_t gt = text.find('>', 1);
  if (gt == std::string_view::npos) return std::nullopt;
  std::string_view tag = text.substr(1, gt - 1);
  Header h;
  if (size_t sp = tag.find(' '); sp != std::string_view::npos) {
    h.name = tag.substr(0, sp);
    h.attrs = utf8::trim(tag.substr(sp + 1));
  } else {
    h.name = tag;
  }
  if (h.name != "EVENT") return std::nullopt;
  std::string_view rest = text.substr(gt + 1);
  if (!rest.ends_with(kClose)) return std::nullopt;
  h.body = rest.substr(0, rest.size() - kClose.size());
  return h;
}

EventLines::EventLines(std::string_view text, size_t budget) {
  auto cut = pieces_of(text, budget);
  if (!cut) {
    text_ = text;
    count_ = 1;
    return;
  }
  attrs_ = cut->first.attrs;
  body_size_ = cut->first.body.size();
  pieces_ = std::move(cut->second);
  mid_ = fmt::format("/{}\" id=\"{}\"", pieces_.size(), part_id());
  count_ = pieces_.size();
}

size_t EventLines::size_hint() const {
  if (pieces_.empty()) return text_.size() + 1;
  return body_size_ + attrs_.size() + count_ * (kLaterOverhead + 1);
}

bool EventLines::append_next(std::string& out, size_t fill) {
  if (done()) return false;
  if (pieces_.empty()) {
    out.append(text_);
    out += '\n';
    next_ = count_;
    return true;
  }
  // Each line written in place, its size known before: a long envelope is thousands of
  // short lines, and a dozen appends each (every one a capacity check and a copy call)
  // took most of the cutting.
  constexpr std::string_view kOpen = "<EVENT-PART seq=\"", kEnd = "</EVENT-PART>\n";
  auto put = [](char* p, std::string_view s) { return static_cast<char*>(std::memcpy(p, s.data(), s.size())) + s.size(); };
  // At least one line a call, however full `out` already is.
  for (const size_t first = next_; next_ < count_ && (next_ == first || out.size() < fill); ++next_) {
    char seq[24];
    const auto [seq_end, ec] = std::to_chars(seq, seq + sizeof seq, next_ + 1);
    const std::string_view num(seq, static_cast<size_t>(seq_end - seq));
    const bool with_attrs = next_ == 0 && !attrs_.empty();
    const std::string_view piece = pieces_[next_];
    const size_t size = kOpen.size() + num.size() + mid_.size() + (with_attrs ? attrs_.size() + 1 : 0) + 1 +
                        piece.size() + kEnd.size();
    // The size the writer is handed is not used: the standard library of g++ 12 hands
    // the grown capacity instead when the string had to grow.
    const size_t line_at = out.size();
    out.resize_and_overwrite(line_at + size, [&](char* p, size_t) {
      char* at = put(p + line_at, kOpen);
      at = put(put(at, num), mid_);
      if (with_attrs) *at++ = ' ', at = put(at, attrs_);
      *at++ = '>';
      put(put(at, piece), kEnd);
      return line_at + size;
    });
  }
  return true;
}

void append_event_lines(std::string& out, std::string_view text, size_t budget) {
  EventLines lines(text, budget);
  out.reserve(out.size() + lines.size_hint());
  lines.append_next(out, SIZE_MAX);
}

std::vector<std::string> split_event(std::string_view text, size_t budget) {
  auto cut = pieces_of(text, budget);
  if (!cut) return {std::string(text)};
  const auto& [header, pieces] = *cut;
  const Header* h = &header;
  const std::string id = part_id();
  std::vector<std::string> lines;
  lines.reserve(pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i == 0 && !h->attrs.empty())
      lines.push_back(fmt::format("<EVENT-PART seq=\"{}/{}\" id=\"{}\" {}>{}</EVENT-PART>", i + 1, pieces.size(), id,
                                  h->attrs, pieces[i]));
    else
      lines.push_back(
          fmt::format("<EVENT-PART seq=\"{}/{}\" id=\"{}\">{}</EVENT-PART>", i + 1, pieces.size(), id, pieces[i]));
  }
  return lines;
}

std::string part_id_at(uint64_t unix_nanos) {
  uint64_t mixed = unix_nanos * 0x9e3779b97f4a7c15ULL;  // wraps in 64 bits
  return fmt::format("{:08x}", static_cast<uint32_t>(mixed));
}

std::string part_id() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return part_id_at(ns < 0 ? 0 : static_cast<uint64_t>(ns));
}

}  // namespace qiv::chunk
