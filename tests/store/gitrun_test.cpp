/*
 * Tests two ways of running git. run_git hands back the exit code and both outputs and fails only
 * when git cannot start or runs out of time, while git also turns a non-zero exit into an error
 * that quotes the command and its stderr. Cases that real git cannot produce on demand, such as a
 * crash or a hang, use a script placed first on PATH.
 */
#include "store/gitrun.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "git_env.h"
#include "platform/process.h"

namespace qiv::gitrun {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

class GitRun : public testing::GitTest {
 protected:
  // The base class has already isolated the configuration, so this init does not see the user's
  // settings.
  GitRun() { sh_git({"init", "-q", repo().string()}); }
  std::filesystem::path repo() const { return tmp() / "repo"; }
};

TEST_F(GitRun, NonZeroExitIsAnAnswerForRunGitAndAnErrorForGit) {
  std::vector<std::string> args{"ls-files", "--error-unmatch", "nosuch"};
  auto out = run_git(args, repo(), std::nullopt, 30s);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(out->code, 1);
  EXPECT_FALSE(out->success());
  EXPECT_NE(out->stderr.find("nosuch"), std::string::npos);

  auto err = git(args, repo());
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().kind, IoKind::Other);
  // The newline at the end of stderr is dropped from the message, but the one between its two
  // lines stays.
  EXPECT_EQ(err.error().message,
            "git ls-files --error-unmatch nosuch failed (exit Some(1)): "
            "error: pathspec 'nosuch' did not match any file(s) known to git\nDid you forget to 'git add'?");
}

TEST_F(GitRun, FailureTextWithoutStderrAndWithoutCode) {
  // Asking for an unset key makes git exit with 1 and print nothing, so the message stops after
  // the colon and space.
  auto quiet = git({"-C", repo().string(), "config", "--get", "no.such"});
  ASSERT_FALSE(quiet.has_value());
  EXPECT_EQ(quiet.error().message, fmt::format("git -C {} config --get no.such failed (exit Some(1)): ", repo().string()));

  // The script kills itself with a signal, so there is no exit code to report and the text says
  // None.
  ScopedEnv path("PATH", fake_git("echo 'dying' >&2; kill -9 $$").string() + ":/usr/bin:/bin");
  auto killed = git({"status"});
  ASSERT_FALSE(killed.has_value());
  EXPECT_EQ(killed.error().message, "git status failed (exit None): dying");
}

TEST_F(GitRun, StandardInputCases) {
  const std::string empty_blob = "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391";
  struct Case {
    std::optional<std::string_view> input;
    std::string id;
  };
  // No input and empty input must act alike: git sees the end of its input at once and hashes
  // nothing. If a missing input left the caller's stdin attached, git could wait on it.
  for (const Case& c : {Case{std::nullopt, empty_blob}, Case{"", empty_blob},
                        Case{"hello\n", "ce013625030ba8dba906f756967f9e9ca394464a"}}) {
    auto out = git({"hash-object", "--stdin"}, repo(), c.input);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(stdout_trimmed(*out), c.id);
    EXPECT_EQ(out->stdout, c.id + "\n");
  }
}

TEST_F(GitRun, TimeOutKillsGitAndNamesTheFirstArgument) {
  auto pidfile = tmp() / "pid";
  // exec turns the shell into the sleep under the same pid, so the pid in the file belongs to the
  // process that really hangs.
  ScopedEnv path("PATH", fake_git("echo $$ > '" + pidfile.string() + "'; exec sleep 60").string() + ":/usr/bin:/bin");
  auto out = run_git({"hang", "--long"}, std::nullopt, std::nullopt, 300ms);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, IoKind::TimedOut);
  EXPECT_EQ(out.error().message, "git hang timed out after 300ms");
  pid_t pid = std::stoi(testing::read_file(pidfile));
  // The process must be gone by the time run_git returns, not at some later point.
  EXPECT_FALSE(process::process_exists(pid));

  // The hanging script is still first on PATH. With no arguments there is no name to put in the
  // message, which leaves two spaces.
  auto none = run_git({}, std::nullopt, std::nullopt, 300ms);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "git  timed out after 300ms");
}

TEST_F(GitRun, MissingGitIsTheStartError) {
  auto empty = tmp() / "emptybin";
  std::filesystem::create_directories(empty);
  // PATH holds nothing but an empty directory, so starting git fails, and both functions must pass
  // that error on unchanged.
  ScopedEnv path("PATH", empty.string());
  for (auto out : {run_git({"status"}, std::nullopt, std::nullopt, 30s), git({"status"})}) {
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, IoKind::NotFound);
    EXPECT_EQ(out.error().message, "No such file or directory (os error 2)");
  }
}

TEST_F(GitRun, CommitsCarryTheFixedIdentity) {
  testing::write_file(repo() / "f", "x");
  ASSERT_TRUE(git({"add", "f"}, repo()).has_value());
  ASSERT_TRUE(git({"commit", "-q", "-m", "first"}, repo()).has_value());
  // The fixture's global configuration names someone else. Author and committer are both checked
  // because git sets them separately.
  EXPECT_EQ(trimmed_git({"log", "-1", "--format=%an <%ae>|%cn <%ce>"}, repo().string()),
            "qiv-core <qiv-core@localhost>|qiv-core <qiv-core@localhost>");
}

TEST_F(GitRun, RepositoryVariablesOfTheCallerNeverReachGit) {
  // As inside a git hook of the user's repository: git must act on the directory given.
  auto other = tmp() / "other";
  sh_git({"init", "-q", other.string()});
  // GIT_DIR takes precedence over the working directory, so if it got through, git would answer
  // with the other repository.
  ScopedEnv dir("GIT_DIR", (other / ".git").string());
  ScopedEnv work("GIT_WORK_TREE", other.string());
  ScopedEnv index("GIT_INDEX_FILE", (other / ".git" / "index").string());
  auto out = git({"rev-parse", "--absolute-git-dir"}, repo());
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(stdout_trimmed(*out), (repo() / ".git").string());
}

TEST(GitOutputText, StdoutTrimmedIsLossyAndTrimmed) {
  // The byte 0xff is not valid UTF-8 and becomes U+FFFD, which is the three bytes EF BF BD. Blanks
  // go from both ends.
  GitOutput o{" \tabc\xff\n\n", "", 0};
  EXPECT_EQ(stdout_trimmed(o), "abc\xEF\xBF\xBD");
  EXPECT_TRUE(o.success());
  // A process that ended without an exit code does not count as a success.
  EXPECT_FALSE((GitOutput{"", "", std::nullopt}.success()));
  EXPECT_FALSE((GitOutput{"", "", 2}.success()));
}

}  // namespace
}  // namespace qiv::gitrun
