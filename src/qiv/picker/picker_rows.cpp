/*
 * Shapes endpoint rows before the picker model uses them: it completes project lists, names
 * controllers and brings the two listings of one endpoint into agreement.
 */
#include "qiv/picker/picker_rows.h"

#include <algorithm>
#include <tuple>
#include <unordered_map>

#include "qiv/endpoint/rows.h"

namespace qiv::picker {

std::string_view debug_name(RowStatus s) { return s == RowStatus::Online ? "Online" : "Offline"; }

std::string_view square(RowStatus s) { return s == RowStatus::Online ? "■" : "▢"; }

std::vector<std::string> merge_origin_project(std::vector<std::string> projects,
                                              const std::optional<std::string>& origin) {
  // An empty origin counts as absent, so no blank project enters the list.
  if (!origin || origin->empty()) return projects;
  if (std::find(projects.begin(), projects.end(), *origin) == projects.end()) projects.push_back(*origin);
  return projects;
}

std::optional<std::string> driven_by_display(const std::optional<std::string>& driven_by,
                                             const std::map<std::string, std::string>& labels) {
  if (!driven_by) return std::nullopt;
  std::optional<std::string> label;
  if (auto it = labels.find(*driven_by); it != labels.end()) label = it->second;
  return rows::labelled_node(*driven_by, label);
}

void reconcile_rows(std::vector<PickerRow>& rows) {
  using LocalState = std::tuple<RowStatus, std::optional<bool>, std::string>;
  // All local rows are gathered before any subnet row is changed, so the order of rows does not
  // matter. Only three fields are copied: driven_by and hosted keep what the subnet row said.
  std::unordered_map<std::string, LocalState> local;
  for (const auto& r : rows)
    if (r.local) local.insert_or_assign(r.id, LocalState{r.status, r.controllable, r.kind});
  for (auto& r : rows) {
    if (r.local) continue;
    if (auto it = local.find(r.id); it != local.end()) std::tie(r.status, r.controllable, r.kind) = it->second;
  }
}

}  // namespace qiv::picker
