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

// Well-formed UTF-8 as the standard's table of byte sequences has it, one byte at a
// time: what valid must answer however its blocks fall.
bool valid_by_table(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    const auto in = [](unsigned c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; };
    const unsigned c = b(0);
    size_t len = 0;
    if (c < 0x80) len = 1;
    else if (in(c, 0xC2, 0xDF) && in(b(1), 0x80, 0xBF)) len = 2;
    else if (c == 0xE0 && in(b(1), 0xA0, 0xBF) && in(b(2), 0x80, 0xBF)) len = 3;
    else if ((in(c, 0xE1, 0xEC) || in(c, 0xEE, 0xEF)) && in(b(1), 0x80, 0xBF) && in(b(2), 0x80, 0xBF)) len = 3;
    else if (c == 0xED && in(b(1), 0x80, 0x9F) && in(b(2), 0x80, 0xBF)) len = 3;
    else if (c == 0xF0 && in(b(1), 0x90, 0xBF) && in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF)) len = 4;
    else if (in(c, 0xF1, 0xF3) && in(b(1), 0x80, 0xBF) && in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF)) len = 4;
    else if (c == 0xF4 && in(b(1), 0x80, 0x8F) && in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF)) len = 4;
    if (len == 0 || i + len > s.size()) return false;
    i += len;
  }
  return true;
}

// Each piece, good or bad, at every offset of the blocks valid reads (16 and 8 bytes),
// alone, twice in a row, and in a run of its own kind, with ASCII around it or not.
TEST(Valid, AgreesWithTheTableWhereverTheBlocksFall) {
  const std::string_view pieces[] = {
      "\xC3\xA9", "\xD0\x96", "\xE2\x82\xAC", "\xEF\xBF\xBD", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF",  // good
      "\xC3", "\xE2\x82", "\xF0\x9F\x98",                              // cut short
      "\x80", "\xBF", "\xC0\xAF", "\xC1\xBF", "\xE0\x80\xAF",          // lone continuation, overlong
      "\xED\xA0\x80", "\xED\xBF\xBF", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF", "\xFE",  // surrogates, too high
      "\xC3\x28", "\xE2\x28\xA1", "\xF0\x28\x8C\xBC",                  // a lead byte without its continuation
  };
  const std::string ascii = "lorem ipsum dolor sit amet, consectetur adipiscing";
  int checked = 0;
  for (std::string_view p : pieces)
    for (size_t at = 0; at < 40; ++at)
      for (size_t after : {size_t{0}, size_t{1}, size_t{7}, size_t{25}})
        for (int times : {1, 2, 9}) {
          std::string text = ascii.substr(0, at);
          for (int k = 0; k < times; ++k) text += p;
          text += ascii.substr(0, after);
          ASSERT_EQ(valid(text), valid_by_table(text)) << "piece " << ::testing::PrintToString(std::string(p))
                                                       << " at " << at << " after " << after << " x" << times;
          ++checked;
        }
  EXPECT_GT(checked, 3000);
  EXPECT_TRUE(valid(""));
}

// Text of every kind, long: mostly ASCII with a character outside it now and then (as
// most messages are), dense two-, three- and four-byte text, and each with one bad byte
// put in, at a place of its own for each.
TEST(Valid, LongTextsAndOneBadByteAnywhere) {
  const std::string_view phrases[] = {
      "lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod \xC3\xA9",
      "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 ",
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
      "\xF0\x9F\x98\x80\xF0\x9F\x8E\x89a",
  };
  for (std::string_view p : phrases) {
    std::string text;
    while (text.size() < 70000) text += p;
    EXPECT_TRUE(valid(text));
    for (size_t at : {size_t{0}, size_t{5}, size_t{4097}, text.size() / 2 + 3, text.size() - 1}) {
      std::string bad = text;
      bad[at] = '\xFF';
      EXPECT_FALSE(valid(bad)) << at;
      bad = text;
      bad.insert(at, 1, '\x80');
      EXPECT_FALSE(valid(bad)) << at;
    }
  }
}

}  // namespace
}  // namespace qiv::utf8
