#include "msg/render.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>

#include "proto/chunk.h"
#include "proto/event.h"
#include "platform/word_scan.h"

namespace qiv::msg {

namespace {

// Where the first byte that may need a reference is (a control, DEL, or the 0xc2 that
// begins a C1), or the end. Sixteen bytes, then eight, are looked at a time: long text
// mostly has none.
size_t first_suspect(std::string_view text, size_t from) {
  size_t i = from;
#if defined(__SSE2__)
  // Sixteen at a time first; the word that holds the byte is then found as before.
  for (; i + 16 <= text.size(); i += 16) {
    using namespace words;
    const __m128i b = load16(text, i);
    if (any16(or16(below16(b, 0x20), or16(eq16(b, 0x7f), eq16(b, 0xc2))))) break;
  }
#endif
  for (; i + 8 <= text.size(); i += 8) {
    const uint64_t w = words::load(text, i);
    if (words::has_below(w, 0x20) || words::has_byte(w, 0x7f) || words::has_byte(w, 0xc2)) break;
  }
  for (; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7f || b == 0xc2) return i;
  }
  return i;
}

// "&#N;" for the byte value N.
void append_reference(std::string& out, unsigned char b) {
  char digits[4];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, static_cast<unsigned>(b));
  out += "&#";
  out.append(digits, end);
  out += ';';
}

// What the body of a msg envelope has at a byte, for the one pass that both escapes it
// into the envelope and writes its controls as references.
enum BodyByte : uint8_t { kKeep, kEntity, kBreak, kControl, kMaybeC1 };
constexpr std::array<uint8_t, 256> kBodyBytes = [] {
  std::array<uint8_t, 256> t{};
  for (int b = 0; b < 0x20; ++b) t[b] = kControl;
  t[0x7f] = kControl;
  t['\r'] = t['\n'] = kBreak;
  for (unsigned char c : {'&', '<', '>', '"'}) t[c] = kEntity;
  t[0xc2] = kMaybeC1;
  return t;
}();

// Where the first byte at or after `i` that the pass may change is, or the end. Sixty-four
// bytes, then sixteen, are looked at a time: a long body mostly has none.
size_t next_changed(std::string_view s, size_t i) {
#if defined(__SSE2__)
  using namespace words;
  auto suspects = [&](size_t at) {
    const __m128i b = load16(s, at);
    return or16(or16(or16(below16(b, 0x20), eq16(b, 0x7f)), or16(eq16(b, 0xc2), eq16(b, '&'))),
                or16(or16(eq16(b, '<'), eq16(b, '>')), eq16(b, '"')));
  };
  for (; i + 64 <= s.size(); i += 64)
    if (any16(or16(or16(suspects(i), suspects(i + 16)), or16(suspects(i + 32), suspects(i + 48))))) break;
  for (; i + 16 <= s.size(); i += 16)
    if (any16(suspects(i))) break;
#endif
  while (i < s.size() && kBodyBytes[static_cast<unsigned char>(s[i])] == kKeep) ++i;
  return i;
}

// The body as event::append_escaped_body and then escape_controls would leave it: the
// entity characters escaped, a line break (CR LF, CR or LF) as "<br>", every other
// control as its reference. Entities and "<br>" are printable, so neither order sees
// what the other wrote.
void append_msg_body(std::string& out, std::string_view s) {
  size_t run = 0;
  for (size_t i = next_changed(s, 0); i < s.size(); i = next_changed(s, i)) {
    const auto b = static_cast<unsigned char>(s[i]);
    const auto after = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
    const uint8_t kind = kBodyBytes[b];
    if (kind == kMaybeC1 && (after < 0x80 || after > 0x9f)) {
      ++i;  // a character of its own: it stays
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (kind) {
      case kEntity: out += b == '&' ? "&amp;" : b == '<' ? "&lt;" : b == '>' ? "&gt;" : "&quot;"; break;
      case kBreak:
        out += "<br>";
        if (b == '\r' && after == '\n') ++i;
        break;
      case kControl: append_reference(out, b); break;
      default: append_reference(out, after), ++i;  // a C1 control: one reference for both bytes
    }
    run = ++i;
  }
  out.append(s.data() + run, s.size() - run);
}

constexpr std::string_view kClose = "</EVENT>";

// The opening of a msg envelope from `sender`, its controls escaped: the text before its
// body; none should format_msg ever not end with the close.
std::optional<std::string> msg_opening(std::string_view sender) {
  const std::string shell = event::format_msg(sender, {});
  if (!shell.ends_with(kClose)) return std::nullopt;
  return escape_controls(std::string_view(shell).substr(0, shell.size() - kClose.size()));
}

// The msg envelope around `body`, rendered in one pass over it: what escape_controls
// makes of event::format_msg.
std::string render_msg(std::string_view sender, std::string_view body) {
  auto out = msg_opening(sender);
  if (!out) return escape_controls(event::format_msg(sender, body));
  out->reserve(out->size() + body.size() + body.size() / 16 + kClose.size());
  append_msg_body(*out, body);
  *out += kClose;
  return std::move(*out);
}

// escape_controls, appended to `out`.
void append_controls_escaped(std::string& out, std::string_view text) {
  // The runs between the bytes written as references are copied whole.
  size_t run = 0;
  for (size_t i = first_suspect(text, 0); i < text.size(); i = first_suspect(text, i + 1)) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7f) {
      out.append(text, run, i - run);
      append_reference(out, b);
      run = i + 1;
    } else if (b == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out.append(text, run, i - run);
      append_reference(out, static_cast<unsigned char>(text[i + 1]));
      run = i + 2;
      ++i;
    }
  }
  out.append(text, run);
}

}  // namespace

std::string escape_controls(std::string&& text) {
  if (first_suspect(text, 0) == text.size()) return std::move(text);
  return escape_controls(std::string_view(text));
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_controls_escaped(out, text);
  return out;
}

DeliveryRenderer::DeliveryRenderer(std::string_view sender, size_t body_len) : sender_(sender), body_len_(body_len) {}

void DeliveryRenderer::advance(std::string_view body) {
  static constexpr std::string_view kEnvelopeOpen = "<EVENT ";
  if (mode_ == Mode::Unknown) {
    // Whether it is an envelope shows in its first bytes (and its end, looked at last).
    if (body.size() < kEnvelopeOpen.size() && body.size() < body_len_) return;
    if (body.starts_with(kEnvelopeOpen)) {
      mode_ = Mode::Envelope;
      out_.reserve(body_len_ + body_len_ / 16);
    } else if (auto open = msg_opening(sender_)) {
      mode_ = Mode::Msg;
      out_ = std::move(*open);
      out_.reserve(out_.size() + body_len_ + body_len_ / 16 + kClose.size());
    } else {
      mode_ = Mode::None;
    }
  }
  if (mode_ == Mode::None) return;
  size_t end = std::min(body.size(), body_len_);
  if (end < body_len_ && end > done_)
    if (const auto last = static_cast<unsigned char>(body[end - 1]); last == '\r' || last == 0xc2) --end;
  if (end <= done_) return;
  const std::string_view piece = body.substr(done_, end - done_);
  if (mode_ == Mode::Msg)
    append_msg_body(out_, piece);
  else
    append_controls_escaped(out_, piece);
  done_ = end;
}

std::string DeliveryRenderer::finish(std::string_view sender, std::string_view body) {
  if (sender != sender_ || body.size() != body_len_) return render_delivery_text(sender, body);
  advance(body);
  switch (mode_) {
    case Mode::Msg: out_ += kClose; return std::move(out_);
    case Mode::Envelope:
      if (body.ends_with(kClose)) return std::move(out_);
      [[fallthrough]];
    default: return render_delivery_text(sender, body);
  }
}

std::pair<std::string, bool> render_delivery(std::string_view sender, std::string_view body) {
  if (event::is_event(body)) return {escape_controls(body), true};
  return {render_msg(sender, body), false};
}

std::string render_delivery_text(std::string_view sender, std::string_view body) {
  return render_delivery(sender, body).first;
}

std::vector<std::string> delivery_lines(std::string_view sender, std::string_view body) {
  return chunk::split_event(render_delivery_text(sender, body), DELIVERY_LINE_BUDGET);
}

void append_delivery_lines(std::string& out, std::string_view rendered) {
  chunk::append_event_lines(out, rendered, DELIVERY_LINE_BUDGET);
}

chunk::EventLines delivery_line_runs(std::string_view rendered) { return {rendered, DELIVERY_LINE_BUDGET}; }

}  // namespace qiv::msg
