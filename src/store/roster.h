// The nodes that belong to each subnet, and the tombstones of node keys removed from a
// subnet. A member is the pair (subnet, node key); a tombstoned pair is not a live
// member whatever its entry says, and no upsert clears a tombstone.
//
// identity/roster.json, pretty JSON:
//   {
//     "members": [
//       {"pubkey_hex": ..., "subnet": ..., "label": ..., "machine_id": ...,
//        "address": {...} (only when present), "last_seen": "<secs>", "lease_epoch": 3}
//     ],
//     "tombstones": [{"pubkey_hex": ..., "subnet": ..., "stamp": "<ms>"}],
//     "admissions": [{"pubkey_hex": ..., "subnet": ..., "stamp": "<ms>", "signer": ...,
//                     "signature": ...}]   (only when there is one)
//   }
//     "revocations": [{...as an admission...}]   (only when there is one)
//     "rejoins": [{"pubkey_hex": ..., "subnet": ..., "stamp": "<ms>"}]   (only when there is one)
//     "prunes": [{"pubkey_hex": ..., "lease_epoch": 3, "stamp": "<ms>"}]   (only when there is one)
// An admission is a member's signed word that it paired a node key into a subnet again
// at `stamp`: it outdates every tombstone of that pair stamped before it (the rule and
// the signature are net/roster_admission.h's). At most one per pair, the newest. Older
// builds skip the key and drop it when they save.
// A revocation is the revoking member's signed word that it tombstoned a node key in a
// subnet at `stamp` (the same fields as an admission, signed under a tag of its own): a
// node it names can check it without proving anything to whoever hands it over, so a
// node revoked while it was away learns it even from a member whose seed it no longer
// shares. At most one per pair, the newest.
// A rejoin is this node's own note that it paired into a subnet it had been in before
// again at `stamp`: it outdates its own tombstones stamped before it as an admission
// would, so a member that has not heard of the re-pairing cannot hand an old one back
// before the host's admission arrives. It is never sent to another node. At most one
// per pair.
// A prune is this node's own note that `qiv subnet prune` removed a node key's entries
// here at `stamp`, the highest lease epoch they carried being `lease_epoch`: the other
// members still hold the key's entries and would hand them back at the next roster
// exchange. An entry heard for the key is taken only with a greater lease epoch (the
// node itself renewed its lease since: it is alive), and the note goes once the key
// pairs again (an admission stamped after it, or this node pairing with it) or proves a
// current seed to this node in the seed-proof gate (alive on its old lease). Never sent
// to another node; at most one per key, in no subnet (a prune removes a key's entries
// in every subnet). Older builds skip the key and drop it when they save.
// Loading never fails: a missing or damaged file reads as empty (everyone a
// non-member); a damaged file is reported once per process (CORRUPT_STORE, standard
// error) and moved aside (not lost) by the next save. Nothing
// saves by itself. All comparisons are exact text.
//
// Every load-change-save of the file, in any process (the daemon's gates, pump, roster
// feed and pairing host; the revoke, leave and prune commands), holds change_lock for
// it, so that none saves a copy read before another's change over it (a revoke's
// tombstone lost to the daemon's next save, for one).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io.h"
#include "platform/json.h"
#include "platform/record.h"
#include "store/jsonfile.h"

namespace qiv::roster {

struct RosterEntry {
  std::string pubkey_hex;
  std::string subnet;
  std::string label;
  std::string machine_id;
  std::optional<Json> address;  // the peer endpoint address, opaque here
  std::string last_seen;
  uint64_t lease_epoch = 0;

  bool operator==(const RosterEntry&) const = default;
  static constexpr std::string_view record_name = "RosterEntry";
  static constexpr auto record_fields() {
    using R = RosterEntry;
    return std::tuple{rec::field("pubkey_hex", &R::pubkey_hex),
                      rec::field("subnet", &R::subnet),
                      rec::field("label", &R::label),
                      rec::field("machine_id", &R::machine_id),
                      rec::field("address", &R::address, rec::SkipNone),
                      rec::field("last_seen", &R::last_seen),
                      rec::field("lease_epoch", &R::lease_epoch)};
  }
};

struct Tombstone {
  std::string pubkey_hex;
  std::string subnet;
  std::string stamp;

  bool operator==(const Tombstone&) const = default;
  static constexpr std::string_view record_name = "Tombstone";
  static constexpr auto record_fields() {
    using R = Tombstone;
    return std::tuple{rec::field("pubkey_hex", &R::pubkey_hex), rec::field("subnet", &R::subnet),
                      rec::field("stamp", &R::stamp)};
  }
};

// A member's signed word about one pair: an admission (it paired the key into the subnet
// again at `stamp`) or a revocation (it tombstoned the key at `stamp`, the tombstone's
// own stamp). The two share their fields and differ in the tag their signature covers.
template <class Kind>
struct SignedPair {
  std::string pubkey_hex;  // the node key admitted or revoked
  std::string subnet;
  std::string stamp;      // milliseconds since the Unix epoch, decimal
  std::string signer;     // the signing member's node key, hex
  std::string signature;  // Ed25519 by the signer, hex (net/roster_admission.h)

  bool operator==(const SignedPair&) const = default;
  static constexpr std::string_view record_name = Kind::record_name;
  static constexpr auto record_fields() {
    using R = SignedPair;
    return std::tuple{rec::field("pubkey_hex", &R::pubkey_hex), rec::field("subnet", &R::subnet),
                      rec::field("stamp", &R::stamp), rec::field("signer", &R::signer),
                      rec::field("signature", &R::signature)};
  }
};
struct AdmissionKind {
  static constexpr std::string_view record_name = "Admission";
};
struct RevocationKind {
  static constexpr std::string_view record_name = "Revocation";
};
using Admission = SignedPair<AdmissionKind>;
using Revocation = SignedPair<RevocationKind>;

struct Rejoin {
  std::string pubkey_hex;  // this node's key
  std::string subnet;
  std::string stamp;  // milliseconds since the Unix epoch, decimal

  bool operator==(const Rejoin&) const = default;
  static constexpr std::string_view record_name = "Rejoin";
  static constexpr auto record_fields() {
    using R = Rejoin;
    return std::tuple{rec::field("pubkey_hex", &R::pubkey_hex), rec::field("subnet", &R::subnet),
                      rec::field("stamp", &R::stamp)};
  }
};

struct Prune {
  std::string pubkey_hex;
  uint64_t lease_epoch = 0;  // the highest lease epoch of the entries removed
  std::string stamp;         // milliseconds since the Unix epoch, decimal

  bool operator==(const Prune&) const = default;
  static constexpr std::string_view record_name = "Prune";
  static constexpr auto record_fields() {
    using R = Prune;
    return std::tuple{rec::field("pubkey_hex", &R::pubkey_hex), rec::field("lease_epoch", &R::lease_epoch),
                      rec::field("stamp", &R::stamp)};
  }
};

// The flock on "roster.lock" beside the roster file at `path` (jsonfile::change_lock).
std::expected<Fd, std::string> change_lock(const jsonfile::Path& path);
std::expected<Fd, std::string> change_lock();  // perch::roster_path()

enum class RosterUpsert : uint8_t { Inserted, Updated, Stale };

struct RosterStoreError {
  std::string text;
  std::string message() const { return "roster store io: " + text; }  // "roster store io: {}"
  bool operator==(const RosterStoreError&) const = default;
};

struct RosterStore {
  std::vector<RosterEntry> members;
  std::vector<Tombstone> tombstones;
  std::vector<Admission> admissions;
  std::vector<Revocation> revocations;
  std::vector<Rejoin> rejoins;
  std::vector<Prune> prunes;

  static RosterStore load();  // perch::roster_path()
  static RosterStore load_at(const jsonfile::Path& path);
  std::expected<void, RosterStoreError> save() const;  // perch::roster_path()
  std::expected<void, RosterStoreError> save_at(const jsonfile::Path& path) const;

  // The first entry of the pair, tombstoned or not.
  const RosterEntry* member(std::string_view subnet, std::string_view pubkey) const;
  bool is_tombstoned(std::string_view subnet, std::string_view pubkey) const;
  // An entry exists and the pair is not tombstoned.
  bool is_member(std::string_view subnet, std::string_view pubkey) const;
  // Some entry carries the key in a subnet where it is not tombstoned.
  bool has_member(std::string_view pubkey) const;
  // The live entries of a subnet, in list order, as a lazy view over this store (a
  // filter view: iterate it as a non-const value).
  auto members_in(std::string subnet) const {
    return members | std::views::filter([this, subnet = std::move(subnet)](const RosterEntry& e) {
             return e.subnet == subnet && !is_tombstoned(e.subnet, e.pubkey_hex);
           });
  }
  // The admission held for the pair, or none.
  const Admission* admission(std::string_view subnet, std::string_view pubkey) const;
  // The revocation held for the pair, or none.
  const Revocation* revocation(std::string_view subnet, std::string_view pubkey) const;
  // The rejoin noted for the pair, or none.
  const Rejoin* rejoin(std::string_view subnet, std::string_view pubkey) const;
  // The prune noted for the key, or none.
  const Prune* pruned(std::string_view pubkey) const;
  // A copy of every entry, tombstone, admission and revocation of one subnet, tombstoned
  // entries included (rejoins and prunes are this node's own and stay out).
  RosterStore for_subnet(std::string_view subnet) const;

  // Appends a new pair; replaces the first entry of the pair in place only when the new
  // lease epoch is strictly greater. Tombstones play no part.
  RosterUpsert upsert(RosterEntry entry);
  // An entry another node handed over: upsert, unless the key was pruned here and the
  // entry's lease epoch is not above the prune's (Stale). One above it drops the prune.
  RosterUpsert take_heard(RosterEntry entry);
  // Removes every entry of the key, in every subnet, and notes the prune at `stamp` (a
  // prune of the key noted before is replaced). The number of entries removed.
  size_t prune(std::string_view pubkey, std::string_view stamp);
  // Drops the key's prune (it paired again); true when there was one.
  bool unprune(std::string_view pubkey);
  // Replaces the pair's entry whatever the lease epochs, or appends it.
  void record_member(std::string_view subnet, std::string_view pubkey, std::string_view label,
                     std::string_view machine_id, std::optional<Json> address, std::string_view last_seen,
                     uint64_t lease_epoch);
  // Appends a tombstone unless the pair has one (the earlier stamp stays).
  void tombstone(std::string_view subnet, std::string_view pubkey, std::string_view stamp);
  // Removes every tombstone of the pair; true when there was one.
  bool remove_tombstone(std::string_view subnet, std::string_view pubkey);

  bool operator==(const RosterStore&) const = default;
  static constexpr std::string_view record_name = "RosterStore";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("members", &RosterStore::members, rec::Default),
                      rec::field("tombstones", &RosterStore::tombstones, rec::Default),
                      rec::field("admissions", &RosterStore::admissions, rec::Default | rec::SkipEmpty),
                      rec::field("revocations", &RosterStore::revocations, rec::Default | rec::SkipEmpty),
                      rec::field("rejoins", &RosterStore::rejoins, rec::Default | rec::SkipEmpty),
                      rec::field("prunes", &RosterStore::prunes, rec::Default | rec::SkipEmpty)};
  }
};

}  // namespace qiv::roster
