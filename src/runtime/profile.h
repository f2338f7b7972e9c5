// Profile overlays: a TOML table in the manifest's own layout laid over an adapter's
// manifest, the tighten-only rule on a shell adapter's consent floors, and the dotted
// key paths with which single values inside TOML tables are read and set.
//
//   auto merged = profile::overlay(base, *toml::parse("[shell]\nover_cap = \"reject\""));
//   if (!merged) report(merged.error().display());
//
// The base is never changed; every failure is a ManifestError and nothing is printed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "platform/record_toml.h"
#include "runtime/manifest.h"

namespace qiv::profile {

using manifest::Manifest;
using manifest::ManifestResult;

// Writes the base with the manifest writers, deep-merges the overlay into it, reads the
// result back and validates it, then checks its floors against the base. Fails with
// Validation "profile base serialize failed: {}" when the base cannot be written, Parse
// when the merged tree does not read, the validation error, or the floor refusal.
ManifestResult<Manifest> overlay(const Manifest& base, const toml::node& overlay);

// The manifest's own shipped profile of that exact name laid over it; UnknownProfile
// when `profiles` has no such key.
ManifestResult<Manifest> apply_named(const Manifest& m, std::string_view name);

// Two tables merge key by key, recursively; in every other case the overlay value
// replaces the base value whole (arrays are not merged). A merge never removes a key.
rec::TomlValue deep_merge(const toml::node& base, const toml::node& overlay);

// A profile may only tighten: the merged [shell] `require_approval` and `over_cap` must
// be at least as strict as the parent's ("profile loosens a consent floor:
// require_approval {} is laxer than parent {} (tighten-only)", values by display name,
// merged first). It may not drop the parent's [shell] (a profile whose value is not a
// table replaces the whole manifest) nor change the [adapter] `name` or `kind`, which
// would make it another adapter with floors of its own choosing.
ManifestResult<void> check_floors(const Manifest& parent, const Manifest& merged);

// Sets the value at a dotted key path ("a.b.c"), creating missing intermediate tables.
// Validation "invalid key path '{}': empty segment" for an empty segment, "key path '{}'
// traverses a non-table at '{}'" where a segment holds a non-table; the table is left
// unchanged on failure.
ManifestResult<void> set_key_path(toml::table& table, std::string_view path, const toml::node& value);

// The value at a dotted key path, or null when a segment is missing or crosses a value
// that is not a table. Empty segments look up the empty key.
const toml::node* get_key_path(const toml::table& table, std::string_view path);

// The pointer text of a [strings] file pointer: a table whose only entry is `file`,
// holding a string. None for every other value.
std::optional<std::string> strings_entry_file(const toml::node& value);

}  // namespace qiv::profile
