/*
 * Turns a shell's spawn template into a running process, and later leads a presented token back to
 * the instance that parked it. Both launch paths go through prepare_launch, which parks the token,
 * then start the program with the launch_env variables and end in record_pid. State passes between
 * the steps through the instance directory, not through memory: launch_env reads back the token
 * that prepare_launch has just written, so it must run after it. Launching leaves the instance's
 * status alone; bind_online sets it once the program presents its token.
 */
#include "daemon/shell/shell_host.h"

#include <sodium.h>

#include <system_error>

#include <fmt/format.h>

#include "daemon/local/brain.h"
#include "daemon/local/daemon_start.h"
#include "daemon/local/launch.h"
#include "daemon/local/msg.h"
#include "daemon/shell/shell_proc.h"
#include "daemon/local/transport_names.h"
#include "platform/file.h"
#include "platform/utf8.h"
#include "proto/keys.h"
#include "runtime/template.h"
#include "store/atomic.h"
#include "store/perch.h"
#include "store/proc.h"
#include "store/shellinfo.h"

namespace qiv::shellhost {

namespace {

fs::path instance_dir(const fs::path& ulkery, std::string_view owner, std::string_view instance) {
  return perch::shell_instance_dir(ulkery, owner, instance);
}

// Constant time in the length: a parked token is a secret.
bool same_token(std::string_view a, std::string_view b) {
  // The sizes are compared first because sodium_memcmp reads the same number of bytes from both
  // buffers; with unequal lengths it would run past the shorter one.
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The start is written after the pid and an earlier one dropped before it, so a pid is
// never paired with another launch's start.
Result<uint32_t> record_pid(const fs::path& dir, uint32_t pid) {
  std::error_code ec;
  // With the error_code overload a missing file is no error and nothing throws, so a first launch,
  // which has no shell.start yet, passes here.
  fs::remove(dir / kShellStartFile, ec);
  if (auto w = atomic::write_atomic(dir / kShellPidFile, std::to_string(pid)); !w)
    return std::unexpected(fmt::format("record pid: {}", w.error().message));
  // Without a start time, for instance when the process can no longer be queried, the launch still
  // succeeds and shell.start stays absent, leaving the pid alone to identify the program.
  if (auto start = proc::start_ticks(pid)) {
    if (auto w = atomic::write_atomic(dir / kShellStartFile, std::to_string(*start)); !w)
      return std::unexpected(fmt::format("record pid: {}", w.error().message));
  }
  return pid;
}

}  // namespace

std::string mint_link_token() {
  auto secret = identity::generate_secret();
  const auto& bytes = identity::secret_bytes(secret);
  return identity::to_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), 16));
}

std::optional<std::string> read_link_token(const fs::path& dir) {
  auto text = file::read_all(dir / kLinkTokenFile);
  if (!text) return std::nullopt;
  std::string_view t = utf8::trim(*text);
  if (t.empty()) return std::nullopt;
  // Copied into a new string, because the trimmed view points into the file text that dies with
  // this function.
  return std::string(t);
}

Result<std::vector<std::string>> prepare_launch(const fs::path& ulkery, std::string_view owner,
                                                std::string_view instance, std::string_view adapter_name,
                                                const manifest::Shell& shell) {
  fs::path dir = instance_dir(ulkery, owner, instance);
  // The old waker is dealt with before the token changes, so these two steps happen even when
  // parking the token or rendering the template fails afterwards.
  reap_waker_pid(dir);
  clear_waker_gaveup(dir);
  std::string token = mint_link_token();
  if (auto w = atomic::write_atomic(dir / kLinkTokenFile, token, 0600); !w)
    return std::unexpected(fmt::format("park token: {}", w.error().message));
  // The token is moved into the keys only after it was written to the file; swapping the two steps
  // would park an empty string.
  runtime::Keys keys{{"id", std::string(instance)},
                     {"adapter_name", std::string(adapter_name)},
                     {"link_token", std::move(token)},
                     {"link_token_file", (dir / kLinkTokenFile).string()}};
  auto words = runtime::build_command(shell.spawn, keys);
  if (!words) return std::unexpected(words.error().message());
  // Callers take words->front() as the program and begin() + 1 as the start of its arguments, so a
  // successful result must hold at least one word.
  if (words->empty()) return std::unexpected(std::string("empty spawn command"));
  return std::move(*words);
}

// Reads the token from the file, so it describes the latest launch prepared in this directory. If
// the token cannot be read, its variable is left out while the path variable is still set.
std::map<std::string, std::string> launch_env(const fs::path& dir) {
  std::map<std::string, std::string> env;
  if (auto token = read_link_token(dir)) env[std::string(kLinkTokenEnv)] = std::move(*token);
  env[std::string(kLinkTokenFileEnv)] = (dir / kLinkTokenFile).string();
  return env;
}

Result<uint32_t> spawn_instance(const fs::path& ulkery, std::string_view owner, std::string_view instance,
                                std::string_view adapter_name, const manifest::Shell& shell) {
  using manifest::CommandReceipt;
  // This test stands ahead of prepare_launch, which would otherwise replace the parked token of an
  // earlier launch for a start that is refused anyway.
  if (shell.command_receipt == CommandReceipt::Http) return std::unexpected(std::string(kHttpRefused));
  if (shell.command_receipt == CommandReceipt::Stdin) {
    if (auto up = daemon::ensure_daemon(); !up) return std::unexpected(fmt::format("daemon start: {}", up.error().message));
    return spawn_via_broker(daemon::broker_socket_name(), ulkery, owner, instance, adapter_name, shell);
  }
  // Reached for every receipt mode other than http and stdin, an unset one included.
  auto words = prepare_launch(ulkery, owner, instance, adapter_name, shell);
  if (!words) return std::unexpected(std::move(words.error()));
  // The first word is the program and is passed separately: {"tool", "--id", "a"} starts "tool"
  // with the arguments {"--id", "a"}.
  std::vector<std::string> args(words->begin() + 1, words->end());
  std::vector<process::EnvChange> env;
  for (auto& [name, value] : launch_env(instance_dir(ulkery, owner, instance))) env.push_back({name, value});
  auto pid = daemon::spawn_breakaway_or_in_job(words->front(), args, env);
  if (!pid) return std::unexpected(fmt::format("spawn {}: {}", words->front(), pid.error().message));
  return record_pid(instance_dir(ulkery, owner, instance), *pid);
}

Result<uint32_t> spawn_via_broker(std::string_view broker_socket, const fs::path& ulkery, std::string_view owner,
                                  std::string_view instance, std::string_view adapter_name,
                                  const manifest::Shell& shell) {
  // Runs before the broker is contacted, so a failed connect below leaves the new token parked and
  // the previous one no longer matching.
  auto words = prepare_launch(ulkery, owner, instance, adapter_name, shell);
  if (!words) return std::unexpected(std::move(words.error()));
  auto client = brain::BrainClient::connect(broker_socket, brain::now_stamp());
  if (!client) return std::unexpected(fmt::format("broker connect: {}", client.error().message));
  msg::SpawnReq req;
  req.program = words->front();
  req.args.assign(words->begin() + 1, words->end());
  req.rows = kShellRows;
  req.cols = kShellCols;
  req.endpoint = shellchan::instance_key(owner, instance);
  req.env = launch_env(instance_dir(ulkery, owner, instance));
  auto spawned = client->spawn(req);
  if (!spawned) return std::unexpected(fmt::format("broker spawn: {}", spawned.error().message));
  // A missing pid becomes 0 here and is recorded and returned like any other, so callers must not
  // take a successful result as proof of a usable process id.
  return record_pid(instance_dir(ulkery, owner, instance), spawned->pid.value_or(0));
}

std::optional<std::pair<std::string, std::string>> find_by_link_token(const fs::path& ulkery, std::string_view token) {
  if (token.empty()) return std::nullopt;
  for (const std::string& owner : perch::list_perches(ulkery)) {
    for (const auto& [name, info] : shellinfo::list_shells(ulkery, owner)) {
      // Read from disk on each call with no cache, so a relaunch takes effect at the next lookup.
      // An instance without a readable token is skipped and the search goes on.
      auto parked = read_link_token(instance_dir(ulkery, owner, name));
      if (parked && same_token(*parked, token)) return std::pair{owner, name};
    }
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> bind_online(const fs::path& ulkery, std::string_view token) {
  auto found = find_by_link_token(ulkery, token);
  if (!found) return std::nullopt;
  fs::path dir = instance_dir(ulkery, found->first, found->second);
  auto info = shellinfo::read_shell_info(dir);
  if (!info) return std::nullopt;
  // The whole record was read and goes back with this one field replaced, which keeps the other
  // fields as they were read.
  info->status = std::string(shellinfo::STATUS_ONLINE);
  if (!shellinfo::write_shell_info(dir, *info)) return std::nullopt;
  return found;
}

}  // namespace qiv::shellhost

namespace qiv::shellchan {

std::string instance_key(std::string_view owner, std::string_view instance) {
  return fmt::format("{}/shells/{}", owner, instance);
}

}  // namespace qiv::shellchan
