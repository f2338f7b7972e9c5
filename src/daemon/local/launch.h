// The launch ladder: the ways of starting the daemon as a process detached from its
// caller, tried from the most detached to the least, the first that works winning.
//
// Four rungs: WMI, a one-shot scheduled task, a direct start breaking away from the
// caller's job, a direct start inside it. The Windows plans (command-line quoting,
// the start command line, the WMI script and the reading of its output) are plain
// functions here, usable and tested everywhere. On Linux the Windows-only rungs fail
// as unavailable; Breakaway is a double fork with a new session between (the started
// process is no child of ours and has no terminal) and InJob a plain fork and exec
// (a child of the caller, adopted by init when the caller ends).
//
// No value is ever spliced into shell text: the Linux rungs exec an argument vector,
// and the Windows plan hands PowerShell its script base64-encoded.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/io.h"
#include "platform/process.h"

namespace qiv::daemon {

enum class LaunchRung : uint8_t { Wmi = 0, Schtasks = 1, Breakaway = 2, InJob = 3 };

using Ladder = std::array<LaunchRung, 4>;

inline constexpr Ladder default_ladder{LaunchRung::Wmi, LaunchRung::Schtasks, LaunchRung::Breakaway,
                                       LaunchRung::InJob};

// "WMI", "SCHTASKS", "BREAKAWAY", "IN_JOB".
std::string_view rung_label(LaunchRung r);
// The rung a QIV_FORCE_LAUNCH_RUNG value forces: exactly "wmi", "schtasks",
// "breakaway" or "injob"; anything else forces nothing.
std::optional<LaunchRung> forced_rung(std::string_view value);
// Every place the forced rung, or the default ladder.
Ladder choose_ladder(std::optional<std::string_view> force_value);

// ---- Windows command lines (pure) ----

// Appends one argument quoted by the Windows convention: unchanged when non-empty and
// free of space, tab and double quote; otherwise in double quotes, with the
// backslashes before a quote (and before the closing quote) doubled.
void quote_arg(std::string& out, std::string_view arg);
// The quoted executable, then " " and each quoted argument.
std::string command_line(std::string_view exe, const std::vector<std::string>& args);

using EnvList = std::vector<std::pair<std::string, std::string>>;

// "cmd.exe /c ", a `set "NAME=value" & ` for every variable whose name begins with
// "QIV_" (case-sensitive) and whose value holds no double quote, in the order given,
// then `start "" /b ` and the command line.
std::string start_command_line(std::string_view exe, const std::vector<std::string>& args, const EnvList& env);

// The one-line PowerShell script that asks WMI's Win32_Process.Create for the command
// line (its single quotes must already be doubled) and prints "{ReturnValue} {ProcessId}".
std::string wmi_script(std::string_view command_line);
// Doubles every single quote.
std::string double_single_quotes(std::string_view text);
// The script as PowerShell's -EncodedCommand wants it: UTF-16LE bytes in padded base64.
std::string encode_powershell(std::string_view script);
// The argument vector of the PowerShell run.
std::vector<std::string> powershell_argv(std::string_view encoded);

// Reads a PowerShell run of the WMI script: the exit code (none when killed), its
// standard output and standard error. Success is the created process id.
IoResult<uint32_t> parse_wmi_output(std::optional<int> exit_code, std::string_view out, std::string_view err);

// "qiv-daemon-launch-{pid}" and the schtasks argument vectors.
std::string launch_task_name(uint32_t pid);
std::vector<std::string> schtasks_create_args(std::string_view task, std::string_view command_line);

// ---- running the ladder ----

using RungRunner = std::function<IoResult<uint32_t>(LaunchRung, std::string_view exe, const std::vector<std::string>&)>;

// Walks the four places; the first success gives (rung, pid); otherwise the last error.
IoResult<std::pair<LaunchRung, uint32_t>> launch_ladder(const Ladder& ladder, std::string_view exe,
                                                        const std::vector<std::string>& args, const RungRunner& run);

// Where the started daemon's standard output and error go (it is appended to).
struct LaunchOptions {
  std::string log_file;  // empty: the null device
  std::vector<process::EnvChange> env;  // applied to the daemon's environment, in order
  // When not empty, the file exec'd instead of exe, which stays the daemon's argv[0].
  std::string program;
  // The caller exits once the daemon serves: the Breakaway rung then starts the daemon
  // through one clone (process::spawn_in_new_session), its child until the caller exits.
  bool caller_exits = false;
  // With caller_exits, when set: exe is this very program, and the rung forks this
  // process to run this instead (process::fork_in_new_session).
  std::function<int()> run_here;
};

// Runs one rung for real on this platform.
IoResult<uint32_t> try_rung(LaunchRung rung, std::string_view exe, const std::vector<std::string>& args,
                            const LaunchOptions& options);

// Chooses the ladder from the QIV_FORCE_LAUNCH_RUNG value, runs it, adds
// "DAEMON_LAUNCH_VIA_{label}: pid {pid}" to `err`, writes the label alone to the file
// the QIV_LAUNCH_RUNG_MARKER value names (a failed write is ignored) and, for InJob,
// adds the DETACH_IN_JOB warning. Returns the pid.
IoResult<uint32_t> launch_via_ladder(std::string_view exe, const std::vector<std::string>& args,
                                     std::optional<std::string_view> force_value,
                                     std::optional<std::string_view> marker_file, const RungRunner& run,
                                     std::string& err);

// Starts a program detached from the caller (its own session, no terminal, not waited
// for), its standard streams on the null device and the caller's working directory.
// Linux has no job object to refuse the breakaway, so the in-job fallback (and its
// DETACH_BREAKAWAY_DENIED warning) never comes into play here.
IoResult<uint32_t> spawn_breakaway_or_in_job(const std::string& program, const std::vector<std::string>& args,
                                             const std::vector<process::EnvChange>& env = {});

}  // namespace qiv::daemon
