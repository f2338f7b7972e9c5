/*
 * Checks how an event too long for a byte budget is cut into numbered part lines whose pieces join
 * back to the same body. The size cases go through split_checked, which splits a text, reads the
 * lines back with parse_part and compares them with what split_header says of the whole. Other
 * cases cover texts that must stay whole, the header's own parsing, the variant that appends to a
 * buffer, and the part ids.
 */
#include "proto/chunk.h"

#include <regex>

#include <gtest/gtest.h>

#include "platform/utf8.h"
#include "proto/event.h"

namespace qiv::chunk {
namespace {

struct Part {
  size_t seq = 0, count = 0;
  std::string id, attrs, piece;
};

// The whole line must match, and as the dot matches no line feed, a raw one inside a piece fails
// too. The attributes are an optional group, so a part without them gives an empty string. A line
// that does not match gives a Part with seq 0, which split_checked's numbering check then reports
// as well.
Part parse_part(const std::string& line) {
  static const std::regex re(R"re(<EVENT-PART seq="(\d+)/(\d+)" id="([0-9a-f]{8})"(?: ([^>]*))?>(.*)</EVENT-PART>)re");
  std::smatch m;
  EXPECT_TRUE(std::regex_match(line, m, re)) << line;
  if (m.empty()) return {};
  return {std::stoul(m[1]), std::stoul(m[2]), m[3], m[4], m[5]};
}

// Splits and checks what every split must hold; returns the pieces' sizes.
std::vector<size_t> split_checked(const std::string& text, size_t budget) {
  auto lines = split_event(text, budget);
  auto h = split_header(text);
  EXPECT_TRUE(h);
  std::vector<size_t> sizes;
  std::string body;
  std::string id;
  for (size_t i = 0; i < lines.size(); ++i) {
    // The budget counts the bytes of the whole line, tags included, not those of the piece.
    EXPECT_LE(lines[i].size(), budget) << lines[i];
    Part p = parse_part(lines[i]);
    EXPECT_EQ(p.seq, i + 1);
    EXPECT_EQ(p.count, lines.size());
    // The id cannot be foretold, so the first part's id is the measure for the others.
    if (i == 0) id = p.id;
    EXPECT_EQ(p.id, id);
    // Attributes travel on the first part alone.
    EXPECT_EQ(p.attrs, i == 0 ? std::string(h->attrs) : "");
    EXPECT_TRUE(utf8::valid(p.piece)) << "cut inside a character: " << lines[i];
    body += p.piece;
    sizes.push_back(p.piece.size());
  }
  EXPECT_EQ(body, h->body);
  return sizes;
}

std::string bare_envelope(size_t body_bytes) { return "<EVENT>" + std::string(body_bytes, 'x') + "</EVENT>"; }

TEST(Chunk, FitsOrNot) {
  std::string base = event::format_msg("north", "");
  // base is the envelope around an empty body and 'b' needs no escaping, so the filler brings the
  // total to exactly 400 bytes.
  std::string at400 = event::format_msg("north", std::string(400 - base.size(), 'b'));
  ASSERT_EQ(at400.size(), 400u);
  EXPECT_EQ(split_event(at400, 400), std::vector{at400});
  std::string at401 = event::format_msg("north", std::string(401 - base.size(), 'b'));
  EXPECT_EQ(split_checked(at401, 400).size(), 2u);
}

TEST(Chunk, OtherTextsPassWhole) {
  std::string long_body(1000, 'z');
  for (std::string text : {"<EVENT-PART seq=\"1/1\" id=\"00000000\">" + long_body + "</EVENT-PART>",
                           "<EVENT type=\"msg\">" + long_body, " <EVENT type=\"msg\">" + long_body + "</EVENT>",
                           long_body, "<EVENT\ttype=\"msg\">" + long_body + "</EVENT>"}) {
    EXPECT_EQ(split_event(text, 400), std::vector{text}) << text.substr(0, 30);
  }
}

TEST(Chunk, PieceLimitsFollowTheBudget) {
  // No attributes: budget 86 leaves 30 and 31 bytes, too little to split.
  std::string text = bare_envelope(100);
  EXPECT_EQ(split_event(text, 86), std::vector{text});
  // Budget 88 leaves 32 for the first piece and 33 for each later one.
  EXPECT_EQ(split_checked(text, 88), (std::vector<size_t>{32, 33, 33, 2}));

  // "type=\"msg\" from=\"north\"" is 23 bytes: 321 for the first piece, 345 after.
  std::string msg = event::format_msg("north", std::string(1000, 'm'));
  EXPECT_EQ(split_header(msg)->attrs.size(), 23u);
  // Tags take 56 bytes beside the first piece and 55 beside a later one: 400 - 56 - 23 = 321, 400
  // - 55 = 345, and 1000 - 321 - 345 leaves 334.
  EXPECT_EQ(split_checked(msg, 400), (std::vector<size_t>{321, 345, 334}));
}

TEST(Chunk, NeverCutsACharacter) {
  std::string body;
  for (int i = 0; i < 200; ++i) body += "漢";  // 3 bytes each
  std::string text = "<EVENT>" + body + "</EVENT>";
  auto sizes = split_checked(text, 88);
  ASSERT_GE(sizes.size(), 2u);
  EXPECT_EQ(sizes[0], 30u);  // 32 moved back to a character start
  // 33 bytes are eleven whole characters, so this cut stays where the limit puts it.
  EXPECT_EQ(sizes[1], 33u);
  std::string mixed = "<EVENT type=\"msg\">" + std::string(319, 'a') + "é漢🎉" + std::string(500, 'b') + "</EVENT>";
  split_checked(mixed, 400);
}

TEST(Chunk, EscapedBodyIsSlicedAsIs) {
  std::string msg = event::format_msg("north", std::string(300, '&') + "\n" + std::string(300, '<'));
  auto lines = split_event(msg, 400);
  ASSERT_GT(lines.size(), 1u);
  std::string joined;
  for (const auto& l : lines) joined += parse_part(l).piece;
  // The cut works on escaped text and may fall inside an entity such as &amp;, so the pieces are
  // joined first and compared in escaped form.
  EXPECT_EQ("<EVENT " + std::string(split_header(msg)->attrs) + ">" + joined + "</EVENT>", msg);
}

TEST(Chunk, HeaderParts) {
  auto h = split_header("<EVENT  type=\"a\"  >body</EVENT>");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->name, "EVENT");
  EXPECT_EQ(h->attrs, "type=\"a\"");
  EXPECT_EQ(h->body, "body");
  // Here the name runs on past EVENT; in the next text the opening tag has no closing bracket of
  // its own.
  EXPECT_FALSE(split_header("<EVENTS a=\"1\">b</EVENT>"));
  EXPECT_FALSE(split_header("<EVENT a=\"1\"</EVENT>x"));
  // Only white space around the tag: nothing to cut, so the text stays whole.
  std::string padded = "<EVENT" + std::string(500, ' ') + "></EVENT>";
  EXPECT_EQ(split_event(padded, 100), std::vector{padded});
}

// The lines appended in place are split_event's lines, each ended by a line feed (the
// part ids aside, which come from the clock); a text that goes whole goes whole.
TEST(Chunk, AppendedLinesAreTheSplitLines) {
  const std::string with_attrs = event::format_msg("north", std::string(5000, 'y') + "\u00e9" + std::string(900, 'z'));
  for (const std::string& text : {with_attrs, bare_envelope(3000), bare_envelope(10), std::string("plain text")}) {
    auto lines = split_event(text, 400);
    std::string out = "before\n";
    append_event_lines(out, text, 400);
    ASSERT_TRUE(out.starts_with("before\n"));
    std::vector<std::string> appended;
    // Starts at 7, the length of "before\n". Text after the last line feed would be dropped here,
    // which is why the ends_with check follows.
    for (size_t at = 7, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
      appended.push_back(out.substr(at, nl - at));
    ASSERT_TRUE(out.ends_with("\n"));
    ASSERT_EQ(appended.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines.size() == 1) {
        EXPECT_EQ(appended[i], lines[i]);
        continue;
      }
      Part a = parse_part(appended[i]), b = parse_part(lines[i]);
      EXPECT_EQ(std::tie(a.seq, a.count, a.attrs, a.piece), std::tie(b.seq, b.count, b.attrs, b.piece));
      EXPECT_EQ(a.id, parse_part(appended[0]).id);
    }
  }
}

TEST(Chunk, PartIds) {
  EXPECT_EQ(part_id_at(0), "00000000");
  // Ids are padded to eight hex digits; the one for 2 is twice the one for 1.
  EXPECT_EQ(part_id_at(1), "7f4a7c15");
  EXPECT_EQ(part_id_at(2), "fe94f82a");
  std::string id = part_id();
  EXPECT_EQ(id.size(), 8u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace qiv::chunk
