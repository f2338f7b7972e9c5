#include "platform/utf8.h"

#include <gtest/gtest.h>

namespace qiv::utf8 {
namespace {

TEST(WhiteSpace, ThePropertySet) {
  for (char32_t cp : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A, 0x2028,
                      0x2029, 0x202F, 0x205F, 0x3000})
    EXPECT_TRUE(is_whitespace(cp)) << static_cast<uint32_t>(cp);
  for (char32_t cp : {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x180E, 0x200B, 0x2060, 0xFEFF, 0xFFFD})
    EXPECT_FALSE(is_whitespace(cp)) << static_cast<uint32_t>(cp);
}

TEST(WhiteSpace, Trim) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"a", "a"},
      {"  a b  ", "a b"},
      {"\u3000\u2028x\u00A0y\u202F", "x\u00A0y"},
      {"\xC2 a \xC2", "\xC2 a \xC2"},  // a lone lead byte is not white space
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.want) << c.in;
  EXPECT_TRUE(trim(" \u3000").empty());
  EXPECT_FALSE(trim(" . ").empty());
}

}  // namespace
}  // namespace qiv::utf8
