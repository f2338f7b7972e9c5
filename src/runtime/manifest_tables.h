// The tables of an adapter manifest read here: [adapter], [session] and its roles,
// [history], [identity], [message-idle-translation-binary], [shell.capabilities.<op>],
// [shell.sensory] and [shell.drive]; and the key names of the other tables, whose
// records live beside them (manifest_shell.h, manifest_hint.h, manifest_hooks.h,
// manifest_digest.h, manifest_env.h, manifest_update.h; the root is manifest.h).
//
// Every table is read through the record layer (platform/record_toml.h), from manifest
// text or from an in-memory TOML value, by the same rules: keys matched exactly and
// case-sensitively, unknown keys skipped, a required key missing fails with "missing
// field `{}`" once the whole table was read, and a table may be given as an array of
// its values in field order. Texts and lists are kept exactly as written; what they
// must look like is checked later, by the manifest's validation.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/record.h"
#include "runtime/manifest_enums.h"

namespace qiv::manifest {

// [adapter]. An array form needs at least four elements (it fails with length 2 for
// one element: `kind` takes its default, then `version` is missing).
struct Adapter {
  std::string name;
  AdapterKind kind = AdapterKind::Harness;
  std::string version;
  std::string min_qiv_core_version;
  std::vector<std::string> hostable_types;
  std::optional<std::string> shortcut_basename;
  std::vector<std::string> host_binaries;

  static constexpr std::string_view record_name = "Adapter";
  static constexpr auto record_fields() {
    using namespace rec;
    return std::tuple{field("name", &Adapter::name),
                      field("kind", &Adapter::kind, Default),
                      field("version", &Adapter::version),
                      field("min_qiv_core_version", &Adapter::min_qiv_core_version),
                      field("hostable_types", &Adapter::hostable_types, Default | SkipEmpty),
                      field("shortcut_basename", &Adapter::shortcut_basename, Default | SkipNone),
                      field("host_binaries", &Adapter::host_binaries, Default | SkipEmpty)};
  }
  friend bool operator==(const Adapter&, const Adapter&) = default;
};

// One role of [session]: the command template the session runtime starts.
struct SessionRole {
  std::string command;
  std::optional<std::string> cwd;
  std::optional<std::string> recursion_guard_env;
  bool detach = false;
  std::vector<std::string> env_remove;
  std::vector<std::string> keys;

  static constexpr std::string_view record_name = "SessionRole";
  static constexpr auto record_fields() {
    using namespace rec;
    return std::tuple{field("command", &SessionRole::command),
                      field("cwd", &SessionRole::cwd, Default | SkipNone),
                      field("recursion_guard_env", &SessionRole::recursion_guard_env, Default | SkipNone),
                      field("detach", &SessionRole::detach, Default),
                      field("env_remove", &SessionRole::env_remove, Default | SkipEmpty),
                      field("keys", &SessionRole::keys, Default | SkipEmpty)};
  }
  friend bool operator==(const SessionRole&, const SessionRole&) = default;
};

// [session]: two drop-file directories and seven roles, every one optional; an array
// form of any length up to nine reads.
struct Session {
  std::optional<std::string> commune_dir;
  std::optional<std::string> signoff_dir;
  std::optional<SessionRole> self_;
  std::optional<SessionRole> resume;
  std::optional<SessionRole> psyche_init;
  std::optional<SessionRole> psyche_resume;
  std::optional<SessionRole> echo_commune;
  std::optional<SessionRole> signoff;
  std::optional<SessionRole> notif;

  static constexpr std::string_view record_name = "Session";
  static constexpr auto record_fields() {
    using namespace rec;
    constexpr unsigned opt = Default | SkipNone;
    return std::tuple{field("commune_dir", &Session::commune_dir, opt),
                      field("signoff_dir", &Session::signoff_dir, opt),
                      field("self", &Session::self_, opt),
                      field("resume", &Session::resume, opt),
                      field("psyche_init", &Session::psyche_init, opt),
                      field("psyche_resume", &Session::psyche_resume, opt),
                      field("echo_commune", &Session::echo_commune, opt),
                      field("signoff", &Session::signoff, opt),
                      field("notif", &Session::notif, opt)};
  }
  friend bool operator==(const Session&, const Session&) = default;
};

// [history]: how a session's history is obtained.
struct History {
  HistoryStrategy strategy = HistoryStrategy::Fetcher;
  std::optional<std::string> fetcher;
  std::optional<std::string> locate_template;
  std::optional<std::string> normalize_command;

  static constexpr std::string_view record_name = "History";
  static constexpr auto record_fields() {
    using namespace rec;
    return std::tuple{field("strategy", &History::strategy),
                      field("fetcher", &History::fetcher, Default | SkipNone),
                      field("locate_template", &History::locate_template, Default | SkipNone),
                      field("normalize_command", &History::normalize_command, Default | SkipNone)};
  }
  friend bool operator==(const History&, const History&) = default;
};

// [identity]: how the id of a harness session becomes known.
struct Identity {
  SessionIdSource session_id_source = SessionIdSource::PostSpawn;
  std::optional<std::string> parent_ancestor_name;

  static constexpr std::string_view record_name = "Identity";
  static constexpr auto record_fields() {
    using namespace rec;
    return std::tuple{field("session_id_source", &Identity::session_id_source),
                      field("parent_ancestor_name", &Identity::parent_ancestor_name, Default | SkipNone)};
  }
  friend bool operator==(const Identity&, const Identity&) = default;
};

// [message-idle-translation-binary]: the helper fed with envelopes at idle delivery.
struct IdleTranslationBinary {
  std::string path;

  static constexpr std::string_view record_name = "IdleTranslationBinary";
  static constexpr auto record_fields() { return std::tuple{rec::field("path", &IdleTranslationBinary::path)}; }
  friend bool operator==(const IdleTranslationBinary&, const IdleTranslationBinary&) = default;
};

// [shell.capabilities.<op>]: one op of a shell's vocabulary (the op's name is its key).
struct ShellCapability {
  std::vector<std::string> args;
  ShellApproval require_approval = ShellApproval::None;
  std::optional<std::string> class_key;

  static constexpr std::string_view record_name = "ShellCapability";
  static constexpr auto record_fields() {
    using namespace rec;
    return std::tuple{field("args", &ShellCapability::args, Default | SkipEmpty),
                      field("require_approval", &ShellCapability::require_approval, Default | SkipDefault),
                      field("class_key", &ShellCapability::class_key, Default | SkipNone)};
  }
  friend bool operator==(const ShellCapability&, const ShellCapability&) = default;
};

// [shell.sensory]: the sensory payload types a shell may emit.
struct Sensory {
  std::vector<std::string> types;

  static constexpr std::string_view record_name = "Sensory";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("types", &Sensory::types, rec::Default | rec::SkipEmpty)};
  }
  friend bool operator==(const Sensory&, const Sensory&) = default;
};

// [shell.drive]: the drive payload types a shell accepts; read exactly like Sensory.
struct Drive {
  std::vector<std::string> types;

  static constexpr std::string_view record_name = "Drive";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("types", &Drive::types, rec::Default | rec::SkipEmpty)};
  }
  friend bool operator==(const Drive&, const Drive&) = default;
};

// Key matchers: a key's position among the table's keys, or the key count when the
// key is unknown (its value is then skipped).
constexpr size_t capability_key(std::string_view key) { return rec::field_index<ShellCapability>(key); }
constexpr size_t sensory_key(std::string_view key) { return rec::field_index<Sensory>(key); }
constexpr size_t drive_key(std::string_view key) { return rec::field_index<Drive>(key); }

// The keys of the tables whose records are built on these names, in declaration
// order (the order of their fields and of their array forms).
inline constexpr std::array<std::string_view, 16> kShellKeys{
    "spawn",        "ephemeral",      "broadcast",        "command_receipt",         "pre_close", "close_timeout_ms",
    "persistent",   "wake_command",   "can_shutdown",     "require_approval",        "max_instances_per_owner",
    "over_cap",     "capabilities",   "sensory",          "drive",                   "tunnel"};
inline constexpr std::array<std::string_view, 2> kTunnelKeys{"enable", "protocol"};
inline constexpr std::array<std::string_view, 3> kHintKeys{"keywords", "text", "regex"};
inline constexpr std::array<std::string_view, 3> kHookKeys{"fires", "reads", "can_inject"};
inline constexpr std::array<std::string_view, 5> kDigestKeys{"extractor", "source", "window_turns", "arg_truncation",
                                                             "sprint_collapse"};
inline constexpr std::array<std::string_view, 3> kEnvVarKeys{"direction", "value", "channel"};
inline constexpr std::array<std::string_view, 2> kInjectKeys{"activity", "idle"};
inline constexpr std::array<std::string_view, 9> kUpdateKeys{"avenue",    "command",     "repo",
                                                             "path_regex", "asset",      "signing_key",
                                                             "self_verifies", "version_check", "uninstall"};

// A key's position in one of the lists above (exact, case-sensitive), or the list's
// size when it names no key.
template <size_t N>
constexpr size_t key_position(const std::array<std::string_view, N>& keys, std::string_view key) {
  for (size_t i = 0; i < N; ++i)
    if (keys[i] == key) return i;
  return N;
}

}  // namespace qiv::manifest
