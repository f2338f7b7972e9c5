/*
 * Turns a program name into the command that starts it on Windows. windows_command_line converts
 * the text, reads the environment afresh on each call and hands both to find_on_path, which
 * settles on a path and its kind; command_for then puts an interpreter in front of scripts.
 * Quoting is a separate step left to the caller, so a ProgramCommand holds plain, unquoted
 * elements until windows_join_command_line makes one string of them.
 */
#include "term/winprog.h"

#include <cstdlib>
#include <sys/stat.h>
#include <utility>

#include "platform/utf8.h"

namespace qiv::term {

namespace {

bool is_sep(char c) { return c == '\\' || c == '/'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Valid text is copied unchanged; anything else is decoded and encoded again one character at a
// time. The loop has no increment because utf8::next moves `i` on.
std::string lossy_text(std::string_view s) {
  if (utf8::valid(s)) return std::string(s);
  std::string out;
  for (size_t i = 0; i < s.size();) utf8::append(out, utf8::next(s, i));
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Both loops decode forwards, since a white space character may take several bytes. `end` moves
// only past a character that is not white space, so inner spaces stay and trailing ones fall off;
// text of white space alone comes out empty.
std::string_view trim_white_space(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t i = begin;
    if (!is_white_space(utf8::next(s, i))) break;
    begin = i;
  }
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    char32_t c = utf8::next(s, i);
    if (!is_white_space(c)) end = i;
  }
  return s.substr(begin, end - begin);
}

bool names_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

std::string_view base_name(std::string_view program) {
  for (size_t i = program.size(); i > 0; --i)
    if (is_sep(program[i - 1])) return program.substr(i);
  return program;
}

std::optional<std::string_view> dir_part(std::string_view program) {
  for (size_t i = program.size(); i > 0; --i)
    if (is_sep(program[i - 1])) return program.substr(0, i - 1);
  return std::nullopt;
}

// "tool." has an empty extension while ".rc" has none, and find_on_path treats the two
// differently: only the second is searched for.
std::optional<std::string> extension_of(std::string_view program) {
  std::string_view base = base_name(program);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext(base.substr(dot + 1));
  for (char& c : ext) c = ascii_lower(c);
  return ext;
}

std::string join_windows(std::string_view dir, std::string_view name) {
  // A rooted name or one with a drive stands on its own.
  if ((!name.empty() && is_sep(name[0])) || (name.size() >= 2 && name[1] == ':')) return std::string(name);
  std::string out(dir);
  bool bare_drive = dir.size() == 2 && dir[1] == ':';
  if (!dir.empty() && !is_sep(dir.back()) && !bare_drive) out.push_back('\\');
  out.append(name);
  return out;
}

ResolvedProgram script_kind(std::string path, std::string_view ext) {
  if (ext == "cmd" || ext == "bat") return {ProgramKind::Batch, std::move(path)};
  if (ext == "ps1") return {ProgramKind::PowerShell, std::move(path)};
  return {ProgramKind::Native, std::move(path)};
}

ResolvedProgram find_on_path(std::string_view program, const std::vector<std::string>& dirs,
                             const std::vector<std::string>& exts, const FileTest& is_file) {
  // Having an extension ends the lookup with no file test: "build.cmd" is Batch whether or not it
  // exists, and "tool-1.2" is Native with the extension "2".
  if (auto ext = extension_of(program)) return script_kind(std::string(program), *ext);
  std::string_view base = base_name(program);
  std::optional<std::string_view> own_dir = dir_part(program);
  std::vector<std::string> own;
  if (own_dir) own.emplace_back(*own_dir);
  const std::vector<std::string>& search = own_dir ? own : dirs;

  // Directory order outranks extension order: with .EXE listed before .CMD, a tool.CMD in the
  // first directory beats a tool.EXE in the second.
  for (const auto& dir : search) {
    for (const auto& ext : exts) {
      std::string name = std::string(base) + ext;
      std::string candidate = join_windows(dir, name);
      // The extension is read from `name`, which stays intact while `candidate` is moved in the
      // same call.
      if (is_file(candidate)) return script_kind(std::move(candidate), extension_of(name).value_or(""));
    }
  }
  // A program given with a directory is never looked for in `dirs`.
  if (own_dir) {
    std::string p(program);
    if (is_file(p)) return {ProgramKind::Native, std::move(p)};
    return {};
  }
  // The name without an extension gets a second pass, so such a file in the first directory loses
  // to an extended match in the last.
  for (const auto& dir : dirs) {
    std::string candidate = join_windows(dir, base);
    if (is_file(candidate)) return {ProgramKind::Native, std::move(candidate)};
  }
  return {};
}

std::vector<std::string> split_path_value(std::string_view path) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (char c : path) {
    if (c == '"')
      quoted = !quoted;
    else if (c == ';' && !quoted)
      out.push_back(std::exchange(cur, {}));
    else
      cur.push_back(c);
  }
  // Pushed even when empty: "a;" gives "a" and "", and an empty value gives one empty entry, for
  // which join_windows returns the bare name.
  out.push_back(std::move(cur));
  return out;
}

std::vector<std::string> split_pathext_value(std::string_view pathext) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = pathext.find(';', start);
    // After a trailing ";" `start` equals the size, which substr accepts and answers with an empty
    // piece.
    std::string_view piece = trim_white_space(pathext.substr(start, end == std::string_view::npos ? end : end - start));
    if (!piece.empty()) out.push_back(piece.front() == '.' ? std::string(piece) : "." + std::string(piece));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::vector<std::string> path_dirs() {
  const char* p = std::getenv("PATH");
  if (!p) return {};
  return split_path_value(lossy_text(p));
}

std::vector<std::string> pathext_list() {
  const char* p = std::getenv("PATHEXT");
  // A PATHEXT that is set but empty does not get the default: its list is empty, so find_on_path
  // tries no extensions.
  if (!p || !utf8::valid(p)) return split_pathext_value(kDefaultPathext);
  return split_pathext_value(p);
}

ProgramCommand command_for(const ResolvedProgram& r, std::string_view program) {
  switch (r.kind) {
    case ProgramKind::Native: return {r.path, {}};
    // The script comes last so that the request's own arguments follow it. /d skips cmd's AutoRun
    // commands and /c makes it exit when the script is done.
    case ProgramKind::Batch: return {"cmd.exe", {"/d", "/c", r.path}};
    case ProgramKind::PowerShell: return {"powershell.exe", {"-NoProfile", "-File", r.path}};
    case ProgramKind::NotFound: break;
  }
  return {std::string(program), {}};
}

ProgramCommand windows_command_line(std::string_view program) {
  std::string text = lossy_text(program);
  return command_for(find_on_path(text, path_dirs(), pathext_list(), names_file), text);
}

std::string windows_quote_arg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  // Backslashes are held back until the next character shows whether they stand before a quote.
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Each held backslash is doubled and one more escapes the quote: a\"b becomes "a\\\"b".
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // Doubled so that the closing quote still closes: "a b\" would otherwise end in an escaped
  // quote.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string windows_join_command_line(std::string_view program, const std::vector<std::string>& args) {
  std::string out = windows_quote_arg(program);
  for (const auto& a : args) {
    out.push_back(' ');
    out += windows_quote_arg(a);
  }
  return out;
}

}  // namespace qiv::term
