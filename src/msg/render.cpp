#include "msg/render.h"

#include <cstdint>
#include <cstring>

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

}  // namespace

std::string escape_controls(std::string&& text) {
  if (first_suspect(text, 0) == text.size()) return std::move(text);
  return escape_controls(std::string_view(text));
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The runs between the bytes written as references are copied whole.
  size_t run = 0;
  auto reference = [&](size_t at, size_t len, unsigned char b) {
    out.append(text, run, at - run);
    out += "&#";
    out += std::to_string(b);
    out += ';';
    run = at + len;
  };
  for (size_t i = first_suspect(text, 0); i < text.size(); i = first_suspect(text, i + 1)) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7f) {
      reference(i, 1, b);
    } else if (b == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      reference(i, 2, static_cast<unsigned char>(text[i + 1]));
      ++i;
    }
  }
  out.append(text, run);
  return out;
}

std::pair<std::string, bool> render_delivery(std::string_view sender, std::string_view body) {
  if (event::is_event(body)) return {escape_controls(body), true};
  return {escape_controls(event::format_msg(sender, body)), false};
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

}  // namespace qiv::msg
