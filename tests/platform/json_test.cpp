/*
 * Compares json_compact byte for byte with the JSON library's own dump, first over a table of
 * values, then over strings with one odd byte moved through every offset. Text that is not UTF-8
 * has no strict library output to compare with. Those cases expect an error instead, or fixed text
 * from json_compact_lossy.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

namespace qiv {
namespace {

// Strict handling makes dump throw on text that is not UTF-8, so pass valid text only.
std::string library_compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::strict); }

TEST(JsonCompact, SameBytesAsTheLibraryWriter) {
  std::string every_ascii;
  for (int c = 0; c < 128; ++c) every_ascii += static_cast<char>(c);
  const Json values[] = {
      nullptr,
      true,
      false,
      0,
      -1,
      INT64_MIN,
      UINT64_MAX,
      1.5,
      -0.0,
      0.1,
      1e300,
      "",
      every_ascii,
      "\xc3\xa9 \xe3\x81\x82 \xf0\x9f\x98\x80 \x7f",
      Json::array(),
      Json::object(),
      Json::parse(R"({"b":[1,{"x":null,"\n":"q\"uote"}],"a":{},"c":[[],[true,2.25]]})"),
      Json{{"kind", "chunk"}, {"data_b64", std::string(100000, 'A')}, {"offset", 65536}},
  };
  for (const auto& v : values) {
    auto ours = json_compact(v);
    ASSERT_TRUE(ours) << library_compact(v);
    EXPECT_EQ(*ours, library_compact(v));
    EXPECT_EQ(json_compact_lossy(v), library_compact(v));
  }
}

// Long texts are looked at sixteen or eight bytes at a time: a byte written escaped, or one that is
// not UTF-8, is found at whatever offset it stands.
TEST(JsonCompact, EveryEscapedOrForeignByteOfALongTextIsFound) {
  // Lengths on and beside 8, 16 and 64 put the odd byte in full blocks and in the leftover bytes.
  for (size_t len : {1u, 7u, 8u, 9u, 16u, 17u, 64u, 65u}) {
    for (size_t at = 0; at < len; ++at) {
      for (char c : {'"', '\\', '\n', '\x01', '\x1f', '\x7f'}) {
        std::string text(len, 'a');
        text[at] = c;
        auto ours = json_compact(Json(text));
        ASSERT_TRUE(ours);
        EXPECT_EQ(*ours, library_compact(Json(text))) << len << " " << at << " " << int(c);
      }
      std::string foreign(len, 'a');
      foreign[at] = '\xff';
      EXPECT_FALSE(json_compact(Json(foreign))) << len << " " << at;
      // One byte longer, so the two-byte sequence fits at the last offset: with len 8 and at 7 it
      // fills bytes 7 and 8.
      std::string accented(len + 1, 'a');
      accented.replace(at, 2, "\xc3\xa9");
      auto ours = json_compact(Json(accented));
      ASSERT_TRUE(ours) << len << " " << at;
      EXPECT_EQ(*ours, library_compact(Json(accented)));
    }
  }
}

TEST(JsonCompact, TextThatIsNotUtf8) {
  // The literal is split because the b would otherwise be read as part of the hex escape.
  Json v = Json{{"k", "a\xff" "b"}};
  auto strict = json_compact(v);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error(), "invalid UTF-8 byte at index 1: 0xFF");
  EXPECT_EQ(json_compact_lossy(v), "{\"k\":\"a\xef\xbf\xbd" "b\"}");
  // 0xC3 opens a two-byte sequence, and the key ends before its second byte.
  EXPECT_FALSE(json_compact(Json{{"\xc3", 1}}));  // a key too
}

}  // namespace
}  // namespace qiv
