// The seed-proof gate's inputs and hooks drawn from this node's own stores: the key list
// from the subnet store, and hooks that read and merge the roster store and adopt
// handed-over seeds into the subnet store.
//
// The hooks load, change and save the store files under a mutex (the roster's is
// roster_mutex), so gates of different connections can run them at the same time. Store failures are dropped:
// the gate's result never depends on them.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "net/seedgate.h"
#include "store/jsonfile.h"
#include "store/roster.h"
#include "store/subnet.h"

namespace qiv::seedproofx {

// One entry per subnet whose seed decodes. A record that holds the seed its last
// rotation replaced offers that seed as the previous generation, epoch one less (a
// rotation raises the epoch by one); none at epoch 0. The older generations it keeps
// (store/subnet.h) go with their own epochs.
std::vector<SubnetKeys> keys_from_store(const subnet::SubnetStore& store);

// Who may be verified in a subnet, from the roster: a node tombstoned there is denied;
// a live member is allowed (and may be handed a newer seed); anyone else is allowed on
// the current seed only, so knowing a replaced seed alone earns no new one.
AdmitVerdict roster_admission(const roster::RosterStore& roster, std::string_view subnet, std::string_view peer_hex);

// The members, tombstones, admissions and revocations of the verified subnets, in stored
// order.
RosterLists roster_for(const roster::RosterStore& roster, const SubnetSet& verified);
// The prune of `proven` dropped first (a key that proved a current seed to this node is
// alive and holds the seed, whatever lease epoch it carries; empty: none), then
// received members upserted (the larger lease epoch wins; of a key pruned here only one
// above the prune's, RosterStore::take_heard), then received admissions taken
// when they check out, lifting the older tombstones they outdate (net/roster_admission.h),
// then received revocations taken when they check out (each records its tombstone), then
// received tombstones recorded unless an admission held here outdates them.
void roster_merge(roster::RosterStore& roster, const RosterLists& received, std::string_view proven = {});
// Adopts a seed for a held subnet when its epoch is greater than the held one and it is
// a subnet seed (20 bytes); the replaced seed is kept as the previous one
// (subnet::advance_seed). True when the record changed.
bool adopt_seed(subnet::SubnetStore& store, std::string_view name, std::string_view seed, uint64_t epoch);
// Whether `seed` wins a tie against `held`, two seeds of one epoch: its SHA-256 is the
// smaller, byte by byte. Every node judges alike, so a tied subnet ends on one seed.
bool tie_wins(std::string_view seed, std::string_view held);
// Takes a tied peer's seed for a held subnet (net/seedgate.h): same epoch, a subnet
// seed, and it wins the tie against the held one. Only the current seed is replaced:
// the previous and older ones are the generations both sides shared, and the seed given
// up joins the older ones at its epoch. A peer's seed that loses is kept there instead,
// so a node that took either and went away can still prove it. True when the held seed
// moved (the record may change either way).
bool adopt_tied_seed(subnet::SubnetStore& store, std::string_view name, std::string_view seed, uint64_t epoch);

// Held by every load-change-save of the roster file in this process (the gate's hooks,
// the peer pump, the roster feed, the pairing host), so that none of them saves over
// another's change; roster::change_lock is taken under it for the other processes.
std::mutex& roster_mutex();

struct StorePaths {
  jsonfile::Path subnets;  // identity/subnet.json
  jsonfile::Path roster;   // identity/roster.json
  // Dropped (an empty file) when a tie moved a held seed, so the daemon carries the
  // seed that won to every member it is connected to at once: one that took the losing
  // seed meanwhile ties again. Empty: nothing is dropped.
  jsonfile::Path tie_trigger;
  // identity/seed-rotation.json: a revoke heard of from a peer schedules a rotation there
  // (store/rotation.h). Empty: none is scheduled.
  jsonfile::Path rotation;
  // identity/node.key: this node's own tombstones are no revoke heard of.
  jsonfile::Path node_key;
};

// After a merge of what a peer sent changed the roster from `before` to `after`: a
// rotation is scheduled for each held subnet where a revoke was heard of
// (rotation::revokes_heard), and each window opened is told on standard error
// ("SEED_ROTATION_HEARD:{subnet}: epoch {n} (…)"). Failures are dropped.
void schedule_heard_revokes(const StorePaths& paths, const roster::RosterStore& before,
                            const roster::RosterStore& after);

// Hooks over the store files at paths; the older generations peers proved are kept in
// memory, for as long as the hooks are.
GateHooks store_hooks(StorePaths paths);

}  // namespace qiv::seedproofx
