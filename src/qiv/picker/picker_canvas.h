// A small off-screen terminal picture for the picker: cells of one symbol and a style,
// with boxes, lists and paragraphs drawn into rectangles. The screens draw into it; the
// terminal loop copies it to the screen, and tests read it back as text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qiv::picker {

enum class Color : uint8_t { Default, DarkGrey, Green, Amber, Blue, Cyan, Red, Yellow };

struct Style {
  std::optional<Color> fg;  // none: keep what is under it
  bool bold = false;
  bool dim = false;

  // This style laid over base: a set colour wins, flags add up.
  Style over(const Style& base) const;
  bool operator==(const Style&) const = default;
};

struct Span {
  std::string text;
  Style style;
};

struct Line {
  std::vector<Span> spans;
  Style style;  // under every span

  Line() = default;
  Line(std::string text, Style s = {}) : spans{{std::move(text), {}}}, style(s) {}
  Line(std::vector<Span> sp, Style s = {}) : spans(std::move(sp)), style(s) {}
};

struct Rect {
  uint16_t x = 0, y = 0, w = 0, h = 0;
};

// Rows of a rectangle split top to bottom: each part a fixed height, or (0) the rest.
std::vector<Rect> split_rows(Rect r, const std::vector<uint16_t>& fixed);
// Left and right halves.
std::pair<Rect, Rect> split_halves(Rect r);

// Cells taken by a character: 2 for the wide Kana and CJK ranges, else 1.
int cell_width(char32_t c);

struct Cell {
  std::string symbol = " ";  // empty for the second cell of a wide character
  Style style;
};

class Canvas {
 public:
  Canvas(uint16_t width, uint16_t height);
  uint16_t width() const { return w_; }
  uint16_t height() const { return h_; }
  Rect area() const { return {0, 0, w_, h_}; }
  const Cell& at(uint16_t x, uint16_t y) const { return cells_[size_t(y) * w_ + x]; }

  // One line at (x, y), clipped to max_w cells.
  void put_line(uint16_t x, uint16_t y, uint16_t max_w, const Line& line);
  // Borders on all four sides, the title on the top border at the left; gives the inside.
  Rect titled_block(Rect r, std::string_view title);
  // Lines from the top of the rectangle, clipped; with wrap, long lines break at blanks
  // and the continuation's leading blanks are dropped.
  void paragraph(Rect r, const std::vector<Line>& lines, bool wrap = false);
  // Each row's symbols, then a line feed.
  std::string text() const;

 private:
  uint16_t w_, h_;
  std::vector<Cell> cells_;
};

}  // namespace qiv::picker
