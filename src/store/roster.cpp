/*
 * Keeps the roster in memory as plain lists, with lookups and changes that scan them, and moves it
 * to and from its JSON file. A change touches the lists alone, so a caller takes change_lock,
 * loads, changes and saves, in that order, and holds the lock throughout. Liveness is worked out
 * on demand from two lists: an entry in members counts while no tombstone names the same pair.
 * Entries from other nodes go through take_heard, which checks prunes and then the lease epoch in
 * upsert, while record_member overwrites without either check.
 */
#include "store/roster.h"

#include <algorithm>

#include "platform/file.h"
#include "store/perch.h"

namespace qiv::roster {

namespace {

// Serves the record types that carry both a subnet and a key. A Prune has no subnet, so pruned()
// and unprune() compare the key alone.
template <class T>
bool same_pair(const T& x, std::string_view subnet, std::string_view pubkey) {
  return x.subnet == subnet && x.pubkey_hex == pubkey;
}

// The pointer goes into the vector, so it must be used before members grows or shrinks.
RosterEntry* find(std::vector<RosterEntry>& members, std::string_view subnet, std::string_view pubkey) {
  for (auto& e : members)
    if (same_pair(e, subnet, pubkey)) return &e;
  return nullptr;
}

}  // namespace

std::expected<Fd, std::string> change_lock(const jsonfile::Path& path) {
  // The lock's name is fixed, so roster files in one directory share a lock, and a roster loaded
  // from another directory has its own.
  return jsonfile::change_lock(path.parent_path() / "roster.lock");
}

std::expected<Fd, std::string> change_lock() { return change_lock(perch::roster_path()); }

RosterStore RosterStore::load() { return load_at(perch::roster_path()); }

RosterStore RosterStore::load_at(const jsonfile::Path& path) {
  auto loaded = jsonfile::load<RosterStore>(path);
  // A file this caller may not read at all (another user's home root) is no damage.
  if (auto why = loaded.damage(); why && jsonfile::read_if_present(path))
    jsonfile::report_damaged(path, *why, "every node counts as a non-member until it is fixed or removed");
  return std::move(loaded.value);
}

std::expected<void, RosterStoreError> RosterStore::save() const { return save_at(perch::roster_path()); }

// Takes no lock itself: the caller must still hold the change_lock it took before loading.
std::expected<void, RosterStoreError> RosterStore::save_at(const jsonfile::Path& path) const {
  if (auto r = jsonfile::save(path, *this); !r) return std::unexpected(RosterStoreError{r.error().message});
  return {};
}

// Tombstones are not consulted here; is_member adds that check. The pointer is good until members
// changes.
const RosterEntry* RosterStore::member(std::string_view subnet, std::string_view pubkey) const {
  for (const auto& e : members)
    if (same_pair(e, subnet, pubkey)) return &e;
  return nullptr;
}

bool RosterStore::is_tombstoned(std::string_view subnet, std::string_view pubkey) const {
  return std::ranges::any_of(tombstones, [&](const Tombstone& t) { return same_pair(t, subnet, pubkey); });
}

bool RosterStore::is_member(std::string_view subnet, std::string_view pubkey) const {
  return member(subnet, pubkey) && !is_tombstoned(subnet, pubkey);
}

bool RosterStore::has_member(std::string_view pubkey) const {
  return std::ranges::any_of(members, [&](const RosterEntry& e) {
    // The tombstone is looked up in the entry's own subnet: a key revoked in one subnet and live
    // in a second still counts.
    return e.pubkey_hex == pubkey && !is_tombstoned(e.subnet, e.pubkey_hex);
  });
}

const Admission* RosterStore::admission(std::string_view subnet, std::string_view pubkey) const {
  for (const auto& a : admissions)
    if (same_pair(a, subnet, pubkey)) return &a;
  return nullptr;
}

const Revocation* RosterStore::revocation(std::string_view subnet, std::string_view pubkey) const {
  for (const auto& r : revocations)
    if (same_pair(r, subnet, pubkey)) return &r;
  return nullptr;
}

const Rejoin* RosterStore::rejoin(std::string_view subnet, std::string_view pubkey) const {
  for (const auto& r : rejoins)
    if (same_pair(r, subnet, pubkey)) return &r;
  return nullptr;
}

const Prune* RosterStore::pruned(std::string_view pubkey) const {
  for (const auto& p : prunes)
    if (p.pubkey_hex == pubkey) return &p;
  return nullptr;
}

RosterStore RosterStore::for_subnet(std::string_view subnet) const {
  RosterStore out;
  for (const auto& e : members)
    if (e.subnet == subnet) out.members.push_back(e);
  for (const auto& t : tombstones)
    if (t.subnet == subnet) out.tombstones.push_back(t);
  for (const auto& a : admissions)
    if (a.subnet == subnet) out.admissions.push_back(a);
  for (const auto& r : revocations)
    if (r.subnet == subnet) out.revocations.push_back(r);
  return out;
}

RosterUpsert RosterStore::upsert(RosterEntry entry) {
  RosterEntry* old = find(members, entry.subnet, entry.pubkey_hex);
  if (!old) {
    members.push_back(std::move(entry));
    return RosterUpsert::Inserted;
  }
  // An equal epoch is stale too: with 3 held, an incoming 3 changes nothing and a 4 replaces the
  // entry.
  if (entry.lease_epoch > old->lease_epoch) {
    *old = std::move(entry);
    return RosterUpsert::Updated;
  }
  return RosterUpsert::Stale;
}

RosterUpsert RosterStore::take_heard(RosterEntry entry) {
  if (const Prune* p = pruned(entry.pubkey_hex)) {
    // With a prune noted at lease epoch 5, a heard 5 is refused; a 6 drops the note and goes on to
    // upsert. The epoch is compared before unprune, which erases the record p points to.
    if (entry.lease_epoch <= p->lease_epoch) return RosterUpsert::Stale;
    unprune(entry.pubkey_hex);
  }
  return upsert(std::move(entry));
}

// Notes a prune even when the key has no entry here. The key must not be a view into members or
// prunes, because both are erased from before it is copied into the new note.
size_t RosterStore::prune(std::string_view pubkey, std::string_view stamp) {
  uint64_t lease = 0;
  // Starting from the earlier prune keeps the bar from falling: if 7 was noted and no entry is
  // left, a second prune notes 7 again, and an entry at 9 raises it to 9. This must run before the
  // entries are erased.
  if (const Prune* p = pruned(pubkey)) lease = p->lease_epoch;
  for (const auto& e : members)
    if (e.pubkey_hex == pubkey) lease = std::max(lease, e.lease_epoch);
  const size_t removed = std::erase_if(members, [&](const RosterEntry& e) { return e.pubkey_hex == pubkey; });
  unprune(pubkey);
  prunes.push_back(Prune{std::string(pubkey), lease, std::string(stamp)});
  return removed;
}

bool RosterStore::unprune(std::string_view pubkey) {
  return std::erase_if(prunes, [&](const Prune& p) { return p.pubkey_hex == pubkey; }) > 0;
}

void RosterStore::record_member(std::string_view subnet, std::string_view pubkey, std::string_view label,
                                std::string_view machine_id, std::optional<Json> address,
                                std::string_view last_seen, uint64_t lease_epoch) {
  RosterEntry e{std::string(pubkey), std::string(subnet), std::string(label), std::string(machine_id),
                std::move(address), std::string(last_seen), lease_epoch};
  // Can lower the lease epoch, unlike upsert. Tombstones and prunes stay as they are, so a
  // tombstoned pair is still no live member after this call until remove_tombstone runs.
  if (RosterEntry* old = find(members, subnet, pubkey)) *old = std::move(e);
  else members.push_back(std::move(e));
}

// The member entry stays in the list; is_member turns false through the tombstone alone.
void RosterStore::tombstone(std::string_view subnet, std::string_view pubkey, std::string_view stamp) {
  if (is_tombstoned(subnet, pubkey)) return;
  tombstones.push_back(Tombstone{std::string(pubkey), std::string(subnet), std::string(stamp)});
}

// If the pair's entry is still in members, it counts as live again from here on.
bool RosterStore::remove_tombstone(std::string_view subnet, std::string_view pubkey) {
  return std::erase_if(tombstones, [&](const Tombstone& t) { return same_pair(t, subnet, pubkey); }) > 0;
}

}  // namespace qiv::roster
