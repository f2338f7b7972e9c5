/*
 * Ends a hosted shell by asking first and killing after, and runs that, or a fresh launch, over an
 * owner's instances. close_instance reads the recorded pid before its other steps, since it later
 * deletes the file that holds it, and uses that one value for both waits. The steps share state
 * only through the instance directory, so their order matters: frame, kill, file removal, then the
 * status record. relaunch_or_close loads each instance's Shell table and turns failures into
 * warnings, so one bad instance does not stop the rest.
 */
#include "daemon/shell/shell_close.h"

#include <chrono>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "daemon/shell/drivehub.h"
#include "daemon/shell/hub_tunnel.h"
#include "daemon/shell/shell_deliver.h"
#include "daemon/shell/shell_frame.h"
#include "daemon/shell/shell_host.h"
#include "daemon/shell/shell_proc.h"
#include "daemon/local/transport_names.h"
#include "runtime/registry_option.h"
#include "store/perch.h"
#include "store/proc.h"
#include "store/shellinfo.h"

namespace qiv::shellhost {

namespace {

using Clock = std::chrono::steady_clock;

// Best effort: whichever piece is missing, the function returns quietly and the caller goes on to
// the kill. The stamp needs the link token, so this must run before close_instance removes the
// token file.
void send_close_frame(const fs::path& ulkery, std::string_view owner, std::string_view instance,
                      const manifest::Shell& shell, const fs::path& dir) {
  if (!shell.pre_close) return;
  auto token = read_link_token(dir);
  if (!token) return;
  std::string line = shellchan::stamp_frame(derive_link_key(*token), shellchan::shell_close_frame(owner, *shell.pre_close));
  if (!shellchan::spool_frame(ulkery, owner, instance, line)) return;
  // Delivery sends whatever is pending, so frames spooled earlier reach the program ahead of the
  // close frame.
  if (shell.command_receipt == manifest::CommandReceipt::Stdin) (void)shellchan::deliver(ulkery, owner, instance);
}

void wait_gone(uint32_t pid, std::chrono::milliseconds limit) {
  // The steady clock keeps a change of the system time from stretching or cutting the wait. A
  // limit of 0 never sleeps; a limit of 120 ms sleeps at about 0, 50 and 100 ms and returns near
  // 150.
  auto start = Clock::now();
  while (proc::pid_alive(pid) && Clock::now() - start < limit) std::this_thread::sleep_for(kClosePoll);
}

}  // namespace

std::expected<bool, std::string> close_instance(const fs::path& ulkery, std::string_view owner,
                                                std::string_view instance, const std::optional<manifest::Shell>& shell) {
  const fs::path dir = perch::shell_instance_dir(ulkery, owner, instance);
  std::optional<uint32_t> pid = recorded_shell_pid(dir);
  // A recorded 0 names no single process, so it is treated as no pid and both waits are skipped.
  if (pid == 0u) pid.reset();

  if (pid && proc::pid_alive(*pid) && shell) {
    send_close_frame(ulkery, owner, instance, *shell, dir);
    wait_gone(*pid, std::chrono::milliseconds(shell->close_timeout_ms.value_or(0)));
  }

  // Runs after a graceful exit too. Both calls work from the instance directory, so they come
  // before the removals below.
  kill_recorded_pid(dir);
  reap_waker_pid(dir);
  if (pid) {
    // At 40 polls of 50 ms this takes about 2 s at most, then the close goes on regardless.
    for (int i = 0; i < kKillPolls && proc::pid_alive(*pid); ++i) std::this_thread::sleep_for(kClosePoll);
  }

  // The error is collected and never read: a file that is already gone, as on a second close, must
  // not throw or end the close.
  std::error_code ec;
  fs::remove(dir / kShellPidFile, ec);
  fs::remove(dir / kShellStartFile, ec);
  fs::remove(dir / kLinkTokenFile, ec);

  (void)drivehub::drive_clear(daemon::drive_socket_name(), {std::string(owner), std::string(instance)});
  (void)tunnelhub::tunnel_clear(daemon::tunnel_socket_name(), owner, instance);

  if (shell && shell->ephemeral) {
    if (auto r = shellinfo::remove_instance(ulkery, owner, instance); !r)
      return std::unexpected(fmt::format("ephemeral teardown: {}", r.error().message()));
    return false;
  }
  auto info = shellinfo::read_shell_info(dir);
  if (!info) return std::unexpected(fmt::format("{}: shell record unreadable at close", instance));
  // Only the status changes; the record is read and written back so that its other fields survive.
  info->status = std::string(shellinfo::STATUS_OFFLINE);
  if (auto w = shellinfo::write_shell_info(dir, *info); !w)
    return std::unexpected(fmt::format("flip offline: {}", w.error().message));
  return true;
}

std::optional<manifest::Shell> load_shell_section(std::span<const registry::Registered> adapters,
                                                  const fs::path& adapters_dir, std::string_view adapter_option) {
  auto m = registry::load_option_from(adapters, adapters_dir, adapter_option);
  if (!m || m->adapter.kind != manifest::AdapterKind::Shell) return std::nullopt;
  return std::move(m->shell);
}

std::vector<std::string> relaunch_or_close(const fs::path& ulkery, std::string_view owner,
                                           std::span<const registry::Registered> adapters,
                                           const fs::path& adapters_dir, bool close, bool relaunch) {
  std::vector<std::string> warnings;
  for (const auto& [name, info] : shellinfo::list_shells(ulkery, owner)) {
    auto shell = load_shell_section(adapters, adapters_dir, info.adapter_name);
    // The status comes from the list taken before the loop, and each instance takes one branch at
    // most. With both flags set, online instances are closed and offline persistent ones launched,
    // but one closed here is not launched again in the same call.
    if (close && info.status == shellinfo::STATUS_ONLINE) {
      if (auto r = close_instance(ulkery, owner, name, shell); !r)
        warnings.push_back(fmt::format("{}: close: {}", name, r.error()));
    } else if (relaunch && info.status == shellinfo::STATUS_OFFLINE && shell && shell->persistent) {
      if (auto r = spawn_instance(ulkery, owner, name, info.adapter_name, *shell); !r)
        warnings.push_back(fmt::format("{}: relaunch: {}", name, r.error()));
    }
  }
  return warnings;
}

}  // namespace qiv::shellhost
