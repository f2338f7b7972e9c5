// Adapter options: an adapter name, optionally followed by ":" and a profile name, and
// the merged view the registry makes of one (the record, and its manifest with the
// profile laid over it). A shipped profile wins over a local one of the same name.
//
//   auto view = registry::load_option(perch::adapters_dir(), "claude:strict");
//   auto greet = registry::get_string(root, "claude:strict", "greeting.short");
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/record_toml.h"
#include "runtime/registry.h"

namespace qiv::registry {

// An option split at its first ":"; without one there is no profile. The profile part
// may be empty or hold further colons.
struct OptionParts {
  std::string adapter;
  std::optional<std::string> profile;
  friend bool operator==(const OptionParts&, const OptionParts&) = default;
};
OptionParts split_option(std::string_view option);

struct MergedOption {
  AdapterRecord record;
  manifest::Manifest manifest;
};

// The active record, its manifest, the profile applied: NotRegistered (also for an
// inactive record), Io, BadRecord, DeferredManifest, Manifest, or the profile's failure.
RegistryResult<MergedOption> load_option(const Path& root, std::string_view option);

// The same over adapters already listed (list_records): the pair whose record name is
// the adapter part, its manifest with the profile applied. Only a local profile is read
// from disk.
RegistryResult<manifest::Manifest> load_option_from(std::span<const Registered> adapters, const Path& root,
                                                    std::string_view option);

// The option's profile laid over a manifest the caller already holds; the adapter part
// names the local profiles directory.
RegistryResult<manifest::Manifest> apply_option(const manifest::Manifest& m, const Path& root,
                                                std::string_view option);

// No profile: the manifest unchanged. A shipped profile by that name: its overlay
// (failure: Manifest). Otherwise the local profile (its read failure as it is, the
// overlay's as Manifest).
RegistryResult<manifest::Manifest> apply_profile(const manifest::Manifest& m, const Path& root,
                                                 std::string_view adapter, const std::optional<std::string>& profile);

// The value at the key path of the merged view's [strings], a copy of whatever type; a
// file pointer reads its file (from the local profiles directory when the named local
// profile itself points there, else from the adapter's strings directory). None when
// the key is absent or the file cannot be read.
RegistryResult<std::optional<rec::TomlValue>> get_string(const Path& root, std::string_view option,
                                                         std::string_view key_path);

// The pointed-to file's whole text as a string value. A refused pointer prints
// "STRINGS_FILE_SKIP: {}", an unreadable file "STRINGS_FILE_SKIP: cannot read string
// file {} ({})" on standard error, and gives none.
std::optional<rec::TomlValue> read_string_file(const Path& base, std::string_view pointer);

}  // namespace qiv::registry
