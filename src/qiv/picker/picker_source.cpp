/*
 * Turns the perches on disk, the subnet registry snapshots and the broker's list of hosted
 * endpoints into one list of picker rows. picker_rows runs the whole path: the labels gathered
 * from the snapshots go into local_rows, mark_hosted lays the broker's list over the result, the
 * subnet rows are appended and reconcile_rows settles the lot. The hosted marks must be in place
 * before that last step, so that it works on the final local state. harness_adapters stands apart
 * and reads only the adapter registry. No state is kept between calls.
 */
#include "qiv/picker/picker_source.h"

#include <algorithm>
#include <system_error>

#include "proto/identity.h"
#include "qiv/endpoint/endpoint_list.h"
#include "qiv/endpoint/local_rows.h"
#include "qiv/endpoint/rows.h"
#include "runtime/registry.h"
#include "runtime/registry_profiles.h"
#include "store/info.h"
#include "store/project.h"
#include "store/perch.h"
#include "store/sessions.h"

namespace qiv::picker {

namespace fs = std::filesystem;

namespace {

// Exactly 64 lowercase hex digits. A value with an uppercase digit or of another length does not
// count, and local_rows then shows it as recorded.
bool is_node_id(const std::optional<std::string>& v) {
  return v && v->size() == 64 &&
         std::all_of(v->begin(), v->end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::string project_of(const fs::path& dir) { return project::project_id(dir); }

std::vector<PickerRow> local_rows(const fs::path& ulkery_root, const std::map<std::string, std::string>& labels) {
  std::vector<PickerRow> out;
  // Each directory asks git once, however many sessions ran in it.
  std::map<std::string, std::string> projects;
  // This lambda hides the function of the same name, so the call inside it must stay qualified or
  // it would call itself. The reference it returns stays good while more directories are added,
  // because inserting into a std::map does not move its entries.
  auto project_of = [&](const std::string& dir) -> const std::string& {
    auto it = projects.find(dir);
    if (it == projects.end()) it = projects.emplace(dir, picker::project_of(dir)).first;
    return it->second;
  };
  for (const rows::LocalPerchRow& perch_row : rows::local_perch_rows(ulkery_root)) {
    const fs::path dir = perch::resolve_under(ulkery_root, perch_row.id, perch::ParentHint::Infer());
    const auto info = info::read_info(dir);
    PickerRow r;
    r.id = perch_row.id;
    r.source = "local";
    r.node = "LOCAL";
    r.local = true;
    // The listing writes "-" for a missing kind; the picker's rows use an empty string.
    r.kind = perch_row.kind == "-" ? std::string{} : perch_row.kind;
    r.status = perch_row.alive ? RowStatus::Online : RowStatus::Offline;
    for (const sessions::SessionEntry& s : sessions::read_sessions(dir)) {
      // A session without a recorded directory still gets its ledger entry, with an empty project.
      std::string project = s.cwd ? project_of(*s.cwd) : std::string{};
      r.projects = merge_origin_project(std::move(r.projects), project);
      // The trigger's value is the index into the name table.
      r.ledger.push_back({s.session_id, s.ts, std::string(rec::EnumNames<sessions::SessionTrigger>::names[size_t(s.trigger)]),
                          project, s.cwd});
    }
    // A perch without an info record still gets a row, with its sessions but with the adapter and
    // control fields at their defaults.
    if (info) {
      r.adapter = info->adapter.value_or("");
      // A controller recorded as a bare node id is shown by its short form, never whole.
      r.driven_by = is_node_id(info->driven_by) ? driven_by_display(info->driven_by, labels) : info->driven_by;
      r.viewers = info->viewer_count.value_or(0);
      r.controllable = info->controllable;
      if (info->cwd) r.projects = merge_origin_project(std::move(r.projects), project_of(*info->cwd));
    }
    out.push_back(std::move(r));
  }
  reconcile_rows(out);
  return out;
}

std::map<std::string, std::string> node_labels(const subnet::SubnetStore& subnets,
                                               const subnet_registry::Snapshots& snapshots) {
  std::map<std::string, std::string> out;
  for (const auto& s : subnets.subnets) {
    auto it = snapshots.find(s.name);
    if (it == snapshots.end()) continue;
    // try_emplace keeps the first label found: a node labelled "a" in the first subnet of the
    // store and "b" in the second is shown as "a".
    for (const auto& [node, label] : it->second.node_labels) out.try_emplace(node, cli::printable(label.label));
  }
  return out;
}

std::vector<PickerRow> subnet_rows(const subnet::SubnetStore& subnets, const subnet_registry::Snapshots& snapshots,
                                   std::string_view own_node) {
  using subnet_registry::Status;
  std::vector<PickerRow> out;
  for (const auto& s : subnets.subnets) {
    auto it = snapshots.find(s.name);
    if (it == snapshots.end()) continue;
    // The listing's rows: one per instance, the node's newest label, text made printable.
    const auto listed = cli::subnet_rows(it->second);
    // Runs on across ids, since the listing is flat: with two instances under the first id and one
    // under the second, they take entries 0, 1 and 2. The listing must therefore keep the order of
    // by_id and drop no instance.
    size_t at = 0;
    for (const auto& [id, instances] : it->second.by_id) {
      for (const auto& inst : instances) {
        const rows::SubnetEndpointRow& row = listed[at++];
        PickerRow r;
        r.id = row.id;
        r.source = "sub:" + s.name;
        r.node = rows::labelled_node(row.node, row.node_label);
        // With the default empty own_node, rows of this node are given at_node as well.
        if (inst.node != own_node) r.at_node = inst.node;
        r.description = row.description.value_or("");
        r.kind = inst.endpoint_type ? cli::printable(*inst.endpoint_type) : std::string{};
        r.hosted = inst.hosted_session;  // a node of an older build does not say
        r.status = inst.status == Status::Suspended || inst.status == Status::Offline ? RowStatus::Offline
                                                                                      : RowStatus::Online;
        r.local = false;
        out.push_back(std::move(r));
      }
    }
  }
  return out;
}

void mark_hosted(std::vector<PickerRow>& rows, const std::vector<std::string>& hosted_endpoints) {
  auto is_hosted = [&](const std::string& id) {
    return std::find(hosted_endpoints.begin(), hosted_endpoints.end(), id) != hosted_endpoints.end();
  };
  for (PickerRow& r : rows) {
    if (!r.local) continue;
    r.hosted = is_hosted(r.id);
    // Being hosted only ever raises the status; a row that is not hosted keeps what its process
    // check gave.
    if (*r.hosted) r.status = RowStatus::Online;
  }
  for (const std::string& id : hosted_endpoints) {
    if (!validate_endpoint_id(id)) continue;  // nothing `qiv rc` could name
    // The search also sees rows added by this loop, so an id listed twice gets one row.
    if (std::any_of(rows.begin(), rows.end(), [&](const PickerRow& r) { return r.local && r.id == id; })) continue;
    PickerRow r;
    r.id = id;
    r.source = "local";
    r.node = "LOCAL";
    r.local = true;
    r.status = RowStatus::Online;
    r.hosted = true;
    rows.push_back(std::move(r));
  }
}

std::vector<PickerRow> picker_rows(const fs::path& ulkery_root, const subnet::SubnetStore& subnets,
                                   const subnet_registry::Snapshots& snapshots,
                                   const std::optional<std::vector<std::string>>& hosted,
                                   std::string_view own_node) {
  std::vector<PickerRow> rows = local_rows(ulkery_root, node_labels(subnets, snapshots));
  // No list leaves the hosted flag unset on local rows, while an empty list marks each of them as
  // not hosted.
  if (hosted) mark_hosted(rows, *hosted);
  for (auto& r : subnet_rows(subnets, snapshots, own_node)) rows.push_back(std::move(r));
  reconcile_rows(rows);
  return rows;
}

std::vector<AdapterProfiles> harness_adapters(const fs::path& adapters_root) {
  std::vector<AdapterProfiles> out;
  for (const registry::Registered& reg : registry::list_records(adapters_root)) {
    if (reg.record.kind != manifest::AdapterKind::Harness) continue;
    // The names from the manifest are filled in by the loop below; the local ones are kept apart
    // from them.
    AdapterProfiles a{reg.record.name, {}, registry::local_profile_names(adapters_root, reg.record.name)};
    for (const auto& [name, _] : reg.manifest.profiles) a.profiles.push_back(name);
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace qiv::picker
