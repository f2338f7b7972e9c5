// This node's own roster entries: the address they carry, and the fresh lease that makes
// the owner's newest address win wherever the roster is merged.
#include "daemon/net/pairhost.h"

#include <gtest/gtest.h>

#include "net/seedgate_store.h"

namespace qiv::pairhost {
namespace {

const std::string kOwn(64, 'a');
const std::string kOther(64, 'b');

endpoint::TransportAddr ip(std::string v) { return {endpoint::TransportAddr::Kind::Ip, std::move(v)}; }

endpoint::EndpointAddr own_at(std::vector<endpoint::TransportAddr> addrs) {
  return {identity::public_key(identity::generate_secret()), std::move(addrs)};
}

subnet::SubnetStore subnets(std::initializer_list<const char*> names) {
  subnet::SubnetStore s;
  for (const char* n : names) s.subnets.push_back(subnet::SubnetRecord{n, std::string(40, 'a'), 0, {}, {}, "", false});
  return s;
}

roster::RosterEntry entry(const std::string& id, const std::string& subnet, std::optional<Json> address,
                          uint64_t lease) {
  return roster::RosterEntry{id, subnet, "", "", std::move(address), "1", lease};
}

// A counter handing out n, n+1, ...
std::function<IoResult<uint64_t>()> counter_from(uint64_t n) {
  auto next = std::make_shared<uint64_t>(n);
  return [next]() -> IoResult<uint64_t> { return (*next)++; };
}

TEST(SelfAddress, LeavesOutLoopbackUnlessThereIsNothingElse) {
  auto own = own_at({ip("127.0.0.1:4000"), ip("10.0.0.2:4000"), ip("[::1]:4001"), ip("[fd00::2]:4001")});
  auto a = self_address(own);
  ASSERT_TRUE(a);
  auto back = endpoint::addr_from_json(*a);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->id, own.id);
  EXPECT_EQ(back->addrs, (std::vector{ip("10.0.0.2:4000"), ip("[fd00::2]:4001")}));

  // Bound to loopback only, loopback is where it is.
  auto lo = own_at({ip("127.0.0.1:4000"), ip("[::1]:4001")});
  EXPECT_EQ(endpoint::addr_from_json(*self_address(lo))->addrs, lo.addrs);
  EXPECT_FALSE(self_address(own_at({})));
}

TEST(SelfAddress, SameAddressIgnoresTheOrderOfTransports) {
  auto own = own_at({ip("10.0.0.2:4000"), ip("10.0.1.2:4000")});
  auto swapped = own;
  std::swap(swapped.addrs[0], swapped.addrs[1]);
  EXPECT_TRUE(same_address(endpoint::addr_to_json(own), endpoint::addr_to_json(swapped)));
  auto moved = own;
  moved.addrs[1] = ip("10.0.1.2:4001");
  EXPECT_FALSE(same_address(endpoint::addr_to_json(own), endpoint::addr_to_json(moved)));
  EXPECT_FALSE(same_address(endpoint::addr_to_json(own), std::nullopt));
  EXPECT_TRUE(same_address(std::nullopt, Json(nullptr)));
}

// Each code step's meet has a fresh key and ports: the same hosts, so not logged again;
// a host that came or went is.
TEST(MeetHosts, ANewStepsMeetIsTheSameUnlessTheNodeMoved) {
  const endpoint::TransportAddr relay{endpoint::TransportAddr::Kind::Relay, "qivrelay://10.0.0.9:7443/ab"};
  auto step = own_at({ip("10.0.0.2:4000"), ip("[::1]:4001"), relay});
  auto next = own_at({ip("10.0.0.2:5123"), ip("[::1]:5124"), relay});
  EXPECT_EQ(meet_hosts(step), meet_hosts(next));
  EXPECT_EQ(meet_hosts(step), "10.0.0.2 [::1] qivrelay://10.0.0.9:7443/ab ");
  EXPECT_NE(meet_hosts(step), meet_hosts(own_at({ip("10.0.0.44:5123"), ip("[::1]:5124"), relay})));
  EXPECT_NE(meet_hosts(step), meet_hosts(own_at({ip("10.0.0.2:5123"), ip("[::1]:5124")})));
}

TEST(RefreshSelf, AMovedNodeRewritesItsEntriesAtAFreshLease) {
  roster::RosterStore r;
  auto before = endpoint::addr_to_json(own_at({ip("10.0.0.2:4000")}));
  r.members.push_back(entry(kOwn, "home", before, 7));
  r.members.push_back(entry(kOther, "home", std::nullopt, 0));
  r.members.push_back(entry(kOther, "work", std::nullopt, 0));
  auto now = endpoint::addr_to_json(own_at({ip("10.0.0.2:4100")}));

  ASSERT_TRUE(refresh_self(r, subnets({"home", "work", "empty"}), kOwn, now, 99, counter_from(3)));
  // Above every lease its entries had, though the counter was behind; a subnet nobody
  // is recorded in gets no entry.
  const auto* home = r.member("home", kOwn);
  const auto* work = r.member("work", kOwn);
  ASSERT_TRUE(home && work);
  EXPECT_EQ(home->lease_epoch, 8u);
  EXPECT_EQ(work->lease_epoch, 8u);
  EXPECT_EQ(*home->address, now);
  EXPECT_EQ(*work->address, now);
  EXPECT_EQ(home->last_seen, "99");
  EXPECT_FALSE(r.member("empty", kOwn));

  // Where it already is: nothing changes, the counter is left alone.
  const auto kept = r;
  bool asked = false;
  EXPECT_FALSE(refresh_self(r, subnets({"home", "work"}), kOwn, now, 120, [&]() -> IoResult<uint64_t> {
    asked = true;
    return 50;
  }));
  EXPECT_FALSE(asked);
  EXPECT_EQ(r, kept);
  // No address at all, or a counter that cannot be saved: nothing changes either.
  EXPECT_FALSE(refresh_self(r, subnets({"home"}), kOwn, std::nullopt, 120, counter_from(60)));
  auto elsewhere = endpoint::addr_to_json(own_at({ip("10.0.0.9:1")}));
  EXPECT_FALSE(refresh_self(r, subnets({"home"}), kOwn, elsewhere, 120,
                            []() -> IoResult<uint64_t> { return io_fail(IoKind::Other, "disk full"); }));
  EXPECT_EQ(r, kept);
}

TEST(RefreshSelf, TheOwnersNewestAddressWinsTheMerge) {
  // A member that still holds the owner's old entry, and one that holds the entry the
  // pairing host wrote for it (lease 0), both take the owner's refreshed one.
  auto old_addr = endpoint::addr_to_json(own_at({ip("10.0.0.2:4000")}));
  roster::RosterStore owner;
  owner.members.push_back(entry(kOwn, "home", old_addr, 4));
  owner.members.push_back(entry(kOther, "home", std::nullopt, 0));
  auto new_addr = endpoint::addr_to_json(own_at({ip("10.0.0.2:4200")}));
  ASSERT_TRUE(refresh_self(owner, subnets({"home"}), kOwn, new_addr, 5, counter_from(5)));

  for (uint64_t held_lease : {uint64_t{0}, uint64_t{4}}) {
    roster::RosterStore member;
    member.members.push_back(entry(kOwn, "home", old_addr, held_lease));
    seedproofx::roster_merge(member, seedproofx::roster_for(owner, {"home"}));
    ASSERT_TRUE(member.member("home", kOwn));
    EXPECT_EQ(*member.member("home", kOwn)->address, new_addr) << held_lease;
    // The old one coming back later changes nothing.
    seedproofx::roster_merge(member, {{entry(kOwn, "home", old_addr, 4)}, {}});
    EXPECT_EQ(*member.member("home", kOwn)->address, new_addr) << held_lease;
  }
}

// A joiner the host knew in the subnet pairs again: an admission signed by the host,
// stamped after the tombstone it lifts, that the other members take. A joiner it never
// knew needs none; a key that is not this node's signs nothing.
TEST(Readmit, AKnownJoinerIsReadmittedWithASignedAdmission) {
  const auto host_key = identity::generate_secret();
  const std::string host = identity::pubkey_hex(identity::public_key(host_key));
  roster::RosterStore r;
  r.members = {entry(host, "lab", std::nullopt, 0), entry(kOther, "lab", std::nullopt, 0)};
  r.tombstone("lab", kOther, "5000");
  auto other_member = r;  // a member that still holds the tombstone

  readmit(r, "lab", kOther, host, host_key, 4000);  // the host's clock runs behind
  EXPECT_TRUE(r.is_member("lab", kOther));
  ASSERT_EQ(r.admissions.size(), 1u);
  EXPECT_EQ(r.admissions[0].signer, host);
  EXPECT_EQ(r.admissions[0].stamp, "5001");
  seedproofx::roster_merge(other_member, seedproofx::RosterLists{{}, {}, r.admissions});
  EXPECT_TRUE(other_member.is_member("lab", kOther));

  roster::RosterStore fresh;
  fresh.members = {entry(host, "lab", std::nullopt, 0)};
  readmit(fresh, "lab", kOwn, host, host_key, 4000);
  EXPECT_TRUE(fresh.admissions.empty());

  roster::RosterStore wrong_key = other_member;
  wrong_key.tombstone("lab", kOther, "5000");
  wrong_key.admissions.clear();
  readmit(wrong_key, "lab", kOther, host, identity::generate_secret(), 6000);
  EXPECT_FALSE(wrong_key.is_tombstoned("lab", kOther));
  EXPECT_TRUE(wrong_key.admissions.empty());
  readmit(wrong_key, "lab", kOther, host, std::nullopt, 6000);
  EXPECT_TRUE(wrong_key.admissions.empty());
}

}  // namespace
}  // namespace qiv::pairhost
