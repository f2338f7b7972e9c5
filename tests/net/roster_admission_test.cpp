// The re-admission rule: which signed admissions a roster takes, which tombstones they
// lift, and which tombstones they keep out afterwards.
#include "net/roster_admission.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "net/pair_frames.h"
#include "net/roster_feed.h"
#include "net/seedgate_store.h"

namespace qiv::rosteradmit {
namespace {

using seedproofx::RosterLists;

identity::SecretKey key_of(uint8_t b) {
  std::array<uint8_t, 32> bytes{};
  bytes.fill(b);
  return identity::secret_from_bytes(bytes);
}
std::string id_of(const identity::SecretKey& k) { return identity::pubkey_hex(identity::public_key(k)); }

const identity::SecretKey kHost = key_of(1), kOther = key_of(2), kBack = key_of(3), kStill = key_of(4);
const std::string kHostId = id_of(kHost), kOtherId = id_of(kOther), kBackId = id_of(kBack), kStillId = id_of(kStill);

roster::RosterEntry member(const std::string& id, const std::string& subnet = "lab") {
  return roster::RosterEntry{id, subnet, "", "", std::nullopt, "1", 0};
}

// Four members of "lab"; the host and the other live, kBack and kStill revoked at 1000.
roster::RosterStore revoked_two() {
  roster::RosterStore r;
  for (const auto& id : {kHostId, kOtherId, kBackId, kStillId}) r.members.push_back(member(id));
  r.tombstone("lab", kBackId, "1000");
  r.tombstone("lab", kStillId, "1000");
  return r;
}

TEST(RosterAdmission, WhatATombstonedPairTakesAndWhatItLifts) {
  struct Case {
    const char* what;
    std::function<roster::Admission()> admission;
    std::function<void(roster::RosterStore&)> before;  // a change to the roster first, if any
    bool taken;
    bool lifted;  // kBack live again
  };
  const Case cases[] = {
      {"signed by a live member after the revoke", [] { return sign(kHost, "lab", kBackId, 2000); }, {}, true, true},
      {"stamped before the revoke: kept, lifts nothing", [] { return sign(kHost, "lab", kBackId, 999); }, {}, true,
       false},
      {"stamped at the revoke's own millisecond", [] { return sign(kHost, "lab", kBackId, 1000); }, {}, true, false},
      {"signed by a revoked member", [] { return sign(kStill, "lab", kBackId, 2000); }, {}, false, false},
      {"signed by the revoked node itself", [] { return sign(kBack, "lab", kBackId, 2000); }, {}, false, false},
      {"signed by a stranger to the subnet", [] { return sign(key_of(9), "lab", kBackId, 2000); }, {}, false, false},
      {"signed by a member of another subnet only",
       [] { return sign(kOther, "lab", kBackId, 2000); },
       [](roster::RosterStore& r) { std::erase_if(r.members, [](auto& m) { return m.pubkey_hex == kOtherId; });
                                    r.members.push_back(member(kOtherId, "work")); },
       false, false},
      {"for another subnet", [] { return sign(kHost, "work", kBackId, 2000); }, {}, false, false},
      {"its node key changed after signing",
       [] { auto a = sign(kHost, "lab", kStillId, 2000); a.pubkey_hex = kBackId; return a; }, {}, false, false},
      {"its stamp changed after signing",
       [] { auto a = sign(kHost, "lab", kBackId, 500); a.stamp = "2000"; return a; }, {}, false, false},
      {"its signer named as another member",
       [] { auto a = sign(kHost, "lab", kBackId, 2000); a.signer = kOtherId; return a; }, {}, false, false},
      {"a signature that is no hex",
       [] { auto a = sign(kHost, "lab", kBackId, 2000); a.signature = "zz"; return a; }, {}, false, false},
      {"a stamp that is no time",
       [] { auto a = sign(kHost, "lab", kBackId, 2000); a.stamp = "soon"; return a; }, {}, false, false},
      {"a stamp beyond every clock", [] { return sign(kHost, "lab", kBackId, 18'000'000'000'000'000'000u); }, {},
       false, false},
      {"older than the admission held",
       [] { return sign(kHost, "lab", kBackId, 2000); },
       [](roster::RosterStore& r) { r.admissions.push_back(sign(kOther, "lab", kBackId, 3000)); },
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = revoked_two();
    if (c.before) c.before(r);
    const auto a = c.admission();
    EXPECT_EQ(!refusal(r, a), c.taken);
    EXPECT_EQ(take(r, a), c.taken);
    EXPECT_EQ(r.is_member("lab", kBackId), c.lifted);
    EXPECT_EQ(r.admission("lab", kBackId) && *r.admission("lab", kBackId) == a, c.taken);
    // Whatever it says of kBack, kStill stays out.
    EXPECT_TRUE(r.is_tombstoned("lab", kStillId));
  }
}

TEST(RosterAdmission, AnAdmissionKeepsOlderTombstonesOutAndLetsALaterRevokeIn) {
  auto r = revoked_two();
  RosterLists got;
  got.admissions = {sign(kHost, "lab", kBackId, 2000)};
  seedproofx::roster_merge(r, got);
  ASSERT_TRUE(r.is_member("lab", kBackId));
  // A member that never heard of the re-pairing sends its old tombstone again.
  seedproofx::roster_merge(r, RosterLists{{}, {roster::Tombstone{kBackId, "lab", "1000"}}, {}});
  EXPECT_TRUE(r.is_member("lab", kBackId));
  // The same batch: an admission lifts the older tombstones it came with...
  auto fresh = revoked_two();
  seedproofx::roster_merge(fresh, RosterLists{{}, {roster::Tombstone{kBackId, "lab", "1500"}}, got.admissions});
  EXPECT_TRUE(fresh.is_member("lab", kBackId));
  // ...and a revoke after it, in the same batch, stands where an older tombstone is held.
  auto held = revoked_two();
  seedproofx::roster_merge(held, RosterLists{{}, {roster::Tombstone{kBackId, "lab", "2500"}}, got.admissions});
  EXPECT_FALSE(held.is_member("lab", kBackId));
  // A revoke after the re-pairing stands, on the revoker and wherever it travels.
  const auto at = revoke_stamp(r, "lab", kBackId, 1800);  // the revoker's clock runs behind
  EXPECT_GT(at, 2000u);
  seedproofx::roster_merge(r, RosterLists{{}, {roster::Tombstone{kBackId, "lab", std::to_string(at)}}, {}});
  EXPECT_FALSE(r.is_member("lab", kBackId));
  // And the old admission, sent again, lifts nothing.
  seedproofx::roster_merge(r, got);
  EXPECT_FALSE(r.is_member("lab", kBackId));
}

TEST(RosterAdmission, AHostWhoseClockRunsBehindStillLiftsWhatItRemoved) {
  auto r = revoked_two();
  EXPECT_EQ(admission_stamp(r, "lab", kBackId, 5000), 5000u);
  EXPECT_EQ(admission_stamp(r, "lab", kBackId, 400), 1001u);
  EXPECT_EQ(admission_stamp(r, "lab", kHostId, 400), 400u);
  auto other = revoked_two();
  EXPECT_TRUE(take(other, sign(kHost, "lab", kBackId, admission_stamp(r, "lab", kBackId, 400))));
  EXPECT_TRUE(other.is_member("lab", kBackId));
}

TEST(RosterAdmission, TheFeedCarriesAdmissionsAndTheStoreKeepsThem) {
  RosterLists lists;
  lists.admissions = {sign(kHost, "lab", kBackId, 2000)};
  auto back = rosterfeed::decode(rosterfeed::encode(lists, false));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->lists, lists);
  // The gate's frame has no place for them: an older build reads it as before.
  auto framed = seedproofx::decode_roster(seedproofx::encode_roster(lists));
  ASSERT_TRUE(framed);
  EXPECT_TRUE(framed->empty());

  auto r = revoked_two();
  ASSERT_TRUE(take(r, lists.admissions[0]));
  const auto path = std::filesystem::path(::testing::TempDir()) / "roster-admission.json";
  ASSERT_TRUE(r.save_at(path));
  EXPECT_EQ(roster::RosterStore::load_at(path), r);
  // A store without any writes no admissions key: the file is as older builds wrote it.
  ASSERT_TRUE(revoked_two().save_at(path));
  std::ifstream in(path);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  EXPECT_TRUE(text.find("\"tombstones\"") != std::string::npos) << text;
  EXPECT_EQ(text.find("admissions"), std::string::npos) << text;
}

// kBack paired again (its roster still holding the tombstone it got while revoked): its
// note keeps that tombstone out when a member that has not heard of the re-pairing
// hands it back, before the host's admission arrives; a revoke after it still stands.
// The note stays on this node: neither the gate's lists nor a subnet's copy carry it.
TEST(RosterAdmission, ARejoinNoteKeepsTheOldTombstoneOutOfTheNodeThatPairedAgain) {
  roster::RosterStore first;
  EXPECT_FALSE(note_rejoin(first, "lab", kBackId, 2000));  // its first pairing: nothing to note
  EXPECT_TRUE(first.rejoins.empty());
  first.members.push_back(member(kBackId));  // known there before: a re-pairing, noted at its time
  ASSERT_TRUE(note_rejoin(first, "lab", kBackId, 2000));
  EXPECT_EQ(first.rejoins, (std::vector<roster::Rejoin>{{kBackId, "lab", "2000"}}));

  auto r = revoked_two();
  ASSERT_TRUE(note_rejoin(r, "lab", kBackId, 500));  // its clock runs behind the revoker's
  ASSERT_EQ(r.rejoins.size(), 1u);
  EXPECT_GT(std::stoull(r.rejoins[0].stamp), 1000u);
  ASSERT_TRUE(r.remove_tombstone("lab", kBackId));
  seedproofx::roster_merge(r, RosterLists{{}, {roster::Tombstone{kBackId, "lab", "1000"}}, {}});
  EXPECT_TRUE(r.is_member("lab", kBackId));
  // Only that pair: the other revoked node's tombstone is taken as ever.
  seedproofx::roster_merge(r, RosterLists{{}, {roster::Tombstone{kStillId, "lab", "900"}}, {}});
  EXPECT_TRUE(r.is_tombstoned("lab", kStillId));
  EXPECT_TRUE(seedproofx::roster_for(r, {"lab"}).admissions.empty());
  EXPECT_TRUE(r.for_subnet("lab").rejoins.empty());
  // The host's admission is still taken, and a revoke after the re-pairing stands.
  EXPECT_TRUE(take(r, sign(kHost, "lab", kBackId, 3000)));
  seedproofx::roster_merge(r, RosterLists{{}, {roster::Tombstone{kBackId, "lab", "4000"}}, {}});
  EXPECT_FALSE(r.is_member("lab", kBackId));
  // Kept in the file, once there is one.
  const auto path = std::filesystem::path(::testing::TempDir()) / "roster-rejoin.json";
  ASSERT_TRUE(r.save_at(path));
  EXPECT_EQ(roster::RosterStore::load_at(path), r);
}

// kBack pruned here at 1000 (entries in two subnets, the highest at lease 4): which of
// the entries the other members still hand over bring it back.
TEST(RosterAdmission, APrunedKeyComesBackOnlyWithANewerLeaseOrPairedAgainOrProvingTheSeed) {
  struct Case {
    const char* what;
    uint64_t lease;  // of the entry handed over
    std::optional<roster::Admission> admission;
    bool back;
    std::string proven = {};  // the peer that proved a current seed at the meeting
  };
  const Case cases[] = {
      {"the entry pruned, handed back", 4, std::nullopt, false},
      {"an older entry", 3, std::nullopt, false},
      {"renewed by the node since", 5, std::nullopt, true},
      {"paired again since, in the same batch", 4, sign(kHost, "lab", kBackId, 2000), true},
      {"an admission from before the prune", 4, sign(kHost, "lab", kBackId, 900), false},
      {"handed back by the node itself, which proved the seed", 4, std::nullopt, true, kBackId},
      {"handed back by another member that proved the seed", 4, std::nullopt, false, kOtherId},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    roster::RosterStore r;
    for (const auto& id : {kHostId, kOtherId}) r.members.push_back(member(id));
    auto old = member(kBackId);
    old.lease_epoch = 4;
    r.members.push_back(old);
    old.subnet = "work";
    old.lease_epoch = 2;
    r.members.push_back(old);
    ASSERT_EQ(r.prune(kBackId, "1000"), 2u);
    ASSERT_TRUE(r.pruned(kBackId));
    EXPECT_EQ(r.pruned(kBackId)->lease_epoch, 4u);
    EXPECT_FALSE(r.member("lab", kBackId) || r.member("work", kBackId));
    // Never handed to another node.
    EXPECT_TRUE(r.for_subnet("lab").prunes.empty());

    RosterLists got;
    auto back = member(kBackId);
    back.lease_epoch = c.lease;
    auto other = member(kOtherId);
    other.lease_epoch = 1;
    got.members = {back, other};
    if (c.admission) got.admissions = {*c.admission};
    seedproofx::roster_merge(r, got, c.proven);
    EXPECT_EQ(r.is_member("lab", kBackId), c.back);
    EXPECT_EQ(r.pruned(kBackId) == nullptr, c.back);
    EXPECT_EQ(r.member("lab", kOtherId)->lease_epoch, 1u);  // the others' entries are taken as ever
    // The joiner's merge of the host's roster holds to it too.
    auto joined = r;
    pairing::seed_roster_merge(joined, "work", {back}, {});
    EXPECT_EQ(joined.member("work", kBackId) != nullptr, c.back);
  }
  // Kept in the file.
  roster::RosterStore r;
  r.members.push_back(member(kBackId));
  r.prune(kBackId, "1000");
  const auto path = std::filesystem::path(::testing::TempDir()) / "roster-prune.json";
  ASSERT_TRUE(r.save_at(path));
  EXPECT_EQ(roster::RosterStore::load_at(path), r);
}

// A revocation of kBack, a live member, by kHost: which a roster takes (then kBack is
// tombstoned at its stamp) and which it refuses.
TEST(RosterAdmission, WhatARevocationTakesAndWhatItRefuses) {
  auto live = [] {
    auto r = revoked_two();
    r.remove_tombstone("lab", kBackId);
    return r;
  };
  struct Case {
    const char* what;
    std::function<roster::Revocation()> revocation;
    std::function<void(roster::RosterStore&)> before;
    bool taken;
  };
  const Case cases[] = {
      {"signed by a live member", [] { return sign_revocation(kHost, "lab", kBackId, "2000"); }, {}, true},
      {"signed by a revoked member", [] { return sign_revocation(kStill, "lab", kBackId, "2000"); }, {}, false},
      {"signed by the node itself", [] { return sign_revocation(kBack, "lab", kBackId, "2000"); }, {}, false},
      {"signed by a stranger to the subnet", [] { return sign_revocation(key_of(9), "lab", kBackId, "2000"); }, {},
       false},
      {"for another subnet", [] { return sign_revocation(kHost, "work", kBackId, "2000"); }, {}, false},
      {"its stamp changed after signing",
       [] { auto v = sign_revocation(kHost, "lab", kBackId, "2000"); v.stamp = "2001"; return v; }, {}, false},
      {"an admission's signature under it",
       [] {
         auto a = sign(kHost, "lab", kBackId, 2000);
         return roster::Revocation{a.pubkey_hex, a.subnet, a.stamp, a.signer, a.signature};
       },
       {}, false},
      {"a signature that is no hex",
       [] { auto v = sign_revocation(kHost, "lab", kBackId, "2000"); v.signature = "zz"; return v; }, {}, false},
      {"older than the node's re-admission held",
       [] { return sign_revocation(kHost, "lab", kBackId, "2000"); },
       [](roster::RosterStore& r) { r.admissions.push_back(sign(kOther, "lab", kBackId, 3000)); }, false},
      {"older than the node's own rejoin note",
       [] { return sign_revocation(kHost, "lab", kBackId, "2000"); },
       [](roster::RosterStore& r) { r.rejoins.push_back({kBackId, "lab", "3000"}); }, false},
      {"not newer than the revocation held",
       [] { return sign_revocation(kHost, "lab", kBackId, "2000"); },
       [](roster::RosterStore& r) { r.revocations.push_back(sign_revocation(kOther, "lab", kBackId, "2000")); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = live();
    if (c.before) c.before(r);
    const auto v = c.revocation();
    EXPECT_EQ(!refusal(r, v), c.taken);
    EXPECT_EQ(take(r, v), c.taken);
    EXPECT_EQ(r.is_tombstoned("lab", kBackId), c.taken);
    EXPECT_EQ(r.revocation("lab", kBackId) && *r.revocation("lab", kBackId) == v, c.taken);
  }
  // A signer the same batch brings along cannot vouch for it: only members held before.
  auto r = live();
  RosterLists got;
  got.members = {member(id_of(key_of(9)))};
  got.revocations = {sign_revocation(key_of(9), "lab", kBackId, "2000")};
  seedproofx::roster_merge(r, got);
  EXPECT_TRUE(r.is_member("lab", kBackId));
  // A later re-admission lifts the revocation with the tombstone.
  ASSERT_TRUE(take(r, sign_revocation(kHost, "lab", kBackId, "2000")));
  ASSERT_TRUE(take(r, sign(kOther, "lab", kBackId, 3000)));
  EXPECT_TRUE(r.is_member("lab", kBackId));
  EXPECT_TRUE(r.revocations.empty());
  // The feed carries revocations, and the gate's frame round-trips them.
  RosterLists lists;
  lists.revocations = {sign_revocation(kHost, "lab", kBackId, "2000")};
  auto back = rosterfeed::decode(rosterfeed::encode(lists, false));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->lists, lists);
  EXPECT_EQ(seedproofx::decode_roster(seedproofx::encode_roster(lists)), lists);
}

}  // namespace
}  // namespace qiv::rosteradmit
