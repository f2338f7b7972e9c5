/*
 * Pins the text forms of quoted characters and strings, white space trimming, the UTF-8 check,
 * printed optionals and the error built from an errno. The tests share no state and run in any
 * order; most walk a table of inputs and expected outputs, and a failing row prints its input.
 */
#include <gtest/gtest.h>

#include "platform/io.h"
#include "platform/record.h"
#include "platform/utf8.h"

#include <cerrno>

namespace qiv {
namespace {

TEST(DebugQuote, CharactersInSingleQuotes) {
  struct Case {
    char32_t ch;
    const char* text;
  } cases[] = {
      {U'@', "'@'"},          {U' ', "' '"},          {U'\n', "'\\n'"},     {U'\t', "'\\t'"},
      {U'\r', "'\\r'"},       {0, "'\\0'"},           {U'\'', "'\\''"},     {U'"', "'\"'"},
      {U'\\', "'\\\\'"},      {0x1, "'\\u{1}'"},      {0x7F, "'\\u{7f}'"},  {0x85, "'\\u{85}'"},
      {0xA0, "'\\u{a0}'"},    {0x200B, "'\\u{200b}'"}, {0x301, "'\\u{301}'"}, {0xFEFF, "'\\u{feff}'"},
      {U'é', "'é'"},          {U'漢', "'漢'"},        {0x1F389, "'\U0001F389'"},
  };
  for (const auto& c : cases) EXPECT_EQ(rec::debug_quote_char(c.ch), c.text) << static_cast<uint32_t>(c.ch);
}

TEST(DebugQuote, StringsEscapeTheDoubleQuote) {
  EXPECT_EQ(rec::debug_quote("it's \"x\"\n\u00a0"), "\"it's \\\"x\\\"\\n\\u{a0}\"");
}

// White space beyond ASCII takes several bytes and must go whole. The lone byte \xff is not valid
// UTF-8, yet it is kept while the spaces around it go.
TEST(Utf8, Trim) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  a b \t\r\n", "a b"},
      {"\u3000\u00a0x\u2028", "x"},
      {"x\u0085", "x"},
      {"   ", ""},
      {"", ""},
      {"漢", "漢"},
      {" \xff ", "\xff"},
      {"a\u200b", "a\u200b"},  // a zero-width space is not white space
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::trim(c.in), c.out) << c.in;
}

TEST(Utf8, TrimEndKeepsTheStart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  a b \t\r\n", "  a b"}, {"\u3000x\u2028\u00a0", "\u3000x"}, {"   ", ""}, {"", ""}, {"漢 ", "漢"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::trim_end(c.in), c.out) << c.in;
}

// A long text is judged whole wherever its first foreign byte stands, in or across the
// blocks the check passes at once: a stray continuation byte, a cut sequence, a good one.
TEST(Utf8, ALongTextIsCheckedWhereverItsFirstForeignByteStands) {
  for (size_t len : {15u, 16u, 17u, 31u, 32u, 33u, 70u}) {
    // The bound leaves room for the two-byte sequence written below, so with len 15 the last at is
    // 13.
    for (size_t at = 0; at + 2 <= len; ++at) {
      std::string text(len, 'a');
      text[at] = '\x80';
      EXPECT_FALSE(utf8::valid(text)) << len << " " << at;
      text[at] = '\xc3';
      text[at + 1] = 'a';
      EXPECT_FALSE(utf8::valid(text)) << len << " " << at;
      // C3 A9 is a complete two-byte character, so the same position that failed twice must now
      // pass.
      text[at + 1] = '\xa9';
      EXPECT_TRUE(utf8::valid(text)) << len << " " << at;
    }
  }
}

TEST(DebugOptional, SomeOrNone) {
  EXPECT_EQ(rec::debug_optional(3), "Some(3)");
  EXPECT_EQ(rec::debug_optional(-1), "Some(-1)");
  EXPECT_EQ(rec::debug_optional(std::nullopt), "None");
}

TEST(IoErrorCode, CarriesTheErrno) {
  IoError e = io_error_from_errno(ENOENT);
  EXPECT_EQ(e.code, ENOENT);
  EXPECT_EQ(e.kind, IoKind::NotFound);
  EXPECT_EQ(IoError{}.code, 0);
}

}  // namespace
}  // namespace qiv
