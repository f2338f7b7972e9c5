// Agents' minds in git: the role and live context of each agent, and each agent's notes
// per project, kept in one bare repository with one branch per agent ("a-{agent}") and
// per project ("p-{project}"), each checked out in a worktree of its own:
//
//   <root>/.seed.git                                  the bare repository
//   <root>/agents/<agent>/live-role.md, live-context.md
//   <root>/projects/<project>/<agent>/project-context.md
//
// Files are written by the callers and stay uncommitted until commit_agent or
// commit_project. Every id is checked with the endpoint-id rule before the disk is
// touched. Nothing is held in memory; no operation rolls back, and each skips what is
// already done, so a removal can be run again after a partial failure.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/io.h"
#include "store/branchstore.h"

namespace qiv::contextstore {

// Replaces a file whole (written beside it, then renamed over it).
using WriteFile = std::function<IoResult<>(const std::filesystem::path& path, std::string_view content)>;

struct ContextStore {
  branchstore::BranchStore branch_store;  // of <root>/.seed.git
  std::filesystem::path root;             // absolute
  WriteFile write_file;                   // how a fork writes the copies

  const branchstore::BranchStore& branches() const { return branch_store; }
};

// Paths and branch names: pure, nothing checked.
std::filesystem::path seed_repo_path(const std::filesystem::path& root);
std::filesystem::path live_role_path(const std::filesystem::path& root, std::string_view agent);
std::filesystem::path live_context_path(const std::filesystem::path& root, std::string_view agent);
std::filesystem::path project_context_path(const std::filesystem::path& root, std::string_view project,
                                           std::string_view agent);
std::string agent_branch(std::string_view agent);
std::string project_branch(std::string_view project);

// InvalidInput with the id rule's display text when the id breaks it.
IoResult<> check_id(const ContextStore& store, std::string_view id);

// Opens the store rooted at root (the data root's tracked directory), creating the bare
// repository on first use. check_id is the endpoint-id rule; write_file the atomic write.
IoResult<ContextStore> open_at(const std::filesystem::path& root, branchstore::IdCheck check_id,
                               WriteFile write_file);
// open_at over the data root's tracked/ directory, with the endpoint-id rule and the
// atomic write.
IoResult<ContextStore> open();
// The same over a given tracked/ directory (a daemon serving another data root).
IoResult<ContextStore> open_tracked(const std::filesystem::path& root);

// The path of the agent's file, its worktree made sure to exist; the file itself is
// neither created nor read.
IoResult<std::filesystem::path> live_role_file(const ContextStore& store, std::string_view agent);
IoResult<std::filesystem::path> live_context_file(const ContextStore& store, std::string_view agent);
// The same for one agent's context of a project; the agent's directory is created.
IoResult<std::filesystem::path> project_context_file(const ContextStore& store, std::string_view project,
                                                     std::string_view agent);

// Commits every change of the agent's (project's) worktree; the new commit id, or none
// when nothing changed.
IoResult<std::optional<std::string>> commit_agent(const ContextStore& store, std::string_view agent,
                                                  std::string_view message);
IoResult<std::optional<std::string>> commit_project(const ContextStore& store, std::string_view project,
                                                    std::string_view message);

// Copies the source's mind onto the target once: the committed live context (not the
// role) and the source's context in every project worktree, each with a commit. A target
// that already has a branch: AlreadyExists "context branch already exists: {branch}",
// nothing changed.
IoResult<> fork_agent(const ContextStore& store, std::string_view source, std::string_view target);

// Removes the agent's mind: its worktree (uncommitted changes included) and branch, and
// its directory in every project worktree, with a commit there.
IoResult<> remove_agent(const ContextStore& store, std::string_view agent);

}  // namespace qiv::contextstore
