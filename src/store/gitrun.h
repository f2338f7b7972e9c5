// Running the git program: a fixed author and committer, no prompts, optional input, both
// outputs collected, and a time limit after which git is killed. The git-backed stores
// reach git only through here.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io.h"

namespace qiv::gitrun {

// The result of a finished git process.
struct GitOutput {
  std::string stdout;  // byte for byte
  std::string stderr;  // byte for byte
  std::optional<int32_t> code;  // none when a signal ended it

  bool success() const { return code && *code == 0; }
};

// The identity every commit made through the runner carries, whatever the user's git
// configuration says.
inline constexpr std::string_view kAuthorName = "qiv-core";
inline constexpr std::string_view kAuthorEmail = "qiv-core@localhost";

inline constexpr std::chrono::seconds kDefaultLimit{30};

// Runs git (found on PATH) with the arguments as given, each one argv element. A non-zero
// exit is an answer, not an error. Errors: the start failure unchanged (git missing,
// working directory missing), TimedOut "git {first arg} timed out after {limit}" once
// git has been killed and reaped. The child never sees the variables that would point it
// at another repository (GIT_DIR, GIT_WORK_TREE, GIT_INDEX_FILE, GIT_COMMON_DIR,
// GIT_OBJECT_DIRECTORY), so running inside a git hook cannot touch the user's repository.
IoResult<GitOutput> run_git(const std::vector<std::string>& args, const std::optional<std::filesystem::path>& cwd,
                            std::optional<std::string_view> input, std::chrono::nanoseconds limit);

// run_git with the 30 s limit, where anything but exit 0 is the error
// Other "git {args joined by spaces} failed (exit Some(n)|None): {trimmed stderr}".
IoResult<GitOutput> git(const std::vector<std::string>& args, const std::optional<std::filesystem::path>& cwd = {},
                        std::optional<std::string_view> input = {});

// Standard output as text (malformed UTF-8 replaced) without surrounding white space.
std::string stdout_trimmed(const GitOutput& output);

}  // namespace qiv::gitrun
