/*
 * Builds and writes small launcher scripts that start an endpoint with a fixed selection.
 * shortcut_write drives the rest: it checks the values, forms the file name, looks for the
 * sentinel in a file already there, and only then truncates and writes what render_script
 * produced. The sentinel ties rendering to rewriting, since a file without it near the top is
 * taken as someone else's and left alone.
 */
#include "qiv/picker/picker_shortcut.h"

#include <fcntl.h>
#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <sys/stat.h>

#include "platform/file.h"
#include "platform/utf8.h"

namespace qiv::picker {
namespace {

bool plain_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == ':';
}

// Refuses empty values as well as spaces, quotes, % and &, which have meaning to a shell or to
// cmd.exe. Every byte of a non-ASCII UTF-8 character is 0x80 or above, so the byte test lets such
// text through whole.
bool batch_safe(std::string_view v) {
  if (v.empty() || !utf8::valid(v)) return false;
  return std::all_of(v.begin(), v.end(), [](char c) { return plain_word_char(c) || static_cast<unsigned char>(c) >= 0x80; });
}

}  // namespace

std::expected<void, std::string> check_shortcut_values(std::string_view basename, std::string_view id,
                                                       std::string_view adapter,
                                                       const std::optional<std::string>& resume) {
  auto fail = [](std::string_view what, std::string_view v, std::string_view why) {
    return std::unexpected(fmt::format("unsafe {} '{}' for a launcher: {}", what, v, why));
  };
  // The base name and id become part of a file name, so separators are refused here with a clearer
  // reason. "." and ".." need this test, as batch_safe would accept them.
  for (auto [what, v] : {std::pair<std::string_view, std::string_view>{"base name", basename}, {"id", id}})
    if (v == "." || v == ".." || v.find('/') != std::string_view::npos || v.find('\\') != std::string_view::npos)
      return fail(what, v, "it must be a single path component");
  const char* why = "only letters, digits, '-', '.', '_', ':' and non-ASCII text can go into it";
  if (!batch_safe(basename)) return fail("base name", basename, why);
  if (!batch_safe(id)) return fail("id", id, why);
  if (!batch_safe(adapter)) return fail("adapter", adapter, why);
  if (resume && !batch_safe(*resume)) return fail("session", *resume, why);
  return {};
}

std::string_view debug_name(WriteOutcome::Kind k) {
  switch (k) {
    case WriteOutcome::Kind::Created:
      return "Created";
    case WriteOutcome::Kind::Updated:
      return "Updated";
    case WriteOutcome::Kind::RefusedForeign:
      return "RefusedForeign";
  }
  return {};
}

std::string shortcut_file_name(std::string_view basename, std::string_view id, LauncherKind kind) {
  if (kind == LauncherKind::Posix) return fmt::format("{}-{}", basename, id);
  return fmt::format("{}-{}.cmd", basename, id);
}

// A single quote cannot be escaped inside single quotes, so it closes them, adds an escaped quote
// and opens them again: it's becomes 'it'\''s'. An empty value becomes '' so that it still counts
// as an argument.
std::string sh_quote(std::string_view value) {
  if (!value.empty() && std::all_of(value.begin(), value.end(), plain_word_char)) return std::string(value);
  std::string out = "'";
  for (char c : value) out += c == '\'' ? std::string_view("'\\''") : std::string_view(&c, 1);
  return out + "'";
}

std::string baked_args(std::string_view adapter, std::string_view id, const std::optional<std::string>& resume,
                       RunMode mode) {
  std::string out = fmt::format("--adapter {} --id {}", sh_quote(adapter), sh_quote(id));
  // A run either resumes a session or may create one, never both. Attach mode adds no flag of its
  // own.
  out += resume ? " --resume " + sh_quote(*resume) : std::string(" --create");
  if (mode == RunMode::Start) out += " --start";
  if (mode == RunMode::View) out += " --view";
  return out;
}

std::string render_script(std::string_view basename, std::string_view id, std::string_view adapter,
                          const std::optional<std::string>& resume, RunMode mode, LauncherKind kind) {
  const std::string name = fmt::format("{}-{}", basename, id);
  std::string out;
  if (kind == LauncherKind::Posix) {
    out += "#!/bin/sh\n";
    // The sentinel must stay within the first three lines in both forms, or has_sentinel would
    // miss it and the next update would be refused.
    out += fmt::format("# {}\n", SHORTCUT_SENTINEL);
    out += fmt::format("# {}: launch the `{}` endpoint with the baked selection. Run: ./{}\n", name, id, name);
    out += fmt::format("exec qiv endpoint run {} \"$@\"\n", baked_args(adapter, id, resume, mode));
    return out;
  }
  out += "@echo off\r\n";
  out += fmt::format("REM {}\r\n", SHORTCUT_SENTINEL);
  out += fmt::format("REM {}: launch the `{}` endpoint with the baked selection.\r\n", name, id);
  out += fmt::format("REM   cmd.exe (project dir):  {}      PowerShell:  .\\{}\r\n", name, name);
  out += fmt::format("qiv endpoint run {} %*\r\n", baked_args(adapter, id, resume, mode));
  return out;
}

// Text further down that happens to mention the sentinel does not count. A last line without a
// line break is still searched.
bool has_sentinel(std::string_view text) {
  size_t start = 0;
  for (int line = 0; line < 3 && start <= text.size(); ++line) {
    size_t end = text.find('\n', start);
    std::string_view l = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (l.find(SHORTCUT_SENTINEL) != std::string_view::npos) return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

IoResult<WriteOutcome> shortcut_write(const std::filesystem::path& dir, std::string_view basename,
                                      std::string_view id, std::string_view adapter,
                                      const std::optional<std::string>& resume, RunMode mode) {
  if (auto ok = check_shortcut_values(basename, id, adapter, resume); !ok) return io_fail(IoKind::InvalidInput, ok.error());
  const std::filesystem::path path = dir / shortcut_file_name(basename, id);
  struct stat st{};
  // lstat looks at the link itself, so even a dangling symbolic link counts as existing and goes
  // through the check below.
  const bool existed = ::lstat(path.c_str(), &st) == 0;
  if (existed) {
    // What cannot be read as text counts as empty, and so as foreign.
    auto text = file::read_all(path);
    // A refusal comes back as a value, not an error, so callers must look at the kind.
    if (!text || !utf8::valid(*text) || !has_sentinel(*text)) return WriteOutcome{WriteOutcome::Kind::RefusedForeign, path};
  }
  const bool runnable = kPlatformLauncher == LauncherKind::Posix;
  // O_TRUNC empties the file at once, so this must come after the sentinel check. O_NOFOLLOW makes
  // the open fail on a symbolic link instead of writing to its target.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, runnable ? 0755 : 0644));
  if (!fd) return std::unexpected(io_error_from_errno(errno));
  // A launcher rewritten in place keeps the mode it had: it is made runnable again.
  if (runnable && ::fchmod(fd.get(), 0755) != 0) return std::unexpected(io_error_from_errno(errno));
  const std::string script = render_script(basename, id, adapter, resume, mode);
  if (auto w = fd_write_all(fd.get(), script.data(), script.size()); !w) return std::unexpected(w.error());
  return WriteOutcome{existed ? WriteOutcome::Kind::Updated : WriteOutcome::Kind::Created, path};
}

}  // namespace qiv::picker
