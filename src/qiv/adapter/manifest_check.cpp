#include "qiv/adapter/manifest_check.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "platform/file.h"
#include "platform/record_toml.h"
#include "qiv/cli/suggest.h"
#include "runtime/manifest.h"
#include "runtime/registry_record.h"

namespace qiv::cli {
namespace {

using rec::TomlStep;

bool bare_key(std::string_view k) {
  return !k.empty() && std::all_of(k.begin(), k.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '-';
  });
}

std::string key_text(std::string_view k) {
  if (bare_key(k)) return std::string(k);
  std::string out = "\"";
  for (char c : k) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The steps as a dotted TOML path; a position in an array of tables shows as "[n]".
std::string path_text(const std::vector<TomlStep>& path, size_t count) {
  std::string out;
  for (size_t i = 0; i < count && i < path.size(); ++i) {
    if (path[i].index) {
      out += fmt::format("[{}]", *path[i].index);
      continue;
    }
    if (!out.empty()) out += '.';
    out += key_text(path[i].key);
  }
  return out;
}

// The table that holds the first `count` steps, as its header reads: `[a.b]`, or
// `[[hints]]` (entry 2) inside an array of tables.
std::string table_text(const std::vector<TomlStep>& path, size_t count) {
  if (count > 0 && path[count - 1].index)
    return fmt::format("`[[{}]]` (entry {})", path_text(path, count - 1), *path[count - 1].index + 1);
  return fmt::format("`[{}]`", path_text(path, count));
}

std::string folded(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += c == '-' ? '_' : static_cast<char>(std::tolower(c));
  return out;
}

// The declared name the author most likely meant: one that differs only in case or in
// '-' against '_' (as `message_idle_translation_binary` does), else a near spelling.
std::string nearest(std::string_view key, const std::vector<std::string_view>& known) {
  for (auto k : known)
    if (folded(k) == folded(key)) return std::string(k);
  auto near = similar_names(key, known);
  return near.empty() ? std::string() : near.front();
}

bool header_table(const toml::node& n) { return n.is_table() && !n.as_table()->is_inline(); }

bool header_array(const toml::node& n) {
  const auto* arr = n.as_array();
  return arr && !arr->empty() && std::all_of(arr->begin(), arr->end(), [](const auto& e) { return header_table(e); });
}

// The headers written under an unknown table: the table itself when it holds a value of
// its own (or nothing at all), and each sub-table below it, so that `[sesion.psyche_init]`
// is named as written rather than as the implicit `[sesion]`.
void headers(const toml::table& t, std::vector<TomlStep>& path, std::vector<std::vector<TomlStep>>& out) {
  bool own = t.empty();
  for (const auto& [k, v] : t)
    if (!header_table(v)) own = true;
  if (own) out.push_back(path);
  for (const auto& [k, v] : t) {
    if (!header_table(v)) continue;
    path.push_back({.key = std::string(k.str()), .index = std::nullopt});
    headers(*v.as_table(), path, out);
    path.pop_back();
  }
}

void lines_for(std::string_view file, const rec::TomlUnknownKey& u, std::vector<std::string>& out) {
  const size_t at = u.path.size() - 1;  // the unknown step
  const std::string& key = u.path[at].key;
  const std::string near = nearest(key, u.known);
  auto meant = [&](std::vector<TomlStep> p, std::string_view open, std::string_view close) {
    if (near.empty()) return std::string();
    p[at].key = near;
    return fmt::format(" (did you mean `{}{}{}`?)", open, path_text(p, p.size()), close);
  };
  if (header_table(*u.value)) {
    std::vector<TomlStep> path = u.path;
    std::vector<std::vector<TomlStep>> found;
    headers(*u.value->as_table(), path, found);
    for (const auto& h : found)
      out.push_back(fmt::format("MANIFEST_UNKNOWN_KEY: {}: `[{}]` is not a manifest table and is skipped{}", file,
                                path_text(h, h.size()), meant(h, "[", "]")));
    return;
  }
  if (header_array(*u.value)) {
    out.push_back(fmt::format("MANIFEST_UNKNOWN_KEY: {}: `[[{}]]` is not a manifest table and is skipped{}", file,
                              path_text(u.path, u.path.size()), meant(u.path, "[[", "]]")));
    return;
  }
  const std::string where = at == 0 ? std::string() : " in " + table_text(u.path, at);
  out.push_back(fmt::format("MANIFEST_UNKNOWN_KEY: {}: `{}`{} is not a manifest key and is skipped{}", file,
                            key_text(key), where,
                            near.empty() ? std::string() : fmt::format(" (did you mean `{}`?)", key_text(near))));
}

}  // namespace

std::vector<std::string> manifest_unknown_key_lines(std::string_view file, std::string_view text) {
  std::vector<std::string> out;
  auto doc = rec::toml_parse(text);
  if (!doc) return out;
  auto unknown = rec::unknown_toml_keys<manifest::Manifest>(doc->root);
  if (const auto* profiles = doc->root["profiles"].as_table()) {
    for (const auto& [name, value] : *profiles) {
      const auto* t = value.as_table();
      if (!t) continue;
      auto more = rec::unknown_toml_keys<manifest::Manifest>(
          *t, {{.key = "profiles", .index = std::nullopt}, {.key = std::string(name.str()), .index = std::nullopt}});
      unknown.insert(unknown.end(), more.begin(), more.end());
    }
  }
  std::stable_sort(unknown.begin(), unknown.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
  for (const auto& u : unknown) lines_for(file, u, out);
  return out;
}

void warn_unknown_manifest_keys(const std::filesystem::path& source, const std::function<void(std::string_view)>& err) {
  const auto path = registry::source_manifest_path(source);
  auto text = file::read_all(path);
  if (!text) return;
  for (const auto& line : manifest_unknown_key_lines(path.string(), *text)) err(line + "\n");
}

}  // namespace qiv::cli
