#include "msg/render.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qiv::msg {
namespace {

using namespace std::string_literals;

// The bytes that become references are found wherever they sit, in a word's first or
// last byte or in the tail after the last whole word; the rest is copied as it is.
TEST(EscapeControls, EveryControlWhereverItSits) {
  EXPECT_EQ(escape_controls(std::string_view("plain text, no controls")), "plain text, no controls");
  EXPECT_EQ(escape_controls(std::string_view("\x01" "bcdefgh" "ijklmno\x7f" "q\x1b")),
            "&#1;bcdefghijklmno&#127;q&#27;");
  EXPECT_EQ(escape_controls(std::string_view("abcdefg\x00", 8)), "abcdefg&#0;");
  // A C1 control (0xc2 0x80..0x9f) is one reference; 0xc2 before anything else stays.
  EXPECT_EQ(escape_controls(std::string_view("1234567\xc2\x85z")), "1234567&#133;z");
  EXPECT_EQ(escape_controls(std::string_view("caf\xc2\xa9 \xc2")), "caf\xc2\xa9 \xc2");
  // Bytes at and above 0x80 that are not a C1 pass, as does the space.
  EXPECT_EQ(escape_controls(std::string_view("\xe2\x82\xac \xf0\x9f\x98\x80")), "\xe2\x82\xac \xf0\x9f\x98\x80");
}

TEST(EscapeControls, TextWithNothingToEscapeIsGivenBackAsItIs) {
  std::string long_text(1 << 16, 'x');
  const char* at = long_text.data();
  std::string out = escape_controls(std::move(long_text));
  EXPECT_EQ(out.size(), size_t{1} << 16);
  EXPECT_EQ(out.data(), at);  // the same buffer: nothing was copied
  std::string with_bell(100, 'y');
  with_bell[77] = '\a';
  EXPECT_EQ(escape_controls(std::move(with_bell)), std::string(77, 'y') + "&#7;" + std::string(22, 'y'));
}

// Every byte that takes a reference is found wherever it stands in a long text, in or
// across the blocks a scanner passes at once.
TEST(EscapeControls, EveryControlAtAnyOffsetOfALongTextIsReferenced) {
  auto one_by_one = [](std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      const auto b = static_cast<unsigned char>(s[i]);
      if (b < 0x20 || b == 0x7f) {
        out += "&#" + std::to_string(b) + ";";
      } else if (b == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                 static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
        out += "&#" + std::to_string(static_cast<unsigned char>(s[i + 1])) + ";";
        ++i;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  const std::vector<std::string> suspects{"\x01", "\x1f", "\x7f", "\xc2\x85", "\xc2\xa9", "\x00"};
  for (size_t len : {15u, 16u, 17u, 31u, 32u, 33u, 70u}) {
    for (size_t at = 0; at + 2 <= len; ++at) {
      for (const auto& c : suspects) {
        std::string text(len, 'z');
        text.replace(at, c.size(), c);
        EXPECT_EQ(escape_controls(std::string_view(text)), one_by_one(text)) << len << " " << at;
        EXPECT_EQ(escape_controls(std::string(text)), one_by_one(text)) << len << " " << at;
      }
    }
  }
  // Bytes at and above 0x80 are no controls, however a signed comparison would see them.
  const std::string high = std::string(40, '\xe2') + "\x82\xac";
  EXPECT_EQ(escape_controls(std::string_view(high)), high);
}

}  // namespace
}  // namespace qiv::msg
