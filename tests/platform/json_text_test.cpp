#include "platform/json_text.h"

#include <gtest/gtest.h>

namespace qiv::jtext {
namespace {

struct Bad {
  std::string text;
  std::string error;
};

TEST(JsonText, SyntaxErrorsNameTheFaultAndItsPosition) {
  const Bad cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"{\"a\":1}{}", "trailing characters at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"x", "expected value at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"[1,\n  2", "EOF while parsing a list at line 2 column 3"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto doc = parse(c.text);
    ASSERT_FALSE(doc) << c.text;
    EXPECT_EQ(doc.error(), c.error) << c.text;
  }
}

TEST(JsonText, NestingIsRefusedAt128Levels) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(ok));
  std::string deep = std::string(128, '[') + std::string(128, ']');
  auto doc = parse(deep);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonText, NumbersKeepTheirWholeRange) {
  auto doc = parse("[18446744073709551615,-9223372036854775808,1.5,18446744073709551616,-0]");
  ASSERT_TRUE(doc) << doc.error();
  const auto& items = doc->root.items;
  EXPECT_EQ(items[0].type, Type::Uint);
  EXPECT_EQ(items[0].uint, 18446744073709551615ull);
  EXPECT_EQ(items[1].type, Type::Int);
  EXPECT_EQ(items[1].sint, INT64_MIN);
  EXPECT_EQ(items[2].type, Type::Float);
  EXPECT_EQ(items[3].type, Type::Float);  // past u64: a double, as the reader takes it
  EXPECT_EQ(items[4].type, Type::Int);
}

TEST(JsonText, StringsDecodeEscapesAndSurrogatePairs) {
  auto doc = parse(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")");
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->root.str, "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_FALSE(parse(R"("\ud83d")"));
  EXPECT_FALSE(parse(R"("\ude00")"));
}

// A long string is read whole wherever an escape, its closing quote or a control byte
// stands, in or across the blocks the reader passes at once; the error's column too.
TEST(JsonText, ALongStringFindsEveryEscapeQuoteAndControlWhereverItStands) {
  for (size_t len : {15u, 16u, 17u, 31u, 32u, 33u, 70u}) {
    for (size_t at = 0; at < len; ++at) {
      std::string plain(len, 'q');
      std::string escaped = plain;
      escaped.replace(at, 1, "\\\"");
      auto doc = parse("\"" + escaped + "\"");
      ASSERT_TRUE(doc) << len << " " << at << ": " << doc.error();
      std::string want = plain;
      want[at] = '"';
      EXPECT_EQ(doc->root.str, want) << len << " " << at;

      auto whole = parse("[\"" + plain.substr(0, at) + "\",1]");
      ASSERT_TRUE(whole) << len << " " << at;
      EXPECT_EQ(whole->root.items.at(0).str, plain.substr(0, at));

      std::string control = plain;
      control[at] = '\x1f';
      auto bad = parse("\"" + control + "\"");
      ASSERT_FALSE(bad) << len << " " << at;
      EXPECT_EQ(bad.error(), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                                 std::to_string(at + 2));
    }
  }
  // Bytes above 0x7f are no control bytes, however a signed comparison would see them.
  auto high = parse("\"" + std::string(20, 'x') + "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\"");
  ASSERT_TRUE(high) << high.error();
  EXPECT_EQ(high->root.str.size(), 36u);
}

// A plain string is not walked a second time for its UTF-8, so the one pass must see a
// byte above 0x7f wherever it stands, in a block passed at once or in the bytes after,
// before or after an escape: a broken sequence fails, a whole one is kept as it is.
TEST(JsonText, ALongStringChecksItsUTF8WhereverAHighByteStands) {
  for (size_t len : {15u, 16u, 17u, 31u, 32u, 33u, 47u, 64u, 70u}) {
    for (size_t at = 0; at + 1 < len; ++at) {
      for (const bool escaped_first : {false, true}) {
        std::string plain(len, 'q');
        if (escaped_first && at > 0) plain.replace(0, 1, "\\n");
        const size_t shift = escaped_first && at > 0 ? 1 : 0;
        std::string broken = plain;
        broken[at + shift] = '\xff';
        auto bad = parse("\"" + broken + "\"");
        ASSERT_FALSE(bad) << len << " " << at;
        EXPECT_EQ(bad.error(), "invalid unicode code point at line 1 column " + std::to_string(broken.size() + 2));

        std::string wide = plain;
        wide.replace(at + shift, 2, "\xc3\xa9");
        auto good = parse("\"" + wide + "\"");
        ASSERT_TRUE(good) << len << " " << at << ": " << good.error();
        std::string want = wide;
        if (shift) want.replace(0, 2, "\n");
        EXPECT_EQ(good->root.str, want) << len << " " << at;
      }
    }
  }
}

TEST(JsonText, RepeatedKeysAreKeptAndTheLaterWinsInAValue) {
  auto doc = parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->root.members.size(), 3u);
  Json v = to_json(doc->root);
  EXPECT_EQ(v.dump(), R"({"b":3,"a":2})");
}

}  // namespace
}  // namespace qiv::jtext
