/*
 * Runs git on one bare repository and turns its exit codes and output into results. Questions go
 * through query, where a non-zero exit is an answer; changes go through must, where the operation
 * stops at the first error. Branch names and object ids are checked before they become arguments.
 * A branch comes to life in seed_branch, gets a checkout from add_worktree, moves on with
 * commit_all in that checkout, and leaves for a peer through bundle.
 */
#include "store/branchstore.h"

#include <fmt/format.h>

#include "platform/utf8.h"
#include "store/gitrun.h"

namespace qiv::branchstore {

namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& p) { return utf8::lossy(p.native()); }

IoResult<fs::path> absolute_path(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return std::unexpected(io_error_from_errno(ec.value()));
  return abs;
}

// Does not follow links, so a dangling link counts as present. An entry that cannot be examined
// counts as absent.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

IoResult<> create_dirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return std::unexpected(io_error_from_errno(ec.value()));
  return {};
}

// Hands back the output whatever git's exit code was; the callers test success() where the answer
// matters.
IoResult<gitrun::GitOutput> query(const BranchStore& store, std::vector<std::string> args) {
  args.insert(args.begin(), {"-C", repo_text(store)});
  return gitrun::run_git(args, std::nullopt, std::nullopt, gitrun::kDefaultLimit);
}

IoResult<gitrun::GitOutput> must(const BranchStore& store, std::vector<std::string> args,
                                 std::optional<std::string_view> input = {}) {
  args.insert(args.begin(), {"-C", repo_text(store)});
  return gitrun::git(args, std::nullopt, input);
}

}  // namespace

std::string repo_text(const BranchStore& store) { return path_text(store.repo); }

IoResult<> check_branch(const BranchStore& store, std::string_view name) {
  // The id starts at byte 2, so "a-alice" has "alice" checked. The prefix also keeps a name from
  // beginning with a dash, which git would read as an option.
  if (!name.starts_with("a-") && !name.starts_with("p-"))
    return io_fail(IoKind::InvalidInput, fmt::format("invalid branch name {}: it must start with a- or p-", name));
  if (auto ok = store.check_id(name.substr(2)); !ok)
    return io_fail(IoKind::InvalidInput, fmt::format("invalid branch name {}: {}", name, ok.error()));
  return {};
}

IoResult<> check_object_id(std::string_view id) {
  // 40 digits are a SHA-1 id, 64 a SHA-256 one. Abbreviations and revision expressions such as
  // "HEAD~1" are refused with the rest.
  bool hex = (id.size() == 40 || id.size() == 64) &&
             id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  if (!hex) return io_fail(IoKind::InvalidInput, fmt::format("invalid object id: {}", id));
  return {};
}

IoResult<BranchStore> init_bare(const fs::path& path, IdCheck check_id) {
  auto abs = absolute_path(path);
  if (!abs) return std::unexpected(abs.error());
  BranchStore store{*abs, std::move(check_id)};
  // HEAD is what marks a repository here: a directory without one, such as an empty directory,
  // still goes through init.
  if (entry_exists(store.repo / "HEAD")) return store;
  if (auto r = create_dirs(store.repo); !r) return std::unexpected(r.error());
  if (auto r = gitrun::git({"init", "--bare", repo_text(store)}); !r) return std::unexpected(r.error());
  // Keeps git from converting line endings, so files are stored and checked out with the bytes
  // they were written with.
  if (auto r = must(store, {"config", "core.autocrlf", "false"}); !r) return std::unexpected(r.error());
  // Only newer git knows this setting; older git stores it harmlessly.
  (void)query(store, {"config", "worktree.useRelativePaths", "true"});
  return store;
}

IoResult<bool> branch_exists(const BranchStore& store, std::string_view branch) {
  if (auto ok = check_branch(store, branch); !ok) return std::unexpected(ok.error());
  // The full ref name matches exactly; a tag of the same name does not count as the branch.
  auto out = query(store, {"show-ref", "--verify", "--quiet", fmt::format("refs/heads/{}", branch)});
  if (!out) return std::unexpected(out.error());
  return out->success();
}

IoResult<bool> has_commit(const BranchStore& store, std::string_view object_id) {
  if (auto ok = check_object_id(object_id); !ok) return std::unexpected(ok.error());
  // The doubled braces print as single ones, giving "<id>^{commit}". The suffix makes the id of a
  // tree or a blob answer false even though the object is there.
  auto out = query(store, {"cat-file", "-e", fmt::format("{}^{{commit}}", object_id)});
  if (!out) return std::unexpected(out.error());
  return out->success();
}

IoResult<std::optional<std::string>> rev_parse(const BranchStore& store, std::string_view branch) {
  if (auto ok = check_branch(store, branch); !ok) return std::unexpected(ok.error());
  auto out = query(store, {"rev-parse", "--verify", "--quiet", fmt::format("refs/heads/{}", branch)});
  if (!out) return std::unexpected(out.error());
  if (!out->success()) return std::optional<std::string>{};
  return gitrun::stdout_trimmed(*out);
}

IoResult<std::optional<std::string>> read_file(const BranchStore& store, std::string_view branch,
                                               std::string_view path) {
  if (auto ok = check_branch(store, branch); !ok) return std::unexpected(ok.error());
  auto out = query(store, {"show", fmt::format("{}:{}", branch, path)});
  if (!out) return std::unexpected(out.error());
  // A missing branch and a path missing from its tip both end here and look the same to the
  // caller.
  if (!out->success()) return std::optional<std::string>{};
  return std::move(out->stdout);
}

IoResult<> seed_branch(const BranchStore& store, std::string_view branch) {
  auto exists = branch_exists(store, branch);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) return {};
  // mktree reads entries from its input; with none it writes the empty tree and prints its id. It
  // needs no index or checkout, so it works in a bare repository.
  auto tree = must(store, {"mktree"}, std::string_view{});
  if (!tree) return std::unexpected(tree.error());
  auto commit =
      must(store, {"commit-tree", gitrun::stdout_trimmed(*tree), "-m", fmt::format("seed {}", branch)});
  if (!commit) return std::unexpected(commit.error());
  // The ref is made last: a failure before it leaves only unreferenced objects, and the next call
  // starts over.
  if (auto r = must(store, {"branch", std::string(branch), gitrun::stdout_trimmed(*commit)}); !r)
    return std::unexpected(r.error());
  return {};
}

IoResult<> add_worktree(const BranchStore& store, std::string_view branch, const fs::path& dir) {
  if (auto ok = check_branch(store, branch); !ok) return std::unexpected(ok.error());
  // Relative to us, not to the repository git runs in.
  auto abs = absolute_path(dir);
  if (!abs) return std::unexpected(abs.error());
  if (entry_exists(*abs / ".git")) return {};
  // The branch has to exist before git can check it out. Only the parent directories are made
  // below; dir itself is left to git.
  if (auto r = seed_branch(store, branch); !r) return r;
  if (auto r = create_dirs(abs->parent_path()); !r) return r;
  if (auto r = must(store, {"worktree", "add", path_text(*abs), std::string(branch)}); !r)
    return std::unexpected(r.error());
  return {};
}

IoResult<std::optional<std::string>> commit_all(const fs::path& worktree, const std::vector<std::string>& paths,
                                                std::string_view message) {
  // After "--" a path that begins with a dash is still taken as a path.
  std::vector<std::string> add{"add", "--"};
  if (paths.empty()) add.push_back(".");
  add.insert(add.end(), paths.begin(), paths.end());
  if (auto r = gitrun::git(add, worktree); !r) return std::unexpected(r.error());
  // Exit 0 means the index equals HEAD, and a commit would then fail for having nothing to record.
  // The test and the commit cover the whole index, so changes staged before this call go in as
  // well.
  auto staged = gitrun::run_git({"diff", "--cached", "--quiet"}, worktree, std::nullopt, gitrun::kDefaultLimit);
  if (!staged) return std::unexpected(staged.error());
  if (staged->success()) return std::optional<std::string>{};
  if (auto r = gitrun::git({"commit", "-m", std::string(message)}, worktree); !r) return std::unexpected(r.error());
  auto head = gitrun::git({"rev-parse", "HEAD"}, worktree);
  if (!head) return std::unexpected(head.error());
  return gitrun::stdout_trimmed(*head);
}

IoResult<std::vector<std::string>> bundle(const BranchStore& store, const fs::path& dest,
                                          const std::vector<BundleRequest>& requests) {
  // The requests come from a peer: nothing of them reaches git unchecked.
  for (const BundleRequest& req : requests) {
    if (auto ok = check_branch(store, req.branch); !ok) return std::unexpected(ok.error());
    if (req.basis)
      if (auto ok = check_object_id(*req.basis); !ok) return std::unexpected(ok.error());
  }
  std::vector<std::string> included, revisions;
  for (const BundleRequest& req : requests) {
    auto tip = rev_parse(store, req.branch);
    if (!tip) return std::unexpected(tip.error());
    if (!*tip) continue;
    // For a branch with tip Y, basis Y skips it, a known basis X adds "^X" and the branch name,
    // and an unknown basis adds the name alone.
    if (req.basis && *req.basis == **tip) continue;
    if (req.basis) {
      auto known = has_commit(store, *req.basis);
      if (!known) return std::unexpected(known.error());
      // git would fail on an exclusion it cannot resolve, so it is added only when the commit is
      // here.
      if (*known) revisions.push_back(fmt::format("^{}", *req.basis));
    }
    // The name, not the tip id: a bundle records refs, and a bare id would give the peer none to
    // fetch.
    revisions.push_back(req.branch);
    included.push_back(req.branch);
  }
  if (included.empty()) return included;
  auto abs = absolute_path(dest);
  if (!abs) return std::unexpected(abs.error());
  // Every revision was checked above; still, none is ever read as an option.
  std::vector<std::string> args{"bundle", "create", path_text(*abs), "--end-of-options"};
  args.insert(args.end(), revisions.begin(), revisions.end());
  if (auto r = must(store, args); !r) return std::unexpected(r.error());
  return included;
}

}  // namespace qiv::branchstore
