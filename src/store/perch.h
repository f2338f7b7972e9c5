// The data root: where the home root is, the name of every directory and file under it,
// and the perch (per-endpoint directory) of every endpoint.
//
//   <home>/ulkery/<id>/                   perch of a top-level endpoint
//   <home>/ulkery/<parent>/nested/<id>/   perch of a worker (<stem>-w<digits>) or a
//                                         Direro companion (<stem>-psyche)
//   <home>/ulkery/<owner>/shells/<name>/  a hosted shell instance
//   <home>/identity/ ... trust/           node-wide identity and trust files
//   <home>/tracked/ adapters/ sessions/<key>/
//
// Every function here is a pure path computation: it creates no directory and checks
// nothing on disk (list_perches reads one directory). The home root is looked up
// afresh on every call, so a change of QIV_HOME takes effect at the next call.
//
// Ids are used as single path components unchecked: pass ids that satisfy
// validate_endpoint_id (which admits no separator, colon or dot). Session keys are
// sanitised here and always stay one component below sessions/.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qiv::perch {

using Path = std::filesystem::path;

// ---- home root ----

// Looks up one environment variable; none when it is not set. Values are raw bytes.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment.
std::optional<std::string> process_env(std::string_view name);

// QIV_HOME when set, valid UTF-8 and not empty (used unchanged), else
// default_home_root(). Stops the process when there is no home root.
Path home_root();
// $XDG_DATA_HOME/qiv-core (an absolute, non-empty, UTF-8 value), else
// $HOME/.local/share/qiv-core (non-empty). Stops the process with
// "XDG_DATA_HOME or HOME must be set on Linux" when neither is usable.
Path default_home_root();
// The rule behind default_home_root, over any environment; none when neither is set.
std::optional<Path> unix_default_home_root(const EnvLookup& env);
// The Windows rule, as text joined with backslashes: LOCALAPPDATA\qiv-core (non-empty,
// UTF-8), else USERPROFILE\AppData\Local\qiv-core (UTF-8; an empty value is used and
// gives a relative path); none when there is no USERPROFILE, where Windows stops with
// "LOCALAPPDATA or USERPROFILE must be set on Windows".
std::optional<std::string> windows_default_home_root(const EnvLookup& env);

// ---- directories and files under the home root ----

Path ulkery_root();     // ulkery
Path identity_dir();    // identity
Path trust_dir();       // identity/trust
Path tracked_dir();     // tracked
Path adapters_dir();    // adapters

Path epoch_path();       // identity/epoch
Path node_key_path();    // identity/node.key
Path notifs_db_path();   // identity/notifs.db
Path roster_path();      // identity/roster.json
Path subnet_path();      // identity/subnet.json
Path visibility_path();  // identity/visibility.json

Path access_path();           // identity/trust/access.json
Path grants_path();           // identity/trust/grants.json
Path recent_outbound_path();  // identity/trust/recent-outbound.json

// sessions/<key>, with every "/", "\", ":" and NUL of the key turned into "_"; a key
// that would then be "", "." or ".." gets a "_" in front ("_", "_.", "_..").
Path sessions_dir(std::string_view session_key);
// The component sessions_dir uses for a key.
std::string sanitize_session_key(std::string_view session_key);

// ---- perches ----

enum class NestKind : uint8_t { TopLevel, Direro, Worker };

// Who the parent of a nested endpoint is: derived from its suffix, or named.
class ParentHint {
 public:
  static ParentHint Infer() { return ParentHint(); }
  static ParentHint Parent(std::string_view parent_id) { return ParentHint(parent_id); }
  const std::optional<std::string_view>& parent() const { return parent_; }

 private:
  ParentHint() = default;
  explicit ParentHint(std::string_view p) : parent_(p) {}
  std::optional<std::string_view> parent_;
};

// The text after the last "-w" is one or more ASCII digits and the text before it is
// not empty.
bool is_worker_name(std::string_view id);
// Worker first, then Direro (ends in "-psyche" after a non-empty stem), else top-level.
NestKind nest_kind(std::string_view id);
// A worker's text before its last "-w", a Direro's id without "-psyche"; none for a
// top-level id.
std::optional<std::string_view> nested_parent(std::string_view id, NestKind kind);

// root/<id> for a top-level id (a Parent hint is ignored), root/<parent>/nested/<id>
// for a nested one. Nesting is one level deep: a-w1-w2 is root/a-w1/nested/a-w1-w2.
Path resolve_under(const Path& root, std::string_view id, const ParentHint& hint);
// resolve_under(ulkery_root(), ...).
Path resolve_perch_path(std::string_view id, const ParentHint& hint);

Path info_path(std::string_view id, const ParentHint& hint);  // <perch>/info.json
Path info_path_in(const Path& perch_dir);                     // <dir>/info.json
Path resolve_ready_file(std::string_view id, const ParentHint& hint);  // <perch>/ready
Path more_done_file(std::string_view id, const ParentHint& hint);      // <perch>/.more-done

// root/<owner>/shells and root/<owner>/shells/<instance>; no nesting applies.
Path shells_dir(const Path& root, std::string_view owner);
Path shell_instance_dir(const Path& root, std::string_view owner, std::string_view instance);

// Names of the subdirectories of root (not symbolic links) that hold a regular file
// info.json, in directory order; names that are not UTF-8 are skipped, nested perches
// are not visited. A root that cannot be read lists nothing.
std::vector<std::string> list_perches(const Path& root);

}  // namespace qiv::perch
