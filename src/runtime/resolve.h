// Which adapter serves a harness that names none: its executable's name becomes a host
// key, `active-profiles.toml` of the registry maps host keys to the option the user made
// active (`qiv adapter use`), and without a usable pointer the most recently registered
// harness adapter that lists the executable among its `host_binaries` is chosen.
//
//   auto option = resolve::resolve_from_parent(perch::adapters_dir(), anchor_pid);
//   if (!option) refuse(option.error().display());
//
// The pointer file is read whole and replaced whole by the atomic write, without a
// lock: of two concurrent writers the later one wins.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io.h"
#include "runtime/registry_option.h"

namespace qiv::resolve {

using registry::Path;

// Host key to adapter option, in byte order of the keys.
using ActiveProfiles = std::map<std::string, std::string>;

struct SetActiveError {
  enum class Kind { Registry, NoHostBinaries };
  Kind kind = Kind::Registry;
  registry::RegistryError registry;
  std::string adapter;  // NoHostBinaries

  // The registry error's own text, or "adapter '{}' declares no [adapter] host_binaries
  // — nothing to set active for".
  std::string display() const;
};

struct ResolveError {
  enum class Kind { ParentUnresolved, NoAdapterHosts };
  Kind kind = Kind::ParentUnresolved;
  uint32_t pid = 0;    // ParentUnresolved
  std::string binary;  // NoAdapterHosts, as given

  // "could not resolve the harness binary for parent pid {}; pass --adapter
  // <name[:profile]>", "no registered adapter hosts '{}'; register one (and `qiv adapter
  // use <adapter>`) or pass --adapter <name[:profile]>".
  std::string display() const;
};

// <root>/active-profiles.toml
Path active_profiles_path(const Path& root);

// The pointers; never fails. A missing or unreadable file is no pointers; a file that is
// not a table of strings keeps the entries that still read (a string value under a
// top-level key, or, when the text does not parse, each `key = "value"` line before the
// first table header), so one damaged line cannot cost the user every other pointer.
ActiveProfiles load(const Path& root);

// One `key = "value"` line per pointer in key order, keys quoted where TOML needs it;
// an empty map is an empty file. Replaced atomically.
IoResult<> save_active_profiles(const Path& root, const ActiveProfiles& pointers);

// The name fully lower-cased, cut before its first "." ("Claude.exe" and "claude" give
// "claude"; ".x" gives "").
std::string host_key(std::string_view name);

// Points the host key of each of the option's merged `host_binaries` at the option as
// given; the keys in host-binary order. The adapter's kind is not checked.
std::expected<std::vector<std::string>, SetActiveError> set_active(const Path& root, std::string_view option);

// Drops every pointer whose key is the target's host key or whose option's adapter part
// is the target; the dropped keys in key order. Nothing dropped writes nothing; a failed
// save is the error (the pointers are still on disk).
IoResult<std::vector<std::string>> clear_active(const Path& root, std::string_view target);

// Drops the pointers whose option's adapter part is the adapter, as clear_active.
IoResult<std::vector<std::string>> prune_pointers(const Path& root, std::string_view adapter);

// Whether the option's merged view loads, its record is a harness, and one of its merged
// `host_binaries` has the host key.
bool option_hosts(const Path& root, std::string_view option, std::string_view key);

// The pointer of the binary's host key when it still hosts the key; otherwise (after the
// line "ACTIVE_PROFILE_STALE: pointer '{} = {}' no longer resolves; falling back to the
// freshest registered adapter" for a stale pointer) the name of the candidate registered
// last (ties: the smaller name). NoAdapterHosts when no harness adapter hosts the key.
std::expected<std::string, ResolveError> resolve_for_binary(const Path& root, std::string_view binary);

// resolve_for_binary of the executable file name of the process; ParentUnresolved when
// there is none (pid 0, a process gone or not ours to inspect).
std::expected<std::string, ResolveError> resolve_from_parent(const Path& root, uint32_t pid);

}  // namespace qiv::resolve
