// What the picker offers on this node: the perches of the data root as rows, the
// registered harness adapters with their profiles, and the current project's name.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "qiv/picker_model.h"
#include "qiv/picker_rows.h"

namespace qiv::picker {

// The project a directory belongs to: the name of its git work tree's top directory,
// else the directory's own name.
std::string project_of(const std::filesystem::path& dir);

// One row per perch under the ulkery root (nested ones included): online while its
// recorded process runs, the recorded adapter, kind, controller, viewers and
// controllable flag, the project history of its sessions' working directories with the
// origin project of its bind-time directory, and its sessions ledger.
std::vector<PickerRow> local_rows(const std::filesystem::path& ulkery_root);

// The active harness adapters of the adapter registry root, with their shipped and local
// profile names.
std::vector<AdapterProfiles> harness_adapters(const std::filesystem::path& adapters_root);

}  // namespace qiv::picker
