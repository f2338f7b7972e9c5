// The registry copies the command line resolves other nodes' endpoints against, and the
// copy-paste refusal it gives for an ambiguous target, under the names the senders to
// other nodes use. The single implementation is the subnet registry's own
// (net/subreg_resolve.h); this header only names it for the command line.
//
//   auto snaps = wansend::load_snapshots(subnet_registry::registry_dir());
//   if (auto* amb = std::get_if<subnet_registry::Ambiguity>(&resolution))
//     print_err(fmt::format("AMBIGUOUS:{} — {}\n", target, wansend::resolve_target(addr.id, *amb, snaps)));
#pragma once

#include <string>
#include <string_view>

#include "net/subreg_resolve.h"

namespace qiv::wansend {

using subnet_registry::Snapshots;

// One registry per "{subnet}.json" of the directory; never fails (unreadable or
// malformed files are skipped, a missing directory gives none).
using subnet_registry::load_snapshots;
// The label of a node across every subnet and endpoint, or none.
using subnet_registry::node_label;
// A node among candidates: its label unless another candidate's equals it ignoring
// ASCII case, else its first 8 characters.
using subnet_registry::target_label;

// The refusal for an ambiguous target with endpoint id `id` (the id part of the address
// only), each candidate written as a target that picks it.
inline std::string resolve_target(std::string_view id, const subnet_registry::Ambiguity& ambiguity,
                                  const Snapshots& snapshots) {
  return subnet_registry::refusal_text(id, ambiguity, snapshots);
}

}  // namespace qiv::wansend
