#include "qiv/picker_term.h"

#include <gtest/gtest.h>

#include "qiv/picker_source.h"
#include "testutil.h"

namespace qiv::picker {
namespace {

using V = std::vector<std::string>;

TEST(PickerTerm, OutcomesAsCommandLines) {
  const auto none = std::optional<std::string>{};
  struct Case {
    PickerOutcome o;
    V want;
  } cases[] = {
      {outcome::Run{"claude-qiv:fast", "w1", none, none, RunMode::Attach},
       {"endpoint", "run", "--adapter", "claude-qiv:fast", "--id", "w1", "--create"}},
      {outcome::Run{"ccs", "cold", "s9", "/p", RunMode::Start},
       {"endpoint", "run", "--adapter", "ccs", "--id", "cold", "--resume", "s9", "--start"}},
      {outcome::Run{"ccs", "cold", none, none, RunMode::View},
       {"endpoint", "run", "--adapter", "ccs", "--id", "cold", "--create", "--view"}},
      {outcome::Attach{"live", AttachIntent::Control}, {"rc", "live"}},
      {outcome::Attach{"live", AttachIntent::Viewer}, {"rc", "live", "--view"}},
      {outcome::Attach{"live", AttachIntent::Take}, {"rc", "live", "--take"}},
      {outcome::Shortcut{"ccs", "x", none, RunMode::Attach}, {}},
      {outcome::Cancelled{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_argv(c.o), c.want) << debug(c.o);
}

TEST(PickerSource, ProjectIsTheWorkTreeTop) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "repo" / ".git");
  std::filesystem::create_directories(dir.path() / "repo" / "src" / "deep");
  EXPECT_EQ(project_of(dir.path() / "repo" / "src" / "deep"), "repo");
  std::filesystem::create_directories(dir.path() / "loose");
  EXPECT_EQ(project_of(dir.path() / "loose"), "loose");
}

}  // namespace
}  // namespace qiv::picker
