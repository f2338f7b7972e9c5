// The git operations on one bare repository that the context store builds on and the
// bundle sync ships to peers: creating it, asking about refs and commits, branches that
// start from an empty tree, worktrees, committing a worktree, reading one file of a
// branch tip, and bundles of what a peer lacks. Every operation is one or a few runs of
// git (30 s each); errors of the runner come back unchanged.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io.h"

namespace qiv::branchstore {

// The endpoint-id rule: none when the id is valid, else the rule's display text. Branch
// names are "a-" or "p-" and such an id; names that reach git are checked with it first.
using IdCheck = std::function<std::expected<void, std::string>(std::string_view id)>;

struct BranchStore {
  std::filesystem::path repo;  // the bare repository (absolute)
  IdCheck check_id;
};

// A branch a peer asks for, with the commit it already has for it.
struct BundleRequest {
  std::string branch;
  std::optional<std::string> basis;
};

// The repository path as text for "-C" (malformed UTF-8 replaced).
std::string repo_text(const BranchStore& store);

// InvalidInput "invalid branch name {}: {}" unless the name is "a-" or "p-" followed by
// an id that passes the store's check.
IoResult<> check_branch(const BranchStore& store, std::string_view name);
// InvalidInput "invalid object id: {}" unless the text is 40 or 64 lower-case hex digits.
IoResult<> check_object_id(std::string_view id);

// Opens the bare repository at path, creating it (and its missing parents) when it has no
// HEAD yet, with core.autocrlf false and worktree.useRelativePaths true; an existing
// repository is taken as it is, no git runs.
IoResult<BranchStore> init_bare(const std::filesystem::path& path, IdCheck check_id);

// Queries: a non-zero exit of git is the negative answer; only a failure to run git fails.
IoResult<bool> branch_exists(const BranchStore& store, std::string_view branch);
IoResult<bool> has_commit(const BranchStore& store, std::string_view object_id);
// The tip commit id, or none when the branch does not exist.
IoResult<std::optional<std::string>> rev_parse(const BranchStore& store, std::string_view branch);
// The file's bytes at the branch tip, untouched, or none.
IoResult<std::optional<std::string>> read_file(const BranchStore& store, std::string_view branch,
                                               std::string_view path);

// Creates the branch, when missing, at a parentless commit "seed {branch}" of the empty tree.
IoResult<> seed_branch(const BranchStore& store, std::string_view branch);
// Checks the branch out into dir (seeding it first), unless dir/.git already exists,
// whatever it belongs to. Creates dir's missing parents.
IoResult<> add_worktree(const BranchStore& store, std::string_view branch, const std::filesystem::path& dir);

// Stages the paths (everything when none) in the worktree and commits them; the new
// commit id, or none when nothing was staged (no commit is made).
IoResult<std::optional<std::string>> commit_all(const std::filesystem::path& worktree,
                                                const std::vector<std::string>& paths, std::string_view message);

// Writes to dest a bundle of the requested branches the peer lacks: a branch whose tip is
// the peer's basis is left out, a basis known here becomes a prerequisite, an unknown
// basis ships the whole history, a missing branch is skipped. Every request is checked
// before git runs. Returns the names bundled, in request order; an empty list means no
// git ran and no file was written.
IoResult<std::vector<std::string>> bundle(const BranchStore& store, const std::filesystem::path& dest,
                                          const std::vector<BundleRequest>& requests);

}  // namespace qiv::branchstore
