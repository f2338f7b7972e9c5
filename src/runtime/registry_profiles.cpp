/*
 * Stores a user's profile overlays as TOML files under an adapter's directory and guards every
 * change to them. Reading goes from name check to file to parsed table. Both ways of storing text
 * end in create_local_profile, which tries the text against the registered manifest before it
 * touches the disk; set_string edits the parsed document in memory and passes the serialised
 * result there. Nothing is cached, so each call works from the files as they are at that moment.
 */
#include "runtime/registry_profiles.h"

#include <algorithm>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "platform/file.h"
#include "platform/record_toml.h"
#include "platform/utf8.h"
#include "runtime/profile.h"
#include "runtime/registry.h"
#include "store/atomic.h"

namespace qiv::registry {

namespace fs = std::filesystem;
using Kind = RegistryError::Kind;

// Works on decoded characters, not bytes, so that white space encoded in several bytes is caught
// too. The first bad character clears ok and ends the walk. An option "claude:a:b" splits into
// "claude" and "a:b", and it is here that the second colon gets the profile refused.
RegistryResult<void> validate_profile_name(std::string_view p) {
  bool ok = !p.empty() && p != "." && p != "..";
  for (size_t i = 0; ok && i < p.size();) {
    // next moves i past the character it decodes, which is why the loop header has no step of its
    // own.
    char32_t c = utf8::next(p, i);
    ok = c != ':' && c != '/' && c != '\\' && c != 0 && !utf8::is_whitespace(c);
  }
  if (!ok) return fail(Kind::InvalidProfileName, std::string(p));
  return {};
}

Path local_profiles_dir(const Path& root, std::string_view adapter) { return root / Path(adapter) / "profiles"; }

// The suffix is joined to the name as text: "v1.2" becomes "v1.2.toml", where replacing a path
// extension would give "v1.toml". Neither path helper checks its names, so callers do that first.
Path local_profile_path(const Path& root, std::string_view adapter, std::string_view profile) {
  return local_profiles_dir(root, adapter) / Path(std::string(profile) + ".toml");
}

std::vector<std::string> local_profile_names(const Path& root, std::string_view adapter) {
  std::vector<std::string> out;
  // Checked before the path is built, since a name like ".." would lead out of the registry root.
  if (!valid_adapter_name(adapter)) return out;
  std::error_code ec;
  fs::directory_iterator it(local_profiles_dir(root, adapter), ec);
  // A missing directory sets ec in the constructor, so the loop body never runs. A failing
  // increment ends the listing with the names found so far.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    constexpr std::string_view kSuffix = ".toml";
    // "strict.toml" has 11 characters and the suffix 5, so the first 6, "strict", are kept.
    if (name.ends_with(kSuffix)) out.push_back(name.substr(0, name.size() - kSuffix.size()));
  }
  // Directory iteration has no set order; sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

RegistryResult<toml::table> read_local_profile(const Path& root, std::string_view adapter, std::string_view profile) {
  if (auto ok = validate_profile_name(profile); !ok) return std::unexpected(std::move(ok.error()));
  if (!valid_adapter_name(adapter)) return fail(Kind::NotRegistered, std::string(adapter));
  auto text = file::read_all(local_profile_path(root, adapter, profile));
  if (!text) {
    // Only an absent file means that the profile does not exist. Other read failures stay Io, so
    // an unreadable profile is not mistaken for a missing one.
    if (text.error().kind == IoKind::NotFound) return fail(Kind::ProfileNotFound, std::string(profile));
    return fail_io(std::move(text.error()));
  }
  auto doc = rec::toml_parse(*text);
  if (!doc) return fail(Kind::BadRecord, fmt::format("profiles/{}", profile));
  return std::move(doc->root);
}

bool local_profile_defines_pointer(const Path& root, std::string_view adapter, std::string_view profile,
                                   std::string_view key_path) {
  auto doc = read_local_profile(root, adapter, profile);
  if (!doc) return false;
  // get_as gives null both when the key is absent and when it holds something other than a table,
  // so both cases end as false.
  const toml::table* strings = doc->get_as<toml::table>("strings");
  const toml::node* value = strings ? profile::get_key_path(*strings, key_path) : nullptr;
  return value && profile::strings_entry_file(*value);
}

namespace {

// The registered manifest, whether or not the record is active.
RegistryResult<manifest::Manifest> registered_manifest(const Path& root, std::string_view adapter) {
  // read_record refuses a bad adapter name, so create and delete have a checked one by the time
  // they build a path.
  auto record = read_record(root, adapter);
  if (!record) return std::unexpected(std::move(record.error()));
  return load_manifest(root, *record);
}

bool is_shipped(const manifest::Manifest& m, std::string_view profile) {
  return m.profiles.contains(std::string(profile));
}

}  // namespace

RegistryResult<void> create_local_profile(const Path& root, std::string_view adapter, std::string_view profile,
                                          std::string_view text) {
  if (auto ok = validate_profile_name(profile); !ok) return ok;
  auto m = registered_manifest(root, adapter);
  if (!m) return std::unexpected(std::move(m.error()));
  if (is_shipped(*m, profile)) return fail(Kind::ProfileShadowsShipped, std::string(profile));
  auto doc = rec::toml_parse(text);
  if (!doc)
    return std::unexpected(
        RegistryError::from_manifest({manifest::ManifestError::Kind::Parse, std::move(doc.error())}));
  // Only the check is wanted: the merged manifest is dropped.
  if (auto merged = profile::overlay(*m, doc->root); !merged)
    return std::unexpected(RegistryError::from_manifest(std::move(merged.error())));
  // The first local profile of an adapter may find no profiles directory. Making it only after the
  // last check means a refused text leaves no empty directory behind.
  if (auto made = file::create_dirs(local_profiles_dir(root, adapter)); !made) return fail_io(std::move(made.error()));
  if (auto w = atomic::write_atomic(local_profile_path(root, adapter, profile), text); !w)
    return fail_io(std::move(w.error()));
  return {};
}

RegistryResult<void> delete_local_profile(const Path& root, std::string_view adapter, std::string_view profile) {
  auto m = registered_manifest(root, adapter);
  if (!m) return std::unexpected(std::move(m.error()));
  // Asked before the name check, so a shipped profile is reported as immutable even if its name
  // would break the rule for local ones. The name check still comes before the path is built.
  if (is_shipped(*m, profile)) return fail(Kind::ShippedProfileImmutable, std::string(profile));
  if (auto ok = validate_profile_name(profile); !ok) return ok;
  std::error_code ec;
  // remove returns false both on an error and when there was nothing to remove; only ec tells the
  // two apart.
  if (!fs::remove(local_profile_path(root, adapter, profile), ec)) {
    if (ec) return fail_io(io_error_from_errno(ec.value()));
    return fail(Kind::ProfileNotFound, std::string(profile));
  }
  return {};
}

RegistryResult<void> set_string(const Path& root, std::string_view adapter, std::string_view profile,
                                std::string_view key_path, std::string_view value) {
  auto m = registered_manifest(root, adapter);
  if (!m) return std::unexpected(std::move(m.error()));
  if (is_shipped(*m, profile)) return fail(Kind::ShippedProfileImmutable, std::string(profile));
  auto doc = read_local_profile(root, adapter, profile);
  if (!doc) return std::unexpected(std::move(doc.error()));
  toml::node* strings = doc->get("strings");
  // first->second is the node inside doc, not a copy, so the edit below changes the document that
  // is serialised afterwards.
  if (!strings) strings = &doc->insert_or_assign("strings", toml::table{}).first->second;
  if (!strings->is_table()) return fail(Kind::BadRecord, fmt::format("profiles/{}: [strings] not a table", profile));
  if (auto ok = profile::set_key_path(*strings->as_table(), key_path, toml::value<std::string>(std::string(value)));
      !ok)
    return std::unexpected(RegistryError::from_manifest(std::move(ok.error())));
  std::ostringstream text;
  text << toml::toml_formatter(*doc) << '\n';
  // The edited document passes the same checks as a new one. If the result no longer lays over the
  // manifest, the stored file stays as it was.
  return create_local_profile(root, adapter, profile, text.str());
}

}  // namespace qiv::registry
