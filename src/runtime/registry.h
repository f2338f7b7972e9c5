// The adapter registry: registering an adapter from its source, removing it (softly),
// and handing out registered adapters with their manifests.
//
//   auto reg = registry::register_adapter(perch::adapters_dir(), "/src/claude", now_ms);
//   for (auto& [record, manifest] : registry::list_records(root)) ...
//
// No lock is taken: every file written here is replaced atomically, so a reader sees
// an old or a new file whole; of two concurrent writers the later rename wins.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/manifest.h"
#include "runtime/registry_error.h"
#include "runtime/registry_files.h"
#include "runtime/registry_record.h"

namespace qiv::registry {

// A registered adapter as the registry hands it out.
struct Registered {
  AdapterRecord record;
  manifest::Manifest manifest;
};

// The registered adapter's manifest, read from its adapter tree and validated. A
// pointer adapter whose manifest is not there (yet) is DeferredManifest; a copy
// adapter's missing copy is Io; a manifest that no longer reads or validates, Manifest.
RegistryResult<manifest::Manifest> load_manifest(const Path& root, const AdapterRecord& record);

// The active adapters whose manifests load, by name. Each one passed over for its
// manifest is named on standard error: "ADAPTER_SKIP:{} — {}".
std::vector<Registered> list_records(const Path& root);

// The record mode an [update] avenue asks for: Copy without one or for file_pull,
// Pointer for delegated and gh_release.
RecordMode mode_for(const manifest::Manifest& manifest);

// Registers the adapter whose manifest is at source (a directory holding
// manifest.toml, or the file itself). Everything is checked before anything is
// written: the manifest reads and validates, its name is a directory name, and every
// string-file pointer (top level, then each shipped profile's `strings` table in name
// order) names a file inside the source's strings directory. In copy mode the manifest
// text and the strings tree are staged beside the record and moved into place before
// the record is written, so a failure never leaves a new manifest under an old record.
// source_dir is the manifest's parent as the source path gave it ("." for none): pass
// an absolute source so that a pointer record does not depend on the working directory.
RegistryResult<Registered> register_adapter(const Path& root, const Path& source, uint64_t registered_at_ms);

// Marks the record inactive (nothing is deleted) and returns the manifest's [update]
// uninstall template, if it declares one and still loads.
RegistryResult<std::optional<std::string>> deregister(const Path& root, std::string_view name);

}  // namespace qiv::registry
