// The subnets this machine belongs to, each with its 20-byte seed: the root of trust
// from which the pairing code comes and which members prove they hold.
//
// identity/subnet.json, pretty JSON, records in the order they were added:
//   {
//     "subnets": [
//       {
//         "name": "home",
//         "seed_hex": "<40 lowercase hex>",
//         "epoch": 1,
//         "prev_seed_hex": "...",      (only when present)
//         "older_seeds": [{"seed_hex": "...", "epoch": 1}],   (only when any)
//         "user": "...",               (only when present)
//         "created": "1765900000",     (decimal seconds)
//         "hide_new_endpoints": false
//       }
//     ]
//   }
// older_seeds keeps the generations before the previous one (at most MAX_OLDER_SEEDS,
// the newest), so a member can still hand a node that was away through several
// rotations every seed since the one it holds (the re-seed grace, net/seedgate.h);
// older builds skip the key and drop it when they save. It keeps too the seeds this
// record gave up in a tie (two seeds of one epoch, net/seedgate_store.h), at their
// epoch, the current one's included, so a node that took the losing seed and went away
// can still prove it: an epoch may stand there twice, the seed given up first.
// The file holds secrets: it is written 0600, and save() keeps identity/ at 0700.
// Loading never fails: a missing or damaged file reads as no subnets (so no peer is
// let in on a seed that did not read); a damaged file is reported once per process
// ("CORRUPT_STORE:{path}: {why} — left in place; ...", standard error) and moved aside
// (not lost) by the next save. Nothing saves by itself.
// Every load-change-save of the file, in any process (the daemon's pulse rotations,
// the seeds it adopts, a join; the create, leave and revoke commands), holds
// change_lock for it, so that none saves a copy read before another's change over it
// (a rotated or adopted seed lost).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io.h"
#include "platform/record.h"
#include "store/jsonfile.h"

namespace qiv::subnet {

inline constexpr size_t SEED_BYTES = 20;
using Seed = std::array<uint8_t, SEED_BYTES>;

// The generations a record keeps before its previous seed.
inline constexpr size_t MAX_OLDER_SEEDS = 8;

struct OlderSeed {
  std::string seed_hex;
  uint64_t epoch = 0;
  bool operator==(const OlderSeed&) const = default;
  static constexpr std::string_view record_name = "OlderSeed";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("seed_hex", &OlderSeed::seed_hex), rec::field("epoch", &OlderSeed::epoch)};
  }
};

struct SubnetRecord {
  std::string name;
  std::string seed_hex;
  uint64_t epoch = 0;
  std::optional<std::string> prev_seed_hex;
  std::optional<std::string> user;
  std::string created;
  bool hide_new_endpoints = false;
  std::vector<OlderSeed> older_seeds;  // oldest first

  // The seed decoded from seed_hex; none when it is not 40 hex digits.
  std::optional<Seed> seed_bytes() const;

  bool operator==(const SubnetRecord&) const = default;
  static constexpr std::string_view record_name = "SubnetRecord";
  static constexpr auto record_fields() {
    using R = SubnetRecord;
    return std::tuple{rec::field("name", &R::name),
                      rec::field("seed_hex", &R::seed_hex),
                      rec::field("epoch", &R::epoch),
                      rec::field("prev_seed_hex", &R::prev_seed_hex, rec::SkipNone),
                      rec::field("user", &R::user, rec::SkipNone),
                      rec::field("created", &R::created),
                      rec::field("hide_new_endpoints", &R::hide_new_endpoints, rec::Default),
                      rec::field("older_seeds", &R::older_seeds, rec::Default | rec::SkipEmpty)};
  }
};

struct SubnetStoreError {
  enum class Kind : uint8_t { Exists, NotFound, Io };
  Kind kind = Kind::Io;
  std::string text;  // the subnet name, or the failing error's text

  // "subnet already exists: {}", "subnet not found: {}", "subnet store io: {}"
  std::string message() const;
  bool operator==(const SubnetStoreError&) const = default;
};

template <class T>
using Result = std::expected<T, SubnetStoreError>;

struct SubnetStore {
  std::vector<SubnetRecord> subnets;

  static SubnetStore load();                            // perch::subnet_path()
  static SubnetStore load_at(const jsonfile::Path& path);
  // Why the file is present but does not read; none when it is missing or reads.
  static std::optional<std::string> damage_at(const jsonfile::Path& path);
  Result<void> save() const;                            // perch::subnet_path()
  Result<void> save_at(const jsonfile::Path& path) const;

  // The first record with exactly this name.
  const SubnetRecord* get(std::string_view name) const;
  SubnetRecord* get(std::string_view name);
  // Appends a record with a fresh random seed and epoch 1; Exists when the name is held.
  Result<SubnetRecord> create(std::string_view name);
  // Appends a record with the given seed and epoch; Exists when the name is held.
  Result<SubnetRecord> add_joined(std::string_view name, const Seed& seed, uint64_t epoch);

  bool operator==(const SubnetStore&) const = default;
  static constexpr std::string_view record_name = "SubnetStore";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("subnets", &SubnetStore::subnets, rec::Default)};
  }
};

// "subnet.lock" beside the store at `path`.
jsonfile::Path lock_path(const jsonfile::Path& path);
// The flock on lock_path(path) (jsonfile::change_lock).
std::expected<Fd, std::string> change_lock(const jsonfile::Path& path);
// The store at `path` loaded under change_lock, handed to `change`, and saved (save_at)
// when it changed; the lock's error (Io) changes nothing.
Result<void> update_at(const jsonfile::Path& path, const std::function<void(SubnetStore&)>& change);

// Moves the record on to a newer seed: the current one becomes the previous when the
// new epoch is the next one (else it joins the older generations, and no previous is
// held), the previous joins the older generations, which keep the newest
// MAX_OLDER_SEEDS. In memory only.
void advance_seed(SubnetRecord& record, std::string seed_hex, uint64_t epoch);
// Keeps a seed among the older generations at its epoch (once), the newest
// MAX_OLDER_SEEDS kept. In memory only.
void keep_older(SubnetRecord& record, std::string seed_hex, uint64_t epoch);
// Replaces the current seed by one of the same epoch that won a tie over it; the one
// given up joins the older generations at that epoch. In memory only.
void lose_tie(SubnetRecord& record, std::string seed_hex);

// 20 bytes from the system's secure random source.
Seed random_seed();
// Two lowercase hex digits per byte, in byte order.
std::string seed_to_hex(std::span<const uint8_t> bytes);
// Exactly 40 bytes of hex digits (either case); none otherwise.
std::optional<Seed> decode_seed_hex(std::string_view hex);
// Whole seconds since 1970 by the system clock, as decimal text; "0" before 1970.
std::string now_secs_text();

}  // namespace qiv::subnet
