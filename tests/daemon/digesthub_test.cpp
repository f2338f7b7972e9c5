#include "daemon/digesthub.h"

#include <gtest/gtest.h>

namespace qiv::digesthub {
namespace {

using projection::DigestItem;
using projection::DigestTurn;

TEST(DigestRender, CollapsesTextsAndKeepsToolsAndLabelsAsTheyAre) {
  std::vector<DigestTurn> turns{
      {"  fix   the\n build ", {{DigestItem::Agent{" on it\t now "}}, {DigestItem::Agent{" \n "}},
                               {DigestItem::Tools{{{"Read", "a  b"}, {"Bash", ""}}}}}},
      {std::nullopt, {{DigestItem::Marker{"compact", std::nullopt}}, {DigestItem::Entry{"msg", " hi  there ", {}}},
                      {DigestItem::Entry{"x", "  ", {}}}}},
      {" ", {}},
      {std::nullopt, {}},
  };
  EXPECT_EQ(render_digest(turns),
            "» fix the build\n  on it now\n  used: Read(a  b), Bash\n── /compact ──\n  + [msg] hi there\n  + [x] \n» \n");
  EXPECT_EQ(render_digest({}), "");
}

TEST(DigestRecords, TheDefaultOverrideIsAnEmptyObject) {
  EXPECT_EQ(rec::to_json(DigestReq{"alice", 0, {}}).dump(), R"({"id":"alice","from_version":0,"over":{}})");
  DigestOverride o;
  o.window_turns = 5;
  EXPECT_EQ(rec::to_json(o).dump(), R"({"window_turns":5})");
  EXPECT_EQ(o.apply().window_turns, 5u);
  EXPECT_EQ(o.apply().arg_truncation, 25u);
}

}  // namespace
}  // namespace qiv::digesthub
