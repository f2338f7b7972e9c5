// What the picker offers on this node: the perches of the data root and the endpoints
// the member subnets' registries list on other nodes as rows, the registered harness
// adapters with their profiles, and the current project's name.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "net/subreg_resolve.h"
#include "store/subnet.h"

#include "qiv/picker/picker_model.h"
#include "qiv/picker/picker_rows.h"

namespace qiv::picker {

// The project a directory belongs to, as every part of the system names it: its project
// identity (the origin remote, else the work tree's top directory, else its own name,
// normalised; never empty).
std::string project_of(const std::filesystem::path& dir);

// One row per perch under the ulkery root (nested ones included): online while its
// recorded process runs, the recorded adapter, kind, controller, viewers and
// controllable flag, the project history of its sessions' working directories with the
// origin project of its bind-time directory, and its sessions ledger.
// A controller recorded as a bare node id is shown by `labels` (node id to label).
std::vector<PickerRow> local_rows(const std::filesystem::path& ulkery_root,
                                  const std::map<std::string, std::string>& labels = {});

// One row per instance that the registry of a member subnet (store order) lists, with
// source "sub:{subnet}": the hosting node by its label and short id, the advertised
// kind and description, Online unless the registry holds it Suspended or Offline.
// Everything in them is peer-supplied text: control characters are dropped. A row of
// a node other than `own_node` names that node in `at_node`.
std::vector<PickerRow> subnet_rows(const subnet::SubnetStore& subnets, const subnet_registry::Snapshots& snapshots,
                                   std::string_view own_node = {});

// The node labels the member subnets' registries hold, node id to label.
std::map<std::string, std::string> node_labels(const subnet::SubnetStore& subnets,
                                               const subnet_registry::Snapshots& snapshots);

// The endpoints this node's broker hosts sessions for: each local row says whether it
// has one, a row that has one is online, and an endpoint hosted without a perch (a
// harness that keeps none) gets a local row of its own, after the others.
void mark_hosted(std::vector<PickerRow>& rows, const std::vector<std::string>& hosted_endpoints);

// Everything the picker is created with: the local rows, then the subnet rows,
// reconciled (this node's own state wins for its endpoints). With `hosted` (the
// endpoints the broker hosts sessions for), the local rows are marked by it. `own_node`
// is this node's id: the subnet rows of every other node name theirs.
std::vector<PickerRow> picker_rows(const std::filesystem::path& ulkery_root, const subnet::SubnetStore& subnets,
                                   const subnet_registry::Snapshots& snapshots,
                                   const std::optional<std::vector<std::string>>& hosted = std::nullopt,
                                   std::string_view own_node = {});

// The active harness adapters of the adapter registry root, with their shipped and local
// profile names.
std::vector<AdapterProfiles> harness_adapters(const std::filesystem::path& adapters_root);

}  // namespace qiv::picker
