// An adapter manifest (`manifest.toml`) as one record, read from text or from an
// in-memory TOML value, written into a TOML value, and validated.
//
//   auto m = manifest::Manifest::parse(text);   // read, then validate
//   if (!m) report(m.error().display());       // "manifest parse error: ..." or
//                                              // "manifest invalid: ..."
//
// Reading follows the table rules of manifest_tables.h at every level: only [adapter]
// is required, every other key takes its absence value (empty maps and lists, unset
// optional tables, a Session with every field unset); `profiles` and `strings` are
// kept as written, unread; maps are held in byte order of their keys, `hints` in
// document order. The first failure ends the read and nothing of the manifest is kept.
//
// Writing gives a TOML table with the keys in field order, leaving out what reads
// back the same when absent (unset tables, empty maps and lists, a session with
// nothing set), so that write then read gives an equal manifest. The only writer's
// user is the profile overlay; a manifest is never written back as text.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <toml++/toml.h>

#include "platform/record.h"
#include "platform/record_toml.h"
#include "runtime/manifest_digest.h"
#include "runtime/manifest_enums.h"
#include "runtime/manifest_env.h"
#include "runtime/manifest_hint.h"
#include "runtime/manifest_hooks.h"
#include "runtime/manifest_shell.h"
#include "runtime/manifest_tables.h"
#include "runtime/manifest_update.h"

namespace qiv::manifest {

// The error of loading a manifest.
struct ManifestError {
  enum class Kind {
    Parse,           // not TOML, or a reading rule broken; `detail` is the reader's report
    Validation,      // a cross-table check failed; `detail` is its message
    UnknownProfile,  // a named shipped profile is not in `profiles`; `detail` is the name
  };
  Kind kind = Kind::Parse;
  std::string detail;

  // "manifest parse error: {}", "manifest invalid: {}", "unknown adapter profile '{}'".
  std::string display() const;
  friend bool operator==(const ManifestError&, const ManifestError&) = default;
};

struct Manifest;
template <class T>
using ManifestResult = std::expected<T, ManifestError>;

struct Manifest {
  Adapter adapter;
  std::map<std::string, Hook> hooks;
  Session session;
  std::map<std::string, EnvVar> env;
  std::optional<History> history;
  std::optional<Digest> digest;
  std::optional<Inject> inject;
  std::optional<IdleTranslationBinary> message_idle_translation_binary;
  std::optional<Identity> identity;
  std::optional<Update> update;
  std::optional<Shell> shell;
  std::map<std::string, rec::TomlValue> profiles;  // shipped profiles, applied by the overlay
  toml::table strings;                             // string-file pointers, nested tables allowed
  std::vector<Hint> hints;

  // Reads manifest text and validates it: Parse or Validation.
  static ManifestResult<Manifest> parse(std::string_view text);
  // Reads an in-memory TOML value (the overlay's merged tree) without validating: Parse.
  // A root given as an array is read by position, the keys past its end taking their
  // absence values; a deep merge hands one over when a profile's value is an array,
  // which replaces the whole manifest (and with it [shell] and its consent floors), so
  // the overlay has to refuse such a profile before reading back.
  static ManifestResult<Manifest> from_value(const toml::node& value);
  // The cross-table checks, in order; the first failure only (Validation).
  ManifestResult<void> validate() const;
  // The manifest as a TOML table; fails only on an integer above the largest TOML
  // integer ("u64 value was too large").
  rec::Result<toml::table> to_value() const;

  static constexpr std::string_view record_name = "Manifest";
  static constexpr auto record_fields() {
    using namespace rec;
    constexpr unsigned opt = Default | SkipNone;
    constexpr unsigned many = Default | SkipEmpty;
    return std::tuple{field("adapter", &Manifest::adapter),
                      field("hooks", &Manifest::hooks, many),
                      field("session", &Manifest::session, Default | SkipDefault),
                      field("env", &Manifest::env, many),
                      field("history", &Manifest::history, opt),
                      field("digest", &Manifest::digest, opt),
                      field("inject", &Manifest::inject, opt),
                      field("message-idle-translation-binary", &Manifest::message_idle_translation_binary, opt),
                      field("identity", &Manifest::identity, opt),
                      field("update", &Manifest::update, opt),
                      field("shell", &Manifest::shell, opt),
                      field("profiles", &Manifest::profiles, many),
                      field("strings", &Manifest::strings, many),
                      field("hints", &Manifest::hints, many)};
  }
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// One declared session role.
struct NamedRole {
  std::string_view name;  // "self", "resume", ...
  const SessionRole* role = nullptr;
  friend bool operator==(const NamedRole&, const NamedRole&) = default;
};

// The roles a session declares, in the fixed order self, resume, psyche_init,
// psyche_resume, echo_commune, signoff, notif, unset ones left out. The pointers refer
// into `session`.
std::vector<NamedRole> role_names(const Session& session);

}  // namespace qiv::manifest
