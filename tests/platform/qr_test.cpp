#include "platform/qr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/utf8.h"

namespace qiv::qr {
namespace {

// The drawing back as a grid of lit cells (true: drawn), two rows per text line.
std::vector<std::vector<bool>> cells(const std::string& text) {
  std::vector<std::vector<bool>> grid;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line(text.data() + start, end - start);
    std::vector<bool> up, down;
    for (size_t i = 0; i < line.size();) {
      char32_t c = utf8::next(line, i);
      up.push_back(c == U'█' || c == U'▀');
      down.push_back(c == U'█' || c == U'▄');
      EXPECT_TRUE(c == U'█' || c == U'▀' || c == U'▄' || c == U' ') << static_cast<uint32_t>(c);
    }
    grid.push_back(up);
    grid.push_back(down);
    start = end + 1;
  }
  return grid;
}

TEST(Qr, DrawsTheSymbolInsideItsQuietZone) {
  auto text = render_text("otpauth://totp/qiv:home?secret=ABCDEFGHIJKLMNOPQRSTUVWXYZ234567&issuer=qiv");
  ASSERT_TRUE(text);
  ASSERT_TRUE(text->ends_with("\n"));
  auto grid = cells(*text);
  const size_t side = grid.front().size();
  ASSERT_GT(side, 2u * QUIET_ZONE + 21);
  ASSERT_EQ(side % 2, 1u);  // an odd symbol in an even quiet zone
  ASSERT_EQ(grid.size(), side + 1);
  for (size_t r = 0; r < grid.size(); ++r) ASSERT_EQ(grid[r].size(), side) << r;
  // The last line's lower half lies past the symbol and is left blank.
  for (size_t c = 0; c < side; ++c) EXPECT_FALSE(grid[side][c]) << c;
  for (size_t i = 0; i < side; ++i) {
    for (int q = 0; q < QUIET_ZONE; ++q) {
      EXPECT_TRUE(grid[q][i] && grid[side - 1 - q][i] && grid[i][q] && grid[i][side - 1 - q]) << i;
    }
  }
  // The three finder patterns: a dark 7x7 ring, a light ring, a dark 3x3 core.
  const size_t width = side - 2 * QUIET_ZONE;
  for (auto [r0, c0] : {std::pair<size_t, size_t>{0, 0}, {0, width - 7}, {width - 7, 0}}) {
    for (size_t r = 0; r < 7; ++r) {
      for (size_t c = 0; c < 7; ++c) {
        bool ring = r == 0 || r == 6 || c == 0 || c == 6;
        bool core = r >= 2 && r <= 4 && c >= 2 && c <= 4;
        bool dark = ring || core;
        EXPECT_EQ(grid[QUIET_ZONE + r0 + r][QUIET_ZONE + c0 + c], !dark) << r0 << "," << c0 << ": " << r << "," << c;
      }
    }
  }
}

TEST(Qr, TextThatCannotBeEncodedHasNoSymbol) {
  EXPECT_FALSE(render_text(""));
  EXPECT_FALSE(render_text(std::string(3000, 'x')));
  EXPECT_TRUE(render_text(std::string("a\0b", 3)));  // bytes, not a C string
}

}  // namespace
}  // namespace qiv::qr
