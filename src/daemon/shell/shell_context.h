// The shell context of an owner: the shells it has, the shell adapters it could
// instantiate on this node, and the shell adapters other nodes of its subnets offer,
// rendered as plain text for the agent.
//
//   shell context for alice:
//   your shell instances (drive: qiv shell cmd <ref> <op> …):
//     Scout → mock-shell-0 (mock-shell), offline
//   instantiable shell adapters on this node (qiv shell spawn <adapter>):
//     mock-shell (broadcast=subnet)
//   shell adapters on other subnet nodes (discovery only — cross-node spawn is deferred):
//     term (on node 3f9a0c21…)
//
// Sections without items are left out with their headers; the text has no final line
// break, and an owner with nothing in any section gets no text at all. Nothing here
// fails: a missing shells directory or registry cache only gives empty lists.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/subreg_records.h"
#include "runtime/manifest_enums.h"
#include "runtime/registry.h"
#include "store/shellinfo.h"

namespace qiv::shellctx {

// Subnet name -> the subnet registry as this node last cached it.
using RegistryCache = std::map<std::string, subnet_registry::SubnetRegistry>;

struct ShellContext {
  std::vector<shellinfo::Instance> instances;                          // name order
  std::vector<std::pair<std::string, manifest::Broadcast>> instantiable;  // registry order
  std::vector<std::pair<std::string, std::string>> remote;  // (adapter, node), sorted, unique

  bool operator==(const ShellContext&) const = default;
};

// The owner's instances and this node's instantiable shell adapters: every adapter of
// kind shell with a [shell] table whose broadcast is "subnet" or "same-node" (one that
// leaves broadcast unset offers itself to no one, like "none"). The remote list stays
// empty. `adapters` is the registry's list (registry::list_records).
ShellContext list_instances(const std::filesystem::path& ulkery, std::string_view owner,
                            const std::vector<registry::Registered>& adapters);

// list_instances plus the shell adapters that instances on other nodes advertise in
// any cached subnet, leaving out offline instances, this node's own entries (when its
// id is known) and adapters this node can instantiate itself.
ShellContext subnet_shell_adapters(const std::filesystem::path& ulkery, std::string_view owner,
                                   const std::vector<registry::Registered>& adapters, const RegistryCache& cache,
                                   const std::optional<std::string>& own_node);

bool is_empty(const ShellContext& ctx);

// "{alias} → {name} ({adapter_name}), {status}", or without an alias
// "{name} ({adapter_name}), {status}".
std::vector<std::string> instance_lines(const ShellContext& ctx);
// "{adapter} (broadcast={spelling})".
std::vector<std::string> instantiable_lines(const ShellContext& ctx);
// "{adapter} (on node {first 8 characters of the node id}…)".
std::vector<std::string> remote_lines(const ShellContext& ctx);

// The text above; none when the context is empty.
std::optional<std::string> render(std::string_view owner, const ShellContext& ctx);

// render(owner, list_instances(...)) and render(owner, subnet_shell_adapters(...)).
std::optional<std::string> local(const std::filesystem::path& ulkery, std::string_view owner,
                                 const std::vector<registry::Registered>& adapters);
std::optional<std::string> with_subnet(const std::filesystem::path& ulkery, std::string_view owner,
                                       const std::vector<registry::Registered>& adapters, const RegistryCache& cache,
                                       const std::optional<std::string>& own_node);

}  // namespace qiv::shellctx
