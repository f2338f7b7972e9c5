// Command templates: texts whose `{key}` placeholders are filled from a caller's map of
// substitution keys, split into words before filling so that a value always stays inside
// its one word, and run as a program with arguments (never through a shell), either to
// completion under a time limit or, for session roles (runtime/roles.h), detached.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io.h"
#include "platform/process.h"

namespace qiv::runtime {

// Key names are compared exactly (case-sensitive).
using Keys = std::map<std::string, std::string, std::less<>>;

// The error of every template and role operation.
struct RuntimeError {
  enum class Kind : uint8_t { MissingKey, EmptyCommand, UnknownRole, Spawn, Timeout };
  Kind kind = Kind::EmptyCommand;
  std::string name;     // MissingKey: the key; UnknownRole: the role name as given
  std::string command;  // MissingKey: the template; Timeout: the command text
  IoError io;           // Spawn: the system's error
  std::chrono::nanoseconds after{};  // Timeout: the time limit

  static RuntimeError missing_key(std::string key, std::string command);
  static RuntimeError empty_command();
  static RuntimeError unknown_role(std::string role);
  static RuntimeError spawn(IoError io);
  static RuntimeError timeout(std::string command, std::chrono::nanoseconds after);

  // "no value for substitution key {url} in command: {}", "command template produced an
  // empty command", "manifest declares no [session.{}] role", "failed to spawn session:
  // {}", "bounded invocation timed out after {} (killed): {}" (the limit as 30s, 1.5s,
  // 500ms).
  std::string message() const;
};

template <class T>
using Result = std::expected<T, RuntimeError>;

// What a run to completion collected. A stream that is not valid UTF-8 as a whole reads
// as empty text; the code is absent when the process was ended by a signal.
struct BoundedOutput {
  std::string stdout_text;
  std::string stderr_text;
  std::optional<int32_t> code;
};

// True exactly when the process exited with code 0.
bool output_succeeded(const BoundedOutput& out);

// Replaces every `{key}` with its value, left to right. A value is inserted as it is and
// never scanned for placeholders; there is no escape for a literal brace. A brace never
// closed fails with MissingKey for the first 16 characters after it (or all of them when
// fewer); an unknown key fails with MissingKey naming it. The error carries the template.
Result<std::string> fill_template(std::string_view tmpl, const Keys& keys);

// Splits a command line into words at Unicode white space outside double quotes. Quotes
// toggle quoting and are dropped; `""` gives one empty word; a quote left open keeps the
// rest of the text in the last word. A backslash is an ordinary character.
std::vector<std::string> split_command_line(std::string_view text);

// Splits the template, then fills each word on its own: a value with spaces or quotes
// stays one argument. A MissingKey error carries the whole template.
Result<std::vector<std::string>> build_command(std::string_view tmpl, const Keys& keys);

// Where a template's program is found in an adapter directory: the directory joined with
// the name when that is a file (an absolute name stands for itself), else the name with
// ".exe" when the name has no extension and that is a file, else the name unchanged (to
// be searched on PATH when bare).
std::filesystem::path resolve_program(std::string_view program, const std::filesystem::path& dir);

// The program word as the process start gets it: with an adapter directory, resolved
// against it and, when found there, made absolute (a working directory given to the child
// must not change which file runs); without one, as written.
std::string start_program(std::string_view program, const std::optional<std::filesystem::path>& dir);

// Collects a started child's output under the limit: the child's stdout and stderr pipes
// are read and, when given, `input` is written to its stdin pipe meanwhile (so a child
// that writes before it reads cannot stall the run; the limit covers the writing). A child
// still running at the limit is killed and reaped, and Timeout (the command text, the
// limit) is returned. After the child exits its outputs are read until their end or the
// limit, whichever comes first, since a process it started may hold them open.
Result<BoundedOutput> bounded_wait(process::Child& child, std::chrono::nanoseconds limit,
                                   std::string_view command_text,
                                   std::optional<std::string_view> input = std::nullopt);

// Builds the template's words and runs them to completion: the program resolved against
// the adapter directory when given, the caller's working directory and environment,
// stdin a pipe carrying `input` when given (else the null device), the outputs
// collected. The command text of a Timeout is the filled words joined by spaces.
Result<BoundedOutput> run_bounded_invocation(std::string_view tmpl, const Keys& keys,
                                             std::chrono::nanoseconds limit,
                                             std::optional<std::string_view> input,
                                             const std::optional<std::filesystem::path>& adapter_dir);

// run_bounded_invocation without an adapter directory.
Result<BoundedOutput> run_template(std::string_view tmpl, const Keys& keys, std::chrono::nanoseconds limit,
                                   std::optional<std::string_view> input = std::nullopt);

}  // namespace qiv::runtime
