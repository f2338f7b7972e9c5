/*
 * Signs, checks and stores the two signed records that settle whether a node key belongs to a
 * subnet. Both kinds pass signed_refusal() and then a comparison with what the store already
 * holds; take() changes the store only when refusal() returns nothing, then replaces the pair's
 * old record and brings the tombstones in line. Order between records is decided by their stamps
 * alone, so admission_stamp() and revoke_stamp() give out values above those they must beat.
 * Nothing is kept between calls: the roster passed in is the only state.
 */
#include "net/roster_admission.h"

#include <algorithm>
#include <cstring>

#include "net/pair_bytes.h"
#include "store/epoch.h"

namespace qiv::rosteradmit {

namespace {

constexpr std::string_view kTag = "qiv roster admission v1";
constexpr std::string_view kRevocationTag = "qiv roster revocation v1";
// Far beyond any clock (the year 33658): a stamp past it reads as no time, so the stamps
// derived from one (one more) never wrap.
constexpr uint64_t kLatestStamp = 1'000'000'000'000'000;

// Text that does not parse and a number past kLatestStamp both give none, so callers treat a
// far-future stamp like a garbled one. The limit itself still reads.
std::optional<uint64_t> ms_of(std::string_view stamp) {
  auto ms = epoch::parse_counter(stamp);
  if (ms && *ms > kLatestStamp) return std::nullopt;
  return ms;
}

// a is stamped strictly after b; false when either does not read.
bool later(std::string_view a, std::string_view b) {
  // Compared as numbers: as text, "9" would sort after "10".
  auto x = ms_of(a), y = ms_of(b);
  return x && y && *x > *y;
}

const roster::Tombstone* tombstone_of(const roster::RosterStore& roster, std::string_view subnet,
                                      std::string_view pubkey) {
  // The result points into the roster's own list, so it must be used before that list changes.
  for (const auto& t : roster.tombstones)
    if (t.subnet == subnet && t.pubkey_hex == pubkey) return &t;
  return nullptr;
}

// The lengths keep neighbouring fields apart: without them subnet "ab" with key "c" would give the
// same bytes as "a" with "bc". The order of the parts belongs to the signature too; changing it
// makes signatures already given out fail.
std::string tagged_text(std::string_view tag, std::string_view subnet, std::string_view pubkey,
                        std::string_view stamp, std::string_view signer) {
  std::string out;
  pairbytes::put_lp(out, tag);
  for (std::string_view part : {subnet, pubkey, stamp, signer}) pairbytes::put_lp(out, part);
  return out;
}

// Hex because the record carries its signature as text; signed_refusal() turns it back into bytes.
std::string signature_of(const identity::SecretKey& key, const std::string& text) {
  const auto sig = identity::sign(key, text);
  return identity::to_hex(std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size()));
}

// The checks an admission and a revocation share: a stamp that reads, a signer that is
// a live member here and not the node named, and a signature that checks out.
template <class R>
std::optional<std::string> signed_refusal(const roster::RosterStore& roster, const R& r, std::string_view tag,
                                          std::string_view self_text) {
  // The plain checks come before the signature's. This one also means that when refusal() later
  // finds the record not newer, the cause is not an unreadable stamp of its own.
  if (!ms_of(r.stamp)) return "its stamp is no time";
  if (r.signer == r.pubkey_hex) return std::string(self_text);
  if (!roster.is_member(r.subnet, r.signer)) return "its signer is no live member of the subnet here";
  auto key = identity::pubkey_from_hex(r.signer);
  auto sig = identity::from_hex(r.signature);
  // The size must be settled before the copy below, which reads 64 bytes whatever was decoded.
  if (!key || !sig || sig->size() != 64) return "its signature does not read";
  std::array<uint8_t, 64> bytes{};
  std::memcpy(bytes.data(), sig->data(), bytes.size());
  // The text is rebuilt from the record's own fields, so altering one after signing fails here.
  // The tag is that of the kind being checked, so an admission's signature does not pass for a
  // revocation's.
  if (!identity::verify(*key, tagged_text(tag, r.subnet, r.pubkey_hex, r.stamp, r.signer), bytes))
    return "its signature does not check out";
  return std::nullopt;
}

}  // namespace

std::string signed_text(std::string_view subnet, std::string_view pubkey, std::string_view stamp,
                        std::string_view signer) {
  return tagged_text(kTag, subnet, pubkey, stamp, signer);
}

roster::Admission sign(const identity::SecretKey& key, std::string_view subnet, std::string_view pubkey,
                       uint64_t stamp_ms) {
  // The signer is derived from the key, so the two cannot disagree. The signature starts empty and
  // is made from the fields as stored.
  roster::Admission a{std::string(pubkey), std::string(subnet), std::to_string(stamp_ms),
                      identity::pubkey_hex(identity::public_key(key)), {}};
  a.signature = signature_of(key, signed_text(a.subnet, a.pubkey_hex, a.stamp, a.signer));
  return a;
}

std::optional<std::string> refusal(const roster::RosterStore& roster, const roster::Admission& a) {
  if (auto why = signed_refusal(roster, a, kTag, "a node cannot admit itself")) return why;
  // An equal stamp is refused as well: with 1000 held, another 1000 is turned away and 1001
  // passes, so the same admission arriving twice is taken once.
  if (const roster::Admission* held = roster.admission(a.subnet, a.pubkey_hex); held && !later(a.stamp, held->stamp))
    return "a newer admission of the node is held";
  return std::nullopt;
}

roster::Revocation sign_revocation(const identity::SecretKey& key, std::string_view subnet, std::string_view pubkey,
                                   std::string_view stamp) {
  // The stamp is copied as given and not checked here; text that is no time would be signed and
  // then turned away by refusal().
  roster::Revocation r{std::string(pubkey), std::string(subnet), std::string(stamp),
                       identity::pubkey_hex(identity::public_key(key)), {}};
  r.signature = signature_of(key, tagged_text(kRevocationTag, r.subnet, r.pubkey_hex, r.stamp, r.signer));
  return r;
}

std::optional<std::string> refusal(const roster::RosterStore& roster, const roster::Revocation& r) {
  if (auto why = signed_refusal(roster, r, kRevocationTag, "a node cannot revoke itself")) return why;
  // Judged as the tombstone it would become, so both follow one rule. A tie goes to the
  // revocation: an admission stamped 1000 outdates one of 999, not one of 1000.
  if (outdated(roster, roster::Tombstone{r.pubkey_hex, r.subnet, r.stamp}))
    return "the node paired again after it";
  if (const roster::Revocation* held = roster.revocation(r.subnet, r.pubkey_hex); held && !later(r.stamp, held->stamp))
    return "a newer revocation of the node is held";
  return std::nullopt;
}

bool take(roster::RosterStore& roster, const roster::Revocation& r) {
  if (refusal(roster, r)) return false;
  std::erase_if(roster.revocations,
                [&](const roster::Revocation& h) { return h.subnet == r.subnet && h.pubkey_hex == r.pubkey_hex; });
  roster.revocations.push_back(r);
  // The pair's admission may stay in the store: were it newer than this stamp, refusal() would
  // have stopped the revocation, so it cannot outdate the tombstone set here.
  roster.tombstone(r.subnet, r.pubkey_hex, r.stamp);
  return true;
}

bool take(roster::RosterStore& roster, const roster::Admission& a) {
  if (refusal(roster, a)) return false;
  std::erase_if(roster.admissions,
                [&](const roster::Admission& h) { return h.subnet == a.subnet && h.pubkey_hex == a.pubkey_hex; });
  roster.admissions.push_back(a);
  // The admission is kept even when it lifts nothing. Against a tombstone of 2000, one stamped
  // 1500 is stored and the tombstone stands; one of 2001 removes it.
  if (const roster::Tombstone* t = tombstone_of(roster, a.subnet, a.pubkey_hex); t && later(a.stamp, t->stamp))
    roster.remove_tombstone(a.subnet, a.pubkey_hex);
  // Pruned here as dead, and paired again since: alive after all.
  if (const roster::Prune* p = roster.pruned(a.pubkey_hex); p && later(a.stamp, p->stamp))
    roster.unprune(a.pubkey_hex);
  // The revocation it undoes goes with the tombstone: nobody is to be handed it again.
  std::erase_if(roster.revocations, [&](const roster::Revocation& r) {
    // A revocation with the same or a later stamp stays, just as its tombstone does.
    return r.subnet == a.subnet && r.pubkey_hex == a.pubkey_hex && later(a.stamp, r.stamp);
  });
  return true;
}

bool outdated(const roster::RosterStore& roster, const roster::Tombstone& t) {
  const roster::Admission* a = roster.admission(t.subnet, t.pubkey_hex);
  const roster::Rejoin* r = roster.rejoin(t.subnet, t.pubkey_hex);
  // Either record is enough. A missing one counts as not newer.
  return (a && later(a->stamp, t.stamp)) || (r && later(r->stamp, t.stamp));
}

bool note_rejoin(roster::RosterStore& roster, std::string_view subnet, std::string_view own, uint64_t now_ms) {
  // A first pairing leaves no note, as there is no older tombstone for it to outlive.
  if (!roster.member(subnet, own) && !roster.is_tombstoned(subnet, own)) return false;
  // Raised above the tombstone and admission first, then above the earlier note, so notes keep
  // rising even if the clock was set back. At 5000, with a tombstone of 7000 and a note of 9000,
  // this gives 7001 and the next step 9001.
  uint64_t at = admission_stamp(roster, subnet, own, now_ms);
  if (const roster::Rejoin* r = roster.rejoin(subnet, own))
    if (auto ms = ms_of(r->stamp)) at = std::max(at, *ms + 1);
  std::erase_if(roster.rejoins, [&](const roster::Rejoin& r) { return r.subnet == subnet && r.pubkey_hex == own; });
  roster.rejoins.push_back({std::string(own), std::string(subnet), std::to_string(at)});
  return true;
}

uint64_t admission_stamp(const roster::RosterStore& roster, std::string_view subnet, std::string_view pubkey,
                         uint64_t now_ms) {
  // The clock is only the lower bound. At 5000 with a tombstone of 7000 and an admission of 8000
  // the result is 8001; passing the admission matters too, since refusal() turns away one that is
  // not newer than the one held. Stamps that do not read are ignored.
  uint64_t at = now_ms;
  if (const roster::Tombstone* t = tombstone_of(roster, subnet, pubkey))
    if (auto ms = ms_of(t->stamp)) at = std::max(at, *ms + 1);
  if (const roster::Admission* a = roster.admission(subnet, pubkey))
    if (auto ms = ms_of(a->stamp)) at = std::max(at, *ms + 1);
  return at;
}

uint64_t revoke_stamp(const roster::RosterStore& roster, std::string_view subnet, std::string_view pubkey,
                      uint64_t now_ms) {
  // With an admission of 8000 and a clock at 5000 the revoke gets 8001; left at 5000, outdated()
  // would count it as already undone.
  uint64_t at = now_ms;
  if (const roster::Admission* a = roster.admission(subnet, pubkey))
    if (auto ms = ms_of(a->stamp)) at = std::max(at, *ms + 1);
  return at;
}

}  // namespace qiv::rosteradmit
