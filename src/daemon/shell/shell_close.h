// Closing a hosted shell instance, and the shell side of an owner's rest moves.
//
// Close, graceful first and forceful after:
//   alive (shell.pid names a live process, and one that started as shell.start records):
//     a pre_close text and a parked token -> a stamped shell_close frame from the
//     owner is spooled (and, for a stdin shell, delivered at once; errors ignored);
//     then up to close_timeout_ms (0 when unset) for the program to exit, polled every
//     50 ms
//   kill the recorded process tree and a live waker; wait for the program to be gone
//   (at most 40 polls, 50 ms apart); remove shell.pid, shell.start and link.token (the old token
//   matches nothing from here on); clear the instance's drive slot and tunnel in the
//   hubs (results ignored: no daemon is needed)
//   ephemeral: the instance directory is removed; otherwise status "offline"
//
// Only the last step can fail. Nothing keeps two closes of one instance apart; the
// second finds no pid and repeats the clean-up.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/manifest_shell.h"
#include "runtime/registry.h"

namespace qiv::shellhost {

namespace fs = std::filesystem;

inline constexpr std::chrono::milliseconds kClosePoll{50};
inline constexpr int kKillPolls = 40;

// True: the record stays, "offline". False: the ephemeral instance is gone. Without a
// Shell table (its adapter no longer loads): no frame, no wait, not ephemeral.
// Errors: "ephemeral teardown: {}", "{instance}: shell record unreadable at close",
// "flip offline: {}".
std::expected<bool, std::string> close_instance(const fs::path& ulkery, std::string_view owner,
                                                std::string_view instance, const std::optional<manifest::Shell>& shell);

// The option's Shell table through the registry; none when the option does not load,
// names a harness, or has no [shell].
std::optional<manifest::Shell> load_shell_section(std::span<const registry::Registered> adapters,
                                                  const fs::path& adapters_dir, std::string_view adapter_option);

// The cascade for one owner, instances by name: with `close`, each "online" one is
// closed; otherwise, with `relaunch`, each "offline" one whose adapter still loads as a
// persistent shell is launched again. Any other status is left alone. One warning per
// failure, in order: "{instance}: close: {}", "{instance}: relaunch: {}".
std::vector<std::string> relaunch_or_close(const fs::path& ulkery, std::string_view owner,
                                           std::span<const registry::Registered> adapters,
                                           const fs::path& adapters_dir, bool close, bool relaunch);

}  // namespace qiv::shellhost
