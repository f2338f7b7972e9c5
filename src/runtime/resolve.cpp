/*
 * Decides which adapter option serves a given host binary, using the registered adapters and a
 * small file of pointers from host keys to options. Declared binaries and looked-up names both
 * pass through host_key before they are compared. A lookup gathers the harness adapters that host
 * the key, follows the pointer if it still holds, and otherwise takes the latest registration.
 * Changes to the pointers load the whole map, edit it and save it back; nothing is kept in memory
 * between calls.
 */
#include "runtime/resolve.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include <fmt/format.h>

#include "platform/file.h"
#include "platform/record_toml.h"
#include "platform/unicode.h"
#include "platform/utf8.h"
#include "store/atomic.h"
#include "store/proc.h"

namespace qiv::resolve {

// The kind says which field carries the detail: adapter for NoHostBinaries, the nested registry
// error otherwise. set_active leaves the other one empty.
std::string SetActiveError::display() const {
  if (kind == Kind::NoHostBinaries)
    return fmt::format("adapter '{}' declares no [adapter] host_binaries \u2014 nothing to set active for", adapter);
  return registry.display();
}

// pid has meaning only for ParentUnresolved and binary only for NoAdapterHosts.
std::string ResolveError::display() const {
  if (kind == Kind::ParentUnresolved)
    return fmt::format("could not resolve the harness binary for parent pid {}; pass --adapter <name[:profile]>", pid);
  return fmt::format(
      "no registered adapter hosts '{}'; register one (and `qiv adapter use <adapter>`) or pass --adapter "
      "<name[:profile]>",
      binary);
}

Path active_profiles_path(const Path& root) { return root / "active-profiles.toml"; }

namespace {

// The top-level string entries of a table; other values are no pointers.
void take_strings(const toml::table& t, ActiveProfiles& out) {
  // A later entry replaces an earlier one. That matters for salvage, which may meet a key on two
  // lines; a whole-file parse refuses such a repeat.
  for (const auto& [key, value] : t)
    if (const auto* s = value.as_string()) out.insert_or_assign(std::string(key.str()), s->get());
}

// A file that does not parse as a whole: every line before the first table header that
// reads on its own as one `key = "value"` pointer.
ActiveProfiles salvage(std::string_view text) {
  // Parsing line by line limits the damage: with one good pointer line and one broken line, the
  // good one still counts.
  ActiveProfiles out;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    // A last line without a newline runs to the end of the text; start then lands one past the
    // size and the loop ends.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = utf8::trim(text.substr(start, end - start));
    start = end + 1;
    // Keys after a header belong to that table, and so are not top-level pointers.
    if (line.starts_with('[')) break;
    if (line.empty() || line.starts_with('#')) continue;
    auto doc = rec::toml_parse(line);
    if (doc) take_strings(doc->root, out);
  }
  return out;
}

// Compares the adapter part exactly, case included: "claude:strict" and "claude" both match
// "claude", while "claude2" does not.
bool matches_adapter(const std::string& option, std::string_view adapter) {
  return registry::split_option(option).adapter == adapter;
}

// Drops the matching pointers and saves when any went; the dropped keys in key order.
template <class Match>
IoResult<std::vector<std::string>> drop(const Path& root, Match&& match) {
  ActiveProfiles pointers = load(root);
  std::vector<std::string> removed;
  for (auto it = pointers.begin(); it != pointers.end();) {
    if (match(it->first, it->second)) {
      // The key is copied out before erase destroys its entry; erase then returns the next
      // position, so only the other branch steps forward.
      removed.push_back(it->first);
      it = pointers.erase(it);
    } else {
      ++it;
    }
  }
  // With no match the file is not written at all, so a call that drops nothing does not create it
  // either.
  if (!removed.empty())
    if (auto s = save_active_profiles(root, pointers); !s) return std::unexpected(std::move(s.error()));
  return removed;
}

// Only the manifest's side is folded here; key must already be a result of host_key.
bool hosts_key(const manifest::Manifest& m, std::string_view key) {
  return std::any_of(m.adapter.host_binaries.begin(), m.adapter.host_binaries.end(),
                     [&](const std::string& b) { return host_key(b) == key; });
}

}  // namespace

// Has no failure result: a missing or unreadable file gives an empty map, and lookups then go by
// registration time alone.
ActiveProfiles load(const Path& root) {
  auto text = file::read_all(active_profiles_path(root));
  if (!text) return {};
  auto doc = rec::toml_parse(*text);
  if (!doc) return salvage(*text);
  ActiveProfiles out;
  take_strings(doc->root, out);
  return out;
}

// The map becomes the whole file, so anything load passed over, such as comments or values that
// are not strings, is gone after a save.
IoResult<> save_active_profiles(const Path& root, const ActiveProfiles& pointers) {
  toml::table t;
  for (const auto& [key, option] : pointers) t.insert_or_assign(key, option);
  std::ostringstream text;
  // Basic strings only, escapes where needed: one `key = "value"` line per pointer.
  text << toml::toml_formatter(t, toml::format_flags::allow_unicode_strings);
  std::string out = text.str();
  if (!out.empty()) out += '\n';
  return atomic::write_atomic(active_profiles_path(root), out);
}

// Lower-cases and cuts at the first dot, not the last: "Claude.exe" gives "claude" and
// "Python3.11" gives "python3". A directory part is not removed, so a bare file name is expected.
std::string host_key(std::string_view name) {
  std::string lower = unicode::to_lower(name);
  size_t dot = lower.find('.');
  if (dot != std::string::npos) lower.resize(dot);
  return lower;
}

std::expected<std::vector<std::string>, SetActiveError> set_active(const Path& root, std::string_view option) {
  // Loading the full option first means that a pointer is stored only if its adapter is active and
  // its profile applies now.
  auto view = registry::load_option(root, option);
  if (!view) return std::unexpected(SetActiveError{SetActiveError::Kind::Registry, std::move(view.error()), {}});
  // This refers into view, which must therefore stay alive and unmoved until the loop is done.
  const auto& binaries = view->manifest.adapter.host_binaries;
  if (binaries.empty())
    return std::unexpected(
        SetActiveError{SetActiveError::Kind::NoHostBinaries, {}, registry::split_option(option).adapter});
  ActiveProfiles pointers = load(root);
  std::vector<std::string> keys;
  for (const auto& b : binaries) {
    std::string key = host_key(b);
    // The key is copied into the map before it is moved into the result. Two binaries such as
    // "foo" and "foo.exe" share one pointer, though their key is returned twice.
    pointers.insert_or_assign(key, std::string(option));
    keys.push_back(std::move(key));
  }
  if (auto s = save_active_profiles(root, pointers); !s)
    return std::unexpected(
        SetActiveError{SetActiveError::Kind::Registry, registry::RegistryError::from_io(std::move(s.error())), {}});
  return keys;
}

// The target is read in two ways, as a binary name folded by host_key and as an exact adapter
// name. "claude" drops the pointer keyed "claude" and also those under other keys that lead to
// "claude:strict".
IoResult<std::vector<std::string>> clear_active(const Path& root, std::string_view target) {
  const std::string key = host_key(target);
  return drop(root, [&](const std::string& k, const std::string& option) {
    return k == key || matches_adapter(option, target);
  });
}

IoResult<std::vector<std::string>> prune_pointers(const Path& root, std::string_view adapter) {
  // The key is ignored on purpose: a pointer keyed like the adapter but leading to another one
  // stays.
  return drop(root, [&](const std::string&, const std::string& option) { return matches_adapter(option, adapter); });
}

// Any failure to load the option, including an inactive record or a missing profile, counts as not
// hosting.
bool option_hosts(const Path& root, std::string_view option, std::string_view key) {
  auto view = registry::load_option(root, option);
  return view && view->record.kind == manifest::AdapterKind::Harness && hosts_key(view->manifest, key);
}

std::expected<std::string, ResolveError> resolve_for_binary(const Path& root, std::string_view binary) {
  const std::string key = host_key(binary);
  std::vector<registry::AdapterRecord> candidates;
  for (auto& a : registry::list_records(root))
    if (a.record.kind == manifest::AdapterKind::Harness && hosts_key(a.manifest, key))
      candidates.push_back(std::move(a.record));
  // Comes before the pointers are read, so a pointer cannot bring in an adapter when no listed one
  // hosts the key. It also ensures that min_element below has an element to return.
  if (candidates.empty())
    return std::unexpected(ResolveError{ResolveError::Kind::NoAdapterHosts, 0, std::string(binary)});
  ActiveProfiles pointers = load(root);
  if (auto it = pointers.find(key); it != pointers.end()) {
    // The file may be older than the registry, so the pointer is tested again on each lookup. When
    // it holds, the option is returned with its profile; the fallback below returns a bare adapter
    // name.
    if (option_hosts(root, it->second, key)) return it->second;
    fmt::print(stderr,
               "ACTIVE_PROFILE_STALE: pointer '{} = {}' no longer resolves; falling back to the freshest registered "
               "adapter\n",
               key, it->second);
  }
  // The time comparison is reversed, so the minimum is the newest record; equal times go to the
  // smaller name. With a at 100 and both b and c at 200, b is chosen.
  auto freshest = std::min_element(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    if (a.registered_at_ms != b.registered_at_ms) return a.registered_at_ms > b.registered_at_ms;
    return a.name < b.name;
  });
  return freshest->name;
}

std::expected<std::string, ResolveError> resolve_from_parent(const Path& root, uint32_t pid) {
  auto image = proc::image_name(pid);
  // The pid travels in the error because the message shown to the user names it.
  if (!image) return std::unexpected(ResolveError{ResolveError::Kind::ParentUnresolved, pid, {}});
  return resolve_for_binary(root, *image);
}

}  // namespace qiv::resolve
