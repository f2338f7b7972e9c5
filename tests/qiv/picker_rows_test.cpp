/*
 * Checks the helpers that prepare rows for the picker: merging an origin project into a list,
 * naming the node that drives a session, and copying local state onto registry rows with the same
 * id. Each test builds its own input and shares nothing with the others.
 */
#include "qiv/picker/picker_rows.h"

#include <gtest/gtest.h>

namespace qiv::picker {
namespace {

using Strs = std::vector<std::string>;

TEST(PickerRows, MergeOriginProject) {
  // A new origin goes at the end, so the existing order holds; an empty or absent origin adds
  // nothing.
  struct Case {
    Strs projects;
    std::optional<std::string> origin;
    Strs want;
  } cases[] = {
      {{}, "x", {"x"}},
      {{"y"}, "x", {"y", "x"}},
      {{"x"}, "x", {"x"}},
      {{"y"}, std::nullopt, {"y"}},
      {{}, "", {}},
      {{"X"}, "x", {"X", "x"}},  // exact, case-sensitive comparison
  };
  for (const auto& c : cases) EXPECT_EQ(merge_origin_project(c.projects, c.origin), c.want);
}

TEST(PickerRows, DrivenByShowsTheNodeByName) {
  const std::string node(64, 'a');
  const std::string other = "0123456789abcdef" + std::string(48, 'f');
  std::map<std::string, std::string> labels{{node, "desk"}, {std::string(64, 'b'), "   "}};
  EXPECT_EQ(driven_by_display(std::nullopt, labels), std::nullopt);
  EXPECT_EQ(driven_by_display(node, labels), "desk (aaaaaaaa…)");
  EXPECT_EQ(driven_by_display(other, labels), "01234567…");
  // Sizes are in bytes: eight digits plus a three-byte ellipsis make 11, against 64 for the full
  // id.
  EXPECT_LT(driven_by_display(other, labels)->size(), other.size());
  EXPECT_EQ(driven_by_display(std::string(64, 'b'), labels), "bbbbbbbb…");  // a blank label names nothing
}

TEST(PickerRows, ReconcileGivesSubnetRowsTheLocalState) {
  PickerRow local{.id = "self", .source = "local", .kind = "live_agent", .status = RowStatus::Online,
                  .local = true, .controllable = true};
  PickerRow sub_self{.id = "self", .source = "sub:n", .node = "desk", .adapter = "ccs",
                     .description = "from the registry", .status = RowStatus::Offline};
  PickerRow other{.id = "other", .source = "sub:n", .status = RowStatus::Online};
  std::vector<PickerRow> rows{local, sub_self, other};
  // Rows pair up by id and both stay in the list at their old positions. The local row supplies
  // status, controllable and kind, so the offline sub_self becomes Online; other has no local
  // partner and is left alone.
  reconcile_rows(rows);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], local);
  PickerRow want = sub_self;
  want.status = RowStatus::Online;
  want.controllable = true;
  want.kind = "live_agent";
  EXPECT_EQ(rows[1], want);  // source, node, adapter and description stay the registry's
  EXPECT_EQ(rows[2], other);
}

TEST(PickerRows, SquaresAndNames) {
  EXPECT_EQ(square(RowStatus::Online), "■");
  EXPECT_EQ(square(RowStatus::Offline), "▢");
  EXPECT_EQ(debug_name(RowStatus::Online), "Online");
  EXPECT_EQ(debug_name(RowStatus::Offline), "Offline");
}

}  // namespace
}  // namespace qiv::picker
