/*
 * Checks the reader and writer for digest records, one JSON value per line. Each accepted line
 * goes through both parse_contract_record(), which explains a failure, and parse_record(), which
 * turns a failure into nullopt. Refusals are compared by their full text, including the column
 * where reading stopped. A record written by rec::to_json() must read back equal.
 */
#include "term/contract.h"

#include <gtest/gtest.h>

#include "platform/json.h"

namespace qiv::projection {
namespace {

// Lets a case name only the parts it cares about; tool and ts stay absent unless given.
DigestRecord rec(DigestRole role, std::string text, std::optional<ToolRef> tool = std::nullopt,
                 std::optional<std::string> ts = std::nullopt) {
  return DigestRecord{role, std::move(text), std::move(tool), std::move(ts)};
}

// A missing text reads as an empty string and a missing arg likewise, while null for tool or ts
// means absent. The array form is positional: role, text, tool, ts, with a tool as name, arg. So
// ["tool","",["Read"]] has an empty text, an empty arg and no ts.
TEST(Contract, AcceptedLines) {
  struct Case {
    std::string line;
    DigestRecord want;
  };
  const Case cases[] = {
      {R"({"role":"input","text":"hi"})", rec(DigestRole::Input, "hi")},
      {R"({"role":"agent"})", rec(DigestRole::Agent, "")},
      {R"({"role":"tool","tool":{"name":"Bash"}})", rec(DigestRole::Tool, "", ToolRef{"Bash", ""})},
      {R"({"tool":{"arg":"ls","name":"Bash","x":[1]},"role":"tool","text":"t"})",
       rec(DigestRole::Tool, "t", ToolRef{"Bash", "ls"})},
      {R"({"role":"agent","text":"a","ts":"yesterday"})", rec(DigestRole::Agent, "a", {}, "yesterday")},
      {R"({"role":"agent","text":"a","tool":null,"ts":null})", rec(DigestRole::Agent, "a")},
      // Unknown members are skipped, however often they repeat.
      {R"({"id":7,"role":"agent","id":8,"text":"a"})", rec(DigestRole::Agent, "a")},
      // JSON white space after the value, a carriage return included.
      {"{\"role\":\"agent\",\"text\":\"a\"}   ", rec(DigestRole::Agent, "a")},
      {"{\"role\":\"agent\",\"text\":\"a\"}\r", rec(DigestRole::Agent, "a")},
      {" \t{\"role\":\"agent\",\"text\":\"a\"}\r\n", rec(DigestRole::Agent, "a")},
      // The array form, trailing values left out.
      {R"(["agent","yo"])", rec(DigestRole::Agent, "yo")},
      {R"(["tool","",["Read","a.txt"],"t1"])", rec(DigestRole::Tool, "", ToolRef{"Read", "a.txt"}, "t1")},
      {R"(["tool","",["Read"]])", rec(DigestRole::Tool, "", ToolRef{"Read", ""})},
      // A tool on another role is kept; empty names are not checked.
      {R"({"role":"input","text":"go","tool":{"name":"x"}})", rec(DigestRole::Input, "go", ToolRef{"x", ""})},
      {R"({"role":"tool","tool":{"name":""}})", rec(DigestRole::Tool, "", ToolRef{"", ""})},
  };
  for (const auto& c : cases) {
    auto got = parse_contract_record(c.line);
    // Stops the test on a refusal, because the next line dereferences the result.
    ASSERT_TRUE(got) << c.line << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.line;
    EXPECT_EQ(parse_record(c.line), c.want) << c.line;
  }
}

// Columns count from 1 and point at the last character read. In {"role":"Tool"} the value takes
// columns 9 to 14, so the unknown variant is reported at 14, its closing quote. A missing field is
// noticed at the closing brace: column 12 for {"text":"x"}. A vertical tab is not JSON white
// space, so it counts as trailing characters.
TEST(Contract, RefusedLines) {
  struct Case {
    std::string line;
    std::string message;  // the whole display text
  };
  // Goes before the parser's own message for malformed lines. The missing-tool text stands without
  // it, since that line is valid JSON that breaks a rule between two fields.
  const std::string p = "not a valid contract record: ";
  const std::string missing_tool = "role \"tool\" without a `tool` object";
  // A null tool on a tool record counts as missing, but a tool of the wrong shape is malformed.
  // Null is refused for text and arg, though leaving either out is fine. Known keys may not
  // repeat, unlike unknown ones.
  const Case cases[] = {
      {R"({"role":"tool","tool":null})", missing_tool},
      {R"({"role":"tool","text":"x"})", missing_tool},
      {R"(["tool","x"])", missing_tool},
      {R"({"role":"tool","tool":{"arg":"a"}})", p + "missing field `name` at line 1 column 33"},
      {R"({"role":"tool","tool":{"name":"a","arg":null}})",
       p + "invalid type: null, expected a string at line 1 column 44"},
      {R"({"role":"tool","tool":{"name":"a","name":"b"}})", p + "duplicate field `name` at line 1 column 40"},
      {R"({"role":"Tool"})", p + "unknown variant `Tool`, expected one of `input`, `agent`, `tool` at line 1 column 14"},
      {R"({"text":"x"})", p + "missing field `role` at line 1 column 12"},
      {"this is not contract json", p + "expected ident at line 1 column 2"},
      {R"({"role":"agent"} x)", p + "trailing characters at line 1 column 18"},
      {"{\"role\":\"agent\"}\v", p + "trailing characters at line 1 column 17"},
      {R"({"role":"input","role":"agent"})", p + "duplicate field `role` at line 1 column 22"},
      {R"({"role":"agent","text":null})", p + "invalid type: null, expected a string at line 1 column 27"},
      {R"({"role":"input","ts":5})", p + "invalid type: integer `5`, expected a string at line 1 column 22"},
      {R"({"role":"tool","tool":"Bash"})", p + "invalid type: string \"Bash\", expected struct ToolRef at line 1 column 28"},
      {R"({"role":5})", p + "expected value at line 1 column 9"},
      {R"({"role":null})", p + "expected value at line 1 column 9"},
      {"[]", p + "invalid length 0, expected struct DigestRecord with 4 elements at line 1 column 2"},
      {R"({"role":"tool","tool":[]})", p + "invalid length 0, expected struct ToolRef with 2 elements at line 1 column 24"},
      {R"(["agent","yo",null,null,1])", p + "trailing characters at line 1 column 25"},
      {"7", p + "invalid type: integer `7`, expected struct DigestRecord at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto got = parse_contract_record(c.line);
    ASSERT_FALSE(got) << c.line;
    EXPECT_EQ(got.error().message(), c.message) << c.line;
    // Ties the kind to the text in both directions: MissingTool exactly when that message is
    // expected, Malformed-style text otherwise.
    EXPECT_EQ(got.error().kind == ContractError::Kind::MissingTool, c.message == missing_tool) << c.line;
    EXPECT_EQ(parse_record(c.line), std::nullopt) << c.line;
  }
}

TEST(Contract, DisplayTexts) {
  // The 35 characters are the whole sentence, which shows that no prefix is added.
  EXPECT_EQ(ContractError::missing_tool().message().size(), 35u);
  EXPECT_EQ(ContractError::malformed("boom").message(), "not a valid contract record: boom");
}

TEST(Contract, WrittenRecordReadsBack) {
  DigestRecord r = rec(DigestRole::Tool, "", ToolRef{"Bash", "ls -la"}, "2026-01-01T00:00:00Z");
  // The helper function rec above does not get in the way here: name lookup before :: ignores
  // functions.
  std::string line = json_compact(rec::to_json(r)).value();
  // An empty text is still written, whereas an absent tool or ts is left out, as the shorter
  // record below shows.
  EXPECT_EQ(line, R"({"role":"tool","text":"","tool":{"name":"Bash","arg":"ls -la"},"ts":"2026-01-01T00:00:00Z"})");
  EXPECT_EQ(parse_record(line), r);
  EXPECT_EQ(json_compact(rec::to_json(rec(DigestRole::Agent, "yo"))).value(), R"({"role":"agent","text":"yo"})");
}

}  // namespace
}  // namespace qiv::projection
