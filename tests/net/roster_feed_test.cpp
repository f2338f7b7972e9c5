// The roster feed's records and what a receiver takes of them, without a network.
#include "net/roster_feed.h"

#include <gtest/gtest.h>

namespace qiv::rosterfeed {
namespace {

// 64 characters each, the length of a 32-byte key in hex, and different from one another, so a
// check on pubkey_hex tells which entry came through.
const std::string kA(64, 'a'), kB(64, 'b'), kC(64, 'c');

// Only the key, subnet, lease and address vary. The other fields are fixed, so two calls with the
// same arguments build equal entries.
roster::RosterEntry member(const std::string& id, const std::string& subnet, uint64_t lease,
                           std::optional<Json> address = std::nullopt) {
  return roster::RosterEntry{id, subnet, "label", "machine", std::move(address), "100", lease};
}

TEST(RosterFeed, MembersAndTombstonesRoundTrip) {
  RosterLists lists;
  // One member has an address and one has none, with a lease of 0, so the comparison below also
  // shows that a missing address stays missing.
  lists.members = {member(kA, "home", 3, Json::parse(R"({"id":"x","addrs":[{"Ip":"10.0.0.1:5"}]})")),
                   member(kB, "home", 0)};
  lists.tombstones = {roster::Tombstone{kC, "home", "1700000000000"}};
  for (bool ask : {false, true}) {
    const std::string text = encode(lists, ask);
    // Pins the header as the first line, byte for byte with its newline, for both values of ask.
    EXPECT_TRUE(text.starts_with(ask ? R"({"kind":"roster","ask":true})" "\n" : R"({"kind":"roster","ask":false})" "\n"))
        << text;
    auto back = decode(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, (RosterFeed{ask, lists}));
  }
  // An empty roster is a header alone.
  auto empty = decode(encode({}, false));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->lists.members.empty() && empty->lists.tombstones.empty());
}

// decode drops a bad line and goes on with the next. Of the six member or other lines after the
// header, the encoded one and kB's survive, hence a size of 2.
TEST(RosterFeed, LinesItDoesNotKnowAreSkipped) {
  std::string text = encode({{member(kA, "home", 1)}, {}}, false);
  text += R"({"kind":"member","subnet":"home"})" "\n";         // no pubkey: no member
  text += R"({"kind":"relay-hint","url":"https://r/"})" "\n";  // a later build's line
  text += "not json\n";
  // A whole member line with empty texts and a key nobody asked for, which must not cost the
  // member.
  text += R"({"kind":"member","pubkey_hex":")" + kB +
          R"(","subnet":"home","label":"","machine_id":"","last_seen":"1","lease_epoch":2,"extra":1})" "\n";
  text += R"({"kind":"member","pubkey_hex":"half)";  // not whole: never read
  auto back = decode(text);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->lists.members.size(), 2u);
  EXPECT_EQ(back->lists.members[1].pubkey_hex, kB);
  EXPECT_EQ(back->lists.members[1].lease_epoch, 2u);

  // Without a roster header on the first line there is no feed at all: empty text, another kind,
  // and a header that comes second each give nothing.
  EXPECT_FALSE(decode(""));
  EXPECT_FALSE(decode(R"({"kind":"row"})" "\n"));
  EXPECT_FALSE(decode(R"({"kind":"member","pubkey_hex":"x"})" "\n" R"({"kind":"roster"})" "\n"));
}

TEST(RosterFeed, AReceiverTakesOnlySubnetsItHoldsWhereTheSenderIsAMember) {
  roster::RosterStore here;
  // kA is put in both subnets and then tombstoned in lab, so being held here is not enough for
  // lab: the sender must also be live in it.
  here.members = {member(kA, "home", 1), member(kA, "lab", 1), member(kB, "home", 1)};
  here.tombstone("lab", kA, "5");
  RosterLists got;
  got.members = {member(kC, "home", 4), member(kC, "lab", 4), member(kC, "work", 4)};
  got.tombstones = {roster::Tombstone{kB, "home", "9"}, roster::Tombstone{kB, "work", "9"}};
  got.admissions = {roster::Admission{kB, "lab", "9", kA, "sig"}, roster::Admission{kB, "home", "9", kA, "sig"}};
  // kA: a member of home, tombstoned in lab; "work" is not held here.
  auto taken = admitted(got, here, {"home", "lab"}, kA);
  ASSERT_EQ(taken.admissions.size(), 1u);
  EXPECT_EQ(taken.admissions[0].subnet, "home");
  ASSERT_EQ(taken.members.size(), 1u);
  EXPECT_EQ(taken.members[0].subnet, "home");
  ASSERT_EQ(taken.tombstones.size(), 1u);
  EXPECT_EQ(taken.tombstones[0].subnet, "home");
  // The feed itself lists kC in home and lab, but the sender's standing is read from this side's
  // store, where kC is not a member.
  EXPECT_TRUE(admitted(got, here, {"home", "lab"}, kC).members.empty());
}

TEST(RosterFeed, TheDeltaIsWhatIsNewOrChanged) {
  roster::RosterStore before;
  before.members = {member(kA, "home", 1), member(kB, "home", 1)};
  auto after = before;
  // Index 1 is kB. Its lease and address both change, yet it must come out as one entry.
  after.members[1].lease_epoch = 2;
  after.members[1].address = Json::parse(R"({"id":"x","addrs":[]})");
  // A lease of 0 shows that a new member counts because its key is new, not because its lease
  // rose.
  after.members.push_back(member(kC, "home", 0));
  after.tombstone("home", kA, "7");
  const roster::Admission readmitted{kC, "home", "9", kB, "sig"};
  after.admissions.push_back(readmitted);
  auto d = delta(before, after);
  // kB changed and kC is new. kA's entry did not change, so it appears through its tombstone
  // alone.
  ASSERT_EQ(d.members.size(), 2u);
  EXPECT_EQ(d.members[0].pubkey_hex, kB);
  EXPECT_EQ(d.members[1].pubkey_hex, kC);
  EXPECT_EQ(d.tombstones, after.tombstones);
  EXPECT_EQ(d.admissions, after.admissions);
  EXPECT_TRUE(delta(after, after).empty());

  // What may go to one peer: the subnets it is a live member of.
  roster::RosterStore r;
  r.members = {member(kB, "home", 1), member(kB, "lab", 1)};
  r.tombstone("lab", kB, "3");
  // The records are about kC and kA, neither of them in r: what decides is the receiver's standing
  // in the record's subnet, not that of the key the record names.
  RosterLists lists{{member(kC, "home", 1), member(kC, "lab", 1)},
                    {roster::Tombstone{kC, "lab", "4"}},
                    {roster::Admission{kA, "lab", "5", kC, "sig"}, roster::Admission{kA, "home", "5", kC, "sig"}}};
  auto to_b = for_peer(lists, r, kB);
  ASSERT_EQ(to_b.members.size(), 1u);
  EXPECT_EQ(to_b.members[0].subnet, "home");
  // The one tombstone is for lab, where kB is itself tombstoned, so it is held back.
  EXPECT_TRUE(to_b.tombstones.empty());
  ASSERT_EQ(to_b.admissions.size(), 1u);
  EXPECT_EQ(to_b.admissions[0].subnet, "home");
}

}  // namespace
}  // namespace qiv::rosterfeed
