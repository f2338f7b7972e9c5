/*
 * Builds paths from environment values and endpoint ids. The fixed directories and files are
 * chained from home_root, which stops the process when no root can be found. An endpoint id is
 * classed by its suffix alone, and resolve_under then puts a nested one below its parent; the
 * info, ready and more-done paths start from that result. The listing at the end is the part that
 * reads the disk, and it skips whatever it cannot check.
 */
#include "store/perch.h"

#include <cctype>
#include <cstdlib>
#include <system_error>

#include "platform/fatal.h"
#include "platform/utf8.h"

namespace qiv::perch {

namespace {

constexpr std::string_view kPsycheSuffix = "-psyche";
constexpr std::string_view kWorkerMark = "-w";

// A variable that is set, valid UTF-8 and not empty.
std::optional<std::string> usable(const EnvLookup& env, std::string_view name) {
  auto v = env(name);
  if (!v || v->empty() || !utf8::valid(*v)) return std::nullopt;
  return v;
}

// Joins the way Windows paths do: no separator after one, after nothing, or after a
// bare drive ("C:" + "x" is the drive-relative "C:x").
std::string windows_join(std::string base, std::string_view rest) {
  // With "C:" the result is "C:x"; with "C:\data" it is "C:\data\x", and a base that already ends
  // in either slash gets no second one. The cast is needed because isalpha is undefined for
  // negative char values.
  bool bare_drive = base.size() == 2 && base[1] == ':' && std::isalpha(static_cast<unsigned char>(base[0]));
  if (!base.empty() && base.back() != '\\' && base.back() != '/' && !bare_drive) base += '\\';
  base += rest;
  return base;
}

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary
  // copy.
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<Path> unix_default_home_root(const EnvLookup& env) {
  // A relative XDG_DATA_HOME is invalid by the base-directory rules and ignored.
  if (auto xdg = usable(env, "XDG_DATA_HOME"); xdg && xdg->front() == '/') return Path(*xdg) / "qiv-core";
  // HOME is held to less than XDG_DATA_HOME: a relative value or one that is not UTF-8 is still
  // used, and only an empty one is refused.
  if (auto home = env("HOME"); home && !home->empty()) return Path(*home) / ".local" / "share" / "qiv-core";
  return std::nullopt;
}

std::optional<std::string> windows_default_home_root(const EnvLookup& env) {
  if (auto local = usable(env, "LOCALAPPDATA")) return windows_join(*local, "qiv-core");
  // Read without usable(), because an empty value counts here: windows_join adds no separator
  // after nothing, so the result is "AppData\Local\qiv-core".
  auto profile = env("USERPROFILE");
  if (!profile || !utf8::valid(*profile)) return std::nullopt;
  return windows_join(*profile, "AppData\\Local\\qiv-core");
}

Path default_home_root() {
  if (auto root = unix_default_home_root(process_env)) return *root;
  fatal("XDG_DATA_HOME or HOME must be set on Linux");
}

Path home_root() {
  if (auto home = usable(process_env, "QIV_HOME")) return Path(*home);
  return default_home_root();
}

Path ulkery_root() { return home_root() / "ulkery"; }
Path identity_dir() { return home_root() / "identity"; }
Path trust_dir() { return identity_dir() / "trust"; }
Path tracked_dir() { return home_root() / "tracked"; }
Path adapters_dir() { return home_root() / "adapters"; }

Path epoch_path() { return identity_dir() / "epoch"; }
Path node_key_path() { return identity_dir() / "node.key"; }
Path notifs_db_path() { return identity_dir() / "notifs.db"; }
Path roster_path() { return identity_dir() / "roster.json"; }
Path subnet_path() { return identity_dir() / "subnet.json"; }
Path visibility_path() { return identity_dir() / "visibility.json"; }

Path access_path() { return trust_dir() / "access.json"; }
Path grants_path() { return trust_dir() / "grants.json"; }
Path recent_outbound_path() { return trust_dir() / "recent-outbound.json"; }

// Replaces characters one for one, so the length stays the same except for the "_" put before a
// reserved name: "a/b:c" becomes "a_b_c".
std::string sanitize_session_key(std::string_view key) {
  std::string out(key);
  for (char& c : out)
    if (c == '/' || c == '\\' || c == ':' || c == '\0') c = '_';
  // "", "." and ".." would name sessions/ itself or its parent.
  if (out.empty() || out == "." || out == "..") out.insert(out.begin(), '_');
  return out;
}

Path sessions_dir(std::string_view key) { return home_root() / "sessions" / sanitize_session_key(key); }

bool is_worker_name(std::string_view id) {
  // The last mark decides: in "a-w1-w2" the digits are "2" and the stem is "a-w1", while
  // "a-w1-west" is no worker because "est" follows its last mark.
  size_t at = id.rfind(kWorkerMark);
  // "-w5" has no stem to act as a parent, so it is not a worker.
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view digits = id.substr(at + kWorkerMark.size());
  if (digits.empty()) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  return true;
}

NestKind nest_kind(std::string_view id) {
  if (is_worker_name(id)) return NestKind::Worker;
  // The strict size test keeps a bare "-psyche" top-level. "a-w1-psyche" arrives here because
  // "1-psyche" is not all digits, and its parent is "a-w1".
  if (id.size() > kPsycheSuffix.size() && id.ends_with(kPsycheSuffix)) return NestKind::Direro;
  return NestKind::TopLevel;
}

// The kind must be the one nest_kind gives for this id, since the cuts assume the suffix is there.
// The result points into the id's own text and lives no longer than it.
std::optional<std::string_view> nested_parent(std::string_view id, NestKind kind) {
  switch (kind) {
    case NestKind::Worker: return id.substr(0, id.rfind(kWorkerMark));
    case NestKind::Direro: return id.substr(0, id.size() - kPsycheSuffix.size());
    case NestKind::TopLevel: break;
  }
  return std::nullopt;
}

Path resolve_under(const Path& root, std::string_view id, const ParentHint& hint) {
  NestKind kind = nest_kind(id);
  if (kind == NestKind::TopLevel) return root / id;
  // A named parent wins over the suffix. Dereferencing nested_parent is valid because top-level
  // ids, the one kind without a parent, have already returned.
  std::string_view parent = hint.parent() ? *hint.parent() : *nested_parent(id, kind);
  return root / parent / "nested" / id;
}

Path resolve_perch_path(std::string_view id, const ParentHint& hint) { return resolve_under(ulkery_root(), id, hint); }

Path info_path(std::string_view id, const ParentHint& hint) { return info_path_in(resolve_perch_path(id, hint)); }
Path info_path_in(const Path& perch_dir) { return perch_dir / "info.json"; }
Path resolve_ready_file(std::string_view id, const ParentHint& hint) { return resolve_perch_path(id, hint) / "ready"; }
Path more_done_file(std::string_view id, const ParentHint& hint) {
  return resolve_perch_path(id, hint) / ".more-done";
}

Path shells_dir(const Path& root, std::string_view owner) { return root / owner / "shells"; }
Path shell_instance_dir(const Path& root, std::string_view owner, std::string_view instance) {
  return shells_dir(root, owner) / instance;
}

std::vector<std::string> list_perches(const Path& root) {
  std::vector<std::string> names;
  std::error_code ec;
  // On failure the error_code form sets ec instead of throwing, so the loop does not start; a
  // later failure in increment ends it with the names found so far.
  std::filesystem::directory_iterator it(root, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // Kept apart from ec so that a failed check on one entry skips that entry and does not end the
    // listing.
    std::error_code e;
    // is_directory follows symbolic links, so a link to a directory has to be ruled out
    // separately.
    if (!it->is_directory(e) || it->is_symlink(e)) continue;
    if (!std::filesystem::is_regular_file(it->path() / "info.json", e)) continue;
    std::string name = it->path().filename().string();
    if (utf8::valid(name)) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace qiv::perch
