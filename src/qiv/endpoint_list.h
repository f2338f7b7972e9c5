// `qiv endpoint list` (and a bare `qiv endpoint`): the roster of this node's subnets on
// standard output. The SELF pin first when the session has an endpoint, then each member
// subnet's endpoints as the registry copies on disk know them ("SUBNET {name}" and one
// aligned row per endpoint on each node, this node's and the others'), then every local
// perch. Labels and descriptions come from other nodes: control characters are dropped
// before they reach a terminal.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "qiv/endpoint_cmd.h"
#include "qiv/rows.h"
#include "qiv/snapshots.h"

namespace qiv::cli {

// Text a peer supplied, safe to print: every C0 and C1 control character and DEL
// removed.
std::string printable(std::string_view text);

// The rows of one subnet's registry, ids in order, each id's instances in list order.
std::vector<rows::SubnetEndpointRow> subnet_rows(const subnet_registry::SubnetRegistry& registry);

// The whole listing (the SELF pin of `self` when given; `only` limits the subnets).
std::string endpoint_listing(const std::filesystem::path& root, const wansend::Snapshots& snapshots,
                             const std::vector<std::string>& member_subnets, const std::optional<std::string>& only,
                             const std::optional<std::string>& self, bool detail);

int endpoint_list_command(const endpoint_cmd::List& cmd);

}  // namespace qiv::cli
