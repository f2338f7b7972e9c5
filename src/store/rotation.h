// Seed rotations: a subnet's seed replaced by a fresh one (the old one kept as the
// previous seed, the epoch raised by one), at once or at the close of a coalescing
// window. A revoke schedules one; revokes within the window join it, so several
// revocations cost one epoch bump. The daemon's pulse rotates what is due.
//
// Members schedule their windows each on their own, so two members revoking in the
// same hour would each rotate. So a schedule notes the epoch held at its latest revoke;
// a rotation that comes due when the subnet has since moved past that epoch (another
// member rotated, and this node took its seed) is taken as this window's and not made
// again. Only a revoke made in touch with the subnet notes one: a node cut off from
// every other member may hold an epoch they have moved past, and the rotation it would
// later take for its own may be older than its revoke (the revoked node may hold that
// seed). A window any such revoke joined notes nothing and rotates when due.
//
// A revoke this node hears of from another member (a tombstone of another node's key
// its roster did not hold) means it held its current seed while it treated that node as
// a live member, so it may have handed the node that seed (the re-seed grace, a tie):
// it schedules a rotation as if it had revoked the node itself, noting the epoch it holds
// (it heard it from a member it is in touch with). The member that revoked rotates too,
// so the window is usually taken by that rotation; one that does not come rotates here.
//
// identity/seed-rotation.json, pretty JSON:
//   {"due": {"<subnet>": "<unix ms>"}, "from_epoch": {"<subnet>": "<epoch>"}}
// (numbers as decimal text). A schedule without from_epoch (an older build's) rotates
// when due, whatever the epoch. A missing file schedules nothing; a damaged one reads as
// nothing scheduled (a rotation then waits for the next revoke) and is replaced by the
// next save. Every load-change-save of the file, in any process (the daemon's pulse and
// the revokes it hears of, the revoke command), holds change_lock for it, so that none
// saves a copy read before another's change over it (a window lost).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io.h"
#include "platform/record.h"
#include "store/jsonfile.h"
#include "store/roster.h"
#include "store/subnet.h"

namespace qiv::rotation {

// How long a scheduled rotation waits for further revokes.
inline constexpr uint64_t COALESCE_WINDOW_MS = 3'600'000;

jsonfile::Path path();  // identity/seed-rotation.json

struct RotationStore {
  std::map<std::string, std::string> due;         // subnet -> unix ms as decimal text
  std::map<std::string, std::string> from_epoch;  // subnet -> epoch at its latest revoke

  static RotationStore load_at(const jsonfile::Path& p);
  std::expected<void, std::string> save_at(const jsonfile::Path& p) const;

  // Schedules the subnet at now + window unless one is pending (that one is joined);
  // the due time in ms. `epoch` is the subnet's epoch now: the rotation must come after
  // this revoke, so it is kept when it is greater than the one noted. None (this node
  // may be behind), or a pending window without a note, leaves the window without one.
  uint64_t schedule(std::string_view subnet, uint64_t now_ms, std::optional<uint64_t> epoch);
  // Drops the subnet's schedule (a rotation made now stands for it).
  void cancel(std::string_view subnet);
  bool operator==(const RotationStore&) const = default;
  static constexpr std::string_view record_name = "RotationStore";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("due", &RotationStore::due, rec::Default),
                      rec::field("from_epoch", &RotationStore::from_epoch, rec::Default | rec::SkipEmpty)};
  }
};

// The flock on "seed-rotation.lock" beside the schedule at `p` (jsonfile::change_lock).
std::expected<Fd, std::string> change_lock(const jsonfile::Path& p);
// The schedule at `p` loaded under change_lock, handed to `change`, and saved when it
// changed; the lock's error changes nothing.
std::expected<void, std::string> update(const jsonfile::Path& p, const std::function<void(RotationStore&)>& change);

// Replaces the record's seed in memory: a fresh random seed, the old one kept as
// prev_seed_hex (and the one before among the older generations), the epoch one higher.
void rotate(subnet::SubnetRecord& record);

struct DueRotations {
  std::vector<std::string> rotated;  // a fresh seed made here
  std::vector<std::string> taken;    // already past the noted epoch: another member's rotation stands
};

// Settles every scheduled subnet whose time has come (now_ms at or past it) and that the
// store at subnets_path still holds: rotated, or taken when its epoch is past the one
// the schedule noted. Saves the subnet store, then drops those entries (and entries of
// subnets no longer held) from the schedule at rotation_path. Both lists in schedule
// order; a failed subnet-store save rotates nothing.
std::expected<DueRotations, std::string> rotate_due(const jsonfile::Path& subnets_path,
                                                    const jsonfile::Path& rotation_path, uint64_t now_ms);

// The held subnets in which `after` tombstones a node key that `before` did not: a revoke
// heard of. Tombstones of own_hex's key, and subnets where that key is tombstoned (this
// node is out there), count for nothing. Sorted, no repeats.
std::vector<std::string> revokes_heard(const roster::RosterStore& before, const roster::RosterStore& after,
                                       std::string_view own_hex);

// Schedules a rotation of each of `subnets` that the store at subnets_path holds, noting
// its held epoch (RotationStore::schedule), in the schedule at rotation_path (through
// update).
// The subnets whose window opened here (none was pending), in the given order.
std::expected<std::vector<std::string>, std::string> schedule_heard(const jsonfile::Path& subnets_path,
                                                                    const jsonfile::Path& rotation_path,
                                                                    const std::vector<std::string>& subnets,
                                                                    uint64_t now_ms);

}  // namespace qiv::rotation
