/*
 * Drives a git-backed store in which each agent and each project has a branch in one bare
 * repository and a worktree next to it. The usual path through a test is to ask the store for a
 * file path, which sets up the worktree, then write the file with plain file calls, then commit it
 * through the store. Outcomes are read back with git straight from the bare repository, so a test
 * sees what was committed and not just what lies in the working copy.
 */
#include "store/contextstore.h"

#include <gtest/gtest.h>

#include "git_env.h"

namespace qiv::contextstore {
namespace {

namespace fs = std::filesystem;

// Reduces results with different value types to one type, so the calls in the bad-id test can
// share a vector. An empty optional means the call succeeded.
template <class T>
std::optional<IoError> error_of(const IoResult<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// The GitTest base is constructed first, so HOME and the git configuration are already isolated
// when open_at runs here.
class Minds : public testing::GitTest {
 protected:
  Minds() {
    auto s = open_at(root(), testing::test_id_check, testing::test_write);
    // ASSERT macros return from the function and cannot be used in a constructor, hence the EXPECT
    // followed by a guarded copy.
    EXPECT_TRUE(s.has_value()) << s.error().message;
    if (s) store = *s;
  }
  fs::path root() const { return tmp() / "home" / "tracked"; }
  std::string repo_git(std::vector<std::string> args) {
    // With -C in front, git works on the bare repository whatever the current directory is.
    args.insert(args.begin(), {"-C", seed_repo_path(root()).string()});
    return trimmed_git(args);
  }
  // value() throws if the lookup itself fails, so a failed query cannot pass for a missing branch.
  bool has_branch(const std::string& b) { return branchstore::branch_exists(store.branches(), b).value(); }
  void write_live_context(const std::string& agent, const std::string& text) {
    // Must come before the write, because this call sets up the worktree the file goes into. A
    // failing ASSERT leaves only this helper, and the calling test carries on.
    auto p = live_context_file(store, agent);
    ASSERT_TRUE(p.has_value()) << p.error().message;
    testing::write_file(*p, text);
    ASSERT_TRUE(commit_agent(store, agent, "ctx").has_value());
  }
  void write_project_context(const std::string& project, const std::string& agent, const std::string& text) {
    auto p = project_context_file(store, project, agent);
    ASSERT_TRUE(p.has_value()) << p.error().message;
    testing::write_file(*p, text);
    ASSERT_TRUE(commit_project(store, project, "notes").has_value());
  }

  ContextStore store;
};

TEST_F(Minds, PathsAndBranchNames) {
  fs::path r = "/r";
  EXPECT_EQ(seed_repo_path(r), "/r/.seed.git");
  EXPECT_EQ(live_role_path(r, "al"), "/r/agents/al/live-role.md");
  EXPECT_EQ(live_context_path(r, "al"), "/r/agents/al/live-context.md");
  EXPECT_EQ(project_context_path(r, "pr", "al"), "/r/projects/pr/al/project-context.md");
  EXPECT_EQ(agent_branch("al"), "a-al");
  EXPECT_EQ(project_branch("pr"), "p-pr");
}

TEST_F(Minds, OpenCreatesTheBareRepositoryOnce) {
  EXPECT_EQ(repo_git({"rev-parse", "--is-bare-repository"}), "true");
  // The full ref list is compared before and after a second open, so an extra branch or a moved
  // one would show.
  std::string refs = repo_git({"for-each-ref"});
  auto again = open_at(root(), testing::test_id_check, testing::test_write);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->root, root());
  EXPECT_EQ(repo_git({"for-each-ref"}), refs);
}

TEST_F(Minds, LiveFilesGetASeededWorktreeAndNoFile) {
  auto role = live_role_file(store, "alice");
  ASSERT_TRUE(role.has_value()) << role.error().message;
  EXPECT_EQ(*role, live_role_path(root(), "alice"));
  EXPECT_FALSE(fs::exists(*role));
  EXPECT_TRUE(fs::exists(root() / "agents" / "alice" / ".git"));
  // The log has a single entry, and its tree is git's well-known empty tree: the seed commit holds
  // no files.
  EXPECT_EQ(repo_git({"log", "--format=%s|%T", "a-alice"}), "seed a-alice|4b825dc642cb6eb9a060e54bf8d69288fbee4904");

  auto nothing = commit_agent(store, "alice", "role: overwrite (x)");
  ASSERT_TRUE(nothing.has_value());
  // Two layers: the outer result reports errors, the inner optional holds the commit id. With
  // nothing to commit the call succeeds and the optional is empty.
  EXPECT_EQ(*nothing, std::nullopt);
  testing::write_file(*role, "be helpful\n");
  auto id = commit_agent(store, "alice", "role: overwrite (x)");
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(id->has_value());
  EXPECT_EQ(**id, repo_git({"rev-parse", "a-alice"}));
  EXPECT_EQ(live_context_file(store, "alice").value(), live_context_path(root(), "alice"));
}

TEST_F(Minds, ProjectFileCreatesTheAgentDirectory) {
  auto p = project_context_file(store, "proj", "alice");
  ASSERT_TRUE(p.has_value()) << p.error().message;
  EXPECT_TRUE(fs::is_directory(p->parent_path()));
  EXPECT_FALSE(fs::exists(*p));
  EXPECT_TRUE(has_branch("p-proj"));
}

TEST_F(Minds, BadIdsAreRefusedBeforeTheDisk) {
  // 65 letters is one over the limit of 64 in test_id_check, and ".." fails because a dot is not
  // an allowed character.
  for (const std::string& bad : {std::string(65, 'a'), std::string(), std::string("a/b"), std::string("..")}) {
    std::vector<std::optional<IoError>> results;
    results.push_back(error_of(live_role_file(store, bad)));
    results.push_back(error_of(live_context_file(store, bad)));
    results.push_back(error_of(project_context_file(store, bad, "ok")));
    results.push_back(error_of(project_context_file(store, "ok", bad)));
    results.push_back(error_of(commit_agent(store, bad, "m")));
    results.push_back(error_of(fork_agent(store, bad, "ok")));
    results.push_back(error_of(fork_agent(store, "ok", bad)));
    results.push_back(error_of(remove_agent(store, bad)));
    for (const auto& e : results) {
      ASSERT_TRUE(e.has_value()) << bad;
      EXPECT_EQ(e->kind, IoKind::InvalidInput);
    }
    // Both ids must be checked before any work starts. Creating something for "ok" before looking
    // at the bad id would leave a directory here.
    EXPECT_FALSE(fs::exists(root() / "agents"));
    EXPECT_FALSE(fs::exists(root() / "projects"));
  }
  EXPECT_EQ(live_role_file(store, "a/b").error().message, "endpoint id contains a disallowed character");
}

TEST_F(Minds, ForkOfAnEmptyMindCreatesNothing) {
  // Forking an agent that has no branch counts as success and leaves no trace.
  ASSERT_TRUE(fork_agent(store, "ghost", "copy").has_value());
  EXPECT_FALSE(has_branch("a-copy"));
  EXPECT_FALSE(fs::exists(root() / "agents"));
}

TEST_F(Minds, ForkCopiesTheCommittedLiveContextAndProjectContexts) {
  testing::write_file(live_role_file(store, "src").value(), "role\n");
  write_live_context("src", "committed\n");
  // Changes the file after the commit. The copy must read "committed", which shows that the fork
  // takes the branch content and not the working copy.
  testing::write_file(live_context_path(root(), "src"), "working copy only\n");
  write_project_context("p1", "src", "p1 notes\n");
  write_project_context("p2", "src", "p2 notes\n");
  write_project_context("p3", "other", "not src\n");

  ASSERT_TRUE(fork_agent(store, "src", "dst").has_value());
  // Newest first: the copy is one commit on top of the target's own seed, so the source's history
  // is not carried over.
  EXPECT_EQ(repo_git({"log", "--format=%s", "a-dst"}), "fork of src (one-time copy)\nseed a-dst");
  EXPECT_EQ(testing::read_file(live_context_path(root(), "dst")), "committed\n");
  EXPECT_FALSE(fs::exists(live_role_path(root(), "dst")));
  for (std::string p : {"p1", "p2"}) {
    EXPECT_EQ(testing::read_file(project_context_path(root(), p, "dst")), p + " notes\n");
    EXPECT_EQ(repo_git({"log", "-1", "--format=%s", "p-" + p}), "fork of src -> dst");
  }
  EXPECT_FALSE(fs::exists(root() / "projects" / "p3" / "dst"));
  // p3 holds nothing of src, so its newest commit is still the one from the setup.
  EXPECT_EQ(repo_git({"log", "-1", "--format=%s", "p-p3"}), "notes");

  auto again = fork_agent(store, "src", "dst");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, IoKind::AlreadyExists);
  EXPECT_EQ(again.error().message, "context branch already exists: a-dst");
}

TEST_F(Minds, RemoveDeletesTheWorktreeBranchAndProjectDirectories) {
  write_live_context("gone", "ctx\n");
  // Git by default refuses to remove a worktree with changes like this one, and the removal has to
  // go through anyway.
  testing::write_file(live_context_path(root(), "gone"), "uncommitted\n");
  write_project_context("p1", "gone", "notes\n");
  write_project_context("p1", "stay", "mine\n");
  // Never committed and staged differently from the working copy: must go too.
  testing::write_file(project_context_file(store, "p2", "gone").value(), "staged\n");
  sh_git({"add", "."}, (root() / "projects" / "p2").string());
  // Index and working copy now differ and no commit has either version, a state in which a plain
  // git rm refuses to delete the file.
  testing::write_file(project_context_path(root(), "p2", "gone"), "changed\n");

  ASSERT_TRUE(remove_agent(store, "gone").has_value());
  EXPECT_FALSE(fs::exists(root() / "agents" / "gone"));
  EXPECT_FALSE(has_branch("a-gone"));
  EXPECT_FALSE(fs::exists(root() / "projects" / "p1" / "gone"));
  EXPECT_FALSE(fs::exists(root() / "projects" / "p2" / "gone"));
  EXPECT_TRUE(fs::exists(project_context_path(root(), "p1", "stay")));
  EXPECT_EQ(repo_git({"log", "-1", "--format=%s", "p-p1"}), "remove gone (fork source deleted)");
  EXPECT_EQ(repo_git({"ls-tree", "-r", "--name-only", "p-p1"}), "stay/project-context.md");

  // Removal can be repeated: an unknown agent and one already removed both give success.
  ASSERT_TRUE(remove_agent(store, "never-existed").has_value());
  ASSERT_TRUE(remove_agent(store, "gone").has_value());
}

TEST_F(Minds, RemoveSurvivesAWorktreeDeletedByHandAndADashedId) {
  // The id rule allows a leading dash, so this id would read as options if it reached git as a
  // bare argument.
  write_live_context("-rf", "ctx\n");
  write_project_context("p1", "-rf", "notes\n");
  write_project_context("p1", "keep", "mine\n");
  // Git's own record of the worktree stays in the bare repository after this, and the branch must
  // still be deleted.
  fs::remove_all(root() / "agents" / "-rf");

  ASSERT_TRUE(remove_agent(store, "-rf").has_value());
  EXPECT_FALSE(has_branch("a--rf"));
  EXPECT_EQ(repo_git({"ls-tree", "-r", "--name-only", "p-p1"}), "keep/project-context.md");
}

}  // namespace
}  // namespace qiv::contextstore
