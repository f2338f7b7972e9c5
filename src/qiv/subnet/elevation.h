// How elevated this process is, the gate in front of the commands that reveal or change
// the machine's trust material, and how such a command could be run again elevated.
//
// Only a confirmed Elevated passes the gate: a level that cannot be determined refuses
// like NotElevated. The dispatcher determines the level once (current) and hands it to
// the handlers, which never ask the operating system themselves.
//
// The re-launch plan is pure: choosing a method and building its argument vector starts
// nothing. Argument vectors go to the operating system element by element, never through
// a shell, so an argument is one argument whatever characters it holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qiv::elevation {

enum class Elevation : uint8_t { Elevated, NotElevated, Unknown };
enum class ShowCodeGate : uint8_t { Show, Fallback };
enum class ElevationPlatform : uint8_t { Windows, Unix, Other };
// In the order the plan considers them.
enum class ElevationMethod : uint8_t { AlreadyElevated, InlineSudo, UacWindow, Pkexec, TerminalEmulator, PrintHint };

using Argv = std::vector<std::string>;

// ---- the level ----

// Sets the process-wide override (never cleared): current() then answers Elevated
// without asking the operating system.
void set_override();
bool override_set();

// The level of a process whose effective uid is `euid`: uid 0 is Elevated.
Elevation level_for_euid(uint32_t euid);
// The override, else the level of this process's effective uid.
Elevation current();

// ---- the gate and its refusal lines ----

// Show only for Elevated.
ShowCodeGate show_code_gate(Elevation level);

// The refusal of `subnet show-code` for the subnet (exit status 3).
std::string show_code_fallback(std::string_view subnet);
// The refusal of `subnet create` for the subnet (exit status 3).
std::string create_refusal(std::string_view subnet);
// None when Elevated, else the refusal of joining a subnet.
std::optional<std::string> join_elevation_refusal(Elevation level);
// None when Elevated, else the refusal of a trust mutation named by its action word
// ("leaving", "pruning", "revoking").
std::optional<std::string> trust_mutation_refusal(Elevation level, std::string_view action);

// ---- the re-launch plan ----

// interactive: attached to an interactive terminal; desktop: a graphical session is
// present; has_pkexec / has_terminal: the programs can be found.
ElevationMethod plan(ElevationPlatform platform, Elevation level, bool interactive, bool desktop, bool has_pkexec,
                     bool has_terminal);

// "sudo", exe, args...
Argv sudo_argv(std::string_view exe, const Argv& args);
// "pkexec", exe, args...
Argv pkexec_argv(std::string_view exe, const Argv& args);
// terminal, "-e", "sudo", exe, args...
Argv terminal_argv(std::string_view terminal, std::string_view exe, const Argv& args);

// The parameters of the elevated Windows start: each argument windows_quote-d, joined
// by single spaces; the executable is not part of it and no "cmd /c" is added.
std::string uac_parameters(const Argv& args);
// One argument quoted for a Windows command line (backslashes doubled before a quote
// and before the closing quote; an empty argument is "").
std::string windows_quote(std::string_view arg);
// One argument as a person would type it: bare when every character is an ASCII letter,
// digit or one of -_./:@=+, ; else single-quoted with ' written as '\''.
std::string display_quote(std::string_view arg);
// The command to run by hand: "run as administrator:\n  <words>" on Windows, else
// "sudo <words>", the words display_quote-d.
std::string print_hint(ElevationPlatform platform, std::string_view exe, const Argv& args);

// ---- what the plan needs to know about this machine ----

// The platform this build runs on.
ElevationPlatform this_platform();

// The four facts plan() takes, and the terminal-emulator program when one was found.
struct PlanInputs {
  bool interactive = false;
  bool desktop = false;
  bool has_pkexec = false;
  bool has_terminal = false;
  std::string terminal;  // the path of x-terminal-emulator when found
};
// interactive: standard input and standard error are terminals; desktop: DISPLAY or
// WAYLAND_DISPLAY is set and not empty; the programs "pkexec" and "x-terminal-emulator"
// looked up on PATH.
PlanInputs detect_plan_inputs();

// The argument vector that carries out a method for the executable and arguments; none
// for AlreadyElevated (nothing to re-run), UacWindow (a Windows prompt, not an argument
// vector) and PrintHint (nothing to start).
std::optional<Argv> relaunch_argv(ElevationMethod method, const PlanInputs& inputs, std::string_view exe,
                                  const Argv& args);

}  // namespace qiv::elevation
