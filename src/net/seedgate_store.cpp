/*
 * Connects the seed-proof gate to the subnet and roster files: stored records become key lists,
 * peers are judged against the roster, and what a peer hands over is written back. store_hooks
 * wraps the free functions into callbacks that share one state object. The roster hooks load the
 * file anew under roster_mutex, and a merge takes change_lock, loads, runs roster_merge, saves and
 * then calls schedule_heard_revokes, in that order. The seed hooks run adopt_seed or
 * adopt_tied_seed inside subnet::update_at under a separate mutex, and an adopted tie also drops
 * the trigger file.
 */
#include "net/seedgate_store.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "net/pair_bytes.h"
#include "net/pair_crypto.h"
#include "net/roster_admission.h"
#include "store/atomic.h"
#include "store/nodeid.h"
#include "store/rotation.h"

namespace qiv::seedproofx {

std::vector<SubnetKeys> keys_from_store(const subnet::SubnetStore& store) {
  std::vector<SubnetKeys> out;
  for (const auto& r : store.subnets) {
    auto seed = r.seed_bytes();
    if (!seed) continue;
    // The seed is copied into the entry before the decoded buffer is wiped on the next line; the
    // other order would copy a cleared buffer.
    SubnetKeys k{r.name, std::string(pairbytes::view(*seed)), r.epoch, std::nullopt};
    paircrypto::wipe(seed->data(), seed->size());
    // Decodes one stored generation. Hex that does not decode yields nullopt, which leaves out
    // that generation alone and keeps the subnet's entry.
    auto generation = [](std::string_view hex, uint64_t epoch) -> std::optional<PreviousSeed> {
      auto seed = subnet::decode_seed_hex(hex);
      if (!seed) return std::nullopt;
      PreviousSeed out{std::string(pairbytes::view(*seed)), epoch};
      paircrypto::wipe(seed->data(), seed->size());
      return out;
    };
    // Epochs are unsigned, so the check for 0 also keeps r.epoch - 1 from wrapping to the largest
    // value. A record at epoch 5 offers its previous seed at epoch 4.
    if (r.prev_seed_hex && r.epoch > 0) k.previous = generation(*r.prev_seed_hex, r.epoch - 1);
    // Tie losers stand at the current and previous epochs too; never the seeds held.
    for (const auto& o : r.older_seeds)
      if (o.epoch <= r.epoch && o.seed_hex != r.seed_hex && o.seed_hex != r.prev_seed_hex)
        if (auto g = generation(o.seed_hex, o.epoch)) k.older.push_back(std::move(*g));
    out.push_back(std::move(k));
  }
  return out;
}

AdmitVerdict roster_admission(const roster::RosterStore& roster, std::string_view subnet, std::string_view peer_hex) {
  // The tombstone is asked first, so a node that is listed both as a member and as tombstoned is
  // denied.
  if (roster.is_tombstoned(subnet, peer_hex)) return AdmitVerdict::Deny;
  if (roster.is_member(subnet, peer_hex)) return AdmitVerdict::Allow;
  return AdmitVerdict::CurrentOnly;
}

RosterLists roster_for(const roster::RosterStore& roster, const SubnetSet& verified) {
  RosterLists out;
  for (const auto& m : roster.members)
    if (verified.contains(m.subnet)) out.members.push_back(m);
  for (const auto& t : roster.tombstones)
    if (verified.contains(t.subnet)) out.tombstones.push_back(t);
  for (const auto& a : roster.admissions)
    if (verified.contains(a.subnet)) out.admissions.push_back(a);
  for (const auto& r : roster.revocations)
    if (verified.contains(r.subnet)) out.revocations.push_back(r);
  return out;
}

void roster_merge(roster::RosterStore& roster, const RosterLists& received, std::string_view proven) {
  // This has to precede take_heard: while the prune stands, an entry for that key counts only if
  // its lease epoch is above the prune's.
  if (!proven.empty()) (void)roster.unprune(proven);
  // Admissions before tombstones: a tombstone of the pair held here keeps only its own
  // (earliest) stamp, so a revoke after the re-pairing, coming in the same batch as the
  // admission, would otherwise be dropped and the admission then lift the older one.
  // A revocation's signer must be a live member before this batch: members it brings
  // along cannot vouch for it.
  std::vector<roster::Revocation> vouched;
  for (const auto& r : received.revocations)
    if (!rosteradmit::refusal(roster, r)) vouched.push_back(r);
  for (const auto& m : received.members) roster.take_heard(m);
  // An admission only ever lifts a prune, so a count tells whether one did.
  const size_t pruned = roster.prunes.size();
  // If 3 prunes stood before this loop and 2 after it, an admission lifted one, and the members
  // are offered again because take_heard may have turned that key's entry away the first time.
  // Offering the others twice changes nothing, as the larger lease epoch wins.
  for (const auto& a : received.admissions) (void)rosteradmit::take(roster, a);
  // A key pruned here that paired again since: its entries in this batch count now.
  if (roster.prunes.size() < pruned)
    for (const auto& m : received.members) roster.take_heard(m);
  for (const auto& r : vouched) (void)rosteradmit::take(roster, r);
  // Tombstones come last so that outdated() also sees the admissions just taken from this same
  // batch.
  for (const auto& t : received.tombstones)
    if (!rosteradmit::outdated(roster, t)) roster.tombstone(t.subnet, t.pubkey_hex, t.stamp);
}

namespace {

// Seeds are handed around as raw bytes in a string_view, while the store's records hold them as
// hex.
std::string hex_of(std::string_view seed) {
  return subnet::seed_to_hex(std::span(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()));
}

}  // namespace

bool adopt_seed(subnet::SubnetStore& store, std::string_view name, std::string_view seed, uint64_t epoch) {
  // The length is checked before the bytes become hex, so a seed of another size cannot get into a
  // record.
  if (seed.size() != subnet::SEED_BYTES) return false;
  for (auto& r : store.subnets) {
    if (r.name != name) continue;
    // With epoch 7 held, 8 or 12 is adopted, while 6 and 7 are refused. A different seed at the
    // same epoch is a tie and is settled by adopt_tied_seed.
    if (epoch <= r.epoch) return false;
    subnet::advance_seed(r, hex_of(seed), epoch);
    return true;
  }
  return false;
}

// Two equal seeds give equal digests, for which the comparison is false, so a seed does not win
// against itself.
bool tie_wins(std::string_view seed, std::string_view held) {
  const auto a = paircrypto::sha256(seed), b = paircrypto::sha256(held);
  return std::ranges::lexicographical_compare(a, b);
}

bool adopt_tied_seed(subnet::SubnetStore& store, std::string_view name, std::string_view seed, uint64_t epoch) {
  if (seed.size() != subnet::SEED_BYTES) return false;
  for (auto& r : store.subnets) {
    if (r.name != name) continue;
    auto held = r.seed_bytes();
    // A held seed that does not decode cannot be compared, so the record is left as it is.
    if (!held || epoch != r.epoch) return false;
    // Both results are worked out before the wipe, because the views point into the held buffer.
    const bool same = pairbytes::view(*held) == seed;
    const bool wins = tie_wins(seed, pairbytes::view(*held));
    paircrypto::wipe(held->data(), held->size());
    // Without this return an identical seed would count as a loser below and be passed to
    // keep_older while it is still the current one.
    if (same) return false;
    if (wins) {
      subnet::lose_tie(r, hex_of(seed));
      return true;
    }
    // The peer's seed lost: kept, so a node that took it and went away can prove it here.
    subnet::keep_older(r, hex_of(seed), epoch);
    return false;
  }
  return false;
}

void schedule_heard_revokes(const StorePaths& paths, const roster::RosterStore& before,
                            const roster::RosterStore& after) {
  if (paths.rotation.empty() || before.tombstones == after.tombstones) return;
  std::string own_hex;
  // If the node key cannot be read, own_hex stays empty and revokes_heard has no key by which to
  // tell this node's own tombstones apart.
  if (auto key = nodeid::read_node_key_at(paths.node_key)) own_hex = identity::pubkey_hex(identity::public_key(*key));
  const auto heard = rotation::revokes_heard(before, after, own_hex);
  if (heard.empty()) return;
  const auto now_ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count());
  auto opened = rotation::schedule_heard(paths.subnets, paths.rotation, heard, now_ms);
  if (!opened) return;
  // Loaded after the scheduling to report each subnet's epoch; a subnet no longer in the store is
  // passed over without a message.
  const auto store = subnet::SubnetStore::load_at(paths.subnets);
  for (const auto& name : *opened)
    if (const auto* rec = store.get(name))
      fmt::print(stderr, "SEED_ROTATION_HEARD:{}: epoch {} (a member revoked a node this node still counted as one; "
                 "its seed may have reached that node, so a rotation is scheduled)\n", name, rec->epoch);
}

// The mutex is created on first use and is not recursive: code that holds it must not call the
// roster_source, roster_sink or admission hook, since each locks it again.
std::mutex& roster_mutex() {
  static std::mutex mu;
  return mu;
}

GateHooks store_hooks(StorePaths paths) {
  // Owned jointly by the hooks that capture it, so it outlives this call. mu covers the seed
  // hooks' updates of the subnet file, and proved_mu covers the map alone.
  struct Shared {
    StorePaths paths;
    std::mutex mu;
    // (subnet, peer) -> the older generation it last proved; in memory, a few at most.
    std::mutex proved_mu;
    std::map<std::pair<std::string, std::string>, uint64_t> proved;
    // The last roster lock failure logged (under roster_mutex), so a lasting one is told once.
    std::string lock_fail;
  };
  auto shared = std::make_shared<Shared>(std::move(paths));
  GateHooks h;
  h.roster_source = [shared](const SubnetSet& verified, const std::any&) {
    std::lock_guard lock(roster_mutex());
    return roster_for(roster::RosterStore::load_at(shared->paths.roster), verified);
  };
  h.roster_sink = [shared](RosterLists received, std::string_view proven) {
    if (received.empty() && proven.empty()) return;
    std::lock_guard lock(roster_mutex());
    // Taken after the mutex and held until the hook returns, so load, merge and save form one step
    // for other processes that take it too. Without it nothing is merged and the received lists
    // are dropped.
    const auto file_lock = roster::change_lock(shared->paths.roster);
    if (!file_lock) {
      // Failures X, X, Y print X once and Y once. A successful lock clears the memory, so a later
      // X is told again.
      if (file_lock.error() != shared->lock_fail) fmt::print(stderr, "ROSTER_MERGE_FAIL: {}\n", file_lock.error());
      shared->lock_fail = file_lock.error();
      return;
    }
    shared->lock_fail.clear();
    auto roster = roster::RosterStore::load_at(shared->paths.roster);
    // The copy serves twice: an unchanged roster is not written back, and schedule_heard_revokes
    // compares the tombstones of both.
    const auto before = roster;
    roster_merge(roster, received, proven);
    if (roster == before) return;
    (void)roster.save_at(shared->paths.roster);
    schedule_heard_revokes(shared->paths, before, roster);
  };
  h.admission = [shared](std::string_view subnet, std::string_view peer_hex) {
    std::lock_guard lock(roster_mutex());
    // The file is read on each call, so a revoke saved by another process counts from the next
    // question on.
    return roster_admission(roster::RosterStore::load_at(shared->paths.roster), subnet, peer_hex);
  };
  // Whether the seed was adopted and saved; a record changed otherwise is saved too.
  auto sink = [shared](auto adopt) {
    return [shared, adopt](std::string_view subnet, std::string_view seed, uint64_t epoch) {
      std::lock_guard lock(shared->mu);
      // Stays false if update_at fails before it runs the change. Both this flag and a successful
      // save are needed for true, so a seed that was adopted but not saved is not reported.
      bool adopted = false;
      auto saved = subnet::update_at(shared->paths.subnets,
                                     [&](subnet::SubnetStore& store) { adopted = adopt(store, subnet, seed, epoch); });
      return saved.has_value() && adopted;
    };
  };
  h.proved = [shared](std::string_view subnet, std::string_view peer_hex, std::optional<uint64_t> epoch) {
    std::lock_guard lock(shared->proved_mu);
    std::pair<std::string, std::string> key{subnet, peer_hex};
    if (!epoch) {
      shared->proved.erase(key);
      return;
    }
    // Bounds the memory: at 1024 pairs the whole map is emptied before the new one goes in. For a
    // forgotten pair proved_last returns nullopt until that peer proves an older generation again.
    if (shared->proved.size() >= 1024) shared->proved.clear();
    shared->proved[std::move(key)] = *epoch;
  };
  h.proved_last = [shared](std::string_view subnet, std::string_view peer_hex) -> std::optional<uint64_t> {
    std::lock_guard lock(shared->proved_mu);
    auto it = shared->proved.find({std::string(subnet), std::string(peer_hex)});
    if (it == shared->proved.end()) return std::nullopt;
    return it->second;
  };
  h.seed_sink = [adopt = sink(adopt_seed)](std::string_view subnet, std::string_view seed, uint64_t epoch) {
    (void)adopt(subnet, seed, epoch);
  };
  h.tie_sink = [shared, adopt = sink(adopt_tied_seed)](std::string_view subnet, std::string_view seed, uint64_t epoch) {
    // The trigger is written after the save, so whoever reacts to it finds the winning seed in the
    // store. A peer's seed that lost may have changed the record too, but it drops no trigger.
    if (adopt(subnet, seed, epoch) && !shared->paths.tie_trigger.empty())
      (void)atomic::write_atomic(shared->paths.tie_trigger, "");
  };
  return h;
}

}  // namespace qiv::seedproofx
