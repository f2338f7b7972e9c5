/*
 * Turns a role name into a child process. The name is looked up in the manifest's session, the
 * role's command template becomes an argument list with its program, working directory and
 * environment, and the result is started either detached or with pipes under a time limit. Both
 * ways share the same preparation and differ in the standard streams and in whether the child is
 * waited for. Nothing is started unless the whole command could be built.
 */
#include "runtime/roles.h"

#include <array>
#include <utility>

namespace qiv::runtime {

Result<const manifest::SessionRole*> role_table(const SessionRuntime& rt, std::string_view role) {
  const manifest::Session& s = rt.session();
  // Pointers into the runtime's own session, not copies, so the role returned below is valid only
  // as long as `rt` lives.
  const std::array<std::pair<std::string_view, const std::optional<manifest::SessionRole>*>, 7> roles{{
      {"self", &s.self_},
      {"resume", &s.resume},
      {"psyche_init", &s.psyche_init},
      {"psyche_resume", &s.psyche_resume},
      {"echo_commune", &s.echo_commune},
      {"signoff", &s.signoff},
      {"notif", &s.notif},
  }};
  // A listed name whose table is not declared falls through like an unlisted one: "signoff"
  // without a table ends as UnknownRole for "signoff".
  for (const auto& [name, declared] : roles)
    if (name == role && declared->has_value()) return &**declared;
  return std::unexpected(RuntimeError::unknown_role(std::string(role)));
}

Result<PreparedCommand> role_command(const SessionRuntime& rt, const manifest::SessionRole& role, const Keys& keys) {
  auto words = build_command(role.command, keys);
  if (!words) return std::unexpected(std::move(words.error()));
  // An empty or all-blank template gives no words, and argv[0] below needs one.
  if (words->empty()) return std::unexpected(RuntimeError::empty_command());
  PreparedCommand prepared;
  process::Command& cmd = prepared.command;
  cmd.argv = std::move(*words);
  cmd.argv[0] = start_program(cmd.argv[0], rt.adapter_dir());
  // Filled whole and not split into words, so a directory with spaces needs no quotes. A missing
  // key here reports the `cwd` template, not the role's command.
  if (role.cwd) {
    auto cwd = fill_template(*role.cwd, keys);
    if (!cwd) return std::unexpected(std::move(cwd.error()));
    cmd.cwd = std::filesystem::path(std::move(*cwd));
  }
  // Removals come before the guard, so a guard name that is also listed in `env_remove` still ends
  // up set.
  for (const std::string& name : role.env_remove) cmd.unset_env(name);
  if (role.recursion_guard_env) cmd.set_env(*role.recursion_guard_env, "1");
  return prepared;
}

namespace {

// Sets `found` once the lookup succeeds, even when building the command then fails; on an unknown
// role it is left untouched.
Result<PreparedCommand> prepare_role(const SessionRuntime& rt, std::string_view role, const Keys& keys,
                                     const manifest::SessionRole** found) {
  auto declared = role_table(rt, role);
  if (!declared) return std::unexpected(std::move(declared.error()));
  *found = *declared;
  return role_command(rt, **declared, keys);
}

}  // namespace

Result<SpawnedRole> spawn_role(const SessionRuntime& rt, std::string_view role, const Keys& keys) {
  const manifest::SessionRole* declared = nullptr;
  auto prepared = prepare_role(rt, role, keys, &declared);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  process::Command& cmd = prepared->command;
  // Nobody here reads from or writes to a detached child, and an unread pipe could fill up and
  // block it.
  cmd.in = cmd.out = cmd.err = process::Stdio::null();
  auto handle = process::spawn_detached_handle(cmd);
  if (!handle) return std::unexpected(RuntimeError::spawn(std::move(handle.error())));
  SpawnedRole spawned;
  // The pid is read before the handle is moved away.
  spawned.pid = static_cast<uint32_t>(handle->pid());
  spawned.handle = std::move(*handle);
  return spawned;
}

Result<BoundedOutput> run_role(const SessionRuntime& rt, std::string_view role, const Keys& keys,
                               std::chrono::nanoseconds limit, std::optional<std::string_view> input) {
  const manifest::SessionRole* declared = nullptr;
  auto prepared = prepare_role(rt, role, keys, &declared);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  process::Command& cmd = prepared->command;
  cmd.in = input ? process::Stdio::pipe() : process::Stdio::null();
  cmd.out = process::Stdio::pipe();
  cmd.err = process::Stdio::pipe();
  // The template as written, quotes and all; it filled word by word above, and can only
  // fail whole where quotes joined a placeholder across white space.
  auto text = fill_template(declared->command, keys);
  // For example, `x {a" "b}` fills the word `{a b}` under the key `a b`, but as a whole text it
  // asks for `a" "b`. The fallback joins the filled words, with the program already resolved.
  std::string command_text;
  if (text) {
    command_text = std::move(*text);
  } else {
    for (const std::string& w : cmd.argv) command_text += (command_text.empty() ? "" : " ") + w;
  }
  auto child = process::Child::spawn(cmd);
  if (!child) return std::unexpected(RuntimeError::spawn(std::move(child.error())));
  return bounded_wait(*child, limit, command_text, input);
}

Result<uint32_t> SessionRuntime::spawn(std::string_view role, const Keys& keys) const {
  auto spawned = spawn_role(role, keys);
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  return spawned->pid;
}

Result<SpawnedRole> SessionRuntime::spawn_role(std::string_view role, const Keys& keys) const {
  // The namespace is required: the bare name would find this member function instead.
  return runtime::spawn_role(*this, role, keys);
}

Result<BoundedOutput> SessionRuntime::run_role(std::string_view role, const Keys& keys,
                                               std::chrono::nanoseconds limit,
                                               std::optional<std::string_view> input) const {
  return runtime::run_role(*this, role, keys, limit, input);
}

}  // namespace qiv::runtime
