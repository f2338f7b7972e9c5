// Seed rotations: a subnet's seed replaced by a fresh one (the old one kept as the
// previous seed, the epoch raised by one), at once or at the close of a coalescing
// window. A revoke schedules one; revokes within the window join it, so several
// revocations cost one epoch bump. The daemon's pulse rotates what is due.
//
// identity/seed-rotation.json, pretty JSON: {"due": {"<subnet>": "<unix ms>"}}.
// A missing file schedules nothing; a damaged one reads as nothing scheduled (a
// rotation then waits for the next revoke) and is replaced by the next save.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/record.h"
#include "store/jsonfile.h"
#include "store/subnet.h"

namespace qiv::rotation {

// How long a scheduled rotation waits for further revokes.
inline constexpr uint64_t COALESCE_WINDOW_MS = 3'600'000;

jsonfile::Path path();  // identity/seed-rotation.json

struct RotationStore {
  std::map<std::string, std::string> due;  // subnet -> unix ms as decimal text

  static RotationStore load_at(const jsonfile::Path& p);
  std::expected<void, std::string> save_at(const jsonfile::Path& p) const;

  // Schedules the subnet at now + window unless one is pending (that one is joined);
  // the due time in ms.
  uint64_t schedule(std::string_view subnet, uint64_t now_ms);
  bool operator==(const RotationStore&) const = default;
  static constexpr std::string_view record_name = "RotationStore";
  static constexpr auto record_fields() { return std::tuple{rec::field("due", &RotationStore::due, rec::Default)}; }
};

// Replaces the record's seed in memory: a fresh random seed, the old one kept as
// prev_seed_hex, the epoch one higher.
void rotate(subnet::SubnetRecord& record);

// Rotates every scheduled subnet whose time has come (now_ms at or past it) and that the
// store at subnets_path still holds, saves the subnet store, then drops those entries
// (and entries of subnets no longer held) from the schedule at rotation_path. The
// subnets rotated, in schedule order; a failed subnet-store save rotates nothing.
std::expected<std::vector<std::string>, std::string> rotate_due(const jsonfile::Path& subnets_path,
                                                                const jsonfile::Path& rotation_path,
                                                                uint64_t now_ms);

}  // namespace qiv::rotation
