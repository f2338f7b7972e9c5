/*
 * Builds a child's environment in layers and answers from a finished one where the child runs and
 * which file it starts. Writes go through windows_set_env and reads through windows_get_env, so
 * both follow same_name's idea of equal names. The working directory and the program depend on
 * USERPROFILE, PATH and PATHEXT, so the environment has to be complete before they are asked for.
 */
#include "term/winprog_launch.h"

namespace qiv::term {

namespace {

// Only A to Z are folded; other bytes must match exactly. The size check also keeps b[i] in range.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Expanding against `daemon` rather than the environment being built makes the result independent
// of the order of the stored values.
std::string stored_value(const RegValue& v, const WindowsEnv& daemon) {
  return v.type == RegValueType::ExpandString ? expand_windows_references(v.data, daemon) : v.data;
}

// The file name with its extension replaced (or added) as `ext`, given with or without
// its leading ".".
std::optional<std::string> with_extension(std::string_view path, std::string_view ext) {
  std::string_view base = base_name(path);
  // A path ending in a separator has no file name to carry an extension.
  if (base.empty()) return std::nullopt;
  if (ext.starts_with('.')) ext.remove_prefix(1);
  std::string out(path.substr(0, path.size() - base.size()));
  size_t dot = base.rfind('.');
  // "tool.v2" with ".EXE" becomes "tool.EXE", but ".rc" is kept whole and becomes ".rc.EXE".
  out.append(dot == std::string_view::npos || dot == 0 ? base : base.substr(0, dot));
  out.push_back('.');
  out.append(ext);
  return out;
}

}  // namespace

std::optional<std::string> windows_get_env(const WindowsEnv& env, std::string_view name) {
  for (const auto& v : env)
    if (same_name(v.name, name)) return v.value;
  return std::nullopt;
}

void windows_set_env(WindowsEnv& env, std::string_view name, std::string value) {
  for (auto& v : env)
    if (same_name(v.name, name)) {
      v.value = std::move(value);
      return;
    }
  env.push_back({std::string(name), std::move(value)});
}

// Inserted values are not scanned again, so a "%" inside one stays. In "100% of %A%" the first
// pair encloses " of ", which is no variable; its closing "%" then opens "%A%", which is expanded.
std::string expand_windows_references(std::string_view text, const WindowsEnv& env) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find('%', i);
    if (open == std::string_view::npos) break;
    size_t close = text.find('%', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    std::string_view name = text.substr(open + 1, close - open - 1);
    auto value = name.empty() ? std::nullopt : windows_get_env(env, name);
    if (value) {
      out += *value;
      i = close + 1;
    } else {
      // Not a reference: the "%" stays and the closing one may open the next reference.
      out.append(text.substr(open, close - open));
      i = close;
    }
  }
  out.append(text.substr(i));
  return out;
}

WindowsEnv windows_base_environment(const WindowsEnv& daemon, const std::vector<RegValue>& machine,
                                    const std::vector<RegValue>& user) {
  WindowsEnv env = daemon;
  for (const auto& v : machine) {
    if (v.type == RegValueType::Other || same_name(v.name, "username")) continue;
    windows_set_env(env, v.name, stored_value(v, daemon));
  }
  for (const auto& v : user) {
    if (v.type == RegValueType::Other) continue;
    std::string value = stored_value(v, daemon);
    // With a machine value "A" and a user value "B" the result is "A;B". If the machine stores no
    // path, the user's is added to the daemon's.
    if (same_name(v.name, "path")) {
      if (auto before = windows_get_env(env, v.name)) value = *before + ";" + value;
    }
    windows_set_env(env, v.name, std::move(value));
  }
  return env;
}

std::optional<std::string> windows_child_cwd(const std::optional<std::string>& requested, const WindowsEnv& env,
                                             const FileTest& is_dir) {
  // A requested directory that does not exist is no error; the next choice is tried.
  if (requested && is_dir(*requested)) return requested;
  if (auto profile = windows_get_env(env, "USERPROFILE"); profile && is_dir(*profile)) return profile;
  return std::nullopt;
}

std::string windows_launch_program(std::string_view program, const WindowsEnv& env, const FileTest& exists) {
  auto path = windows_get_env(env, "PATH");
  if (!path) return std::string(program);
  auto pathext = windows_get_env(env, "PATHEXT");
  // Unlike pathext_list, this split neither trims entries nor adds a "." nor drops empty ones;
  // with_extension copes with a missing ".".
  std::vector<std::string> exts = pathext ? split_path_value(*pathext) : std::vector<std::string>{".EXE"};
  for (const auto& dir : split_path_value(*path)) {
    // A rooted program or one with a drive ignores `dir`, so every round tests the same path.
    std::string candidate = join_windows(dir, program);
    if (exists(candidate)) return candidate;
    for (const auto& ext : exts) {
      auto replaced = with_extension(candidate, ext);
      if (replaced && exists(*replaced)) return *replaced;
    }
  }
  return std::string(program);
}

}  // namespace qiv::term
