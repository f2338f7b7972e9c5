/*
 * Checks reading a variant whose alternative is chosen by a tag, either the key "t" in an object
 * or the first element of an array. Two variant types with nearly the same alternatives are set up
 * through specializations, one with a name and an array form and one with neither, so the tests
 * can compare their errors. Input goes in as raw text or as parsed Json; a repeated tag is treated
 * differently by the two.
 */
#include "platform/record_variant.h"

#include <gtest/gtest.h>

namespace qiv::rec {
namespace {

struct Ping {
  uint32_t n = 0;
  std::string note;
  bool operator==(const Ping&) const = default;
  static constexpr std::string_view record_name = "Msg::Ping";
  // This goes in front of the record name in messages, as in "expected struct variant Msg::Pong
  // with 1 element".
  static constexpr std::string_view record_kind = "struct variant";
  static constexpr auto record_fields() { return std::tuple{field("n", &Ping::n), field("note", &Ping::note, Default)}; }
};

struct Pong {
  bool ok = false;
  bool operator==(const Pong&) const = default;
  static constexpr std::string_view record_name = "Msg::Pong";
  static constexpr std::string_view record_kind = "struct variant";
  static constexpr auto record_fields() { return std::tuple{field("ok", &Pong::ok)}; }
};

using Msg = std::variant<Ping, Pong>;
// The same alternatives under a tagging without a name or an array form.
struct PlainPing : Ping {};
using Plain = std::variant<PlainPing, Pong>;

}  // namespace
}  // namespace qiv::rec

template <>
struct qiv::rec::InternallyTagged<qiv::rec::Msg> {
  static constexpr std::string_view tag = "t";
  // Names pair with the variant's alternatives by position: "ping" selects Ping and "pong" selects
  // Pong.
  static constexpr std::array<std::string_view, 2> names{"ping", "pong"};
  static constexpr std::string_view name = "Msg";
  static constexpr bool sequence_form = true;
};

// Plain needs PlainPing as its own type: std::variant<Ping, Pong> would be the same type as Msg,
// and one type cannot have two specializations.
template <>
struct qiv::rec::InternallyTagged<qiv::rec::Plain> {
  static constexpr std::string_view tag = "t";
  static constexpr std::array<std::string_view, 2> names{"ping", "pong"};
};

namespace qiv::rec {
namespace {

TEST(InternallyTagged, NamedShapeErrorAndArrayForm) {
  EXPECT_EQ(from_json<Msg>(Json(3)).error(), "invalid type: integer `3`, expected internally tagged enum Msg");
  EXPECT_EQ(from_json<Plain>(Json(3)).error(), "invalid type: integer `3`, expected internally tagged enum");
  EXPECT_EQ(from_json<Plain>(Json::parse(R"(["ping",1])")).error(),
            "invalid type: sequence, expected internally tagged enum");

  // The first element is the tag and the rest fill the fields in order, so 4 goes to n and "x" to
  // note.
  auto a = from_text<Msg>(R"(["ping",4,"x"])");
  ASSERT_TRUE(a);
  EXPECT_EQ(std::get<Ping>(*a), (Ping{4, "x"}));
  auto d = from_text<Msg>(R"(["ping",4])");  // a defaulted field may be left off the end
  ASSERT_TRUE(d);
  EXPECT_EQ(std::get<Ping>(*d), (Ping{4, ""}));
  // The length leaves the tag out: ["pong"] counts as 0 elements against Pong's one field. An
  // array without even a tag reports the missing tag instead.
  EXPECT_EQ(from_json<Msg>(Json::parse(R"(["pong"])")).error(),
            "invalid length 0, expected struct variant Msg::Pong with 1 element");
  EXPECT_EQ(from_json<Msg>(Json::parse(R"([])")).error(), "missing field `t`");
  EXPECT_EQ(from_json<Msg>(Json::parse(R"([1])")).error(), "invalid type: integer `1`, expected variant identifier");
  EXPECT_FALSE(from_text<Msg>(R"(["pong",true,1])"));
}

TEST(InternallyTagged, RepeatedTagOnlyRefusedInText) {
  // The repeat is refused even though both tags say "pong". Column 25 is the closing quote of the
  // second "t".
  auto t = from_text<Msg>(R"({"t":"pong","ok":true,"t":"pong"})");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "duplicate field `t` at line 1 column 25");
  // Pong is read although "n" is not one of its fields, so the key left over from Ping is ignored.
  auto v = from_json<Msg>(Json::parse(R"({"t":"ping","n":1,"t":"pong","ok":true})"));
  ASSERT_TRUE(v);  // the parsed value kept the later tag
  EXPECT_TRUE(std::holds_alternative<Pong>(*v));
}

TEST(InternallyTagged, UnknownTagIsReportedAtItsKey) {
  // The tag may follow the fields. Column 14 is the closing quote of the key "t", not a place in
  // the value "pang".
  EXPECT_EQ(from_text<Msg>(R"({"ok":true,"t":"pang"})").error(),
            "unknown variant `pang`, expected `ping` or `pong` at line 1 column 14");
}

}  // namespace
}  // namespace qiv::rec
