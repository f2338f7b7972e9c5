// The membership commands that change only this node's stores: `qiv subnet leave`,
// `detach`, `attach` and `prune`. Each reads the stores afresh, changes them, saves,
// and returns its result line; nothing is saved when it refuses.
//
// Serving state: identity/attachment.json is what the daemon serves now (the gate, the
// pairing host and its meets read it afresh for every connection and code step);
// identity/attachment-saved.json is the startup default that `--save` also writes. The
// daemon sets the live state to the startup default (and daemon.json's
// detached_subnets) when it starts, so a detach without --save lasts until then.
//
// On the wire: within a pump tick of a leave or a detach, the daemon closes its
// connections to the members it shared only that subnet with and takes no message from
// them; a send into a detached subnet is refused at once; an attach connects again.
#pragma once

#include <expected>
#include <set>
#include <string>
#include <string_view>

#include "qiv/subnet/subnet_handlers.h"
#include "qiv/subnet/subnet_cmd.h"
#include "store/roster.h"

namespace qiv::subnetcmd {

Printed leave(const cli::subnet_cmd::Leave& l);
Printed detach(const cli::subnet_cmd::Detach& d);
Printed attach(const cli::subnet_cmd::Attach& a);
// The one node a query names among the trust rows (pubkey hex, unambiguous prefix or
// label), or the refusal: "NO_SUCH_NODE:" when none, "AMBIGUOUS_NODE:" when several.
std::expected<std::string, Printed> resolve_node(const roster::RosterStore& roster, std::string_view query);

// Prunes the one node the query resolved to: its entries removed and the prune noted, so
// that the entries other members hold of it are not taken back (store/roster.h); this
// node's own cleanup, never carried to another member (`revoke` is the fleet-wide one).
// A node pruned while it is up is cut off only for a moment: the daemon ends its
// connection (a member of no subnet served), drops its endpoints from the registry, and
// the node's next dial proves the seed, which makes it a member again, its endpoints
// handed over anew (net/seedgate_store.h).
Printed prune_node(const std::string& node, uint64_t now_ms);

// How lately a peer must have been heard on its connection for a revoke to count it in
// touch: the transport's keep-alive interval (endpoint::TransportConfig::keep_alive,
// 15 s: a live peer answers one at least that often), and the keep-alive's round trip on
// a loaded machine. A peer that left without a word stays listed until the idle limit
// (30 s).
inline constexpr uint64_t IN_TOUCH_HEARD_MS = 17'000;

// `qiv subnet revoke`: every target resolved first (pubkey hex, unambiguous prefix or
// label; never this node), then each tombstoned in every held subnet it has a trust row
// in, and one seed rotation per such subnet scheduled at the close of the coalescing
// window (joining a pending one), or done now with force_rotate_seed. The daemon then
// closes its connections to the revoked nodes and carries the tombstones to every
// member it reaches (identity/roster-round-now). Nothing changes when a target does not
// resolve. `own` is this node's id, when it has a key. `connected`: the peers the
// daemon holds connections to and heard on them lately (IN_TOUCH_HEARD_MS; none when it
// is down): a subnet none of whose other live members is among them may hold an epoch
// the others have moved past, so its scheduled rotation notes no epoch and is made when
// due, whatever the epoch then (store/rotation.h).

Printed revoke(const cli::subnet_cmd::Revoke& r, const std::optional<std::string>& own, uint64_t now_ms,
               const std::set<std::string, std::less<>>& connected);

}  // namespace qiv::subnetcmd
