// The adapter registry's records: one directory per registered adapter under the
// registry root, each holding `record.toml`.
//
//   <root>/<name>/record.toml     the AdapterRecord (six keys, in field order)
//   <root>/<name>/manifest.toml   copy mode: the source manifest, byte for byte
//   <root>/<name>/strings/        copy mode: a copy of the source strings tree
//   <root>/<name>/profiles/       local profile overlays
//
// Every operation takes the registry root as its first argument and never looks it up
// (callers pass perch::adapters_dir()). An adapter name is one directory name: a name
// that breaks adapter_name_error is never registered, and every operation that takes a
// name treats it as not registered without touching the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/record.h"
#include "runtime/manifest_enums.h"
#include "runtime/registry_error.h"

namespace qiv::registry {

using Path = std::filesystem::path;

// Where a registered adapter's manifest and strings are read from.
enum class RecordMode {
  Copy,     // the registry's own copy under <root>/<name>
  Pointer,  // in place, from source_dir
};

struct AdapterRecord {
  std::string name;  // the manifest's [adapter] name; also its directory name
  manifest::AdapterKind kind = manifest::AdapterKind::Harness;
  RecordMode mode = RecordMode::Copy;
  std::string source_dir;  // as the registering caller's path gave it
  uint64_t registered_at_ms = 0;
  bool active = true;

  static constexpr std::string_view record_name = "AdapterRecord";
  static constexpr auto record_fields() {
    using namespace rec;
    return std::tuple{field("name", &AdapterRecord::name),
                      field("kind", &AdapterRecord::kind),
                      field("mode", &AdapterRecord::mode),
                      field("source_dir", &AdapterRecord::source_dir),
                      field("registered_at_ms", &AdapterRecord::registered_at_ms),
                      field("active", &AdapterRecord::active)};
  }
  friend bool operator==(const AdapterRecord&, const AdapterRecord&) = default;
};

// The one rule for adapter names, checked before any path is built from one: 1 to
// MAX_ADAPTER_NAME bytes of ASCII letters, digits, "-", "_" and ".", starting with a
// letter, a digit or "_" (never read as an option, never hidden) and not ending with
// "." (so a name is one portable directory name, and no look-alike, invisible or
// direction-changing character can make two names look the same). Why a name breaks
// it, or none when it keeps it.
inline constexpr size_t MAX_ADAPTER_NAME = 64;
std::optional<std::string> adapter_name_error(std::string_view name);
inline bool valid_adapter_name(std::string_view name) { return !adapter_name_error(name); }

// <root>/<name>/record.toml
Path record_path(const Path& root, std::string_view name);
// <root>/<name>/manifest.toml, the copy-mode manifest.
Path manifest_path(const Path& root, std::string_view name);
// <path>/manifest.toml when path is an existing directory, otherwise path itself.
Path source_manifest_path(const Path& path);
// The directory the adapter's files are read from: <root>/<name> for Copy, source_dir
// for Pointer. A pure path computation.
Path adapter_tree(const Path& root, const AdapterRecord& record);
// adapter_tree joined with "strings".
Path strings_dir(const Path& root, const AdapterRecord& record);

// record.toml's text: the six keys in field order, nothing else. Fails (with the
// serialiser's message) only on a time above the largest TOML integer.
rec::Result<std::string> record_text(const AdapterRecord& record);
// Reads record.toml's text: keys in any order, unknown ones skipped; every one of the
// six required, each of its TOML type, a key given twice refused.
rec::Result<AdapterRecord> parse_record(std::string_view text);

// NotRegistered when the name is unusable or has no record file; Io when it cannot be
// read; BadRecord (the name only) when it does not parse or names another adapter.
RegistryResult<AdapterRecord> read_record(const Path& root, std::string_view name);
// Replaces <root>/<name>/record.toml atomically; the directory must exist. BadRecord
// "{name}: {message}" when the record cannot be written as TOML, Io otherwise.
RegistryResult<void> write_record(const Path& root, const AdapterRecord& record);
// Every readable record under the root, active or not, by name in byte order. An
// unreadable root is an empty list; unreadable entries are passed over silently.
std::vector<AdapterRecord> read_records(const Path& root);

}  // namespace qiv::registry

namespace qiv::rec {
template <>
struct EnumNames<registry::RecordMode> {
  static constexpr auto names = std::to_array<std::string_view>({"copy", "pointer"});
};
}  // namespace qiv::rec
