/*
 * Lays a TOML overlay over a manifest, refuses a result that loosens what the base demands, and
 * reads or sets single values by dotted path. A named profile is looked up and handed to the
 * overlay routine, which turns the base into a TOML tree, merges, reads the tree back into a
 * manifest, validates it and last compares it with the base. Floors are checked on the finished
 * manifest, so a value the overlay leaves out counts with what it inherits. Of the public
 * functions, only the path setter changes an argument.
 */
#include "runtime/profile.h"

#include <vector>

#include <fmt/format.h>

namespace qiv::profile {

namespace {

using manifest::ManifestError;

std::unexpected<ManifestError> invalid(std::string text) {
  return std::unexpected(ManifestError{ManifestError::Kind::Validation, std::move(text)});
}

// Splits at each dot and keeps empty pieces: "a..b" gives "a", "" and "b", and an empty path gives
// one empty piece. The result is therefore never empty, which the setter's use of back() relies
// on. The pieces are views and live only as long as the text of path.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t dot = path.find('.', start);
    out.push_back(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// Changes out in place. With out {a={x=1,y=2}}, an overlay {a={x=3}} recurses and gives
// {a={x=3,y=2}}, while {a=5} replaces the whole table.
void merge_into(toml::table& out, const toml::table& over) {
  for (const auto& [key, w] : over) {
    toml::node* v = out.get(key.str());
    if (v && v->is_table() && w.is_table()) merge_into(*v->as_table(), *w.as_table());
    else out.insert_or_assign(key, w);
  }
}

}  // namespace

rec::TomlValue deep_merge(const toml::node& base, const toml::node& over) {
  if (!base.is_table() || !over.is_table()) return rec::TomlValue(over);
  toml::table out = *base.as_table();
  merge_into(out, *over.as_table());
  return rec::TomlValue(out);
}

ManifestResult<void> check_floors(const Manifest& parent, const Manifest& merged) {
  using manifest::display_name;
  using manifest::strictness;
  if (merged.adapter.name != parent.adapter.name)
    return invalid(fmt::format("profile changes [adapter] name {} to {} (tighten-only)",
                               rec::debug_quote(parent.adapter.name), rec::debug_quote(merged.adapter.name)));
  if (merged.adapter.kind != parent.adapter.kind)
    return invalid(fmt::format("profile changes [adapter] kind {} to {} (tighten-only)",
                               display_name(parent.adapter.kind), display_name(merged.adapter.kind)));
  // A parent without [shell] sets no floor, so a profile may add one with whatever strictness it
  // likes.
  if (!parent.shell) return {};
  if (!merged.shell) return invalid("profile loosens a consent floor: it drops the parent's [shell] (tighten-only)");
  const auto& p = *parent.shell;
  const auto& m = *merged.shell;
  // A higher rank is stricter, and an equal rank passes.
  if (strictness(m.require_approval) < strictness(p.require_approval))
    return invalid(fmt::format(
        "profile loosens a consent floor: require_approval {} is laxer than parent {} (tighten-only)",
        display_name(m.require_approval), display_name(p.require_approval)));
  if (strictness(m.over_cap) < strictness(p.over_cap))
    return invalid(fmt::format("profile loosens a consent floor: over_cap {} is laxer than parent {} (tighten-only)",
                               display_name(m.over_cap), display_name(p.over_cap)));
  return {};
}

ManifestResult<Manifest> overlay(const Manifest& base, const toml::node& over) {
  auto written = base.to_value();
  if (!written) return invalid(fmt::format("profile base serialize failed: {}", written.error()));
  rec::TomlValue merged = deep_merge(*written, over);
  auto m = Manifest::from_value(*merged.get());
  if (!m) return std::unexpected(std::move(m.error()));
  if (auto ok = m->validate(); !ok) return std::unexpected(std::move(ok.error()));
  // Runs after validation, so a result that fails both is reported with its validation error.
  if (auto ok = check_floors(base, *m); !ok) return std::unexpected(std::move(ok.error()));
  return m;
}

ManifestResult<Manifest> apply_named(const Manifest& m, std::string_view name) {
  auto it = m.profiles.find(std::string(name));
  if (it == m.profiles.end())
    return std::unexpected(ManifestError{ManifestError::Kind::UnknownProfile, std::string(name)});
  // A default-constructed value never comes out of a read; treat it as an empty overlay.
  const toml::node* value = it->second.get();
  // Even an empty overlay takes the full route through writing, reading back, validation and
  // floors.
  return value ? overlay(m, *value) : overlay(m, toml::table{});
}

ManifestResult<void> set_key_path(toml::table& table, std::string_view path, const toml::node& value) {
  auto segs = segments(path);
  // All segments are tested before the first insert, so "a..b" does not leave an empty "a" behind.
  for (auto s : segs)
    if (s.empty()) return invalid(fmt::format("invalid key path '{}': empty segment", path));
  // A segment can fail only where it exists, so nothing has been inserted before a failure.
  toml::table* at = &table;
  // Stops before the last segment, which is assigned below. For "a.b.c" in an empty table this
  // creates "a", then "b" inside it, and leaves "c" to the end.
  for (size_t i = 0; i + 1 < segs.size(); ++i) {
    toml::node* n = at->get(segs[i]);
    if (!n) n = &at->insert_or_assign(segs[i], toml::table{}).first->second;
    if (!n->is_table()) return invalid(fmt::format("key path '{}' traverses a non-table at '{}'", path, segs[i]));
    at = n->as_table();
  }
  // Replaces whatever the key held, a whole table included.
  at->insert_or_assign(segs.back(), value);
  return {};
}

const toml::node* get_key_path(const toml::table& table, std::string_view path) {
  const toml::node* cur = &table;
  for (auto s : segments(path)) {
    const toml::table* t = cur->as_table();
    // Tested before each step down: with a = 5, the path "a.b" reaches 5 and ends here with null.
    if (!t) return nullptr;
    cur = t->get(s);
    if (!cur) return nullptr;
  }
  return cur;
}

std::optional<std::string> strings_entry_file(const toml::node& value) {
  const toml::table* t = value.as_table();
  // The size test matters: {file="x", note="y"} is an ordinary table, not a pointer.
  if (!t || t->size() != 1) return std::nullopt;
  const toml::node* f = t->get("file");
  if (!f || !f->is_string()) return std::nullopt;
  return f->as_string()->get();
}

}  // namespace qiv::profile
