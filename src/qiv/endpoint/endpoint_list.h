// Rows of the roster as other nodes advertised them. Labels and descriptions come from
// other nodes: control characters are dropped before they reach a terminal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "qiv/endpoint/rows.h"
#include "qiv/send/snapshots.h"

namespace qiv::cli {

// Text a peer supplied, safe to print: every C0 and C1 control character and DEL
// removed.
std::string printable(std::string_view text);

// The rows of one subnet's registry, ids in order, each id's instances in list order;
// a node's label is the registry's newest for that node.
std::vector<rows::SubnetEndpointRow> subnet_rows(const subnet_registry::SubnetRegistry& registry);

}  // namespace qiv::cli
