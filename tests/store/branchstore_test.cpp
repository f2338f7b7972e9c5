/*
 * Exercises a bare git repository used as a store of branches, each with its own worktree, by
 * running real git in a temporary directory. A branch starts from an empty seed commit, gains
 * commits through its worktree, and is passed on as a bundle holding only what the receiver lacks.
 * Queries separate a failed call from a plain "not there": the outer result carries the error and
 * the inner value may be absent. Branch names and object ids are checked before they reach git,
 * where a leading dash would be read as an option.
 */
#include "store/branchstore.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "git_env.h"

namespace qiv::branchstore {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

// The id git gives to a tree with no entries under SHA-1; it is the same in every such repository.
constexpr std::string_view kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

class Branches : public testing::GitTest {
 protected:
  // Uses EXPECT because gtest's ASSERT macros return from the function and do not compile in a
  // constructor. The check before the dereference keeps a failed init from reading an empty
  // result.
  Branches() {
    auto s = init_bare(repo(), testing::test_id_check);
    EXPECT_TRUE(s.has_value()) << s.error().message;
    if (s) store = *s;
  }
  // The parent "deep" does not exist beforehand, so init has to create the directories above the
  // repository as well.
  fs::path repo() const { return tmp() / "deep" / "seed.git"; }
  std::string git_in_repo(std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", repo().string()});
    return trimmed_git(args);
  }
  // A branch with a worktree and one committed file; returns the worktree.
  fs::path branch_with_file(const std::string& branch, const std::string& file, const std::string& content) {
    // The branch need not exist: adding the worktree creates it with its seed commit. A fresh
    // branch made here thus has two commits, the seed and the file, and the bundle counts below
    // rely on that.
    fs::path wt = tmp() / "wt" / branch;
    EXPECT_TRUE(add_worktree(store, branch, wt).has_value());
    testing::write_file(wt / file, content);
    EXPECT_TRUE(commit_all(wt, {}, "add " + file).has_value());
    return wt;
  }
  // Throws if the call failed or the branch is missing, so a wrong name fails the test instead of
  // yielding an empty id.
  std::string tip(const std::string& branch) { return rev_parse(store, branch).value().value(); }

  BranchStore store;
};

TEST_F(Branches, InitCreatesAConfiguredBareRepositoryOnce) {
  EXPECT_EQ(git_in_repo({"rev-parse", "--is-bare-repository"}), "true");
  EXPECT_EQ(git_in_repo({"config", "core.autocrlf"}), "false");
  EXPECT_EQ(git_in_repo({"config", "worktree.useRelativePaths"}), "true");
  // Opening again runs no git at all.
  auto empty = tmp() / "emptybin";
  fs::create_directories(empty);
  // With PATH pointing at an empty directory no git can be started, so a second init succeeds only
  // if it recognises the repository from its files.
  ScopedEnv path("PATH", empty.string());
  auto again = init_bare(repo(), testing::test_id_check);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(again->repo, repo());
}

TEST_F(Branches, InitFailsWhereAFileBlocksTheDirectory) {
  testing::write_file(tmp() / "blocker", "file");
  // A path cannot run through a regular file, so creating the directory fails and the error must
  // be handed back.
  auto r = init_bare(tmp() / "blocker" / "x.git", testing::test_id_check);
  ASSERT_FALSE(r.has_value());
}

TEST_F(Branches, SeedMakesOneParentlessCommitOfTheEmptyTree) {
  ASSERT_TRUE(seed_branch(store, "a-alice").has_value());
  // Seeding again must leave the branch alone; the count of 1 below shows that no second commit
  // was added.
  ASSERT_TRUE(seed_branch(store, "a-alice").has_value());
  EXPECT_EQ(git_in_repo({"rev-list", "--count", "a-alice"}), "1");
  // The fields are subject, tree, parents and author. Nothing stands between the two bars after
  // the tree, which is how a commit without parents shows up.
  EXPECT_EQ(git_in_repo({"log", "-1", "--format=%s|%T|%P|%an", "a-alice"}),
            fmt::format("seed a-alice|{}||qiv-core", kEmptyTree));
  EXPECT_TRUE(branch_exists(store, "a-alice").value());
  EXPECT_FALSE(branch_exists(store, "a-bob").value());
}

TEST_F(Branches, QueriesAnswerNegativelyForWhatIsMissing) {
  fs::path wt = branch_with_file("p-proj", "notes.md", "line one\nline two\n");
  EXPECT_EQ(read_file(store, "p-proj", "notes.md").value(), "line one\nline two\n");
  // A missing file and, on the next line, a missing branch are both answers without a value, not
  // errors; value() would throw if the call itself had failed.
  EXPECT_EQ(read_file(store, "p-proj", "absent.md").value(), std::nullopt);
  EXPECT_EQ(read_file(store, "p-none", "notes.md").value(), std::nullopt);
  EXPECT_EQ(rev_parse(store, "p-none").value(), std::nullopt);
  std::string head = tip("p-proj");
  EXPECT_EQ(head, trimmed_git({"rev-parse", "HEAD"}, wt.string()));
  EXPECT_TRUE(has_commit(store, head).value());
  // Forty times "a" is a well-formed id, so this asks for an unknown commit and not for a
  // malformed one.
  EXPECT_FALSE(has_commit(store, std::string(40, 'a')).value());
}

TEST_F(Branches, WorktreeIsLeftAloneWhenItsGitEntryExists) {
  fs::path wt = tmp() / "wt" / "a-one";
  ASSERT_TRUE(add_worktree(store, "a-one", wt).has_value());
  // The call reports success but does nothing, so a caller cannot take success as proof that the
  // worktree is on the branch it named.
  ASSERT_TRUE(add_worktree(store, "a-two", wt).has_value());  // belongs to a-one: nothing done
  EXPECT_EQ(trimmed_git({"rev-parse", "--abbrev-ref", "HEAD"}, wt.string()), "a-one");
  EXPECT_FALSE(branch_exists(store, "a-two").value());
}

TEST_F(Branches, CommitAllStagesNewChangedAndDeletedFiles) {
  fs::path wt = branch_with_file("a-x", "keep.md", "v1");
  testing::write_file(wt / "gone.md", "bye");
  ASSERT_TRUE(commit_all(wt, {}, "two").has_value());
  std::string before = tip("a-x");

  // An unchanged worktree gives a success without an id, and the branch must not gain an empty
  // commit.
  auto nothing = commit_all(wt, {}, "nothing");
  ASSERT_TRUE(nothing.has_value());
  EXPECT_EQ(*nothing, std::nullopt);
  EXPECT_EQ(tip("a-x"), before);

  testing::write_file(wt / "keep.md", "v2");
  testing::write_file(wt / "new.md", "n");
  fs::remove(wt / "gone.md");
  // An empty path list stages everything, deletions included, so the listing below must show a D
  // line for gone.md.
  auto id = commit_all(wt, {}, "three");
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(id->has_value());
  EXPECT_EQ(**id, tip("a-x"));
  EXPECT_EQ(trimmed_git({"show", "--name-status", "--format=%s", "HEAD"}, wt.string()),
            "three\n\nD\tgone.md\nM\tkeep.md\nA\tnew.md");

  // With paths, only those are staged.
  testing::write_file(wt / "a.md", "a");
  testing::write_file(wt / "b.md", "b");
  ASSERT_TRUE(commit_all(wt, {"a.md"}, "only a").value().has_value());
  EXPECT_EQ(trimmed_git({"status", "--porcelain"}, wt.string()), "?? b.md");
}

TEST_F(Branches, BundleLeavesOutWhatThePeerHas) {
  branch_with_file("a-x", "f", "1");
  branch_with_file("a-y", "g", "1");
  fs::path dest = tmp() / "out.bundle";
  // The basis of each request is the commit the receiver already has. Both branches are at their
  // basis and the third does not exist, so nothing is left to send. Git refuses to write an empty
  // bundle, so this must be noticed beforehand and reported as an empty list with no file.
  auto none = bundle(store, dest, {{"a-x", tip("a-x")}, {"a-y", tip("a-y")}, {"a-missing", std::nullopt}});
  ASSERT_TRUE(none.has_value()) << none.error().message;
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(Branches, BundleCarriesAKnownBasisAsPrerequisite) {
  fs::path wt = branch_with_file("a-x", "f", "1");
  std::string old_tip = tip("a-x");
  testing::write_file(wt / "f", "2");
  ASSERT_TRUE(commit_all(wt, {}, "second").has_value());
  branch_with_file("a-y", "g", "1");

  fs::path dest = tmp() / "out.bundle";
  // The old tip of a-x is known here and can serve as a starting point. The basis given for a-y is
  // a valid id that this repository lacks, so it is ignored and the whole branch is sent.
  auto names = bundle(store, dest, {{"a-x", old_tip}, {"a-y", std::string(40, 'b')}});
  ASSERT_TRUE(names.has_value()) << names.error().message;
  EXPECT_EQ(*names, (std::vector<std::string>{"a-x", "a-y"}));
  std::string header = testing::read_file(dest);
  // The bundle header is text and ends at the first blank line; the binary pack follows and is cut
  // off here.
  header = header.substr(0, header.find("\n\n"));
  // The line with the minus sign names the commit the receiver must already have, followed by its
  // subject. There is only one, as a-y was bundled without a usable basis.
  EXPECT_EQ(header, fmt::format("# v2 git bundle\n-{} add f\n{} refs/heads/a-x\n{} refs/heads/a-y", old_tip,
                                tip("a-x"), tip("a-y")));
  // Only the newer commit of a-x travels: a-x has 3 commits, a-y 2, the basis holds 2.
  EXPECT_EQ(git_in_repo({"rev-list", "--count", "^" + old_tip, "a-x", "a-y"}), "3");
  std::string verify = sh_git({"bundle", "list-heads", dest.string()});
  EXPECT_NE(verify.find("refs/heads/a-y"), std::string::npos);
}

TEST_F(Branches, NamesAndBasesFromOutsideAreCheckedBeforeGit) {
  // A name needs the prefix a- or p- and a non-empty rest without slashes, blanks or colons. A
  // colon matters because git reads it as a separator between revision and path, or between the
  // two sides of a refspec.
  for (std::string_view bad : {"main", "x-foo", "a-", "a-../../etc", "a-x/y", "p-a b", "--upload-pack=evil",
                               "a-x:y"}) {
    auto r = check_branch(store, bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind, IoKind::InvalidInput);
    // The query must return an error here, not a plain false, which would pass a malformed name
    // off as an absent branch.
    EXPECT_FALSE(branch_exists(store, bad).has_value());
  }
  EXPECT_EQ(check_branch(store, "a-x/y").error().message,
            "invalid branch name a-x/y: endpoint id contains a disallowed character");
  // Dashes after the prefix are harmless to git, since the argument as a whole does not begin with
  // one.
  EXPECT_TRUE(check_branch(store, "a--rf").has_value());
  // Names such as HEAD or a-x are revisions git would resolve, but only full ids in lowercase hex
  // are accepted. The last two have the right length of 40 and fail on one letter G and on the
  // capitals.
  for (std::string_view bad : {"HEAD", "--all", "abc", "a-x", "0123456789abcdef0123456789abcdef0123456G",
                               "0123456789ABCDEF0123456789abcdef01234567"})
    EXPECT_FALSE(check_object_id(bad).has_value()) << bad;
  // The two accepted lengths are those of SHA-1 with 40 digits and SHA-256 with 64.
  EXPECT_TRUE(check_object_id(std::string(40, 'f')).has_value());
  EXPECT_TRUE(check_object_id(std::string(64, '0')).has_value());

  branch_with_file("a-x", "f", "1");
  fs::path dest = tmp() / "out.bundle";
  // The first list pairs a good request with a bad name, the second has a bad basis. One bad part
  // refuses the whole list, so no bundle is written for the good part either.
  for (auto req : {std::vector<BundleRequest>{{"a-x", std::nullopt}, {"--all", std::nullopt}},
                   std::vector<BundleRequest>{{"a-x", std::string("--all")}}}) {
    auto r = bundle(store, dest, req);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IoKind::InvalidInput);
    EXPECT_FALSE(fs::exists(dest));
  }
}

}  // namespace
}  // namespace qiv::branchstore
