/*
 * Checks the line form of two newline-terminated JSON records, WanMessage and NotifRecord. A
 * WanMessage can be written and read in two ways: by the general ndjson code, or directly by
 * wan_message_line and read_wan_message_line. The tests hold the direct pair to the general pair:
 * the written bytes must be equal, and a line the direct reader takes must give the same record.
 * NotifRecord goes through the general code alone, and its refused lines are made by editing one
 * good row text.
 */
#include "net/feed_records.h"

#include <gtest/gtest.h>

#include "wire_cases.h"

namespace qiv::wire {
namespace {

using testing::read_line;
using testing::round_trips;

// A fragment without the outer braces, so that a test can put `kind` before it, after it or
// nowhere. The row's own closing brace is its last character, which the insertion of an extra
// member relies on. `seen` is written b, a here, while sample_row lists a, b: the two must still
// compare equal once read.
const char* kRow =
    R"("row":{"notif_id":"n1:7","subnet":"lab","kind":"consent","from_id":"ann","body":"ok?","created_ms":5,)"
    R"("dismissed":false,"seen":["b","a"],"last_surfaced_ms":0})";

// The row kRow spells out, filled by position, so a change to the field order of NotifRow has to
// be followed here.
notif::NotifRow sample_row() {
  return {"n1:7", "lab", "consent", "ann", "ok?", 5, false, {"a", "b"}, 0};
}

// A long body with every kind of byte the writer escapes or passes, at offsets all
// around the 8- and 16-byte steps of a scan.
std::string escapes_body() {
  std::string body;
  // Thirteen entries against 37 run lengths: the two numbers share no factor, so each entry comes
  // to follow each run of 0 to 36 letters once in 481 rounds. That takes 9583 bytes, and the 128
  // KiB body holds more than thirteen such cycles.
  const std::string_view specials[] = {"\"", "\\", "\n", "\r", "\t", "\b", "\x01", "\x1f", "\x7f", "é", "€", "😀", "<EVENT>"};
  // The size is tested before each append, so the body ends at or a few bytes past 1 << 17, never
  // in the middle of a multibyte character.
  for (size_t i = 0; body.size() < (1u << 17); ++i) {
    body.append(i % 37, 'a');
    body += specials[i % std::size(specials)];
  }
  return body;
}

// Fields are matched by member name, not by place. The all-empty message shows that an empty text
// is a value and not a missing member.
TEST(WanMessage, MembersInAnyOrderReadTheSame) {
  auto m = read_line<WanMessage>(R"({"op_id":"o","body":"b","from":"f","target":"t"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (WanMessage{"t", "f", "b", "o"}));
  EXPECT_TRUE(round_trips(WanMessage{"", "", "", ""}));
}

TEST(WanMessage, ItsLineWrittenStraightFromTheTextsIsTheRecordWritersLine) {
  const std::string long_body = escapes_body();
  // The explicit length keeps the text from stopping at its first NUL. Thirteen also counts the
  // literal's terminator, so this body has one NUL inside and another at its very end.
  const std::string bodies[] = {"", "plain", "a \"quoted\" \\ line\nand more", long_body, std::string(1 << 20, 'x'),
                                "bad \xff\xfe utf-8", std::string("nul \0 inside", 13)};
  for (const auto& body : bodies) {
    const std::string want = ndjson::encode_record(WanMessage{"carol", "alice@0a1b2c3d", body, "n:cli:7"});
    EXPECT_EQ(wan_message_line("carol", "alice@0a1b2c3d", body, "n:cli:7"), want) << body.substr(0, 40);
  }
  // Invalid UTF-8 in any member is written as the record writer writes it (U+FFFD).
  EXPECT_EQ(wan_message_line("t\xc3", "f", "b", "o"), ndjson::encode_record(WanMessage{"t\xc3", "f", "b", "o"}));
  // A continuation byte with no lead, in the last member; the check before it has a lead byte with
  // nothing after it, in the first.
  EXPECT_EQ(wan_message_line("t", "f", "b", "o\x80"), ndjson::encode_record(WanMessage{"t", "f", "b", "o\x80"}));
  auto back = read_line<WanMessage>(wan_message_line("t", "f", long_body, "o"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->body, long_body);
}

// Every line the straight reader takes is the one record the general reader makes of
// it, and it takes every line the writer writes. Lines of any other shape are left to
// the general reader, whatever it makes of them.
TEST(WanMessage, ALineReadStraightIsTheRecordTheGeneralReaderMakes) {
  const std::string long_body = escapes_body();
  // A fresh buffer for each call, so no unfinished text from one case can join the next.
  auto general = [](std::string_view line) {
    ndjson::RecvBuffer buf;
    return ndjson::read_record<WanMessage>(buf, line);
  };
  // Written by the writer (escapes of every kind among them): each is read straight.
  const std::string written[] = {"", "plain", long_body, std::string(1 << 20, 'x'), std::string("nul \0 inside", 12)};
  for (const auto& body : written) {
    const std::string line = wan_message_line("carol", "alice@0a1b2c3d", body, "n:cli:7");
    auto got = read_wan_message_line(line);
    ASSERT_TRUE(got) << body.substr(0, 40);
    EXPECT_EQ(*got, (WanMessage{"carol", "alice@0a1b2c3d", body, "n:cli:7"}));
  }
  // `straight` tells only whether the direct reader takes the line. False does not mean the line
  // is invalid: the one with `from` before `target` is a good message that the general reader
  // would take.
  struct Case {
    std::string line;
    bool straight;
  };
  // Two layouts are taken: target, from, body, op_id, and the same with op_id before body. Any
  // other order, a missing, extra or repeated member, a space before the line feed or a second
  // line is refused. So are texts that cannot be copied as they stand: an unknown escape, a body
  // ending in a backslash, a raw line break, and a two-byte lead (\xc3) followed by an escape
  // instead of its second byte.
  const Case cases[] = {
      {R"({"target":"t","from":"f","body":"a\"b\\c\/d\be\ff\ng\rh\ti\u00e9\ud83d\ude00","op_id":"o"})" "\n", true},
      {R"({"target":"t","from":"f","body":"b","op_id":"o"})", false},  // no line feed: not yet a line
      {R"({"target":"t","from":"f","body":"b","op_id":"o"} )" "\n", false},
      {R"({"from":"f","target":"t","body":"b","op_id":"o"})" "\n", false},
      {R"({"target":"t","from":"f","body":"b","op_id":"o","x":1})" "\n", false},
      {R"({"target":"t","from":"f","body":"b"})" "\n", false},
      {R"({"target":"t","from":"f","body":"b\q","op_id":"o"})" "\n", false},
      {R"({"target":"t","from":"f","body":"\ud83d","op_id":"o"})" "\n", false},  // a lone surrogate
      {R"({"target":"t","from":"f","body":"b\)" "\n", false},
      {"{\"target\":\"t\",\"from\":\"f\",\"body\":\"raw\nbreak\",\"op_id\":\"o\"}\n", false},
      {"{\"target\":\"t\",\"from\":\"f\",\"body\":\"bad \xff utf-8\",\"op_id\":\"o\"}\n", false},
      {"{\"target\":\"t\",\"from\":\"f\",\"body\":\"cut \xc3\\n\",\"op_id\":\"o\"}\n", false},
      {R"({"target":"t","from":"f","body":"b","op_id":"o"})" "\n" R"({"target":"u","from":"f","body":"b","op_id":"o"})" "\n",
       false},
      // The key before the body: taken the same way, long or short, escapes or none.
      {R"({"target":"t","from":"f","op_id":"o","body":"b"})" "\n", true},
      {R"({"target":"t","from":"f","op_id":"","body":""})" "\n", true},
      {"{\"target\":\"t\",\"from\":\"f\",\"op_id\":\"n:cli:7\",\"body\":\"" + std::string(1 << 20, 'x') + "\"}\n", true},
      {R"({"target":"t","from":"f","op_id":"o","body":"a\"b\u00e9\n"})" "\n", true},
      {R"({"target":"t","from":"f","op_id":"o","body":"b","op_id":"p"})" "\n", false},
      {R"({"target":"t","from":"f","op_id":"o","body":"b","x":1})" "\n", false},
      {R"({"target":"t","from":"f","op_id":"o"})" "\n", false},
      {R"({"target":"t","op_id":"o","from":"f","body":"b"})" "\n", false},
      {R"({"target":"t","from":"f","op_id":1,"body":"b"})" "\n", false},
  };
  for (const auto& c : cases) {
    auto got = read_wan_message_line(c.line);
    EXPECT_EQ(got.has_value(), c.straight) << c.line;
    // A refused line has nothing to compare; only a taken one must match the general reader, which
    // has to find exactly one record in it.
    if (!got) continue;
    auto want = general(c.line);
    ASSERT_EQ(want.size(), 1u) << c.line;
    EXPECT_EQ(*got, want[0]) << c.line;
  }
}

TEST(WanMessage, LinesThatAreNoMessage) {
  const char* cases[] = {
      R"({"target":"t","from":"f","body":"b"})",                        // op_id missing
      R"({"target":"t","target":"u","from":"f","body":"b","op_id":"o"})",  // target twice
      R"({"target":1,"from":"f","body":"b","op_id":"o"})",               // wrong type
      R"({"target":null,"from":"f","body":"b","op_id":"o"})",            // null is no text
  };
  for (const char* c : cases) EXPECT_FALSE(read_line<WanMessage>(c)) << c;
}

// The first line lacks op_id and the second is whole. Only the bad line is lost, so one record
// comes back from the one chunk.
TEST(WanMessage, DroppedLineDoesNotEndTheChunk) {
  ndjson::RecvBuffer buf;
  auto got = ndjson::read_record<WanMessage>(
      buf, "{\"target\":\"t\",\"from\":\"f\",\"body\":\"b\"}\n{\"target\":\"t\",\"from\":\"f\",\"body\":\"b\",\"op_id\":\"o\"}\n");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].op_id, "o");
}

// WanMessage has no tag, so `kind` is just another unknown member, whatever its value.
TEST(WanMessage, KindAndOtherUnknownMembersAreIgnored) {
  auto m = read_line<WanMessage>(R"({"kind":"row","target":"t","from":"f","body":"b","op_id":"o","x":[1]})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->target, "t");
}

// Seven bytes end inside the first key, after `{"targe`. The same buffer must be passed to both
// calls, since it keeps that piece until the rest arrives.
TEST(WanMessage, LineSplitAcrossChunksReadsOnceItsLineFeedArrives) {
  std::string text = ndjson::encode_record(WanMessage{"t", "f", "b", "o"});
  ndjson::RecvBuffer buf;
  EXPECT_TRUE(ndjson::read_record<WanMessage>(buf, text.substr(0, 7)).empty());
  EXPECT_EQ(ndjson::read_record<WanMessage>(buf, text.substr(7)).size(), 1u);
}

TEST(NotifRecord, WrittenWithKindFirstAndRowInDeclaredOrder) {
  EXPECT_EQ(ndjson::encode_record(NotifRecord{NotifRowRecord{sample_row()}}),
            "{\"kind\":\"row\",\"row\":{\"notif_id\":\"n1:7\",\"subnet\":\"lab\",\"kind\":\"consent\",\"from_id\":"
            "\"ann\",\"body\":\"ok?\",\"created_ms\":5,\"dismissed\":false,\"seen\":[\"a\",\"b\"],"
            "\"last_surfaced_ms\":0}}\n");
  EXPECT_TRUE(round_trips(NotifRecord{NotifRowRecord{sample_row()}}));
}

TEST(NotifRecord, ReadsWithKindAnywhereAndExtraMembersIgnored) {
  std::string row = kRow;
  auto a = read_line<NotifRecord>("{" + row + ",\"kind\":\"row\"}");
  ASSERT_TRUE(a);
  EXPECT_EQ(std::get<NotifRowRecord>(*a).row, sample_row());
  std::string extra = row;
  // Goes in just before the row's closing brace, so `later` is an unknown member of the row
  // itself, while `v` and `z` are unknown members of the record around it.
  extra.insert(extra.size() - 1, ",\"later\":{\"a\":1}");
  auto b = read_line<NotifRecord>("{\"kind\":\"row\",\"v\":2," + extra + ",\"z\":null}");
  ASSERT_TRUE(b);
  EXPECT_EQ(std::get<NotifRowRecord>(*b).row, sample_row());
}

TEST(NotifRecord, LinesThatAreNoRecord) {
  std::string row = kRow;
  // The needle starts with a comma, so this can remove any member but the row's first. Both the
  // name and the value must be spelled as in kRow.
  auto without = [&](std::string_view member, std::string_view value) {
    std::string r = row;
    std::string needle = std::string(",\"") + std::string(member) + "\":" + std::string(value);
    auto pos = r.find(needle);
    EXPECT_NE(pos, std::string::npos) << member;
    r.erase(pos, needle.size());
    return r;
  };
  // `from` must occur in kRow: otherwise find gives npos and replace throws std::out_of_range.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string r = row;
    r.replace(r.find(from), from.size(), to);
    return r;
  };
  // Each line has one thing wrong. Tag values are case-sensitive, and a repeated member is refused
  // at either level. created_ms must be a whole number from 0 to 2^64 - 1, so -5, 5.5 and
  // 18446744073709551616 (2^64) all fail.
  const std::string cases[] = {
      "{\"kind\":\"Row\"," + row + "}",
      "{\"kind\":\"rows\"," + row + "}",
      "{" + row + "}",                                     // no kind
      "{\"kind\":\"row\",\"kind\":\"row\"," + row + "}",   // kind twice
      "{\"kind\":\"row\"," + row + "," + row + "}",         // row twice
      "{\"kind\":\"row\"," + without("seen", "[\"b\",\"a\"]") + "}",
      "{\"kind\":\"row\"," + replaced("\"created_ms\":5", "\"created_ms\":-5") + "}",
      "{\"kind\":\"row\"," + replaced("\"created_ms\":5", "\"created_ms\":5.5") + "}",
      "{\"kind\":\"row\"," + replaced("\"created_ms\":5", "\"created_ms\":18446744073709551616") + "}",
      "{\"kind\":\"row\"," + replaced("\"body\":\"ok?\"", "\"body\":\"ok?\",\"body\":\"x\"") + "}",
      "{\"kind\":1," + row + "}",
  };
  for (const auto& c : cases) EXPECT_FALSE(read_line<NotifRecord>(c)) << c;
  // The largest value that fits, one below the refused one. It also shows that the edited text is
  // otherwise good, so the refusal above comes from the number.
  EXPECT_TRUE(read_line<NotifRecord>(
      "{\"kind\":\"row\"," + replaced("\"created_ms\":5", "\"created_ms\":18446744073709551615") + "}"));
}

}  // namespace
}  // namespace qiv::wire
