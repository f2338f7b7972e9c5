/*
 * Checks reading TOML into records and writing them back, mostly by comparing whole error
 * messages. Two small helpers send a snippet down both reading paths: straight from text, where
 * errors quote the source line, and from a parsed tree, where errors end with the key path. Many
 * tests use both, because the paths differ on purpose in key order, surplus array elements and
 * dates. The record types list their fields with flags, and the expected messages depend on those
 * names, flags and their order. The last part covers writing a record to a tree and listing the
 * keys that a reader would skip.
 */
#include "platform/record_toml.h"

#include <gtest/gtest.h>

namespace qiv::rec {
namespace {

enum class Color { Red, LightBlue, None };
}  // namespace
// The unnamed namespace is closed first because a template may be specialized only in a namespace
// that encloses it, and the unnamed one does not enclose EnumNames.
template <>
struct EnumNames<Color> {
  // Names stand in enumerator order, so LightBlue, with value 1, reads and writes as "light-blue".
  // Reordering either list alone would change which text means which value.
  static constexpr std::array<std::string_view, 3> names{"red", "light-blue", "none"};
};
namespace {

// The field order matters beyond lookup by key: the array form fills fields by position, so ["n",
// 1, "red"] gives name, count and color. Only name lacks Default, which makes it the field the
// missing-field tests rely on.
struct Inner {
  std::string name;
  // A default other than zero lets the tests tell a field left at its default from one read as 0.
  uint32_t count = 7;
  std::optional<Color> color;
  static constexpr std::string_view record_name = "Inner";
  static constexpr auto record_fields() {
    return std::tuple{field("name", &Inner::name), field("count", &Inner::count, Default),
                      field("color", &Inner::color, Default)};
  }
};

// All fields carry Default, so a snippet can set a single key and the resulting error concerns
// that key alone. Their number is also checked below, where the unknown-key test expects 10 known
// names.
struct Doc {
  std::optional<Inner> inner;
  std::vector<Inner> list;
  std::map<std::string, Inner> by_name;
  std::optional<std::string> text;
  std::optional<uint64_t> big;
  std::optional<usize> size;
  std::optional<Color> color;
  std::optional<bool> flag;
  std::optional<toml::table> raw;
  std::map<std::string, TomlValue> any;
  static constexpr std::string_view record_name = "Doc";
  static constexpr auto record_fields() {
    return std::tuple{field("inner", &Doc::inner, Default), field("list", &Doc::list, Default),
                      field("by_name", &Doc::by_name, Default), field("text", &Doc::text, Default),
                      field("big", &Doc::big, Default), field("size", &Doc::size, Default),
                      field("color", &Doc::color, Default), field("flag", &Doc::flag, Default),
                      field("raw", &Doc::raw, Default), field("any", &Doc::any, Default)};
  }
};

// The error of reading `text` as a Doc, from the text and from its in-memory value.
std::string text_error(std::string_view text) {
  // A successful read gives "ok", which no expected message equals, so callers can compare success
  // and failure in the same way.
  auto r = from_toml_text<Doc>(text);
  return r ? "ok" : r.error();
}
std::string value_error(std::string_view text) {
  // The text is parsed first, so this helper suits only snippets with valid syntax; syntax errors
  // are tested through text_error.
  auto r = from_toml<Doc>(toml::parse(text));
  return r ? "ok" : r.error();
}

TEST(RecordToml, ErrorLayoutGutters) {
  // "text = " takes seven characters, so the value starts at column 8 and the single caret stands
  // below the 5.
  EXPECT_EQ(text_error("text = 5\n"),
            "TOML parse error at line 1, column 8\n"
            "  |\n"
            "1 | text = 5\n"
            "  |        ^\n"
            "invalid type: integer `5`, expected a string\n");
  std::string ten = std::string(9, '\n') + "[inner]\nname = \"a\"\ncount = -3\n";
  EXPECT_EQ(text_error(ten),
            "TOML parse error at line 12, column 9\n"
            "   |\n"
            "12 | count = -3\n"
            "   |         ^^\n"
            "invalid value: integer `-3`, expected u32\n");
}

TEST(RecordToml, ErrorLayoutKeepsCarriageReturnOfCrlfLine) {
  // The quoted line ends in \r\n because only the \n counts as the line end. The carets cover the
  // six characters of "[1, 2]" and not the \r.
  EXPECT_EQ(text_error("flag = true\r\ntext = [1, 2]\r\n"),
            "TOML parse error at line 2, column 8\n"
            "  |\n"
            "2 | text = [1, 2]\r\n"
            "  |        ^^^^^^\n"
            "invalid type: sequence, expected a string\n");
}

TEST(RecordToml, InMemoryErrorsNameTheKeyPath) {
  // The path runs from the root to the offending value, joined by dots. When a field is missing
  // there is no value to name, so the path stops at the table that lacks it.
  EXPECT_EQ(value_error("[inner]\nname = 1\n"), "invalid type: integer `1`, expected a string\nin `inner.name`\n");
  EXPECT_EQ(value_error("[inner]\n"), "missing field `name`\nin `inner`\n");
  // Array elements add no key.
  EXPECT_EQ(value_error("[[list]]\nname = \"a\"\n[[list]]\ncount = 1\n"), "missing field `name`\nin `list`\n");
  EXPECT_EQ(value_error("[by_name.x]\nname = 2\n"), "invalid type: integer `2`, expected a string\nin `by_name.x.name`\n");
}

TEST(RecordToml, MissingFieldPointsAtTheTable) {
  // With no value to point at, the error underlines the table's header, brackets included: seven
  // carets for "[inner]". In the second case "[by_name." takes nine characters, so the key x is at
  // column 10.
  EXPECT_EQ(text_error("[inner]\ncount = 1\n"),
            "TOML parse error at line 1, column 1\n"
            "  |\n"
            "1 | [inner]\n"
            "  | ^^^^^^^\n"
            "missing field `name`\n");
  // A table named only by a deeper header stands at its key.
  EXPECT_EQ(text_error("[by_name.x.deeper]\n"),
            "TOML parse error at line 1, column 10\n"
            "  |\n"
            "1 | [by_name.x.deeper]\n"
            "  |          ^\n"
            "missing field `name`\n");
}

// Its one field has no Default, so an empty document already fails at the root, which Doc cannot
// do.
struct Root {
  std::string name;
  static constexpr std::string_view record_name = "Root";
  static constexpr auto record_fields() { return std::tuple{field("name", &Root::name)}; }
};

TEST(RecordToml, RootErrorsStandAtTheStart) {
  auto r = from_toml_text<Root>("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "TOML parse error at line 1, column 1\n  |\n1 | \n  | ^\nmissing field `name`\n");
  auto m = from_toml<Root>(toml::table{});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "missing field `name`\n");
}

TEST(RecordToml, KeysInDocumentOrderFromTextAscendingInMemory) {
  // Both values are wrong: text reports the first written, memory the first by name.
  const char* doc = "text = 1\nbig = -1\n";
  EXPECT_NE(text_error(doc).find("expected a string"), std::string::npos);
  EXPECT_EQ(value_error(doc), "invalid value: integer `-1`, expected u64\nin `big`\n");
}

TEST(RecordToml, FoundValueTexts) {
  struct Case {
    const char* toml;
    const char* message;
  } cases[] = {
      {"flag = \"a\\\"b\\\\c\\t\\n\\u0001\"", "invalid type: string \"a\\\"b\\\\c\\t\\n\\u{1}\", expected a boolean"},
      {"flag = \"\\u007f\\u0085\\u00a0\\u200b\\u2028e\\u0301\\uE000\\u00e9\\u65e5 \"",
       "invalid type: string \"\\u{7f}\\u{85}\\u{a0}\\u{200b}\\u{2028}e\\u{301}\\u{e000}\u00e9\u65e5 \", expected a boolean"},
      {"text = 1.5", "invalid type: floating point `1.5`, expected a string"},
      {"text = 2e0", "invalid type: floating point `2.0`, expected a string"},
      {"text = inf", "invalid type: floating point `inf`, expected a string"},
      {"text = false", "invalid type: boolean `false`, expected a string"},
      {"text = {a = 1}", "invalid type: map, expected a string"},
      {"big = 1.0", "invalid type: floating point `1.0`, expected u64"},
      {"size = -1", "invalid value: integer `-1`, expected usize"},
      {"inner = 5", "invalid type: integer `5`, expected struct Inner"},
      {"list = {}", "invalid type: map, expected a sequence"},
      {"by_name = []", "invalid type: sequence, expected a map"},
      {"raw = 1", "invalid type: integer `1`, expected a map"},
  };
  for (const auto& c : cases) {
    // The expected path is taken from the snippet itself: "text = 1.5" gives "text".
    EXPECT_EQ(value_error(c.toml), std::string(c.message) + "\nin `" + std::string(c.toml).substr(0, std::string(c.toml).find(' ')) + "`\n")
        << c.toml;
    std::string t = text_error(c.toml);
    // The newlines on both sides require the message to fill a whole line, so a longer message
    // that merely contains it fails.
    EXPECT_NE(t.find("\n" + std::string(c.message) + "\n"), std::string::npos) << t;
  }
}

TEST(RecordToml, IntegerRanges) {
  // 9223372036854775807 is the largest signed 64-bit integer, and 4294967295 the largest that
  // count, a uint32_t, can hold. One more than the latter, 4294967296, must be refused and not
  // wrap to 0.
  auto ok = from_toml_text<Doc>("big = 9223372036854775807\nsize = 3\n[inner]\nname = \"n\"\ncount = 4294967295\n");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok->big, 9223372036854775807u);
  EXPECT_EQ(ok->size->value, 3u);
  EXPECT_EQ(ok->inner->count, 4294967295u);
  EXPECT_EQ(value_error("[inner]\nname = \"n\"\ncount = 4294967296\n"),
            "invalid value: integer `4294967296`, expected u32\nin `inner.count`\n");
}

TEST(RecordToml, EnumForms) {
  // The two paths word a value of the wrong kind differently, hence two message columns. Where the
  // table form itself is at fault, as with no key, two keys or a filled payload, both give the
  // same text.
  struct Case {
    const char* toml;
    const char* text;   // message from text ("ok" when it reads)
    const char* value;  // message from the in-memory value
  } cases[] = {
      {"color = \"light-blue\"", "ok", "ok"},
      {"color = { red = {} }", "ok", "ok"},
      {"color = { red = [] }", "ok", "ok"},
      {"[color.none]", "ok", "ok"},
      {"color = \"Red\"", "unknown variant `Red`, expected one of `red`, `light-blue`, `none`",
       "unknown variant `Red`, expected one of `red`, `light-blue`, `none`"},
      {"color = \"\"", "unknown variant ``, expected one of `red`, `light-blue`, `none`",
       "unknown variant ``, expected one of `red`, `light-blue`, `none`"},
      {"color = 1", "wanted string or table", "invalid type: unit variant, expected string only"},
      {"color = [\"red\"]", "wanted string or table", "invalid type: unit variant, expected string only"},
      {"color = 1979-05-27", "wanted string or table", "invalid type: unit variant, expected string only"},
      {"color = {}", "wanted exactly 1 element, found 0 elements", "wanted exactly 1 element, found 0 elements"},
      {"color = { red = {}, none = {} }", "wanted exactly 1 element, more than 1 element",
       "wanted exactly 1 element, more than 1 element"},
      {"color = { blue = {} }", "unknown variant `blue`, expected one of `red`, `light-blue`, `none`",
       "unknown variant `blue`, expected one of `red`, `light-blue`, `none`"},
      {"color = { red = 1 }", "expected table, found integer", "expected table, found integer"},
      {"color = { red = \"x\" }", "expected table, found string", "expected table, found string"},
      {"color = { red = { a = 1 } }", "expected empty table", "expected empty table"},
      {"color = { red = [1] }", "expected empty array", "expected empty array"},
  };
  for (const auto& c : cases) {
    std::string t = text_error(c.toml), v = value_error(c.toml);
    // An "ok" in the text column demands success on both paths; the value column is not read for
    // such a case.
    if (std::string(c.text) == "ok") {
      EXPECT_EQ(t, "ok") << c.toml;
      EXPECT_EQ(v, "ok") << c.toml;
      continue;
    }
    EXPECT_NE(t.find("\n" + std::string(c.text) + "\n"), std::string::npos) << c.toml << "\n" << t;
    EXPECT_EQ(v, std::string(c.value) + "\nin `color`\n") << c.toml;
  }
  // From text, an unknown name in the table form stands at the key, a bad payload at
  // the payload.
  EXPECT_EQ(text_error("color = { blue = {} }"),
            "TOML parse error at line 1, column 11\n  |\n1 | color = { blue = {} }\n  |           ^^^^\n"
            "unknown variant `blue`, expected one of `red`, `light-blue`, `none`\n");
  // "color = { red = " takes 16 characters, so the payload 12 starts at column 17. In the case
  // above, the key blue follows ten characters and is marked at column 11.
  EXPECT_EQ(text_error("color = { red = 12 }"),
            "TOML parse error at line 1, column 17\n  |\n1 | color = { red = 12 }\n  |                 ^^\n"
            "expected table, found integer\n");
}

TEST(RecordToml, DatetimeFromTextIsAOneKeyTable) {
  // A record skips its private key and finds every key absent.
  EXPECT_EQ(text_error("inner = 1979-05-27T07:32:00Z"),
            "TOML parse error at line 1, column 9\n  |\n1 | inner = 1979-05-27T07:32:00Z\n"
            "  |         ^^^^^^^^^^^^^^^^^^^^\nmissing field `name`\n");
  EXPECT_NE(text_error("text = 07:32:00").find("\ninvalid type: map, expected a string\n"), std::string::npos);
  EXPECT_NE(text_error("list = 1979-05-27").find("\ninvalid type: map, expected a sequence\n"), std::string::npos);
  // In memory it is its text.
  EXPECT_EQ(value_error("inner = 1979-05-27T07:32:00.250+01:30"),
            "invalid type: string \"1979-05-27T07:32:00.25+01:30\", expected struct Inner\nin `inner`\n");
  // The same kind of value that a string field refuses from text is accepted here, because in
  // memory the date arrives as a string.
  auto t = from_toml<Doc>(toml::parse("text = 1979-05-27T07:32:00Z"));
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(*t->text, "1979-05-27T07:32:00Z");
}

TEST(RecordToml, ArrayFormAndSurplusElements) {
  // Elements fill fields from the front. Those left off the end need Default, so count keeps 7 and
  // color stays empty.
  auto r = from_toml_text<Doc>("inner = [\"n\"]");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->inner->name, "n");
  EXPECT_EQ(r->inner->count, 7u);
  EXPECT_FALSE(r->inner->color);
  // Surplus elements: ignored in text, refused in memory.
  auto s = from_toml_text<Doc>("inner = [\"n\", 1, \"red\", 4, 5]");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->inner->color, Color::Red);
  // The length reported is that of the array given, 5, against the three fields of Inner.
  EXPECT_EQ(value_error("inner = [\"n\", 1, \"red\", 4, 5]"),
            "invalid length 5, expected fewer elements in array\nin `inner`\n");
  // Length 0 fails because name, the first field, has no default; an array with one element is
  // enough, as shown above.
  EXPECT_EQ(value_error("inner = []"), "invalid length 0, expected struct Inner with 3 elements\nin `inner`\n");
  EXPECT_EQ(text_error("inner = []"),
            "TOML parse error at line 1, column 9\n  |\n1 | inner = []\n  |         ^^\n"
            "invalid length 0, expected struct Inner with 3 elements\n");
}

TEST(RecordToml, UnknownKeysSkippedAtEveryLevel) {
  // Keys match by exact case. Had Count been taken for count, its string value would have failed
  // the read, so success also shows that skipped values are not type-checked.
  auto r = from_toml_text<Doc>("Text = 1\n[inner]\nname = \"n\"\nCount = \"x\"\nextra = { a = [1, {b = 2}] }\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->text);
  EXPECT_EQ(r->inner->count, 7u);
}

TEST(RecordToml, RawTableKeptAsWritten) {
  auto r = from_toml_text<Doc>("[raw]\na = 1\nb.c = \"x\"\n");
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->raw);
  // The dotted key b.c became a table b holding c, so the lookup goes through two levels.
  EXPECT_EQ(r->raw->at_path("b.c").value<std::string>(), "x");
}

TEST(RecordToml, AnyValueKeptAsWritten) {
  const char* doc = "[any]\nb = [1, \"x\"]\na = { c = 1979-05-27 }\nd = 5\n";
  auto t = from_toml_text<Doc>(doc);
  ASSERT_TRUE(t) << t.error();
  auto v = from_toml<Doc>(toml::parse(doc));
  ASSERT_TRUE(v) << v.error();
  // Both paths must keep equal content, including the nested date. It stays a date here, unlike in
  // typed fields, where the text path presents it as a table.
  EXPECT_EQ(t->any, v->any);
  ASSERT_EQ(t->any.size(), 3u);
  EXPECT_TRUE(t->any.at("a").get()->as_table()->at("c").is_date());
  EXPECT_EQ(t->any.at("d").get()->value<int64_t>(), 5);
}

TEST(RecordToml, SpanOverSeveralLinesIsUnderlinedToTheLineEnd) {
  EXPECT_EQ(text_error("inner = [\n]\n"),
            "TOML parse error at line 1, column 9\n  |\n1 | inner = [\n  |         ^\n"
            "invalid length 0, expected struct Inner with 3 elements\n");
}

TEST(RecordToml, SyntaxErrors) {
  // For headers and dotted keys the error stands at the start of the line, even when the repeated
  // part comes later: x.y = 2 is marked at column 1 though y is the duplicate. Inside an inline
  // table it stands at the second key: "p = { q = 1, " takes 13 characters, giving column 14. The
  // message names the innermost table holding the duplicate, such as t.x.
  struct Case {
    const char* toml;
    const char* layout;
  } cases[] = {
      {"a = 1\na = 2\n",
       "TOML parse error at line 2, column 1\n  |\n2 | a = 2\n  | ^\nduplicate key `a` in document root\n"},
      {"[t]\nx.y = 1\nx.y = 2\n",
       "TOML parse error at line 3, column 1\n  |\n3 | x.y = 2\n  | ^\nduplicate key `y` in table `t.x`\n"},
      {"[t]\n[t]\n", "TOML parse error at line 2, column 1\n  |\n2 | [t]\n  | ^\nduplicate key `t` in document root\n"},
      {"[a.b]\nc = 1\n[a.b]\n",
       "TOML parse error at line 3, column 1\n  |\n3 | [a.b]\n  | ^\nduplicate key `b` in table `a`\n"},
      {"p = { q = 1, q = 2 }\n",
       "TOML parse error at line 1, column 14\n  |\n1 | p = { q = 1, q = 2 }\n  |              ^\n"
       "duplicate key `q` in table `p`\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error(c.toml), c.layout) << c.toml;
  // For a missing value only the line number and the quoted line are fixed; the column and the
  // wording are left open.
  std::string bad = text_error("a = \n");
  EXPECT_EQ(bad.rfind("TOML parse error at line 1, column ", 0), 0u) << bad;
  EXPECT_NE(bad.find("\n1 | a = \n"), std::string::npos) << bad;
}

}  // namespace
}  // namespace qiv::rec

namespace qiv::rec {
namespace {

// The skip flags come paired with Default: a key left out on writing must also be allowed to be
// absent on reading, or the tree would not read back.
struct Written {
  std::string name;
  uint64_t big = 0;
  std::optional<std::string> unset;
  std::vector<std::string> empty;
  std::vector<Color> colors;
  std::map<std::string, Inner> inners;
  TomlValue any;
  static constexpr std::string_view record_name = "Written";
  static constexpr auto record_fields() {
    return std::tuple{field("name", &Written::name), field("big", &Written::big),
                      field("unset", &Written::unset, Default | SkipNone),
                      field("empty", &Written::empty, Default | SkipEmpty), field("colors", &Written::colors),
                      field("inners", &Written::inners), field("any", &Written::any, Default)};
  }
};

TEST(RecordTomlWrite, WritesATreeThatReadsBack) {
  // unset and empty are not given here, so they keep their empty values and exercise the two skip
  // flags.
  Written w{.name = "n", .big = 5, .colors = {Color::LightBlue}, .inners = {{"b", Inner{.name = "x"}}}};
  w.any = TomlValue(toml::array{1, "two"});
  auto t = to_toml(w);
  ASSERT_TRUE(t) << t.error();
  EXPECT_FALSE(t->contains("unset"));
  EXPECT_FALSE(t->contains("empty"));
  EXPECT_EQ(t->at_path("colors[0]").value<std::string>(), "light-blue");
  // Default alone does not suppress writing: count is written although it still holds its default
  // of 7.
  EXPECT_EQ(t->at_path("inners.b.count").value<int64_t>(), 7);
  // color has no SkipNone, yet it is left out, because TOML has no null to write for an empty
  // optional.
  EXPECT_FALSE(t->at_path("inners.b").as_table()->contains("color"));
  auto back = from_toml<Written>(*t);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->name, "n");
  EXPECT_EQ(back->big, 5u);
  EXPECT_EQ(back->colors, w.colors);
  EXPECT_EQ(back->inners.at("b").count, 7u);
  EXPECT_EQ(back->any, w.any);
}

TEST(RecordTomlWrite, UnsignedAboveTheTomlRangeFails) {
  // This is 2^63, one more than the signed 64-bit range of TOML integers. The write fails as a
  // whole and does not store a wrapped negative number.
  Written w{.name = "n", .big = 9223372036854775808u};
  auto t = to_toml(w);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "u64 value was too large");
}

// The keys a reader skips: found at every level the reader enters, never inside values
// kept unread, in document order, each with the names declared beside it.
TEST(RecordToml, UnknownKeysAreFoundWhereTheReaderLooks) {
  // The second list element lacks the required name, so reading this as a Doc would fail. The
  // search for unknown keys still goes through it and reports nmae. The keys below raw and any are
  // not reported, which leaves four.
  auto doc = toml_parse(
      "zeta = 1\n"
      "[inner]\nname = \"a\"\ncolour = \"red\"\n"
      "[[list]]\nname = \"b\"\n[[list]]\nnmae = \"c\"\n"
      "[by_name.\"x y\"]\nname = \"d\"\ncuont = 2\n"
      "[raw]\nanything = 1\n[any.k]\nwhatever = 2\n");
  ASSERT_TRUE(doc) << doc.error();
  auto unknown = unknown_toml_keys<Doc>(doc->root);
  // Renders a path as text, with list positions as [n] and keys after a slash. A key with a space,
  // such as "x y", stays one step.
  auto path = [](const TomlUnknownKey& u) {
    std::string out;
    for (const auto& step : u.path) out += step.index ? "[" + std::to_string(*step.index) + "]" : "/" + step.key;
    return out;
  };
  ASSERT_EQ(unknown.size(), 4u);
  EXPECT_EQ(path(unknown[0]), "/zeta");
  EXPECT_EQ(unknown[0].known.size(), 10u);
  EXPECT_EQ(path(unknown[1]), "/inner/colour");
  // The names come in the order the record declares them.
  EXPECT_EQ(unknown[1].known, (std::vector<std::string_view>{"name", "count", "color"}));
  EXPECT_EQ(path(unknown[2]), "/list[1]/nmae");
  EXPECT_EQ(path(unknown[3]), "/by_name/x y/cuont");
  EXPECT_TRUE(unknown[3].value->is_integer());
  EXPECT_EQ(unknown[3].at.line, 11u);
  // A prefix stands in front of every path.
  auto prefixed = unknown_toml_keys<Inner>(*doc->root["inner"].as_table(), {{.key = "p", .index = std::nullopt}});
  ASSERT_EQ(prefixed.size(), 1u);
  EXPECT_EQ(path(prefixed[0]), "/p/colour");
}

}  // namespace
}  // namespace qiv::rec
