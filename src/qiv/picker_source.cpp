/*
 * Turns what is stored under the perch root and the adapter registry root into the picker's rows
 * and adapter choices. The perch listing gives a row its id, kind and liveness; the sessions and
 * the info record, read from the directory that id resolves to, add ledger, projects and
 * controller. Directories become project names through project_of, and the finished list is
 * reconciled once as a whole.
 */
#include "qiv/picker_source.h"

#include <algorithm>
#include <system_error>

#include "qiv/local_rows.h"
#include "runtime/registry.h"
#include "runtime/registry_profiles.h"
#include "store/info.h"
#include "store/perch.h"
#include "store/sessions.h"

namespace qiv::picker {

namespace fs = std::filesystem;

namespace {

// True for exactly 64 lowercase hex digits; an absent value or an uppercase digit gives false, and
// the caller then keeps the recorded string.
bool is_node_id(const std::optional<std::string>& v) {
  return v && v->size() == 64 &&
         std::all_of(v->begin(), v->end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::string project_of(const fs::path& dir) {
  std::error_code ec;
  // Accepts a path whose tail no longer exists, so a deleted working directory still yields a
  // name.
  fs::path abs = fs::weakly_canonical(dir, ec);
  if (ec) abs = dir;
  // The nearest directory holding ".git" (a directory, or a file in a linked work tree).
  for (fs::path p = abs; !p.empty(); p = p.parent_path()) {
    // With /w/app/.git present, /w/app/src gives "app"; a failed check counts as not found.
    if (fs::exists(p / ".git", ec)) return p.filename().string();
    // The root is its own parent, so without this stop the walk would never end.
    if (p == p.root_path()) break;
  }
  return abs.filename().string();
}

std::vector<PickerRow> local_rows(const fs::path& ulkery_root) {
  std::vector<PickerRow> out;
  for (const rows::LocalPerchRow& perch_row : rows::local_perch_rows(ulkery_root)) {
    const fs::path dir = perch::resolve_under(ulkery_root, perch_row.id, perch::ParentHint::Infer());
    const auto info = info::read_info(dir);
    PickerRow r;
    r.id = perch_row.id;
    r.source = "local";
    r.node = "LOCAL";
    r.local = true;
    r.kind = perch_row.kind == "-" ? std::string{} : perch_row.kind;
    r.status = perch_row.alive ? RowStatus::Online : RowStatus::Offline;
    for (const sessions::SessionEntry& s : sessions::read_sessions(dir)) {
      std::string project = s.cwd ? project_of(*s.cwd) : std::string{};
      r.projects = merge_origin_project(std::move(r.projects), project);
      r.ledger.push_back({s.session_id, s.ts, std::string(rec::EnumNames<sessions::SessionTrigger>::names[size_t(s.trigger)]),
                          project, s.cwd});
    }
    // Without an info record these fields keep their PickerRow defaults.
    if (info) {
      r.adapter = info->adapter.value_or("");
      // A controller recorded as a bare node id is shown by its short form, never whole.
      r.driven_by = is_node_id(info->driven_by) ? driven_by_display(info->driven_by, {}) : info->driven_by;
      r.viewers = info->viewer_count.value_or(0);
      r.controllable = info->controllable;
      if (info->cwd) r.projects = merge_origin_project(std::move(r.projects), project_of(*info->cwd));
    }
    out.push_back(std::move(r));
  }
  reconcile_rows(out);
  return out;
}

std::vector<AdapterProfiles> harness_adapters(const fs::path& adapters_root) {
  std::vector<AdapterProfiles> out;
  for (const registry::Registered& reg : registry::list_records(adapters_root)) {
    if (reg.record.kind != manifest::AdapterKind::Harness) continue;
    AdapterProfiles a{reg.record.name, {}, registry::local_profile_names(adapters_root, reg.record.name)};
    // Takes just the manifest's profile names, not their contents.
    for (const auto& [name, _] : reg.manifest.profiles) a.profiles.push_back(name);
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace qiv::picker
