/*
 * Turns an option, an adapter name with an optional profile after a colon, into a merged manifest,
 * and reads single strings from it. The starting manifest comes from the caller, from a list of
 * loaded adapters or from the registry root, and each route ends in the same profile step. String
 * lookup loads the merged manifest, follows the key path and reads a file if the value found is a
 * pointer.
 */
#include "runtime/registry_option.h"

#include <cstdio>

#include <fmt/format.h>

#include "platform/file.h"
#include "runtime/profile.h"
#include "runtime/registry_profiles.h"

namespace qiv::registry {

using Kind = RegistryError::Kind;

// Splits at the first colon: "a:b:c" gives "a" and "b:c". "a:" gives a profile that is present but
// empty, which is not the same as "a" with none.
OptionParts split_option(std::string_view option) {
  size_t colon = option.find(':');
  if (colon == std::string_view::npos) return {std::string(option), std::nullopt};
  return {std::string(option.substr(0, colon)), std::string(option.substr(colon + 1))};
}

RegistryResult<manifest::Manifest> apply_profile(const manifest::Manifest& m, const Path& root,
                                                 std::string_view adapter, const std::optional<std::string>& profile) {
  // Without a profile the manifest is returned as a copy, with no merge or new validation.
  if (!profile) return m;
  // Shipped profiles come first, so a local profile of the same name is not read.
  if (m.profiles.contains(*profile)) {
    auto merged = profile::apply_named(m, *profile);
    if (!merged) return std::unexpected(RegistryError::from_manifest(std::move(merged.error())));
    return std::move(*merged);
  }
  auto doc = read_local_profile(root, adapter, *profile);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto merged = profile::overlay(m, *doc);
  if (!merged) return std::unexpected(RegistryError::from_manifest(std::move(merged.error())));
  return std::move(*merged);
}

RegistryResult<manifest::Manifest> apply_option(const manifest::Manifest& m, const Path& root,
                                                std::string_view option) {
  auto parts = split_option(option);
  // The adapter part serves only to find local profiles. It is not compared with the name inside
  // m.
  return apply_profile(m, root, parts.adapter, parts.profile);
}

RegistryResult<MergedOption> load_option(const Path& root, std::string_view option) {
  auto parts = split_option(option);
  auto record = read_record(root, parts.adapter);
  if (!record) return std::unexpected(std::move(record.error()));
  // An inactive record still exists on disk, but is answered like an adapter that was never
  // registered.
  if (!record->active) return fail(Kind::NotRegistered, parts.adapter);
  auto m = load_manifest(root, *record);
  if (!m) return std::unexpected(std::move(m.error()));
  auto merged = apply_profile(*m, root, parts.adapter, parts.profile);
  if (!merged) return std::unexpected(std::move(merged.error()));
  return MergedOption{std::move(*record), std::move(*merged)};
}

RegistryResult<manifest::Manifest> load_option_from(std::span<const Registered> adapters, const Path& root,
                                                    std::string_view option) {
  auto parts = split_option(option);
  // Uses the manifests already in the list; root is needed only for a local profile.
  for (const auto& a : adapters)
    if (a.record.name == parts.adapter) return apply_profile(a.manifest, root, parts.adapter, parts.profile);
  return fail(Kind::NotRegistered, parts.adapter);
}

std::optional<rec::TomlValue> read_string_file(const Path& base, std::string_view pointer) {
  auto path = resolve_string_pointer(base, pointer);
  // Problems with a string file are printed and give none, so one bad file does not turn into a
  // registry error.
  if (!path) {
    fmt::print(stderr, "STRINGS_FILE_SKIP: {}\n", path.error());
    return std::nullopt;
  }
  auto text = file::read_all(*path);
  if (!text) {
    fmt::print(stderr, "STRINGS_FILE_SKIP: cannot read string file {} ({})\n", path->string(), text.error().message);
    return std::nullopt;
  }
  // The file's text becomes one TOML string as it stands and is not parsed as TOML.
  return rec::TomlValue(toml::value<std::string>(std::move(*text)));
}

RegistryResult<std::optional<rec::TomlValue>> get_string(const Path& root, std::string_view option,
                                                         std::string_view key_path) {
  auto view = load_option(root, option);
  if (!view) return std::unexpected(std::move(view.error()));
  const toml::node* value = profile::get_key_path(view->manifest.strings, key_path);
  // A missing key is a success that holds nothing. A pointer whose file cannot be read ends the
  // same way, apart from the line on standard error.
  if (!value) return std::optional<rec::TomlValue>{};
  auto pointer = profile::strings_entry_file(*value);
  if (!pointer) return std::optional<rec::TomlValue>(rec::TomlValue(*value));
  auto parts = split_option(option);
  // A pointer is relative to the place that defined it, and the merged value no longer shows which
  // that was. The local profile is therefore asked about this key path, and otherwise the
  // adapter's own strings directory is the base.
  const bool local = parts.profile && local_profile_defines_pointer(root, parts.adapter, *parts.profile, key_path);
  Path base = local ? local_profiles_dir(root, parts.adapter) : strings_dir(root, view->record);
  return read_string_file(base, *pointer);
}

}  // namespace qiv::registry
