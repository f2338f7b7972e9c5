#include "store/project.h"

#include <gtest/gtest.h>

#include "git_env.h"

namespace qiv::project {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

TEST(NormalizeId, Cases) {
  struct Case {
    std::string_view text, id;
  };
  for (const Case& c : {
           Case{"git@example.com:Org/Repo.GIT", "example-com-org-repo"},
           Case{"https://example.com/org/repo.git", "example-com-org-repo"},
           Case{"ssh://git@example.com/org/repo.git", "example-com-org-repo"},
           Case{"  HTTPS://Example.COM/Org/Repo.Git\n", "example-com-org-repo"},
           Case{"https://example.com:8443/org/repo", "example-com-8443-org-repo"},
           Case{"https://user:secret@example.com/org/repo.git", "example-com-org-repo"},
           // A password holding "@" leaves nothing of itself behind.
           Case{"https://user:pa@ss@example.com/org/repo.git", "example-com-org-repo"},
           Case{"pa@ss@example.com:org/repo.git", "example-com-org-repo"},
           // An "@" outside the authority is part of the path.
           Case{"https://example.com/org/@scope/repo.git", "example-com-org-scope-repo"},
           Case{"/srv/git/team@work/repo.git", "srv-git-team-work-repo"},
           Case{"repo.git.git", "repo-git"},
           Case{"My Project!!", "my-project"},
           Case{"--a__b--", "a-b"},
           Case{"!!!", ""},
           Case{"日本語", ""},
           Case{"", ""},
       })
    EXPECT_EQ(normalize_id(c.text), c.id) << c.text;
}

class ProjectId : public testing::GitTest {
 protected:
  fs::path checkout(const std::string& name, const std::optional<std::string>& origin) {
    fs::path dir = tmp() / name;
    sh_git({"init", "-q", dir.string()});
    if (origin) sh_git({"-C", dir.string(), "remote", "add", "origin", *origin});
    return dir;
  }
};

TEST_F(ProjectId, OriginsOverSshAndHttpsGiveOneId) {
  fs::path a = checkout("one", "git@example.com:Org/Repo.GIT");
  fs::path b = checkout("two", "https://example.com/org/repo.git");
  EXPECT_EQ(project_id(a), "example-com-org-repo");
  EXPECT_EQ(project_id(b), "example-com-org-repo");
}

TEST_F(ProjectId, WithoutOriginTheTopLevelNameAlsoFromASubdirectory) {
  fs::path repo = checkout("My_Repo", std::nullopt);
  fs::create_directories(repo / "sub" / "deeper");
  EXPECT_EQ(project_id(repo), "my-repo");
  EXPECT_EQ(project_id(repo / "sub" / "deeper"), "my-repo");
}

TEST_F(ProjectId, OutsideAnyRepositoryTheDirectoryNameOrUnnamed) {
  // GIT_CEILING_DIRECTORIES keeps git from finding a repository above the temp dir.
  ScopedEnv ceiling("GIT_CEILING_DIRECTORIES", tmp().string());
  struct Case {
    std::string name, id;
  };
  for (const Case& c : {Case{"Plain Dir", "plain-dir"}, Case{"!!!", "unnamed-project"},
                        Case{"日本", "unnamed-project"}}) {
    fs::path dir = tmp() / c.name;
    fs::create_directories(dir);
    EXPECT_EQ(project_id(dir), c.id) << c.name;
  }
  EXPECT_EQ(project_id("/"), "unnamed-project");
  EXPECT_EQ(project_id(tmp() / "x" / ".."), "unnamed-project");
  EXPECT_EQ(project_id(tmp() / "Plain Dir" / "."), "plain-dir");
}

TEST_F(ProjectId, FailingGitFallsBackToTheDirectoryName) {
  fs::path repo = checkout("Fallback", "https://example.com/org/repo.git");
  auto empty = tmp() / "emptybin";
  fs::create_directories(empty);
  {
    ScopedEnv path("PATH", empty.string());
    EXPECT_EQ(project_id(repo), "fallback");
  }
  ScopedEnv path("PATH", fake_git("echo broken >&2; exit 128").string());
  EXPECT_EQ(project_id(repo), "fallback");
}

TEST_F(ProjectId, LongRemotesAreNotShortened) {
  std::string path(80, 'x');
  fs::path repo = checkout("long", "https://example.com/" + path + ".git");
  std::string id = project_id(repo);
  EXPECT_EQ(id, "example-com-" + path);
  EXPECT_GT(id.size(), 64u);
}

}  // namespace
}  // namespace qiv::project
