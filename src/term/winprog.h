// How a hosted program is found and started on Windows: the lookup over PATH and
// PATHEXT, batch and PowerShell scripts wrapped in their interpreters, and the command
// line built from an argument list. Everything here but windows_command_line,
// path_dirs and pathext_list is pure, so it is tested on any platform. Paths are joined
// with "\"; both "\" and "/" count as separators.
//
// On other platforms the pty layer uses the program as given (see pty.h).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qiv::term {

enum class ProgramKind { Native, Batch, PowerShell, NotFound };

struct ResolvedProgram {
  ProgramKind kind = ProgramKind::NotFound;
  std::string path;  // empty for NotFound

  bool operator==(const ResolvedProgram&) const = default;
};

struct ProgramCommand {
  std::string program;
  std::vector<std::string> prefix_args;  // go before the request's own arguments

  bool operator==(const ProgramCommand&) const = default;
};

// Accepts a path when it names an existing file.
using FileTest = std::function<bool(const std::string& path)>;

inline constexpr std::string_view kDefaultPathext = ".COM;.EXE;.BAT;.CMD";

// The program to start for `program`, reading PATH, PATHEXT and the file system.
ProgramCommand windows_command_line(std::string_view program);

// The command for a search outcome; `program` is what NotFound gives back.
ProgramCommand command_for(const ResolvedProgram& r, std::string_view program);

// PATH's directories, in order; none when PATH is unset.
std::vector<std::string> path_dirs();
// PATHEXT's extensions, the default list when it is unset or not valid text.
std::vector<std::string> pathext_list();

// The splitting rules behind path_dirs and pathext_list, over given values.
// ";" separates entries except inside double quotes, which are removed; empty entries
// stay.
std::vector<std::string> split_path_value(std::string_view path);
// Split at every ";", trimmed of white space, empty pieces dropped, "." put in front.
std::vector<std::string> split_pathext_value(std::string_view pathext);

ResolvedProgram find_on_path(std::string_view program, const std::vector<std::string>& dirs,
                             const std::vector<std::string>& exts, const FileTest& is_file);

// Batch for "cmd" and "bat", PowerShell for "ps1", Native for anything else.
ResolvedProgram script_kind(std::string path, std::string_view ext);

// The pieces of a program text, as the lookup sees them.
std::string_view base_name(std::string_view program);
std::optional<std::string_view> dir_part(std::string_view program);
// After the base name's last "." that is not its first character, ASCII lower case.
std::optional<std::string> extension_of(std::string_view program);
// `dir` joined with `name` by "\" (none after a separator, an empty directory or a
// bare drive such as "C:"); a name that is rooted or has a drive is kept as it is.
std::string join_windows(std::string_view dir, std::string_view name);

// The command line the platform's C runtime splits back into exactly these elements:
// an element that is empty or holds a space, tab, newline, vertical tab or double
// quote is quoted, with the backslashes before a quote or the end doubled.
std::string windows_quote_arg(std::string_view arg);
std::string windows_join_command_line(std::string_view program, const std::vector<std::string>& args);

}  // namespace qiv::term
