/*
 * Draws styled text, boxes and wrapped paragraphs into a grid of cells held row by row, and
 * computes the rectangles they go in. Text reaches the grid through put_line, which clips it and
 * lays each span's style over its line's; paragraph wraps first and then calls it per row, and
 * titled_block uses it for the title. Later drawing overwrites earlier cells, so the order of
 * calls decides what shows.
 */
#include "qiv/picker/picker_canvas.h"

#include "platform/utf8.h"

namespace qiv::picker {

// An unset colour lets the base show through, while Color::Default counts as set and replaces it.
// The upper style can add bold or dim but cannot take them away.
Style Style::over(const Style& base) const {
  Style s = base;
  if (fg) s.fg = fg;
  s.bold = s.bold || bold;
  s.dim = s.dim || dim;
  return s;
}

std::vector<Rect> split_rows(Rect r, const std::vector<uint16_t>& fixed) {
  int taken = 0, flexible = 0;
  for (uint16_t f : fixed) f ? taken += f : ++flexible;
  // The flexible parts share what the fixed ones leave, rounded down: height 10 with {3, 0, 1}
  // gives 3, 6 and 1, while two flexible parts sharing 5 rows get 2 each and one row stays unused.
  int rest = std::max(0, int(r.h) - taken);
  std::vector<Rect> out;
  int y = r.y, end = r.y + r.h;
  for (uint16_t f : fixed) {
    int h = f ? f : (flexible ? rest / flexible : 0);
    // Parts that do not fit shrink to what is left, down to 0: {8, 8} in height 10 gives 8 and 2.
    // There is still one rectangle per entry, so callers can index the result.
    h = std::max(0, std::min(h, end - y));
    out.push_back({r.x, uint16_t(y), r.w, uint16_t(h)});
    y += h;
  }
  return out;
}

std::pair<Rect, Rect> split_halves(Rect r) {
  // An odd width gives the spare column to the right half: 9 splits into 4 and 5.
  uint16_t left = r.w / 2;
  return {{r.x, r.y, left, r.h}, {uint16_t(r.x + left), r.y, uint16_t(r.w - left), r.h}};
}

int cell_width(char32_t c) { return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x4E00 && c <= 0x9FFF) ? 2 : 1; }

Canvas::Canvas(uint16_t width, uint16_t height) : w_(width), h_(height), cells_(size_t(width) * height) {}

void Canvas::put_line(uint16_t x, uint16_t y, uint16_t max_w, const Line& line) {
  if (y >= h_) return;
  int end = std::min<int>(x + max_w, w_);
  int col = x;
  for (const Span& sp : line.spans) {
    const Style st = sp.style.over(line.style);
    for (size_t i = 0; i < sp.text.size();) {
      char32_t c = utf8::next(sp.text, i);
      int cw = cell_width(c);
      // A wide character is never cut in half: if its second cell would pass the end, the line
      // stops there.
      if (col + cw > end) return;
      Cell& cell = cells_[size_t(y) * w_ + col];
      cell.symbol.clear();
      utf8::append(cell.symbol, c);
      cell.style = st;
      // The second cell gets an empty symbol but the same style, so text() yields the character
      // once and columns still line up.
      if (cw == 2) cells_[size_t(y) * w_ + col + 1] = Cell{"", st};
      col += cw;
    }
  }
}

Rect Canvas::titled_block(Rect r, std::string_view title) {
  if (r.w < 2 || r.h < 2) return {r.x, r.y, 0, 0};
  const uint16_t right = r.x + r.w - 1, bottom = r.y + r.h - 1;
  auto put = [&](uint16_t x, uint16_t y, const char* s) {
    // The rectangle may reach past the canvas; border cells outside it are skipped.
    if (x < w_ && y < h_) cells_[size_t(y) * w_ + x] = Cell{s, {}};
  };
  for (uint16_t x = r.x + 1; x < right; ++x) put(x, r.y, "─"), put(x, bottom, "─");
  for (uint16_t y = r.y + 1; y < bottom; ++y) put(r.x, y, "│"), put(right, y, "│");
  put(r.x, r.y, "┌");
  put(right, r.y, "┐");
  put(r.x, bottom, "└");
  put(right, bottom, "┘");
  // Drawn after the border so that it covers the top edge, and limited to r.w - 2 cells so that
  // both corners survive.
  put_line(r.x + 1, r.y, r.w - 2, Line(std::string(title)));
  return {uint16_t(r.x + 1), uint16_t(r.y + 1), uint16_t(r.w - 2), uint16_t(r.h - 2)};
}

namespace {

// Breaks one line into rows of at most `width` cells, at blanks where it can.
std::vector<Line> wrap_line(const Line& line, uint16_t width) {
  struct Ch {
    std::string s;
    Style st;
    int w;
  };
  std::vector<Ch> chars;
  for (const Span& sp : line.spans)
    for (size_t i = 0; i < sp.text.size();) {
      char32_t c = utf8::next(sp.text, i);
      std::string s;
      utf8::append(s, c);
      chars.push_back({s, sp.style, cell_width(c)});
    }
  std::vector<Line> out;
  size_t start = 0;
  while (true) {
    while (!out.empty() && start < chars.size() && chars[start].s == " ") ++start;  // trim continuations
    int used = 0;
    size_t end = start, last_blank = std::string::npos;
    while (end < chars.size() && used + chars[end].w <= width) {
      if (chars[end].s == " ") last_blank = end;
      used += chars[end++].w;
    }
    // Text remains, so back up to the last blank seen. "hello world" at width 7 first takes "hello
    // w", then ends the row at the blank; the next row skips that blank and holds "world". A word
    // longer than the row is cut at the width.
    if (end < chars.size() && last_blank != std::string::npos && last_blank > start) end = last_blank;
    Line row;
    row.style = line.style;
    for (size_t k = start; k < end; ++k) row.spans.push_back({chars[k].s, chars[k].st});
    out.push_back(std::move(row));
    // An empty line still gives one empty row. The second test stops the loop when not even one
    // character fits, such as a wide one at width 1, where `start` would never advance.
    if (end >= chars.size() || end == start) break;
    start = end;
  }
  return out;
}

}  // namespace

void Canvas::paragraph(Rect r, const std::vector<Line>& lines, bool wrap) {
  uint16_t y = r.y;
  for (const Line& l : lines) {
    std::vector<Line> rows = wrap && r.w > 0 ? wrap_line(l, r.w) : std::vector<Line>{l};
    for (const Line& row : rows) {
      if (y >= r.y + r.h) return;
      put_line(r.x, y++, r.w, row);
    }
  }
}

std::string Canvas::text() const {
  std::string out;
  for (uint16_t y = 0; y < h_; ++y) {
    for (uint16_t x = 0; x < w_; ++x) out += at(x, y).symbol;
    out += '\n';
  }
  return out;
}

}  // namespace qiv::picker
