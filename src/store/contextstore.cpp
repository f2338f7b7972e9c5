/*
 * Keeps the context files of agents and projects in git worktrees that share one bare repository
 * under the root. Agent "x" has its worktree in agents/x on branch a-x, project "y" in projects/y
 * on branch p-y, with one subdirectory per agent. The *_file calls make the worktree when needed
 * and return a path; the caller writes there and then commits with commit_agent or commit_project.
 * fork_agent and remove_agent run over an agent's own branch first and then over the listed
 * project worktrees.
 */
#include "store/contextstore.h"

#include "proto/identity.h"
#include "store/atomic.h"
#include "store/perch.h"

#include <fcntl.h>

#include <fmt/format.h>

#include "platform/utf8.h"
#include "store/gitrun.h"

namespace qiv::contextstore {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLiveRole = "live-role.md";
constexpr std::string_view kLiveContext = "live-context.md";
constexpr std::string_view kProjectContext = "project-context.md";

fs::path agent_dir(const fs::path& root, std::string_view agent) { return root / "agents" / agent; }
fs::path project_dir(const fs::path& root, std::string_view project) { return root / "projects" / project; }

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

IoError from_ec(const std::error_code& ec) { return io_error_from_errno(ec.value()); }

// Reads to the end of the file in chunks and returns the bytes as they are; checking the text is
// left to the caller.
IoResult<std::string> read_whole(const fs::path& p) {
  Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(io_error_from_errno(errno));
  std::string data;
  char buf[65536];
  for (;;) {
    auto n = fd_read_some(fd.get(), buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return data;
    data.append(buf, *n);
  }
}

// The project worktrees under <root>/projects, each with the name it was listed under.
// An unlistable directory lists nothing; entries that cannot be read are skipped.
std::vector<std::pair<fs::path, std::string>> project_worktrees(const fs::path& root) {
  // The list is complete before it is returned, so callers can change the worktrees while they
  // walk it.
  std::vector<std::pair<fs::path, std::string>> out;
  std::error_code ec;
  fs::directory_iterator it(root / "projects", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    if (!entry_exists(p / ".git")) continue;
    out.emplace_back(p, p.filename().native());
  }
  return out;
}

IoResult<> worktree_for(const ContextStore& store, const std::string& branch, const fs::path& dir) {
  return branchstore::add_worktree(store.branch_store, branch, dir);
}

}  // namespace

fs::path seed_repo_path(const fs::path& root) { return root / ".seed.git"; }
fs::path live_role_path(const fs::path& root, std::string_view agent) { return agent_dir(root, agent) / kLiveRole; }
fs::path live_context_path(const fs::path& root, std::string_view agent) {
  return agent_dir(root, agent) / kLiveContext;
}
fs::path project_context_path(const fs::path& root, std::string_view project, std::string_view agent) {
  return project_dir(root, project) / agent / kProjectContext;
}
// The prefix keeps an agent and a project with the same id on separate branches: "a-lab" and
// "p-lab". check_branch accepts only these two.
std::string agent_branch(std::string_view agent) { return fmt::format("a-{}", agent); }
std::string project_branch(std::string_view project) { return fmt::format("p-{}", project); }

// An id becomes a directory name, and joining an absolute path would replace the root. The
// operations below therefore check it before touching git or the disk; the path functions above do
// not check.
IoResult<> check_id(const ContextStore& store, std::string_view id) {
  if (auto ok = store.branch_store.check_id(id); !ok) return io_fail(IoKind::InvalidInput, ok.error());
  return {};
}

IoResult<ContextStore> open_at(const fs::path& root, branchstore::IdCheck check_id, WriteFile write_file) {
  std::error_code ec;
  // Made absolute once, so a later change of the working directory does not move the store.
  fs::path abs = fs::absolute(root, ec);
  if (ec) return std::unexpected(from_ec(ec));
  auto branches = branchstore::init_bare(seed_repo_path(abs), std::move(check_id));
  if (!branches) return std::unexpected(branches.error());
  return ContextStore{std::move(*branches), std::move(abs), std::move(write_file)};
}

// Makes sure the agent's worktree exists, seeding its branch if needed. The file itself is not
// created, so the returned path may name nothing yet.
IoResult<fs::path> live_role_file(const ContextStore& store, std::string_view agent) {
  if (auto ok = check_id(store, agent); !ok) return std::unexpected(ok.error());
  if (auto r = worktree_for(store, agent_branch(agent), agent_dir(store.root, agent)); !r)
    return std::unexpected(r.error());
  return live_role_path(store.root, agent);
}

IoResult<fs::path> live_context_file(const ContextStore& store, std::string_view agent) {
  if (auto ok = check_id(store, agent); !ok) return std::unexpected(ok.error());
  if (auto r = worktree_for(store, agent_branch(agent), agent_dir(store.root, agent)); !r)
    return std::unexpected(r.error());
  return live_context_path(store.root, agent);
}

IoResult<fs::path> project_context_file(const ContextStore& store, std::string_view project,
                                        std::string_view agent) {
  if (auto ok = check_id(store, project); !ok) return std::unexpected(ok.error());
  if (auto ok = check_id(store, agent); !ok) return std::unexpected(ok.error());
  if (auto r = worktree_for(store, project_branch(project), project_dir(store.root, project)); !r)
    return std::unexpected(r.error());
  fs::path path = project_context_path(store.root, project, agent);
  // The agent's subdirectory comes after the worktree, because git refuses to check out into a
  // directory that already has content.
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(from_ec(ec));
  return path;
}

// Makes no worktree, so a live_*_file call for the agent has to come first. The result is none
// when nothing changed.
IoResult<std::optional<std::string>> commit_agent(const ContextStore& store, std::string_view agent,
                                                  std::string_view message) {
  if (auto ok = check_id(store, agent); !ok) return std::unexpected(ok.error());
  return branchstore::commit_all(agent_dir(store.root, agent), {}, message);
}

// Stages the whole project worktree: uncommitted edits of other agents in the project go into the
// same commit.
IoResult<std::optional<std::string>> commit_project(const ContextStore& store, std::string_view project,
                                                    std::string_view message) {
  if (auto ok = check_id(store, project); !ok) return std::unexpected(ok.error());
  return branchstore::commit_all(project_dir(store.root, project), {}, message);
}

// Copies the live context and the project contexts, not the live role. Nothing is undone on an
// error: once the target's branch exists, another call stops at AlreadyExists.
IoResult<> fork_agent(const ContextStore& store, std::string_view source, std::string_view target) {
  if (auto ok = check_id(store, source); !ok) return ok;
  if (auto ok = check_id(store, target); !ok) return ok;
  const branchstore::BranchStore& bs = store.branch_store;
  const std::string target_branch = agent_branch(target);
  auto taken = branchstore::branch_exists(bs, target_branch);
  if (!taken) return std::unexpected(taken.error());
  if (*taken) return io_fail(IoKind::AlreadyExists, fmt::format("context branch already exists: {}", target_branch));

  auto has_source = branchstore::branch_exists(bs, agent_branch(source));
  if (!has_source) return std::unexpected(has_source.error());
  // A source with no branch, or with no committed live context, is no error: the target gets no
  // branch here and the project files are still copied.
  if (*has_source) {
    // The last committed version counts, not the working copy.
    auto content = branchstore::read_file(bs, agent_branch(source), kLiveContext);
    if (!content) return std::unexpected(content.error());
    if (*content) {
      // This seeds the target's branch from an empty tree, so the two agents share content but no
      // history.
      auto path = live_context_file(store, target);
      if (!path) return std::unexpected(path.error());
      // Malformed UTF-8 in the live context is replaced, whereas in a project file below it ends
      // the fork with InvalidData.
      if (auto r = store.write_file(*path, utf8::lossy(**content)); !r) return r;
      auto c = commit_agent(store, target, fmt::format("fork of {} (one-time copy)", source));
      if (!c) return std::unexpected(c.error());
    }
  }

  for (const auto& [dir, project] : project_worktrees(store.root)) {
    // Unlike the live context, this is read from the working copy, so uncommitted project text is
    // copied too.
    fs::path from = dir / source / kProjectContext;
    std::error_code ec;
    if (!fs::is_regular_file(from, ec) || !utf8::valid(project)) continue;
    auto content = read_whole(from);
    if (!content) return std::unexpected(content.error());
    if (!utf8::valid(*content)) return io_fail(IoKind::InvalidData, "stream did not contain valid UTF-8");
    auto path = project_context_file(store, project, target);
    if (!path) return std::unexpected(path.error());
    if (auto r = store.write_file(*path, *content); !r) return r;
    auto c = commit_project(store, project, fmt::format("fork of {} -> {}", source, target));
    if (!c) return std::unexpected(c.error());
  }
  return {};
}

// A missing branch only skips the first part, so a call that failed halfway can be repeated. The
// order there is fixed: git will not delete a branch that a registered worktree has checked out.
IoResult<> remove_agent(const ContextStore& store, std::string_view agent) {
  if (auto ok = check_id(store, agent); !ok) return ok;
  const branchstore::BranchStore& bs = store.branch_store;
  const std::string repo = branchstore::repo_text(bs);
  const std::string branch = agent_branch(agent);
  auto exists = branchstore::branch_exists(bs, branch);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) {
    fs::path wt = agent_dir(store.root, agent);
    // --force also discards uncommitted changes and untracked files, at which git would otherwise
    // stop.
    if (entry_exists(wt / ".git"))
      if (auto r = gitrun::git({"-C", repo, "worktree", "remove", "--force", utf8::lossy(wt.native())}); !r)
        return std::unexpected(r.error());
    // A worktree deleted by hand is still registered and would keep its branch from
    // being deleted.
    if (auto r = gitrun::git({"-C", repo, "worktree", "prune"}); !r) return std::unexpected(r.error());
    // The capital -D is needed because the branch has a history of its own, merged nowhere, and -d
    // would refuse it.
    if (auto r = gitrun::git({"-C", repo, "branch", "-D", branch}); !r) return std::unexpected(r.error());
  }

  for (const auto& [dir, project] : project_worktrees(store.root)) {
    fs::path mine = dir / agent;
    if (!entry_exists(mine)) continue;
    // "--": an id may begin with "-". Files never committed or staged differently must
    // not make the removal fail for good, so unmatched and modified paths are removed too.
    if (auto r = gitrun::git({"rm", "-r", "-q", "--force", "--ignore-unmatch", "--", std::string(agent)}, dir); !r)
      return std::unexpected(r.error());
    std::error_code ec;
    // git rm leaves untracked files behind; this clears them. If nothing of the agent was tracked,
    // commit_all then has nothing staged from it.
    fs::remove_all(mine, ec);
    if (ec) return std::unexpected(from_ec(ec));
    auto c = branchstore::commit_all(dir, {}, fmt::format("remove {} (fork source deleted)", agent));
    if (!c) return std::unexpected(c.error());
  }
  return {};
}

IoResult<ContextStore> open() { return open_tracked(perch::tracked_dir()); }

IoResult<ContextStore> open_tracked(const std::filesystem::path& root) {
  // Turns the error of validate_endpoint_id into the plain text that IdCheck returns, which then
  // appears in the InvalidInput messages.
  auto check = [](std::string_view id) -> std::expected<void, std::string> {
    if (auto v = validate_endpoint_id(id); !v) return std::unexpected(v.error().message());
    return {};
  };
  // write_atomic creates no directories; live_context_file and project_context_file have made them
  // by the time fork_agent writes.
  return open_at(root, check, [](const std::filesystem::path& p, std::string_view content) {
    return atomic::write_atomic(p, content);
  });
}

}  // namespace qiv::contextstore
