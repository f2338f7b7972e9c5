/*
 * Decides whether a trust-changing command may go on, words its refusal, and works out how the
 * command could be started again elevated. The level comes from current(), where the process-wide
 * override wins over the effective uid; the gate functions take it as a parameter and let only
 * Elevated through. For a re-launch, detect_plan_inputs gathers the facts, plan picks a method
 * from them, and relaunch_argv turns the method into an argument vector, while print_hint gives
 * the text for a person to run by hand. Nothing here starts a process.
 */
#include "qiv/subnet/elevation.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "daemon/local/launch.h"
#include "platform/process.h"

namespace qiv::elevation {

namespace {

// Relaxed order is enough: the flag stands alone and no other data is published through it.
std::atomic<bool> g_override{false};

// Never null, so callers may dereference the result at once. It points into the environment
// itself, so it must be used before the variable is changed.
const char* env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::optional<std::string> find_on_path(const std::string& program) {
  auto found = process::find_program(program, env_or_empty("PATH"));
  if (!found) return std::nullopt;
  return *found;
}

// The one builder behind the sudo, pkexec and terminal vectors. For a terminal and two arguments
// it reserves 3 + 1 + 2 = 6 elements, and each word is copied, so the result outlives the views
// passed in.
Argv prefixed(std::initializer_list<std::string_view> head, std::string_view exe, const Argv& args) {
  Argv argv;
  argv.reserve(head.size() + 1 + args.size());
  for (std::string_view h : head) argv.emplace_back(h);
  argv.emplace_back(exe);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Written as explicit ranges so that the locale has no say. Bytes above ASCII, as in UTF-8 names,
// are not bare and get the argument quoted.
bool bare_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_./:@=+,").find(c) != std::string_view::npos;
}

}  // namespace

void set_override() { g_override.store(true, std::memory_order_relaxed); }
bool override_set() { return g_override.load(std::memory_order_relaxed); }

// Answers only Elevated or NotElevated; Unknown can reach the gate only from a caller that
// supplies it.
Elevation level_for_euid(uint32_t euid) { return euid == 0 ? Elevation::Elevated : Elevation::NotElevated; }

Elevation current() {
  if (override_set()) return Elevation::Elevated;
  return level_for_euid(static_cast<uint32_t>(::geteuid()));
}

ShowCodeGate show_code_gate(Elevation level) {
  return level == Elevation::Elevated ? ShowCodeGate::Show : ShowCodeGate::Fallback;
}

std::string show_code_fallback(std::string_view subnet) {
  return fmt::format(
      "ELEVATION_REQUIRED: showing the code for subnet '{}' off this node needs an elevated process (run as "
      "administrator / root). Without elevation, read the current code from your authenticator app instead — the "
      "seed was provisioned there at pairing.",
      subnet);
}

std::string create_refusal(std::string_view subnet) {
  return fmt::format(
      "ELEVATION_REQUIRED: creating subnet '{}' reveals its joining secret — re-run elevated (run as administrator "
      "/ root)",
      subnet);
}

std::optional<std::string> join_elevation_refusal(Elevation level) {
  if (level == Elevation::Elevated) return std::nullopt;
  return "ELEVATION_REQUIRED: joining a subnet enrolls this machine into its trust fabric — re-run elevated (run as "
         "administrator / root)";
}

// The action word opens the sentence: "leaving" gives "ELEVATION_REQUIRED: leaving mutates this
// machine's trust material".
std::optional<std::string> trust_mutation_refusal(Elevation level, std::string_view action) {
  if (level == Elevation::Elevated) return std::nullopt;
  return fmt::format(
      "ELEVATION_REQUIRED: {} mutates this machine's trust material — re-run elevated (run as administrator / root)",
      action);
}

// The first match wins. On Unix a terminal beats the desktop programs, and a terminal emulator
// counts only without pkexec: not interactive, with a desktop and both programs, gives Pkexec. An
// Unknown level is planned for like NotElevated.
ElevationMethod plan(ElevationPlatform platform, Elevation level, bool interactive, bool desktop, bool has_pkexec,
                     bool has_terminal) {
  if (level == Elevation::Elevated) return ElevationMethod::AlreadyElevated;
  switch (platform) {
    case ElevationPlatform::Windows:
      return interactive ? ElevationMethod::UacWindow : ElevationMethod::PrintHint;
    case ElevationPlatform::Unix:
      if (interactive) return ElevationMethod::InlineSudo;
      if (desktop && has_pkexec) return ElevationMethod::Pkexec;
      if (desktop && has_terminal) return ElevationMethod::TerminalEmulator;
      return ElevationMethod::PrintHint;
    case ElevationPlatform::Other:
      break;
  }
  return ElevationMethod::PrintHint;
}

Argv sudo_argv(std::string_view exe, const Argv& args) { return prefixed({"sudo"}, exe, args); }
Argv pkexec_argv(std::string_view exe, const Argv& args) { return prefixed({"pkexec"}, exe, args); }
// sudo runs inside the new window because it needs a terminal to ask for the password.
Argv terminal_argv(std::string_view terminal, std::string_view exe, const Argv& args) {
  return prefixed({terminal, "-e", "sudo"}, exe, args);
}

std::string windows_quote(std::string_view arg) {
  std::string out;
  daemon::quote_arg(out, arg);
  return out;
}

// The separator test relies on windows_quote giving "" for an empty argument: out is then no
// longer empty and the next argument still gets its space.
std::string uac_parameters(const Argv& args) {
  std::string out;
  for (const std::string& a : args) {
    if (!out.empty()) out.push_back(' ');
    out += windows_quote(a);
  }
  return out;
}

// An empty argument is never bare, or it would vanish from the printed command; it becomes ''. A
// quote closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string display_quote(std::string_view arg) {
  bool bare = !arg.empty();
  for (char c : arg) bare = bare && bare_char(c);
  if (bare) return std::string(arg);
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string print_hint(ElevationPlatform platform, std::string_view exe, const Argv& args) {
  std::string words = display_quote(exe);
  for (const std::string& a : args) words += " " + display_quote(a);
  if (platform == ElevationPlatform::Windows) return "run as administrator:\n  " + words;
  return "sudo " + words;
}

// __APPLE__ is asked separately because Apple's compilers do not define __unix__.
ElevationPlatform this_platform() {
#if defined(_WIN32)
  return ElevationPlatform::Windows;
#elif defined(__unix__) || defined(__APPLE__)
  return ElevationPlatform::Unix;
#else
  return ElevationPlatform::Other;
#endif
}

PlanInputs detect_plan_inputs() {
  PlanInputs in;
  // Standard output is not asked, so a command whose output is redirected to a file still counts
  // as interactive.
  in.interactive = ::isatty(STDIN_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1;
  in.desktop = *env_or_empty("DISPLAY") != '\0' || *env_or_empty("WAYLAND_DISPLAY") != '\0';
  in.has_pkexec = find_on_path("pkexec").has_value();
  if (auto term = find_on_path("x-terminal-emulator")) {
    in.has_terminal = true;
    in.terminal = std::move(*term);
  }
  return in;
}

std::optional<Argv> relaunch_argv(ElevationMethod method, const PlanInputs& inputs, std::string_view exe,
                                  const Argv& args) {
  switch (method) {
    case ElevationMethod::InlineSudo:
      return sudo_argv(exe, args);
    case ElevationMethod::Pkexec:
      return pkexec_argv(exe, args);
    case ElevationMethod::TerminalEmulator:
      // plan() sees only the has_terminal flag, so inputs filled in by hand may lack the path;
      // none is returned rather than a vector with an empty program name.
      if (inputs.terminal.empty()) return std::nullopt;
      return terminal_argv(inputs.terminal, exe, args);
    case ElevationMethod::AlreadyElevated:
    case ElevationMethod::UacWindow:
    case ElevationMethod::PrintHint:
      break;
  }
  return std::nullopt;
}

}  // namespace qiv::elevation
