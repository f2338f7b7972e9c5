// Which node hosts the endpoint an address names, from the registry copies this node
// holds. Resolution never guesses: it answers the one live instance named, or the
// candidates to choose from, or not found. The one tie it breaks itself is in favour of
// this node's own instance when the address carries no node qualifier.
//
// Live means not Offline. Resolution is pure: it reads the snapshots, takes no lock and
// changes nothing; it calls is_hidden at most once per subnet it examines.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/subreg_records.h"
#include "proto/addr.h"

namespace qiv::subnet_registry {

// Registry copies by subnet name, visited in byte order of the name.
using Snapshots = std::map<std::string, SubnetRegistry>;

// True when the endpoint does not exist for resolution in that subnet.
using IsHidden = std::function<bool(std::string_view subnet, std::string_view endpoint_id)>;

struct Unique {
  Instance instance;                  // a copy; its node is the node to dial
  std::optional<std::string> subnet;  // set by resolve_unique, empty from match_candidates
  bool operator==(const Unique&) const = default;
};

struct Ambiguity {
  enum class Kind : uint8_t {
    SeveralNodes,    // no qualifier; several live instances, none on this node: full node ids
    NodeQualifier,   // the qualifier matched several live instances: 8-character node ids
    SeveralSubnets,  // no subnet given; one instance in each of several subnets: names
  };
  Kind kind = Kind::SeveralNodes;
  std::string qualifier;  // NodeQualifier: as the address gave it
  std::vector<std::string> candidates;  // registry list order; subnets in name order
  bool operator==(const Ambiguity&) const = default;
};

struct NotFound {
  bool operator==(const NotFound&) const = default;
};

using Resolution = std::variant<Unique, Ambiguity, NotFound>;

// Across every snapshot, or only the one the address names (exactly; absent: NotFound).
// Unique carries the subnet it was found in.
Resolution resolve_unique(const Snapshots& snapshots, const Address& address, std::string_view self_node,
                          const IsHidden& is_hidden);

// Inside one registry held under `subnet`.
Resolution match_candidates(const SubnetRegistry& reg, const Address& address, std::string_view self_node,
                            const IsHidden& is_hidden, std::string_view subnet);

// ---- the refusal a person reads ----

// The copy-paste targets of an ambiguity for endpoint `id`, candidates in order, joined
// with ", ":
//   "several nodes hold '{id}' — pick one: {id}@{node}, ..."   (node: target_label)
//   "'{id}' exists in several subnets — pick one: {subnet}:{id}, ..."
//   "'@{qualifier}' matches several nodes — pick one: {id}@{short node}, ..."
std::string refusal_text(std::string_view id, const Ambiguity& ambiguity, const Snapshots& snapshots);

// The label a node is known by: the node_label of the first instance of the node that
// carries one, across the snapshots (subnets in name order, ids in key order, lists in
// order). A label given with any endpoint of the node counts for all of them.
std::optional<std::string> node_label(std::string_view node, const Snapshots& snapshots);

// How a candidate node of a SeveralNodes refusal is written: its label (node_label) when
// it has one and no other candidate's label equals it ignoring ASCII case, else its short
// id (first 8 characters, nothing appended).
std::string target_label(std::string_view node, const std::vector<std::string>& candidates,
                         const Snapshots& snapshots);

// ---- the copies on disk ----

// identity/registry under the home root, where the registry host writes "{subnet}.json".
std::filesystem::path registry_dir();

// Why a registry file's text does not read as a registry; none when it does.
std::optional<std::string> why_unreadable(std::string_view text);

// Whether a reader takes the notes of registry files moved aside (a command that reads
// the registry, so the command is told) or leaves them (the daemon's own reading, whose
// log said it already).
enum class AsideNotes : uint8_t { Take, Leave };

// One snapshot per "*.json" file of the directory, keyed by the file name without its
// extension. A missing or unlistable directory gives none; other files are skipped. A
// file that is there but does not read is skipped too, and said once per process
// ("CORRUPT_STORE:{path}: {why} — left in place; ...", standard error): the registry
// host keeps it aside when it next writes that subnet's file, and a reader that takes
// the notes is told of every file kept aside so since the last reader
// (jsonfile::report_set_aside).
Snapshots load_snapshots(const std::filesystem::path& dir, AsideNotes notes = AsideNotes::Take);

}  // namespace qiv::subnet_registry
