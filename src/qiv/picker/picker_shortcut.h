// Launcher shortcuts: a picker choice saved as a small script the platform runs (a batch
// file on Windows, a POSIX shell script with its run bits elsewhere) that brings the
// same endpoint up again through `qiv endpoint run`, every choice baked into its arguments.
// A file of the launcher's name is replaced only when it carries the generated-shortcut
// sentinel, so a person's own script of that name is never clobbered.
#pragma once

#include <cstdint>
#include <filesystem>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/io.h"
#include "qiv/picker/picker_model.h"

namespace qiv::picker {

inline constexpr std::string_view DEFAULT_BASENAME = "qiv";
inline constexpr std::string_view SHORTCUT_SENTINEL =
    "qiv-generated endpoint shortcut — safe to regenerate (do not remove this line)";

struct WriteOutcome {
  enum class Kind : uint8_t { Created, Updated, RefusedForeign };
  Kind kind = Kind::Created;
  std::filesystem::path path;  // the launcher file
  bool operator==(const WriteOutcome&) const = default;
};
std::string_view debug_name(WriteOutcome::Kind k);  // "Created", "Updated", "RefusedForeign"

// The kind of launcher a platform runs.
enum class LauncherKind : uint8_t { Batch, Posix };
#ifdef _WIN32
inline constexpr LauncherKind kPlatformLauncher = LauncherKind::Batch;
#else
inline constexpr LauncherKind kPlatformLauncher = LauncherKind::Posix;
#endif

// "{basename}-{id}.cmd" for a batch file, "{basename}-{id}" for a shell script.
std::string shortcut_file_name(std::string_view basename, std::string_view id,
                               LauncherKind kind = kPlatformLauncher);

// A value as one word: unchanged when it is non-empty ASCII letters, digits and "-._:",
// else in single quotes with each inner quote written '\''.
std::string sh_quote(std::string_view value);

// "--adapter {a} --id {id}", then "--resume {s}" or "--create", then "--start", "--view"
// or nothing for attach (the command's default).
std::string baked_args(std::string_view adapter, std::string_view id, const std::optional<std::string>& resume,
                       RunMode mode);

// The whole launcher. A batch file: five CR LF lines, the sentinel on the second. A shell
// script: "#!/bin/sh", the sentinel, a line that says what it launches, then the `exec`
// of `qiv endpoint run` with the script's own arguments added.
std::string render_script(std::string_view basename, std::string_view id, std::string_view adapter,
                          const std::optional<std::string>& resume, RunMode mode,
                          LauncherKind kind = kPlatformLauncher);

// The sentinel somewhere in the first three lines.
bool has_sentinel(std::string_view text);

// Whether the values can go into a launcher at all: the base name and the id each a
// single path component (not empty, ".", ".." nor holding a separator), and every value
// (base name, id, adapter, session) made of ASCII letters, digits, "-._:" and non-ASCII
// text only, so nothing in them means anything to the batch syntax the launcher is
// written in (no %, !, ^, &, |, <, >, quotes, parentheses, spaces or control bytes).
// The error names the value: "unsafe {what} '{value}' for a launcher: ...".
std::expected<void, std::string> check_shortcut_values(std::string_view basename, std::string_view id,
                                                       std::string_view adapter,
                                                       const std::optional<std::string>& resume);

// Writes the platform's launcher into the existing directory `dir` (a shell script with
// mode 0755): created, or rewritten in place when the file there is a generated one; a foreign file (no sentinel, or not text) is
// left untouched and reported. Values check_shortcut_values refuses are InvalidInput and
// nothing is written; the file is never followed through a symbolic link.
IoResult<WriteOutcome> shortcut_write(const std::filesystem::path& dir, std::string_view basename,
                                      std::string_view id, std::string_view adapter,
                                      const std::optional<std::string>& resume, RunMode mode);

}  // namespace qiv::picker
