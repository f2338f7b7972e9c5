/*
 * Runs git as a child process under a fixed identity and environment. run_git builds the command
 * and reports the exit code as data; git calls it with the default limit and turns any
 * unsuccessful exit into an error. Callers that expect a non-zero exit as an answer need run_git.
 */
#include "store/gitrun.h"

#include <fmt/format.h>

#include "platform/duration.h"
#include "platform/process.h"
#include "platform/record.h"
#include "platform/utf8.h"

namespace qiv::gitrun {

IoResult<GitOutput> run_git(const std::vector<std::string>& args, const std::optional<std::filesystem::path>& cwd,
                            std::optional<std::string_view> input, std::chrono::nanoseconds limit) {
  process::Command cmd;
  cmd.argv.reserve(args.size() + 1);
  cmd.argv.push_back("git");
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.cwd = cwd;
  // These variables outrank user.name and user.email, so commits also work where neither is
  // configured. With prompts off, git fails on missing credentials instead of waiting for input
  // until the limit.
  cmd.set_env("GIT_AUTHOR_NAME", std::string(kAuthorName))
      .set_env("GIT_AUTHOR_EMAIL", std::string(kAuthorEmail))
      .set_env("GIT_COMMITTER_NAME", std::string(kAuthorName))
      .set_env("GIT_COMMITTER_EMAIL", std::string(kAuthorEmail))
      .set_env("GIT_TERMINAL_PROMPT", "0");
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY"})
    cmd.unset_env(name);
  auto out = process::run(std::move(cmd), input, limit);
  if (!out) return std::unexpected(out.error());
  // Checked before the output is built, so a timeout is not mistaken for git ending by a signal,
  // which yields a GitOutput without a code.
  if (out->timed_out)
    return io_fail(IoKind::TimedOut, fmt::format("git {} timed out after {}", args.empty() ? "" : args.front(),
                                                 duration_debug(limit)));
  return GitOutput{std::move(out->out), std::move(out->err), out->status.code};
}

IoResult<GitOutput> git(const std::vector<std::string>& args, const std::optional<std::filesystem::path>& cwd,
                        std::optional<std::string_view> input) {
  auto out = run_git(args, cwd, input, kDefaultLimit);
  // Start failures and timeouts pass through unchanged.
  if (!out || out->success()) return out;
  std::string code = rec::debug_optional(out->code ? std::optional<int64_t>(*out->code) : std::nullopt);
  return io_fail(IoKind::Other, fmt::format("git {} failed (exit {}): {}", fmt::join(args, " "), code,
                                            utf8::trim(utf8::lossy(out->stderr))));
}

std::string stdout_trimmed(const GitOutput& output) { return std::string(utf8::trim(utf8::lossy(output.stdout))); }

}  // namespace qiv::gitrun
