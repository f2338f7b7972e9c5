/*
 * Checks how transcript records become turns of agent text and grouped tool calls, how tool
 * arguments are cut, and how raw lines are parsed before that projection. Small builders make the
 * input records and the expected turns, so a case compares whole values with one equality check.
 * The first tests feed records straight to project_transcript, and the table for shorten_arg
 * checks the cutting on its own. The last ones go through project_lines, which also returns a
 * report of what was parsed and dropped.
 */
#include "term/projection.h"

#include <gtest/gtest.h>

namespace qiv::projection {
namespace {

DigestRecord in(std::string t) { return {DigestRole::Input, std::move(t), {}, {}}; }
DigestRecord agent(std::string t) { return {DigestRole::Agent, std::move(t), {}, {}}; }
DigestRecord tool(std::string name, std::string arg = "") {
  return {DigestRole::Tool, "", ToolRef{std::move(name), std::move(arg)}, {}};
}
// The text is non-empty on purpose: a projection that fell back on it for a missing tool would add
// an item and fail the cases.
DigestRecord toolless() { return {DigestRole::Tool, "ignored", {}, {}}; }

DigestItem A(std::string t) { return {DigestItem::Agent{std::move(t)}}; }
// One call builds one group, so T({"x", "y"}) is a collapsed sprint while T({"x"}), T({"y"}) is
// two separate ones. Arguments are left empty, so this matches only tools recorded without one.
DigestItem T(std::vector<std::string> names) {
  DigestItem::Tools g;
  for (auto& n : names) g.calls.push_back(ToolCall{std::move(n), ""});
  return {g};
}
// A nullopt input means the turn began without an input record, which is distinct from an empty
// input string.
DigestTurn turn(std::optional<std::string> input, std::vector<DigestItem> items = {}) {
  return {std::move(input), std::move(items)};
}

// Cases that pass {} as their options rely on these defaults.
TEST(Projection, DefaultOptions) {
  DigestOptions o;
  EXPECT_EQ(o.window_turns, 3u);
  EXPECT_EQ(o.arg_truncation, 25u);
  EXPECT_TRUE(o.sprint_collapse);
}

TEST(Projection, GroupsRecordsIntoTurns) {
  // Only the collapse flag differs from the defaults. The window of three still applies, but no
  // case yields more than two turns, so it cuts nothing here.
  DigestOptions off;
  off.sprint_collapse = false;
  struct Case {
    const char* name;
    std::vector<DigestRecord> records;
    DigestOptions options;
    std::vector<DigestTurn> want;
  };
  const Case cases[] = {
      {"nothing", {}, {}, {}},
      {"empty agent text opens nothing", {agent("")}, {}, {}},
      {"a tool record without a tool opens nothing", {toolless()}, {}, {}},
      {"leading turn without input", {agent("yo")}, {}, {turn(std::nullopt, {A("yo")})}},
      {"white space is not empty", {agent(" ")}, {}, {turn(std::nullopt, {A(" ")})}},
      {"input then agent", {in("hi"), agent("yo")}, {}, {turn("hi", {A("yo")})}},
      {"inputs without items", {in("A"), in("B")}, {}, {turn("A"), turn("B")}},
      {"empty input still opens a turn", {in(""), agent("")}, {}, {turn("")}},
      {"leading turn takes part", {agent("a"), in("B")}, {}, {turn(std::nullopt, {A("a")}), turn("B")}},
      {"sprints collapse",
       {in("go"), tool("x"), tool("y"), agent("z"), tool("w")},
       {},
       {turn("go", {T({"x", "y"}), A("z"), T({"w"})})}},
      {"sprints kept apart",
       {in("go"), tool("x"), tool("y"), agent("z"), tool("w")},
       off,
       {turn("go", {T({"x"}), T({"y"}), A("z"), T({"w"})})}},
      {"skipped records do not end a sprint",
       {tool("x"), agent(""), toolless(), tool("y")},
       {},
       {turn(std::nullopt, {T({"x", "y"})})}},
      {"an input ends a sprint", {tool("x"), in("B"), tool("y")}, {}, {turn(std::nullopt, {T({"x"})}), turn("B", {T({"y"})})}},
      {"unused members are ignored",
       {{DigestRole::Input, "hi", ToolRef{"t", "a"}, "ts"}, {DigestRole::Agent, "yo", ToolRef{"t", "a"}, "ts"},
        {DigestRole::Tool, "said", ToolRef{"t", ""}, "ts"}},
       {},
       {turn("hi", {A("yo"), T({"t"})})}},
  };
  for (const auto& c : cases) EXPECT_EQ(project_transcript(c.records, c.options), c.want) << c.name;
}

TEST(Projection, KeepsTheNewestTurns) {
  std::vector<DigestRecord> five = {in("1"), in("2"), in("3"), in("4"), in("5")};
  auto window = [&](uint64_t n) {
    DigestOptions o;
    o.window_turns = n;
    std::vector<std::string> inputs;
    // Every record in five is an input, so each turn has one and the dereference is valid.
    for (const auto& t : project_transcript(five, o)) inputs.push_back(*t.input);
    return inputs;
  };
  EXPECT_EQ(window(3), (std::vector<std::string>{"3", "4", "5"}));
  EXPECT_EQ(window(5), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  EXPECT_EQ(window(6), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  EXPECT_EQ(window(1), (std::vector<std::string>{"5"}));
  // Zero keeps no turns at all; it does not mean unlimited.
  EXPECT_EQ(window(0), (std::vector<std::string>{}));
}

TEST(Projection, ToolArgumentsAreShortened) {
  DigestOptions o;
  o.arg_truncation = 3;
  // Trimming comes before cutting: "ls -la" is six characters, the limit of 3 keeps "ls " with its
  // inner space, and the ellipsis follows.
  auto turns = project_transcript(std::vector{tool("Bash", "  ls -la ")}, o);
  ASSERT_EQ(turns.size(), 1u);
  // Spelled out because T leaves every argument empty.
  std::vector<DigestItem> want = {DigestItem{DigestItem::Tools{{ToolCall{"Bash", "ls \u2026"}}}}};
  EXPECT_EQ(turns[0].items, want);
}

TEST(ShortenArg, Table) {
  const std::string ell = "\u2026";
  // This character takes three bytes in UTF-8, so cjk30 is 90 bytes long. Counting bytes would
  // stop at 25, inside the ninth character; the expected result keeps 25 whole ones.
  std::string cjk30, cjk25;
  for (int i = 0; i < 30; ++i) cjk30 += "\u6F22";
  for (int i = 0; i < 25; ++i) cjk25 += "\u6F22";
  struct Case {
    std::string arg;
    uint64_t limit;
    std::string want;
  };
  // The ellipsis comes on top of the limit, so 26 letters at limit 25 give 25 letters plus the
  // mark. It appears only if something was cut after trimming: at limit 0, blanks give an empty
  // string but "x" gives the bare mark.
  const Case cases[] = {
      {std::string(25, 'a'), 25, std::string(25, 'a')},
      {std::string(26, 'a'), 25, std::string(25, 'a') + ell},
      {"  ls -la  ", 25, "ls -la"},
      {cjk30, 25, cjk25 + ell},
      {"   \t\n", 25, ""},
      {"   ", 0, ""},
      {"", 0, ""},
      {"x", 0, ell},
      {"\u3000\u00A0\u2003wide\u205F\u0085\u000B", 25, "wide"},
      {"a\u200Bb", 25, "a\u200Bb"},  // zero width space is not White_Space
      {"ab " + std::string("cd"), 3, "ab " + ell},
      {"\xFF\xFE", 1, "\xFF" + ell},  // malformed bytes count one each and are kept
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shorten_arg(c.arg, c.limit), c.want) << c.arg << " / " << c.limit;
  }
}

TEST(ProjectLines, NumbersEveryLineAndKeepsDroppedText) {
  // Eight lines: two parse, three are dropped and three are blank, the seventh being only a
  // no-break space and a carriage return. Blank lines appear in neither count but still advance
  // the numbering, which starts at 1.
  std::vector<std::string> lines = {
      R"({"role":"input","text":"hi"})",
      "",
      "this is not contract json",
      "   ",
      R"(  {"role":"tool"})",
      R"({"role":"agent","text":"yo"})",
      "\u00A0\r",
      "  nope",
  };
  auto p = project_lines(lines, DigestOptions{});
  EXPECT_EQ(p.report.parsed, 2u);
  ASSERT_EQ(p.report.dropped.size(), 3u);
  EXPECT_EQ(p.report.dropped[0].line, 3u);
  EXPECT_EQ(p.report.dropped[0].text, "this is not contract json");
  EXPECT_EQ(p.report.dropped[0].reason.kind, ContractError::Kind::Malformed);
  EXPECT_TRUE(p.report.dropped[0].reason.message().starts_with("not a valid contract record: "));
  // Valid JSON can still be dropped, here with its own reason for the missing tool. The text keeps
  // its leading spaces.
  EXPECT_EQ(p.report.dropped[1], (DroppedLine{5, R"(  {"role":"tool"})", ContractError::missing_tool()}));
  EXPECT_EQ(p.report.dropped[2].line, 8u);
  EXPECT_EQ(p.report.dropped[2].text, "  nope");
  EXPECT_EQ(p.turns, std::vector{turn("hi", {A("yo")})});
}

TEST(ProjectLines, TheIssueExampleAndBlankInput) {
  std::vector<std::string_view> lines = {R"({"role":"agent","text":"a"})", "", "this is not contract json"};
  auto p = project_lines(lines, DigestOptions{});
  EXPECT_EQ(p.report.parsed, 1u);
  ASSERT_EQ(p.report.dropped.size(), 1u);
  EXPECT_EQ(p.report.dropped[0].line, 3u);

  std::vector<std::string> blank = {"", " ", "\t\r"};
  auto b = project_lines(blank, DigestOptions{});
  // Blank lines are neither parsed nor dropped, so the report equals a fresh one.
  EXPECT_EQ(b.report, ParseReport{});
  EXPECT_TRUE(b.turns.empty());
}

TEST(ProjectLines, OptionsReachTheProjection) {
  std::vector<std::string> lines = {
      R"({"role":"input","text":"1"})",
      R"({"role":"tool","tool":{"name":"x","arg":"abcdef"}})",
      R"({"role":"tool","tool":{"name":"y"}})",
      R"({"role":"input","text":"2"})",
  };
  // In order: a window of one turn, arguments cut at two characters, no collapsing. The window
  // leaves only turn "2", so both tools vanish with turn "1".
  DigestOptions o{1, 2, false};
  EXPECT_EQ(project_lines(lines, o).turns, std::vector{turn("2")});
  o.window_turns = 2;
  auto p = project_lines(lines, o);
  ASSERT_EQ(p.turns.size(), 2u);
  // With both turns kept, "abcdef" is cut to two characters plus the mark, the absent argument
  // becomes an empty string, and the neighbouring tools stay in separate groups.
  std::vector<DigestItem> want = {DigestItem{DigestItem::Tools{{ToolCall{"x", "ab\u2026"}}}},
                                  DigestItem{DigestItem::Tools{{ToolCall{"y", ""}}}}};
  EXPECT_EQ(p.turns[0].items, want);
}

}  // namespace
}  // namespace qiv::projection
