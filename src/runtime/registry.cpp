/*
 * Keeps adapters under a root directory, each with a record and either its own copy of manifest
 * and strings or a pointer back to the source tree. Registration reads and checks the source
 * first, then places the copy, and writes the record last. Loading goes from the record's mode to
 * the manifest's path and parses what is there. Removal only clears the record's active flag,
 * which listing honours. The state lives on disk and nothing is cached between calls.
 */
#include "runtime/registry.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "platform/file.h"
#include "platform/utf8.h"
#include "store/atomic.h"

namespace qiv::registry {

namespace fs = std::filesystem;
using Kind = RegistryError::Kind;

RegistryResult<manifest::Manifest> load_manifest(const Path& root, const AdapterRecord& record) {
  // The name becomes part of a path in copy mode, so it is tested before a path is built. The
  // active flag is not looked at here, which lets deregistration load the manifest of a record it
  // has just switched off.
  if (!valid_adapter_name(record.name)) return fail(Kind::NotRegistered, record.name);
  const bool pointer = record.mode == RecordMode::Pointer;
  Path path = pointer ? source_manifest_path(Path(record.source_dir)) : manifest_path(root, record.name);
  auto text = file::read_all(path);
  if (!text) {
    // Only a missing file counts as not there yet. Other read failures of a pointer adapter, such
    // as denied permission, stay Io errors.
    if (pointer && text.error().kind == IoKind::NotFound)
      return std::unexpected(RegistryError::deferred(record.name, record.source_dir));
    return fail_io(std::move(text.error()));
  }
  auto parsed = manifest::Manifest::parse(*text);
  if (!parsed) return std::unexpected(RegistryError::from_manifest(std::move(parsed.error())));
  return std::move(*parsed);
}

std::vector<Registered> list_records(const Path& root) {
  std::vector<Registered> out;
  for (auto& record : read_records(root)) {
    if (!record.active) continue;
    auto m = load_manifest(root, record);
    if (!m) {
      fmt::print(stderr, "ADAPTER_SKIP:{} \u2014 {}\n", record.name, m.error().display());
      continue;
    }
    // The record is moved only here, after the skip message above has had its chance to use the
    // name.
    out.push_back(Registered{std::move(record), std::move(*m)});
  }
  return out;
}

RecordMode mode_for(const manifest::Manifest& m) {
  if (!m.update) return RecordMode::Copy;
  // There is no default label, so a compiler that checks switches can point out an avenue added
  // later. Until it gets a case, such a value falls through to Copy below.
  switch (m.update->avenue) {
    case manifest::UpdateAvenue::FilePull:
      return RecordMode::Copy;
    case manifest::UpdateAvenue::Delegated:
    case manifest::UpdateAvenue::GhRelease:
      return RecordMode::Pointer;
  }
  return RecordMode::Copy;
}

namespace {

// Every string-file pointer the manifest ships: its own [strings], then the `strings`
// table of each shipped profile, in profile name order.
RegistryResult<void> check_all_pointers(const manifest::Manifest& m, const Path& dir) {
  if (auto r = check_string_pointers(m.strings, dir); !r) return r;
  for (const auto& [name, value] : m.profiles) {
    const toml::node* profile = value.get();
    // A profile without a value, or whose value is not a table, has no strings to check and is
    // passed over.
    const toml::table* t = profile ? profile->as_table() : nullptr;
    const toml::node* strings = t ? t->get("strings") : nullptr;
    if (strings && strings->is_table())
      if (auto r = check_string_pointers(*strings->as_table(), dir); !r) return r;
  }
  return {};
}

// A fresh directory for staging a copy, removed with whatever is left in it.
class StageDir {
 public:
  static IoResult<StageDir> make(const Path& parent) {
    std::string tmpl = (parent / ".stage-XXXXXX").native();
    // mkdtemp replaces the X characters inside tmpl itself, so tmpl holds the real name
    // afterwards. The parent must already exist, and staging inside it keeps the later renames
    // within one directory tree.
    if (!::mkdtemp(tmpl.data())) return std::unexpected(io_error_from_errno(errno));
    return StageDir(Path(tmpl));
  }
  // A moved-from path has no guaranteed content. Clearing it keeps the old object's destructor
  // from deleting the directory that the new object now owns.
  StageDir(StageDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  StageDir& operator=(StageDir&&) = delete;
  ~StageDir() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const Path& path() const { return path_; }

 private:
  explicit StageDir(Path p) : path_(std::move(p)) {}
  Path path_;
};

// Copy mode: the manifest text and the strings tree are staged in the adapter's
// directory first, so that a source that cannot be copied changes nothing; then the
// strings go into place and the manifest after them, just before the record.
RegistryResult<void> install_copy(const Path& dir, std::string_view manifest_text, const Path& source_strings) {
  // Must live until the function returns, because both moves below take their files out of it.
  auto stage = StageDir::make(dir);
  if (!stage) return fail_io(std::move(stage.error()));
  const Path staged_manifest = stage->path() / "manifest.toml";
  const Path staged_strings = stage->path() / "strings";
  if (auto w = atomic::write_atomic(staged_manifest, manifest_text); !w) return fail_io(std::move(w.error()));
  std::error_code ec;
  // A missing strings directory reads as false and is no error. An adapter without strings then
  // installs its manifest alone, and a strings tree from an earlier copy is not touched.
  const bool has_strings = fs::is_directory(source_strings, ec);
  if (has_strings)
    if (auto c = copy_tree(source_strings, staged_strings); !c) return fail_io(std::move(c.error()));

  if (has_strings) {
    const Path strings = dir / "strings";
    // symlink_status does not follow links, so even a dangling link counts as present. The rename
    // serves only a free name, since a directory cannot be renamed over one that has files in it.
    if (!fs::exists(fs::symlink_status(strings, ec))) {
      if (auto r = atomic::rename_with_retry(staged_strings, strings); !r) return fail_io(std::move(r.error()));
    } else if (auto c = copy_tree(staged_strings, strings); !c) {
      // Over an earlier copy: files the new source no longer has stay.
      return fail_io(std::move(c.error()));
    }
  }
  if (auto r = atomic::rename_with_retry(staged_manifest, dir / "manifest.toml"); !r)
    return fail_io(std::move(r.error()));
  return {};
}

}  // namespace

RegistryResult<Registered> register_adapter(const Path& root, const Path& source, uint64_t registered_at_ms) {
  const Path mpath = source_manifest_path(source);
  auto text = file::read_all(mpath);
  if (!text) return fail_io(std::move(text.error()));
  auto parsed = manifest::Manifest::parse(*text);
  if (!parsed) return std::unexpected(RegistryError::from_manifest(std::move(parsed.error())));
  manifest::Manifest& m = *parsed;

  if (auto why = adapter_name_error(m.adapter.name))
    return std::unexpected(RegistryError::from_manifest(manifest::ManifestError{
        manifest::ManifestError::Kind::Validation,
        fmt::format("[adapter] name {} cannot name a registry directory: {}", rec::debug_quote(m.adapter.name),
                    *why)}));

  AdapterRecord record;
  record.name = m.adapter.name;
  record.kind = m.adapter.kind;
  record.mode = mode_for(m);
  const Path parent = mpath.parent_path();
  // The source "/src/a/manifest.toml" gives "/src/a", while a bare "manifest.toml" has no parent
  // and gives ".".
  record.source_dir = parent.empty() ? std::string(".") : utf8::lossy(parent.native());
  record.registered_at_ms = registered_at_ms;
  record.active = true;

  // Built from the recorded text rather than from parent, so the check starts from the same
  // spelling that a later load through the record uses.
  const Path source_strings = Path(record.source_dir) / "strings";
  if (auto r = check_all_pointers(m, source_strings); !r) return std::unexpected(std::move(r.error()));
  // Refused before anything is written, as the record write would refuse it after.
  if (auto t = record_text(record); !t)
    return fail(Kind::BadRecord, fmt::format("{}: {}", record.name, t.error()));

  const Path dir = root / Path(record.name);
  if (auto made = file::create_dirs(dir); !made) return fail_io(std::move(made.error()));
  // Installs the very text that was parsed and checked above, not a second read of the source. A
  // pointer adapter gets only its directory and record.
  if (record.mode == RecordMode::Copy)
    if (auto c = install_copy(dir, *text, source_strings); !c) return std::unexpected(std::move(c.error()));
  if (auto w = write_record(root, record); !w) return std::unexpected(std::move(w.error()));
  return Registered{std::move(record), std::move(m)};
}

RegistryResult<std::optional<std::string>> deregister(const Path& root, std::string_view name) {
  auto record = read_record(root, name);
  if (!record) return std::unexpected(std::move(record.error()));
  record->active = false;
  if (auto w = write_record(root, *record); !w) return std::unexpected(std::move(w.error()));
  // Loaded after the record is written, so a broken or missing manifest cannot stop the removal.
  // In that case, or without an uninstall template, the call still succeeds and returns an empty
  // optional.
  auto m = load_manifest(root, *record);
  if (m && m->update && m->update->uninstall) return m->update->uninstall;
  return std::optional<std::string>{};
}

}  // namespace qiv::registry
