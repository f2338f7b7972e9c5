// The digest text: collapsed inputs and texts, tool lists, rules and tagged lines.
#include "daemon/session/digest_render.h"

#include <gtest/gtest.h>

namespace qiv::digesthub {
namespace {

using projection::DigestItem;
using projection::DigestTurn;
using projection::ToolCall;

DigestItem agent(std::string t) { return {DigestItem::Agent{std::move(t)}}; }

TEST(DigestRender, TurnsRenderAsTheirLines) {
  std::vector<DigestTurn> view{
      {std::string("  fix \n\n the   build "),
       {agent("on\tit"), agent("   "), DigestItem{DigestItem::Tools{{ToolCall{"Read", "a  b.rs"}, ToolCall{"Bash", ""}}}}}},
      {std::nullopt,
       {DigestItem{DigestItem::Marker{"compact  here", std::nullopt}}, DigestItem{DigestItem::Entry{"ulk", "  ", {}}},
        DigestItem{DigestItem::Entry{"msg", " hi\n there ", {}}}}},
      {std::string("   "), {}},
      {std::nullopt, {}},
  };
  // Prompts, agent text and entry text are collapsed, but tool arguments and marker names keep
  // their double spaces. Blank agent text gives no line, while a blank entry keeps its tag and
  // trailing space. A tool with an empty argument loses its parentheses. A blank prompt still
  // prints its bare mark; an absent one prints nothing.
  EXPECT_EQ(render_transcript_digest(view),
            "» fix the build\n"
            "  on it\n"
            "  used: Read(a  b.rs), Bash\n"
            "── /compact  here ──\n"
            "  + [ulk] \n"
            "  + [msg] hi there\n"
            "» \n");
  EXPECT_EQ(render_digest({}), "");
}

TEST(DigestRender, CollapseKeepsWordsAndDropsUnicodeSpace) {
  // The no-break space and the em space take several bytes in UTF-8, so a byte-wise ASCII space
  // test would miss them.
  EXPECT_EQ(collapse_whitespace("\u00a0a\u2003 b\n"), "a b");
  EXPECT_EQ(collapse_whitespace(" \t\n"), "");
  EXPECT_EQ(collapse_whitespace("é  ü"), "é ü");
}

}  // namespace
}  // namespace qiv::digesthub
