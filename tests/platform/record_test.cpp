/*
 * Checks how structs that describe their own fields are written to JSON and read back, with the
 * exact error texts, and then base64 coding. Sample, Inner and the enums exist to exercise the
 * field flags and shapes. Reading goes two ways: from_json takes an already parsed value, while
 * from_text takes the raw text and so can add a line and column to its errors. The tests share
 * these types but no data.
 */
#include "platform/record.h"

#include <gtest/gtest.h>

#include "platform/base64.h"

namespace qiv::rec {
namespace {

enum class Color : uint8_t { Red, Green, Blue };
enum class Pair : uint8_t { Left, Right };

// The field n carries no Default flag, so its initializer does not make it optional: reading {}
// fails with a missing field.
struct Inner {
  uint32_t n = 0;
  static constexpr std::string_view record_name = "Inner";
  static constexpr auto record_fields() { return std::tuple{field("n", &Inner::n)}; }
};

// The order of record_fields is the order of the written keys and also the positions of the array
// form, so moving an entry changes both. The member count shows up in an expected error text as
// well. An optional without flags, like maybe, is written as null but may be absent on reading.
// The 7 in count differs from a plain zero, which shows that Default falls back on the member's
// own initializer.
struct Sample {
  uint64_t id = 0;
  std::string name;
  std::optional<uint32_t> maybe;
  std::vector<std::string> tags;
  std::optional<std::string> note;
  Color color = Color::Red;
  uint32_t count = 7;
  std::map<std::string, Inner> inner;
  static constexpr std::string_view record_name = "Sample";
  static constexpr auto record_fields() {
    return std::tuple{field("id", &Sample::id),
                      field("name", &Sample::name),
                      field("maybe", &Sample::maybe),
                      field("tags", &Sample::tags, Default | SkipEmpty),
                      field("note", &Sample::note, SkipNone),
                      field("color", &Sample::color, Default),
                      field("count", &Sample::count, Default),
                      field("inner", &Sample::inner, Default | SkipEmpty)};
  }
};

}  // namespace
}  // namespace qiv::rec

// A specialization must stand in a namespace that encloses the primary template, which the unnamed
// one does not, hence the break between the two blocks. It must also come before the first use
// that would instantiate it. Names go by position, so they follow the order of the enumerators.
template <>
struct qiv::rec::EnumNames<qiv::rec::Color> {
  static constexpr std::array<std::string_view, 3> names{"red", "green", "blue"};
};
template <>
struct qiv::rec::EnumNames<qiv::rec::Pair> {
  static constexpr std::array<std::string_view, 2> names{"left", "right"};
};

namespace qiv::rec {
namespace {

TEST(Record, WritesFieldsInOrderAndLeavesOutWhatIsMarked) {
  Sample s;
  // The largest 64-bit value, 2^64 - 1, would not survive a detour through a double or a signed
  // integer.
  s.id = 18446744073709551615ull;
  s.name = "é\"x";
  EXPECT_EQ(json_compact(to_json(s)).value(),
            R"({"id":18446744073709551615,"name":"é\"x","maybe":null,"color":"red","count":7})");
  // Once filled, the three fields left out above appear at their declared places, not at the end.
  s.tags = {"a"};
  s.note = "n";
  s.inner["k"] = Inner{3};
  EXPECT_EQ(json_compact(to_json(s)).value(),
            R"({"id":18446744073709551615,"name":"é\"x","maybe":null,"tags":["a"],"note":"n","color":"red","count":7,"inner":{"k":{"n":3}}})");
}

TEST(Record, ReadsBothFormsWithDefaults) {
  // Keys may come in any order, and the unknown key zzz is passed over together with its nested
  // value.
  auto a = from_text<Sample>(R"({"name":"x","id":5,"zzz":{"deep":[1]},"maybe":3})");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->id, 5u);
  EXPECT_EQ(a->maybe, 3u);
  EXPECT_EQ(a->count, 7u);
  EXPECT_FALSE(a->note);
  // The array form goes by position. Five of eight elements are enough here because the last three
  // fields, color, count and inner, are marked Default.
  auto b = from_json<Sample>(Json::parse(R"([9,"y",null,[],null])"));
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->id, 9u);
  EXPECT_EQ(b->name, "y");
  EXPECT_EQ(b->count, 7u);
}

struct Case {
  std::string input;
  std::string from_value;  // error reading the parsed value
  std::string from_text;   // error reading the text
};

// The column is mostly the last character of the offending token: in {"id":"1" the string ends at
// column 9. A missing field is reported at the closing brace, and a map found in place of a
// sequence at the column before its opening brace. 4294967296 is 2^32, one more than a u32 holds.
// In the last row the modes differ: the parsed value knows its full length of 9, while the text
// reader stops at the ninth element, in column 32.
TEST(Record, ErrorTextsInBothModes) {
  const Case cases[] = {
      {R"({"name":"x"})", "missing field `id`", "missing field `id` at line 1 column 12"},
      {R"({"id":1})", "missing field `name`", "missing field `name` at line 1 column 8"},
      {R"({"id":"1","name":"x"})", "invalid type: string \"1\", expected u64",
       "invalid type: string \"1\", expected u64 at line 1 column 9"},
      {R"({"id":-1,"name":"x"})", "invalid value: integer `-1`, expected u64",
       "invalid value: integer `-1`, expected u64 at line 1 column 8"},
      {R"({"id":1.5,"name":"x"})", "invalid type: floating point `1.5`, expected u64",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 9"},
      {R"({"id":1,"name":true})", "invalid type: boolean `true`, expected a string",
       "invalid type: boolean `true`, expected a string at line 1 column 19"},
      {R"({"id":1,"name":"x","count":4294967296})", "invalid value: integer `4294967296`, expected u32",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 37"},
      {R"({"id":1,"name":"x","color":"Red"})", "unknown variant `Red`, expected one of `red`, `green`, `blue`",
       "unknown variant `Red`, expected one of `red`, `green`, `blue` at line 1 column 32"},
      {R"({"id":1,"name":"x","tags":{}})", "invalid type: map, expected a sequence",
       "invalid type: map, expected a sequence at line 1 column 26"},
      {R"({"id":1,"name":"x","inner":{"a":{}}})", "missing field `n`", "missing field `n` at line 1 column 34"},
      {"5", "invalid type: integer `5`, expected struct Sample",
       "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
      {"null", "invalid type: null, expected struct Sample",
       "invalid type: null, expected struct Sample at line 1 column 4"},
      {R"([1])", "invalid length 1, expected struct Sample with 8 elements",
       "invalid length 1, expected struct Sample with 8 elements at line 1 column 3"},
      {R"([1,"a",null,[],null,"red",1,{},9])", "invalid length 9, expected fewer elements in array",
       "trailing characters at line 1 column 32"},
  };
  for (const auto& c : cases) {
    auto v = from_json<Sample>(Json::parse(c.input));
    ASSERT_FALSE(v) << c.input;
    EXPECT_EQ(v.error(), c.from_value) << c.input;
    auto t = from_text<Sample>(c.input);
    ASSERT_FALSE(t) << c.input;
    EXPECT_EQ(t.error(), c.from_text) << c.input;
  }
}

// Parsing into a Json keeps just the last of two equal keys, so from_json sees id 2 and has
// nothing to object to. The text reader meets both and reports the end of the second key, column
// 23.
TEST(Record, RepeatedKeyIsAnErrorOnlyInText) {
  std::string text = R"({"id":1,"name":"a","id":2})";
  auto t = from_text<Sample>(text);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "duplicate field `id` at line 1 column 23");
  auto v = from_json<Sample>(Json::parse(text));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->id, 2u);
}

// Two names are joined with "or", whereas the three of Color are listed after "one of". A variant
// can also be given as a map whose key is its name. The variable p starts uninitialized and may be
// looked at only after a successful read.
TEST(Record, EnumNameListsAndShapes) {
  EXPECT_EQ(unknown_variant<Pair>("x"), "unknown variant `x`, expected `left` or `right`");
  Pair p;
  auto s = read_into(JsonView(Json(5)), p);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "invalid type: integer `5`, expected string or map");
  ASSERT_TRUE(read_into(JsonView(Json::parse(R"({"right":null})")), p));
  EXPECT_EQ(p, Pair::Right);
}

// A whole number keeps its ".0" so that it still reads as floating point, and very large or small
// values switch to an exponent.
TEST(Record, FoundValuesAreShownAsTheReaderShowsThem) {
  EXPECT_EQ(float_text(1.0), "1.0");
  EXPECT_EQ(float_text(0.1), "0.1");
  EXPECT_EQ(float_text(1e20), "1e20");
  EXPECT_EQ(float_text(1.5e-7), "1.5e-7");
  EXPECT_EQ(float_text(123456.75), "123456.75");
  EXPECT_EQ(debug_quote("a\"b\\\n\x01"), "\"a\\\"b\\\\\\n\\u{1}\"");
}

TEST(Base64, CanonicalOnly) {
  EXPECT_EQ(base64::encode(""), "");
  EXPECT_EQ(base64::encode("f"), "Zg==");
  EXPECT_EQ(base64::encode("fo"), "Zm8=");
  EXPECT_EQ(base64::encode("foo"), "Zm9v");
  EXPECT_EQ(base64::decode("Zm9vYg==").value(), "foob");
  EXPECT_EQ(base64::decode("").value(), "");
  // In "Zh==" two symbols carry 12 bits for one byte, so the low four bits of the second must be
  // zero: g is 32 (100000) and passes, h is 33 (100001) and fails. The message gives the character
  // code, 104, not that index. A single symbol holds 6 bits, too few for a byte.
  struct B {
    const char* in;
    const char* err;
  } bad[] = {
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zg==\n", "Invalid byte 10, offset 4."},
      {"Zm 9v", "Invalid byte 32, offset 2."},
      {"Z===", "Encoded text cannot have a 6-bit remainder."},
      {"Zg=a", "Invalid byte 61, offset 2."},
  };
  for (const auto& b : bad) {
    auto r = base64::decode(b.in);
    ASSERT_FALSE(r) << b.in;
    EXPECT_EQ(r.error(), b.err) << b.in;
  }
}

}  // namespace
}  // namespace qiv::rec
