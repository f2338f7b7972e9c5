// Local profiles: overlays the user keeps beside a registered adapter, one TOML file
// each, in the manifest's own table layout.
//
//   <root>/<adapter>/profiles/<profile>.toml
//
// A local profile is checked against the adapter's manifest when it is written (it must
// lay over it: read back, validate, keep the consent floors) and stored as given. A
// shipped profile (a key of the manifest's `profiles`) is the adapter's and cannot be
// created, set or deleted here. The record's `active` flag is not consulted, so the
// profiles of a removed adapter can still be edited. Nothing is written until every
// check has passed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "runtime/registry_error.h"
#include "runtime/registry_record.h"

namespace qiv::registry {

// InvalidProfileName unless the name can be one file name: not empty, not "." or "..",
// and without ":", "/", "\", NUL or any Unicode white space.
RegistryResult<void> validate_profile_name(std::string_view profile);

// <root>/<adapter>/profiles and <root>/<adapter>/profiles/<profile>.toml; pure.
Path local_profiles_dir(const Path& root, std::string_view adapter);
Path local_profile_path(const Path& root, std::string_view adapter, std::string_view profile);

// The local profiles' names (files ending in ".toml", without it), in byte order. An
// unreadable directory or an adapter name that is not a directory name lists nothing.
std::vector<std::string> local_profile_names(const Path& root, std::string_view adapter);

// The profile's document: InvalidProfileName, NotRegistered for an unusable adapter
// name, ProfileNotFound when there is no file, Io, or BadRecord "profiles/{}" when it is
// not TOML.
RegistryResult<toml::table> read_local_profile(const Path& root, std::string_view adapter, std::string_view profile);

// Whether the local profile's own [strings] holds a file pointer at the key path; every
// failure on the way is false.
bool local_profile_defines_pointer(const Path& root, std::string_view adapter, std::string_view profile,
                                   std::string_view key_path);

// Creates or replaces the local profile with the text unchanged, once it parses
// (Manifest, parse kind) and lays over the manifest (Manifest). ProfileShadowsShipped for
// a shipped profile's name.
RegistryResult<void> create_local_profile(const Path& root, std::string_view adapter, std::string_view profile,
                                          std::string_view text);

// Removes the local profile's file: ShippedProfileImmutable, InvalidProfileName,
// ProfileNotFound, Io.
RegistryResult<void> delete_local_profile(const Path& root, std::string_view adapter, std::string_view profile);

// Sets a string at the key path of an existing local profile's [strings] table and
// stores the re-serialised document through create_local_profile (comments and layout
// are not kept). ShippedProfileImmutable, ProfileNotFound, BadRecord "profiles/{}:
// [strings] not a table", or Manifest for a bad key path.
RegistryResult<void> set_string(const Path& root, std::string_view adapter, std::string_view profile,
                                std::string_view key_path, std::string_view value);

}  // namespace qiv::registry
