// Hosted shell instances: launching an instance's program with a fresh link token,
// and binding the program back to its instance when it presents that token.
//
//   <ulkery>/<owner>/shells/<instance>/
//     info.json   the ShellInfo record (store/shellinfo.h); only `status` changes here
//     link.token  the current link token, 32 lowercase hex digits, 0600, no line break
//     shell.pid   the launched program's process id in decimal, no line break
//     shell.start when that process started (clock ticks since boot, decimal): with it a
//                 pid reused by another process after the program ended is told apart
//                 (an instance launched without it is taken by its pid alone)
//     waker.pid, waker.gaveup   a waker's bookkeeping; every launch clears both first
//
// Every launch mints a new token, so a token of an earlier launch matches nothing.
// The token is the shell's only credential: it is never printed or logged here, and
// tokens are compared in constant time.
//
// How the program starts follows the adapter's `command_receipt`: `stdin` runs it
// under a broker-held PTY (24 rows, 512 columns) as the session of endpoint
// "{owner}/shells/{instance}", so frames can be written into it later; `relay`, and
// a table that leaves it unset, start it detached; `http` is refused before anything
// is written.
//
// Failures are one line of text; nothing is rolled back (a token parked before a later
// step failed stays parked). No lock is taken: the files are whole-file writes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/manifest_shell.h"

namespace qiv::shellhost {

namespace fs = std::filesystem;

template <class T>
using Result = std::expected<T, std::string>;

inline constexpr std::string_view kLinkTokenFile = "link.token";
// Every launched shell finds its link token in its environment, and the path of the
// 0600 file that holds it, so the credential need be on no command line (which every
// user of the machine can read). The `qiv api` shell verbs take the first when --link
// is not given. A spawn template that names `{link_token}` still gets it on the
// command line; `{link_token_file}` gives the file's path instead.
inline constexpr std::string_view kLinkTokenEnv = "QIV_LINK_TOKEN";
inline constexpr std::string_view kLinkTokenFileEnv = "QIV_LINK_TOKEN_FILE";
inline constexpr std::string_view kShellPidFile = "shell.pid";
inline constexpr std::string_view kShellStartFile = "shell.start";
inline constexpr std::string_view kWakerPidFile = "waker.pid";
inline constexpr std::string_view kWakerGaveUpFile = "waker.gaveup";

inline constexpr uint16_t kShellRows = 24;
inline constexpr uint16_t kShellCols = 512;

inline constexpr std::string_view kHttpRefused =
    "command_receipt=http is not implemented yet — spawn refused (an unimplemented mode never falls back silently)";

// 16 bytes of the secure random source as 32 lowercase hex digits.
std::string mint_link_token();

// link.token trimmed of surrounding white space; none when missing, unreadable or blank.
std::optional<std::string> read_link_token(const fs::path& instance_dir);

// Reaps a leftover waker, clears waker.gaveup, parks a new token (0600) and renders the
// spawn template with the keys "id", "adapter_name", "link_token" and "link_token_file".
// Errors: "park
// token: {}", the template's own text, "empty spawn command".
Result<std::vector<std::string>> prepare_launch(const fs::path& ulkery, std::string_view owner,
                                                std::string_view instance, std::string_view adapter_name,
                                                const manifest::Shell& shell);

// The environment a launched shell gets beside its parent's: kLinkTokenEnv and
// kLinkTokenFileEnv for the token parked in instance_dir.
std::map<std::string, std::string> launch_env(const fs::path& instance_dir);

// Launches the instance by its receipt mode and records the process id in shell.pid.
// A stdin shell first makes sure the daemon runs ("daemon start: {}"); a detached start
// fails with "spawn {program}: {}"; the pid write with "record pid: {}".
Result<uint32_t> spawn_instance(const fs::path& ulkery, std::string_view owner, std::string_view instance,
                                std::string_view adapter_name, const manifest::Shell& shell);

// The stdin launch through the broker on `broker_socket`: "broker connect: {}",
// "broker spawn: {}", "record pid: {}". A broker that reports no pid records 0.
Result<uint32_t> spawn_via_broker(std::string_view broker_socket, const fs::path& ulkery, std::string_view owner,
                                  std::string_view instance, std::string_view adapter_name,
                                  const manifest::Shell& shell);

// (owner, instance) of the instance whose parked token equals the token: the top-level
// perches of the ulkery root in listing order, each owner's instances by name. An empty
// token matches nothing.
std::optional<std::pair<std::string, std::string>> find_by_link_token(const fs::path& ulkery, std::string_view token);

// The bind step: the instance holding the token gets status "online" (nothing else in
// its record changes). None when no instance holds it or its record cannot be read or
// written; then nothing was written.
std::optional<std::pair<std::string, std::string>> bind_online(const fs::path& ulkery, std::string_view token);

}  // namespace qiv::shellhost

namespace qiv::shellchan {

// "{owner}/shells/{instance}": the broker endpoint of a stdin shell's session.
std::string instance_key(std::string_view owner, std::string_view instance);

}  // namespace qiv::shellchan
