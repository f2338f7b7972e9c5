/*
 * Checks the picker's two ends: the rows it is filled with and the command line its result
 * becomes. local_rows reads the perches under a root directory into PickerRow values, taking
 * project names from the recorded directories, and mark_hosted then corrects those rows in place
 * from the ids of sessions known to be running. At the other end outcome_argv turns the user's
 * choice into arguments for qiv. The project test runs the real git program in temporary
 * directories.
 */
#include "qiv/picker/picker_term.h"

#include <gtest/gtest.h>

#include "qiv/picker/picker_source.h"
#include "testutil.h"

namespace qiv::picker {
namespace {

using V = std::vector<std::string>;

TEST(PickerTerm, OutcomesAsCommandLines) {
  const auto none = std::optional<std::string>{};
  struct Case {
    PickerOutcome o;
    // Left empty for outcomes that start no command, such as Shortcut and Cancelled.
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
  // The "/p" given in the second Run row appears in no expected argument, so the directory has to
  // reach the launched process some other way than argv.
  for (const auto& c : cases) EXPECT_EQ(outcome_argv(c.o), c.want) << debug(c.o);
}

// The picker names a project as the rest of the system does: by the origin remote, else
// the work tree's top, else the directory, normalised.
TEST(PickerSource, ProjectIsTheProjectIdentity) {
  testing::TempDir dir;
  auto git = [&](const std::filesystem::path& at, std::vector<std::string> args) {
    // Puts the program and directory in front, so {"init", "-q"} becomes git -C <at> init -q and
    // the test's own working directory stays unchanged.
    args.insert(args.begin(), {"git", "-C", at.string()});
    ASSERT_EQ(testing::run(args).exit_code, 0);
  };
  const auto cloned = dir.path() / "checkout";
  std::filesystem::create_directories(cloned / "src" / "deep");
  git(cloned, {"init", "-q"});
  git(cloned, {"remote", "add", "origin", "git@github.com:Acme/Qiv-Core.git"});
  // Asked from a nested directory, the name still comes from the remote: the user part and .git
  // go, the rest is lowercased and its separators become hyphens.
  EXPECT_EQ(project_of(cloned / "src" / "deep"), "github-com-acme-qiv-core");
  const auto local = dir.path() / "My Repo";
  std::filesystem::create_directories(local / "sub");
  git(local, {"init", "-q"});
  // Without a remote the top of the work tree names the project, so the answer is my-repo and not
  // sub.
  EXPECT_EQ(project_of(local / "sub"), "my-repo");
  std::filesystem::create_directories(dir.path() / "Loose_Dir");
  // Relies on the temporary directory lying outside any git work tree, whose name would otherwise
  // be found first.
  EXPECT_EQ(project_of(dir.path() / "Loose_Dir"), "loose-dir");
}

}  // namespace
}  // namespace qiv::picker

#include "store/info.h"
#include "store/sessions.h"

namespace qiv::picker {
namespace {

TEST(PickerSource, RowsOfThePerches) {
  testing::TempDir dir;
  const auto root = dir.path() / "ulkery";
  const auto repo = dir.path() / "qiv-core";
  std::filesystem::create_directories(repo / ".git");
  std::filesystem::create_directories(dir.path() / "other");
  const auto perch = root / "cold";
  std::filesystem::create_directories(perch);
  auto rec = info::InfoJson::make("cold", "2026-06-14T10:00:00Z", 999999, "s2", "offline");
  rec.adapter = "claude-qiv:fast";
  rec.cwd = repo.string();
  // Sixty-four characters, which the row must shorten to the first eight and an ellipsis.
  rec.driven_by = std::string(64, 'c');
  rec.viewer_count = 2;
  rec.controllable = false;
  ASSERT_TRUE(info::write_info(perch, rec));
  ASSERT_TRUE(sessions::append_session(perch, {"2026-06-14T09:00:00Z", "s1", sessions::SessionTrigger::Boot,
                                               (dir.path() / "other").string()}));
  // This session records no directory, so its ledger entry has an empty project and it adds
  // nothing to the row's project list; "other" comes from s1 and "qiv-core" from rec.cwd.
  ASSERT_TRUE(sessions::append_session(perch, {"2026-06-14T10:00:00Z", "s2", sessions::SessionTrigger::Clear,
                                               std::nullopt}));

  auto rows = local_rows(root);
  ASSERT_EQ(rows.size(), 1u);
  const PickerRow& r = rows[0];
  EXPECT_EQ(r.id, "cold");
  EXPECT_EQ(r.source, "local");
  EXPECT_EQ(r.node, "LOCAL");
  EXPECT_TRUE(r.local);
  EXPECT_EQ(r.status, RowStatus::Offline);  // its process is not running
  EXPECT_EQ(r.adapter, "claude-qiv:fast");
  EXPECT_EQ(r.projects, (std::vector<std::string>{"other", "qiv-core"}));  // sessions first, origin last
  EXPECT_EQ(r.driven_by, "cccccccc…");
  EXPECT_EQ(r.viewers, 2u);
  EXPECT_EQ(r.controllable, false);
  ASSERT_EQ(r.ledger.size(), 2u);
  EXPECT_EQ(r.ledger[0], (LedgerEntry{"s1", "2026-06-14T09:00:00Z", "boot", "other", (dir.path() / "other").string()}));
  EXPECT_EQ(r.ledger[1], (LedgerEntry{"s2", "2026-06-14T10:00:00Z", "clear", "", std::nullopt}));
  // A root that does not exist counts as having no perches and is not an error.
  EXPECT_TRUE(local_rows(dir.path() / "missing").empty());
}

TEST(PickerSource, HostedSessionsMarkTheLocalRows) {
  PickerRow quiet{.id = "quiet", .source = "local", .node = "LOCAL", .status = RowStatus::Offline, .local = true};
  PickerRow mine = quiet;
  mine.id = "mine";
  // Shares its id with a hosted session below but belongs to another node, so an id match alone
  // must not mark it.
  PickerRow far{.id = "bare", .source = "sub:team", .node = "n", .status = RowStatus::Online};
  std::vector<PickerRow> rows{quiet, mine, far};
  // One id for each case: "mine" matches a local row, "bare" matches just the remote one and so
  // gains a new local row, and "bad id" is dropped for its blank. Three rows therefore become
  // four.
  mark_hosted(rows, {"mine", "bare", "bad id"});
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].hosted, false);
  EXPECT_EQ(rows[0].status, RowStatus::Offline);
  EXPECT_EQ(rows[1].hosted, true);
  EXPECT_EQ(rows[1].status, RowStatus::Online);  // its session runs, whatever the perch says
  EXPECT_EQ(rows[2].hosted, std::nullopt);         // another node's row: not known
  // A session whose harness keeps no perch still gets its row; an id `qiv rc` could not
  // name gets none.
  EXPECT_EQ(rows[3].id, "bare");
  EXPECT_TRUE(rows[3].local);
  EXPECT_EQ(rows[3].hosted, true);
  EXPECT_EQ(rows[3].status, RowStatus::Online);
}

}  // namespace
}  // namespace qiv::picker
