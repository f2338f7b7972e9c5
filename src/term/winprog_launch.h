// What the Windows pty layer does with a command before it starts it: the environment
// every child starts from, the child's working directory and the path it really starts
// (the command line comes from windows_join_command_line). The registry's stored
// values, the file tests and the environments are passed in, so all of it is plain code
// tested on any platform; only the layer that reads the registry is Windows-only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "term/winprog.h"

namespace qiv::term {

// Windows variable names compare without regard to letter case.
struct EnvVar {
  std::string name;
  std::string value;
  bool operator==(const EnvVar&) const = default;
};
using WindowsEnv = std::vector<EnvVar>;

std::optional<std::string> windows_get_env(const WindowsEnv& env, std::string_view name);
// Replaces the value of the variable of that name (keeping its spelling) or adds it.
void windows_set_env(WindowsEnv& env, std::string_view name, std::string value);

enum class RegValueType { String, ExpandString, Other };

// One value stored under a registry environment key.
struct RegValue {
  std::string name;
  RegValueType type = RegValueType::String;
  std::string data;
};

// "%NAME%" references replaced by their values in `env`; a reference to a variable that
// is not set, and a "%" without its closing one, stay as they are.
std::string expand_windows_references(std::string_view text, const WindowsEnv& env);

// The environment every new command starts from: the daemon's own, then the machine's
// stored values (all but "username"), then the user's (whose "path" is appended to the
// value at that point after a ";"). Expandable values are expanded against the daemon's
// environment; values that are not strings are skipped.
WindowsEnv windows_base_environment(const WindowsEnv& daemon, const std::vector<RegValue>& machine,
                                    const std::vector<RegValue>& user);

// The child's working directory: the requested one, else USERPROFILE of the command's
// environment, whichever first names a directory; none means the daemon's own.
std::optional<std::string> windows_child_cwd(const std::optional<std::string>& requested, const WindowsEnv& env,
                                             const FileTest& is_dir);

// The path the layer starts for `program`: in each directory of the environment's PATH,
// the program as it is, then with its extension replaced by each PATHEXT entry (".EXE"
// without PATHEXT); the first that exists. Otherwise, or without PATH, the program.
std::string windows_launch_program(std::string_view program, const WindowsEnv& env, const FileTest& exists);

}  // namespace qiv::term
