/*
 * Starts the daemon by trying a ladder of launch methods in order until one gives a pid.
 * launch_via_ladder picks the ladder, hands each rung to the caller's runner and records which one
 * won; try_rung carries out a rung on this platform, where only Breakaway and InJob can start
 * anything. The Windows rungs are served by text builders and a parser that start no process
 * themselves: command lines, a PowerShell script with its encoding, scheduled-task arguments, and
 * the reading of the script's output.
 */
#include "daemon/local/launch.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "platform/base64.h"
#include "platform/process.h"
#include "platform/record.h"
#include "platform/utf8.h"

extern char** environ;

namespace qiv::daemon {

std::string_view rung_label(LaunchRung r) {
  switch (r) {
    case LaunchRung::Wmi: return "WMI";
    case LaunchRung::Schtasks: return "SCHTASKS";
    case LaunchRung::Breakaway: return "BREAKAWAY";
    case LaunchRung::InJob: return "IN_JOB";
  }
  return "";
}

// The match is exact and in lower case, so "WMI" names no rung and choose_ladder then falls back
// to the default ladder.
std::optional<LaunchRung> forced_rung(std::string_view value) {
  if (value == "wmi") return LaunchRung::Wmi;
  if (value == "schtasks") return LaunchRung::Schtasks;
  if (value == "breakaway") return LaunchRung::Breakaway;
  if (value == "injob") return LaunchRung::InJob;
  return std::nullopt;
}

// A forced rung fills all four places, so no other method is tried; if it keeps failing,
// launch_ladder runs it four times before giving up.
Ladder choose_ladder(std::optional<std::string_view> force_value) {
  if (force_value)
    if (auto r = forced_rung(*force_value)) return Ladder{*r, *r, *r, *r};
  return default_ladder;
}

// Appends one argument so that the usual Windows argument parsing reads it back unchanged. Text
// without spaces, tabs or quotes goes in as it is, backslashes included; an empty argument must be
// quoted or it would vanish from the line.
void quote_arg(std::string& out, std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) {
    out += arg;
    return;
  }
  out += '"';
  // Backslashes are held back because their meaning depends on what follows: before a quote they
  // count as escapes and must be doubled, elsewhere they are literal. One backslash and a quote
  // thus become three backslashes and a quote.
  size_t pending = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++pending;
    } else if (c == '"') {
      out.append(2 * pending + 1, '\\');
      out += '"';
      pending = 0;
    } else {
      out.append(pending, '\\');
      out += c;
      pending = 0;
    }
  }
  out.append(2 * pending, '\\');
  out += '"';
}

std::string command_line(std::string_view exe, const std::vector<std::string>& args) {
  std::string out;
  quote_arg(out, exe);
  for (const auto& a : args) {
    out += ' ';
    quote_arg(out, a);
  }
  return out;
}

std::string start_command_line(std::string_view exe, const std::vector<std::string>& args, const EnvList& env) {
  std::string out = "cmd.exe /c ";
  for (const auto& [name, value] : env) {
    // A value that contains a double quote is left out, because it would close the quoted
    // assignment early.
    if (!name.starts_with("QIV_") || value.find('"') != std::string::npos) continue;
    // The quotes around the whole assignment keep the space before "&" out of the value.
    out += fmt::format("set \"{}={}\" & ", name, value);
  }
  // start takes its first quoted argument as a window title, so an empty title is given; otherwise
  // a quoted exe path would be taken for it.
  out += "start \"\" /b ";
  out += command_line(exe, args);
  return out;
}

// Inside a PowerShell single-quoted string a quote is written twice, so it's becomes it''s. Text
// needs this before it goes into wmi_script.
std::string double_single_quotes(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

// The command line is placed inside a single-quoted literal exactly as given, so its single quotes
// must already be doubled. The script's last statement prints the return value and the process id
// with a space between, which is the form parse_wmi_output reads.
std::string wmi_script(std::string_view command_line) {
  return "$ProgressPreference='SilentlyContinue'; "
         "$si = New-CimInstance -ClassName Win32_ProcessStartup -ClientOnly -Property "
         "@{CreateFlags=[uint32]8; ShowWindow=[uint16]0}; "
         "$r = Invoke-CimMethod -ClassName Win32_Process -MethodName Create -Arguments @{CommandLine='" +
         std::string(command_line) +
         "'; ProcessStartupInformation=$si}; "
         "Write-Output \"$($r.ReturnValue) $($r.ProcessId)\"";
}

// PowerShell's -EncodedCommand expects base64 over UTF-16 little-endian, so each unit is written
// low byte first: "A" becomes the bytes 41 00 before the base64 step.
std::string encode_powershell(std::string_view script) {
  std::string bytes;
  size_t i = 0;
  while (i < script.size()) {
    char32_t cp = utf8::next(script, i);
    auto unit = [&](uint16_t u) {
      bytes += static_cast<char>(u & 0xff);
      bytes += static_cast<char>(u >> 8);
    };
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(static_cast<uint16_t>(0xD800 + (cp >> 10)));
      unit(static_cast<uint16_t>(0xDC00 + (cp & 0x3ff)));
    } else {
      unit(static_cast<uint16_t>(cp));
    }
  }
  return base64::encode(bytes);
}

std::vector<std::string> powershell_argv(std::string_view encoded) {
  return {"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe", "-NoProfile", "-NonInteractive",
          "-EncodedCommand", std::string(encoded)};
}

namespace {

// Splits on runs of Unicode whitespace, so " 0  4321\r\n" gives "0" and "4321". The results are
// views into text, which must outlive them.
std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i, j = i;
    char32_t cp = utf8::next(text, j);
    if (utf8::is_whitespace(cp)) {
      i = j;
      continue;
    }
    while (i < text.size()) {
      size_t k = i;
      if (utf8::is_whitespace(utf8::next(text, k))) break;
      i = k;
    }
    out.push_back(text.substr(start, i - start));
  }
  return out;
}

template <class N>
std::optional<N> parse_number(std::string_view s) {
  N v{};
  // from_chars does not accept a leading plus sign, so one is dropped first. The end check below
  // then refuses leftovers such as "12x".
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// The checks run from the outermost failure inwards: the exit code, then a readable return value,
// then its being 0, then the pid. "0 4321" gives 4321, "9" reports ReturnValue=9, and "0" alone
// reports the missing process id.
IoResult<uint32_t> parse_wmi_output(std::optional<int> exit_code, std::string_view out, std::string_view err) {
  if (!exit_code || *exit_code != 0) {
    std::string code = rec::debug_optional(exit_code ? std::optional<int64_t>(*exit_code) : std::nullopt);
    return io_fail(IoKind::Other, fmt::format("WMI launch: powershell exited {}: {}", code,
                                              utf8::trim(utf8::lossy(err))));
  }
  // Kept in a named variable because the fields are views into it.
  std::string text = utf8::lossy(out);
  auto f = fields(text);
  std::optional<int64_t> ret = f.empty() ? std::nullopt : parse_number<int64_t>(f[0]);
  if (!ret) return io_fail(IoKind::Other, fmt::format("WMI launch: unparseable result {}", rec::debug_quote(text)));
  uint32_t pid = f.size() > 1 ? parse_number<uint32_t>(f[1]).value_or(0) : 0;
  if (*ret != 0) return io_fail(IoKind::Other, fmt::format("WMI launch: Win32_Process.Create ReturnValue={}", *ret));
  if (pid == 0) return io_fail(IoKind::Other, "WMI launch: ReturnValue=0 but no ProcessId parsed");
  return pid;
}

std::string launch_task_name(uint32_t pid) { return fmt::format("qiv-daemon-launch-{}", pid); }

std::vector<std::string> schtasks_create_args(std::string_view task, std::string_view command_line) {
  // The schedule type "once" requires a start time, hence /st; /f replaces a task of the same name
  // without asking.
  return {"/create", "/f", "/sc", "once", "/tn", std::string(task), "/tr", std::string(command_line), "/st", "23:59"};
}

IoResult<std::pair<LaunchRung, uint32_t>> launch_ladder(const Ladder& ladder, std::string_view exe,
                                                        const std::vector<std::string>& args, const RungRunner& run) {
  std::optional<IoError> last;
  for (LaunchRung rung : ladder) {
    auto pid = run(rung, exe, args);
    if (pid) return std::pair{rung, *pid};
    // Only the latest error is kept, so when every rung fails the caller sees the last rung's
    // reason and not the earlier ones.
    last = std::move(pid.error());
  }
  if (!last) return io_fail(IoKind::Other, "empty launch ladder");
  return std::unexpected(std::move(*last));
}

namespace {

process::Command daemon_command(std::string_view exe, const std::vector<std::string>& args,
                                const LaunchOptions& options) {
  process::Command cmd;
  cmd.argv.push_back(std::string(exe));
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  // argv[0] stays exe even when the options name another program.
  if (!options.program.empty()) cmd.program = options.program;
  cmd.cwd = "/";
  cmd.env = options.env;
  cmd.in = process::Stdio::null();
  if (options.log_file.empty()) {
    cmd.out = cmd.err = process::Stdio::null();
  } else {
    cmd.out = cmd.err = process::Stdio::append_to(options.log_file);
  }
  return cmd;
}

// A plain fork and exec: the daemon stays a child of the caller, in its process group.
IoResult<uint32_t> spawn_in_job(std::string_view exe, const std::vector<std::string>& args,
                                const LaunchOptions& options) {
  std::vector<std::string> argv_text{std::string(exe)};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of argv_text, so that vector must be complete by now and
  // stay unchanged until the spawn. The same holds for env_text and envp below.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  const char* out = options.log_file.empty() ? "/dev/null" : options.log_file.c_str();
  // File actions run in the order they are added: the log is opened before the change to "/", so a
  // relative log path counts from the caller's directory. Standard error then duplicates standard
  // output, and both append through one open file.
  posix_spawn_file_actions_addopen(&fa, 1, out, O_WRONLY | O_APPEND | O_CREAT, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addchdir_np(&fa, "/");
  // This process's environment with the options' changes applied.
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  for (const auto& change : options.env) {
    // The "=" must stand right after the name, so a change to QIV_HOME leaves QIV_HOMEDIR=/x
    // alone; the size test comes first to keep that index in range. A change without a value only
    // removes the variable.
    std::erase_if(env_text, [&](const std::string& kv) {
      return kv.size() > change.name.size() && kv.compare(0, change.name.size(), change.name) == 0 &&
             kv[change.name.size()] == '=';
    });
    if (change.value) env_text.push_back(change.name + "=" + *change.value);
  }
  std::vector<char*> envp;
  for (auto& kv : env_text) envp.push_back(kv.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const std::string& program = options.program.empty() ? argv_text[0] : options.program;
  // posix_spawn does not search PATH, and it returns the error number instead of setting errno, so
  // rc is what gets converted.
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return std::unexpected(io_error_from_errno(rc));
  return static_cast<uint32_t>(pid);
}

}  // namespace

IoResult<uint32_t> try_rung(LaunchRung rung, std::string_view exe, const std::vector<std::string>& args,
                            const LaunchOptions& options) {
  switch (rung) {
    case LaunchRung::Wmi:
      // This error and the next one let launch_ladder move on to the rungs below.
      return io_fail(IoKind::Other, "WMI launch: not available on this platform");
    case LaunchRung::Schtasks:
      return io_fail(IoKind::Other, "scheduled-task launch: not available on this platform");
    case LaunchRung::Breakaway: {
      const auto cmd = daemon_command(exe, args, options);
      // A caller that stays alive gets a detached start. One that is about to exit gets a new
      // session instead, by a fork that is handed run_here when that is set, else by a spawn.
      auto pid = !options.caller_exits ? process::spawn_detached(cmd)
                 : options.run_here      ? process::fork_in_new_session(cmd, options.run_here)
                                         : process::spawn_in_new_session(cmd);
      if (!pid) return std::unexpected(pid.error());
      return static_cast<uint32_t>(*pid);
    }
    case LaunchRung::InJob:
      return spawn_in_job(exe, args, options);
  }
  return io_fail(IoKind::Other, "empty launch ladder");
}

IoResult<uint32_t> launch_via_ladder(std::string_view exe, const std::vector<std::string>& args,
                                     std::optional<std::string_view> force_value,
                                     std::optional<std::string_view> marker_file, const RungRunner& run,
                                     std::string& err) {
  // On failure err and the marker file are left untouched; both are written only once a rung has
  // won.
  auto won = launch_ladder(choose_ladder(force_value), exe, args, run);
  if (!won) return std::unexpected(won.error());
  auto [rung, pid] = *won;
  err += fmt::format("DAEMON_LAUNCH_VIA_{}: pid {}\n", rung_label(rung), pid);
  if (marker_file) {
    std::ofstream f{std::string(*marker_file), std::ios::binary | std::ios::trunc};
    // The marker holds the bare label, such as BREAKAWAY, with no newline, and replaces any
    // earlier content.
    f << rung_label(rung);
  }
  if (rung == LaunchRung::InJob)
    err += "DETACH_IN_JOB: daemon launched IN the terminal's Job Object (may be reaped if the launching "
           "terminal/tab closes)\n";
  return pid;
}

// Makes a single detached start, with no ladder and no second method if it fails. Unlike
// daemon_command it sets no working directory and has no log file, so the program's output goes to
// the null device.
IoResult<uint32_t> spawn_breakaway_or_in_job(const std::string& program, const std::vector<std::string>& args,
                                             const std::vector<process::EnvChange>& env) {
  process::Command cmd;
  cmd.env = env;
  cmd.argv.push_back(program);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.in = process::Stdio::null();
  cmd.out = cmd.err = process::Stdio::null();
  auto pid = process::spawn_detached(cmd);
  if (!pid) return std::unexpected(pid.error());
  return static_cast<uint32_t>(*pid);
}

}  // namespace qiv::daemon
