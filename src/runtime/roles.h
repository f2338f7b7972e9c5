// Session roles: the command templates of a manifest's [session] table turned into
// processes, started detached (a command per delivered notification) or run to completion
// under a time limit (the echo into the commune file). Callers hold a SessionRuntime as a
// RoleRunner.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "runtime/manifest_tables.h"
#include "runtime/template.h"

namespace qiv::runtime {

// The Windows creation flag that keeps a child from opening a console window; carried with
// every prepared command for the Windows start, no meaning elsewhere.
inline constexpr uint32_t kCreateNoWindow = 0x08000000;

// A role command ready to start: program and arguments in argv, the working directory,
// the environment changes (removals in list order, then the recursion guard), and the
// creation flags. The standard streams are the starter's choice.
struct PreparedCommand {
  process::Command command;
  uint32_t creation_flags = kCreateNoWindow;
};

// A role started detached, with a handle on it that the caller owns from then on.
struct SpawnedRole {
  process::ProcessHandle handle;
  uint32_t pid = 0;
};

// Starts or runs the roles of one manifest.
class RoleRunner {
 public:
  virtual ~RoleRunner() = default;
  // Starts the role detached and lets go of it: the process runs on its own.
  virtual Result<uint32_t> spawn(std::string_view role, const Keys& keys) const = 0;
  // Starts the role detached and hands over a handle on it.
  virtual Result<SpawnedRole> spawn_role(std::string_view role, const Keys& keys) const = 0;
  // Runs the role to completion under the limit, writing `input` to its stdin when given.
  virtual Result<BoundedOutput> run_role(std::string_view role, const Keys& keys, std::chrono::nanoseconds limit,
                                         std::optional<std::string_view> input) const = 0;
  // run_role without input.
  virtual Result<BoundedOutput> run(std::string_view role, const Keys& keys, std::chrono::nanoseconds limit) const {
    return run_role(role, keys, limit, std::nullopt);
  }
};

// The runner of one manifest's session roles; never changes after construction. With an
// adapter directory, every role's program is looked up in it first.
class SessionRuntime final : public RoleRunner {
 public:
  explicit SessionRuntime(manifest::Session session) : session_(std::move(session)) {}
  SessionRuntime(manifest::Session session, std::filesystem::path adapter_dir)
      : session_(std::move(session)), adapter_dir_(std::move(adapter_dir)) {}

  const manifest::Session& session() const { return session_; }
  const std::optional<std::filesystem::path>& adapter_dir() const { return adapter_dir_; }

  Result<uint32_t> spawn(std::string_view role, const Keys& keys) const override;
  Result<SpawnedRole> spawn_role(std::string_view role, const Keys& keys) const override;
  Result<BoundedOutput> run_role(std::string_view role, const Keys& keys, std::chrono::nanoseconds limit,
                                 std::optional<std::string_view> input) const override;

 private:
  manifest::Session session_;
  std::optional<std::filesystem::path> adapter_dir_;
};

// The declared role of that exact name, searched in the order self, resume, psyche_init,
// psyche_resume, echo_commune, signoff, notif; UnknownRole with the name as given when the
// manifest declares none so named.
Result<const manifest::SessionRole*> role_table(const SessionRuntime& rt, std::string_view role);

// Builds the role's command: the words of its template (EmptyCommand when none), the
// program resolved against the adapter directory, the `cwd` template filled as working
// directory (else the caller's), the caller's environment minus every `env_remove` name
// plus the `recursion_guard_env` name set to "1".
Result<PreparedCommand> role_command(const SessionRuntime& rt, const manifest::SessionRole& role, const Keys& keys);

// The RoleRunner operations of a SessionRuntime. A detached start has all three standard
// streams on the null device and leaves no zombie behind; a run has stdin a pipe carrying
// the input (else the null device) and its outputs collected, and the command text of a
// Timeout is the role's unsplit template filled with the keys.
Result<SpawnedRole> spawn_role(const SessionRuntime& rt, std::string_view role, const Keys& keys);
Result<BoundedOutput> run_role(const SessionRuntime& rt, std::string_view role, const Keys& keys,
                               std::chrono::nanoseconds limit, std::optional<std::string_view> input);

}  // namespace qiv::runtime
