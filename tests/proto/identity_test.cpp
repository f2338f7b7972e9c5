/*
 * Checks the rules for endpoint ids and for addresses built from them. An id is tested for
 * emptiness, then for its length in characters, then for its characters, and a refusal carries
 * both a message and a debug text. An address of the form subnet:id@node is cut at its delimiters
 * and its parts go through the same id rules, so an address error names the part and wraps the id
 * error.
 */
#include "proto/identity.h"

#include <gtest/gtest.h>

#include "proto/addr.h"

namespace qiv {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const std::string kBadCharTail =
    " (allowed: A-Z a-z 0-9 - _ and Hiragana/Katakana/Kanji; `:` and `@` are reserved address delimiters)";

TEST(EndpointId, AcceptsTheAllowedRanges) {
  // The kana and kanji are the ends of their ranges: U+3041, U+309F, U+30A0, U+30FF, U+4E00 and
  // U+9FFF. Length counts characters, so 64 kanji pass although they take 192 bytes.
  for (std::string id : {std::string("north"), std::string("A-z_09"), std::string("ぁゟ゠ヿ"), std::string("一鿿"),
                         repeat("x", 64), repeat("漢", 64)}) {
    EXPECT_TRUE(validate_endpoint_id(id)) << id;
  }
  // These code points lie just outside the kana and kanji blocks; a range widened by one at such
  // an end would let one in.
  EXPECT_FALSE(is_allowed_id_char(U'\u303F'));
  EXPECT_FALSE(is_allowed_id_char(U'\u3100'));
  EXPECT_FALSE(is_allowed_id_char(U'\u4DFF'));
  EXPECT_FALSE(is_allowed_id_char(U'\uA000'));
}

TEST(EndpointId, RefusalsInOrderWithTheirTexts) {
  struct Case {
    std::string id;
    std::string message;
    std::string debug;
  } cases[] = {
      {"", "endpoint id must not be empty", "Empty"},
      {repeat("漢", 65), "endpoint id too long (65 chars; max 64)", "TooLong { len: 65, max: 64 }"},
      // Length is checked before the characters.
      {repeat("a", 64) + " ", "endpoint id too long (65 chars; max 64)", "TooLong { len: 65, max: 64 }"},
      {"ab c", "endpoint id has a disallowed character ' ' at position 2" + kBadCharTail,
       "BadChar { ch: ' ', pos: 2 }"},
      {"ab.c", "endpoint id has a disallowed character '.' at position 2" + kBadCharTail,
       "BadChar { ch: '.', pos: 2 }"},
      // Positions count characters, not bytes.
      {"日本@x", "endpoint id has a disallowed character '@' at position 2" + kBadCharTail,
       "BadChar { ch: '@', pos: 2 }"},
      {"a\nb", "endpoint id has a disallowed character '\\n' at position 1" + kBadCharTail,
       "BadChar { ch: '\\n', pos: 1 }"},
      {"it's", "endpoint id has a disallowed character '\\'' at position 2" + kBadCharTail,
       "BadChar { ch: '\\'', pos: 2 }"},
      {"a\\", "endpoint id has a disallowed character '\\\\' at position 1" + kBadCharTail,
       "BadChar { ch: '\\\\', pos: 1 }"},
      {"x\x01", "endpoint id has a disallowed character '\\u{1}' at position 1" + kBadCharTail,
       "BadChar { ch: '\\u{1}', pos: 1 }"},
      {"é", "endpoint id has a disallowed character 'é' at position 0" + kBadCharTail, "BadChar { ch: 'é', pos: 0 }"},
      {"a/b", "endpoint id has a disallowed character '/' at position 1" + kBadCharTail,
       "BadChar { ch: '/', pos: 1 }"},
  };
  for (const auto& c : cases) {
    auto r = validate_endpoint_id(c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().message(), c.message) << c.id;
    EXPECT_EQ(r.error().debug(), c.debug) << c.id;
  }
}

TEST(EndpointId, BytesThatAreNotUtf8AreRefused) {
  // A byte that decodes to nothing is reported as U+FFFD and takes one position, here 2 after
  // "ab".
  auto r = validate_endpoint_id("ab\xff");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), "BadChar { ch: '\uFFFD', pos: 2 }");
}

TEST(Address, ParsesTheThreeParts) {
  struct Case {
    std::string text;
    Address want;
  } cases[] = {
      {"lab:north@box7", {"lab", "north", "box7"}},
      {"north", {std::nullopt, "north", std::nullopt}},
      {"lab:north", {"lab", "north", std::nullopt}},
      {"north@box7", {std::nullopt, "north", "box7"}},
  };
  for (const auto& c : cases) {
    // A missing subnet or node is nullopt, which differs from one that is present but empty:
    // "north" parses, "north@" does not.
    auto a = addr::parse(c.text);
    ASSERT_TRUE(a) << c.text << ": " << a.error().debug();
    EXPECT_EQ(*a, c.want) << c.text;
  }
}

TEST(Address, NamesTheFailingPartInValidationOrder) {
  struct Case {
    std::string text;
    std::string debug;
  } cases[] = {
      {"north@", "AddrError { part: Node, source: Empty }"},
      {":north", "AddrError { part: Subnet, source: Empty }"},
      {"lab:", "AddrError { part: Id, source: Empty }"},
      {"", "AddrError { part: Id, source: Empty }"},
      {"a:b:c", "AddrError { part: Id, source: BadChar { ch: ':', pos: 1 } }"},
      {"a@b@c", "AddrError { part: Id, source: BadChar { ch: '@', pos: 1 } }"},
      {"s:a@b@c", "AddrError { part: Id, source: BadChar { ch: '@', pos: 1 } }"},
      {"s@x:a@n", "AddrError { part: Subnet, source: BadChar { ch: '@', pos: 1 } }"},
      // The id is checked first, so the bad node is never reached.
      {"lab:@n!", "AddrError { part: Id, source: Empty }"},
      {"lab:north@n!", "AddrError { part: Node, source: BadChar { ch: '!', pos: 1 } }"},
      {"l b:north@n!", "AddrError { part: Subnet, source: BadChar { ch: ' ', pos: 1 } }"},
      {"north@" + repeat("n", 65), "AddrError { part: Node, source: TooLong { len: 65, max: 64 } }"},
  };
  for (const auto& c : cases) {
    // The cut is at the first ':' and the last '@'. So "a:b:c" has subnet a and id "b:c", and
    // "a@b@c" has id "a@b" and node c; in both the leftover delimiter is refused at position 1 of
    // the id. When two parts are bad, the node is the one not reported.
    auto a = addr::parse(c.text);
    ASSERT_FALSE(a) << c.text;
    EXPECT_EQ(a.error().debug(), c.debug) << c.text;
  }
}

}  // namespace
}  // namespace qiv
