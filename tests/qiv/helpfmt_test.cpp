/*
 * Pins the rule that decides whether help output is coloured, and the renderer that turns light
 * markup into plain or ANSI-coloured text. Both are driven by tables, and the markup inputs are
 * rendered once with colour off and once with it on, so recognised markers must go either way
 * while escape codes are added only in colour. The closing-marker search is tested by itself and
 * follows the same line-break rule as the spans.
 */
#include "qiv/howto/helpfmt.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qiv::helpfmt {
namespace {

// The optionals keep an absent variable (nullopt) apart from one set to an empty string.
struct ColorCase {
  bool terminal;
  bool no_color;
  std::optional<std::string_view> clicolor;
  std::optional<std::string_view> force;
  bool expected;
};

// The rows fix an order of precedence. A force value other than empty or "0" wins even over
// no_color; next no_color turns colour off, then clicolor "0" does, and otherwise the terminal
// flag decides. So {false, true, "0", "1"} is true, while {true, true, absent, "0"} falls through
// to no_color and is false.
TEST(ColorRule, TruthTable) {
  const ColorCase cases[] = {
      {true, false, std::nullopt, std::nullopt, true},
      {false, false, std::nullopt, std::nullopt, false},
      {true, true, std::nullopt, std::nullopt, false},
      {true, false, "0", std::nullopt, false},
      {true, false, "1", std::nullopt, true},
      {false, true, "0", "1", true},
      {false, false, std::nullopt, "0", false},
      {false, false, std::nullopt, "", false},
      {false, false, "1", std::nullopt, false},  // CLICOLOR never turns colour on by itself
      {false, false, std::nullopt, " 0", true},  // exact comparison: " 0" forces
      {false, false, std::nullopt, "00", true},
      {true, false, "false", std::nullopt, true},
      {true, true, std::nullopt, "0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(color_enabled(c.terminal, c.no_color, c.clicolor, c.force), c.expected)
        << "terminal=" << c.terminal << " no_color=" << c.no_color
        << " clicolor=" << c.clicolor.value_or("<absent>") << " force=" << c.force.value_or("<absent>");
  }
}

struct MarkupCase {
  std::string in;
  std::string plain;
  std::string colored;
};

// Bold and cyan have their own closing codes (22 and 39) instead of a full reset, so ending a code
// span inside bold text leaves the bold on: "**`x`**" becomes B C x c b.
const std::string B = "\x1b[1m", b = "\x1b[22m", C = "\x1b[36m", c = "\x1b[39m";

// A span may wrap when the next line is indented, but a line feed followed by unindented text, a
// blank line or the closing marker leaves the markers as literal text. Unclosed and empty spans
// also stay literal, and markup inside backticks is not read.
TEST(RenderMarkup, Cases) {
  const std::string usage = "Usage: qiv <COMMAND>\n\nOptions:\n  -h, --help  Print help\n";
  const MarkupCase cases[] = {
      {usage, usage, usage},
      {"a **b** c", "a b c", "a " + B + "b" + b + " c"},
      {"run `qiv go`", "run qiv go", "run " + C + "qiv go" + c},
      {"see [docs](https://example.invalid/x) now", "see docs now", "see docs now"},
      {"**`x`**", "x", B + C + "x" + c + b},
      {"**by\n  link alone**", "by\n  link alone", B + "by\n  link alone" + b},
      {"drained by `api drive-poll\n   --link`", "drained by api drive-poll\n   --link",
       "drained by " + C + "api drive-poll\n   --link" + c},
      {"**a\n  b**", "a\n  b", B + "a\n  b" + b},
      {"a **b\nc** d", "a **b\nc** d", "a **b\nc** d"},
      {"a `b\nc` d", "a `b\nc` d", "a `b\nc` d"},
      {"**x\n\n  y**", "**x\n\n  y**", "**x\n\n  y**"},
      {"**x\n**", "**x\n**", "**x\n**"},  // a line feed ending the content is a hard break
      {"a ** b", "a ** b", "a ** b"},
      {"****", "****", "****"},
      {"[x] not a link", "[x] not a link", "[x] not a link"},
      {"a ` b", "a ` b", "a ` b"},
      {"``", "``", "``"},
      {"[](t)", "", ""},
      {"# how-to: live\nbody", "how-to: live\nbody", B + "how-to: live" + b + "\nbody"},
      {"## run `qiv`", "run qiv", B + "run " + C + "qiv" + c + b},
      {"see issue #42", "see issue #42", "see issue #42"},
      {"#nospace", "#nospace", "#nospace"},
      {"####### seven", "####### seven", "####### seven"},
      {"x\n# h", "x\nh", "x\n" + B + "h" + b},
      {"# ", "", B + b},
      {"\x1b[31mred **still bold**\x1b[0m", "\x1b[31mred still bold\x1b[0m",
       "\x1b[31mred " + B + "still bold" + b + "\x1b[0m"},
      {"détacher · `d`", "détacher · d", "détacher · " + C + "d" + c},
      {"`a **b** c`", "a **b** c", C + "a **b** c" + c},
  };
  for (const auto& m : cases) {
    EXPECT_EQ(render_markup(m.in, false), m.plain) << m.in;
    EXPECT_EQ(render_markup(m.in, true), m.colored) << m.in;
  }
}

TEST(RenderMarkup, EscapeWithoutLetterRunsToTheEnd) {
  // Everything after ESC "[" up to a letter is the sequence; with no letter it runs out.
  EXPECT_EQ(render_markup("\x1b[1**x**", true), "\x1b[1**x**");
  // Here the m ends the sequence, so the ** pair after it is read as markup.
  EXPECT_EQ(render_markup("\x1b[1m**x**", true), "\x1b[1m" + B + "x" + b);
  // An ESC without "[" starts no sequence; it passes through even with colour off, and the bold
  // markers after it are still removed.
  EXPECT_EQ(render_markup("\x1bx **y**", false), "\x1bx y");
}

// The leading token must come out byte for byte in both modes, so a program matching on it is not
// upset by colour; only the code span changes.
TEST(RenderMarkup, DualContractLineKeepsItsToken) {
  std::string plain = render_markup("ENDPOINT_RUN_STARTED:abc@host (attach with `qiv rc abc@host`)", false);
  EXPECT_EQ(plain, "ENDPOINT_RUN_STARTED:abc@host (attach with qiv rc abc@host)");
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  std::string colored = render_markup("ENDPOINT_RUN_STARTED:x (attach with `qiv rc x`)", true);
  EXPECT_EQ(colored, "ENDPOINT_RUN_STARTED:x (attach with " + C + "qiv rc x" + c + ")");
}

TEST(RenderMarkup, HowToRefusalHasNoMarkers) {
  std::string out = render_markup("NO_SUCH_TOPIC:foo — topics:\n  send  `qiv send`\n", false);
  EXPECT_TRUE(out.starts_with("NO_SUCH_TOPIC:foo"));
  EXPECT_EQ(out.find('`'), std::string::npos);
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

// Offsets count from the start of the text: in "a\n b`" the line feed is at 1, the indent at 2 and
// the backtick at 4. Without the indent the search gives up at the line feed, and a start beyond
// the end yields nullopt.
TEST(FindClose, FirstOccurrenceOnly) {
  EXPECT_EQ(find_close("ab`cd`", 0, "`"), 2u);
  EXPECT_EQ(find_close("a\n b`", 0, "`"), 4u);
  EXPECT_EQ(find_close("a\tb\n\tc]", 0, "]"), 6u);
  EXPECT_EQ(find_close("a\nb`", 0, "`"), std::nullopt);
  EXPECT_EQ(find_close("abc", 0, "`"), std::nullopt);
  EXPECT_EQ(find_close("abc", 9, "`"), std::nullopt);
}

}  // namespace
}  // namespace qiv::helpfmt
