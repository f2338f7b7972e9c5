// The roster feed as a daemon serves it: a member's roster merged by the roster's rules
// within what the sender may speak for, and an ask answered with this node's roster on
// a stream of its own. Every address named is on loopback, so whatever the daemons dial
// stays on this machine.
#include <gtest/gtest.h>

#include "daemon/peer/rosterfeed.h"
#include "net/roster_feed.h"
#include "net/seedgate_store.h"
#include "peer_node.h"
#include "store/roster.h"
#include "store/subnet.h"

namespace qiv::peer::rosterfeedtest {
namespace {

using namespace peertest;

const std::string kX(64, 'c'), kY(64, 'd'), kZ(64, 'e');

roster::RosterEntry entry(const std::string& id, const std::string& subnet, uint64_t lease, const std::string& at) {
  return roster::RosterEntry{id, subnet, "", "", Json::parse(R"({"id":")" + id + R"(","addrs":[{"Ip":")" + at + R"("}]})"),
                             "1", lease};
}

void hold(const fs::path& home, std::initializer_list<const char*> names, const roster::RosterStore& r) {
  subnet::SubnetStore s;
  for (const char* n : names) s.subnets.push_back(subnet::SubnetRecord{n, std::string(40, 'a'), 0, {}, {}, "", false});
  ASSERT_TRUE(s.save_at(home / "identity" / "subnet.json"));
  ASSERT_TRUE(r.save_at(home / "identity" / "roster.json"));
}

roster::RosterStore roster_of(const Node& n) { return roster::RosterStore::load_at(n.home() / "identity" / "roster.json"); }

bool soon(const std::function<bool()>& f) {
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

TEST(RosterFeedServe, AMembersNewerEntriesAreMergedWithinItsSubnets) {
  Node b(true), a(false), stranger(false);
  roster::RosterStore r;
  r.record_member("home", a.node(), "", "", std::nullopt, "1", 1);
  r.members.push_back(entry(kX, "home", 1, "127.0.0.1:1000"));
  hold(b.home(), {"home"}, r);

  seedproofx::RosterLists sent;
  sent.members = {entry(kX, "home", 5, "127.0.0.1:2000"), entry(kY, "work", 1, "127.0.0.1:1001")};
  sent.tombstones = {roster::Tombstone{kZ, "home", "7"}};
  (void)exchange(a, b.addr(), rosterfeed::encode(sent, false));
  auto got = roster_of(b);
  ASSERT_TRUE(got.member("home", kX));
  EXPECT_EQ(*got.member("home", kX), sent.members[0]);
  EXPECT_FALSE(got.member("work", kY));  // a subnet this node does not hold
  EXPECT_TRUE(got.is_tombstoned("home", kZ));

  // An older entry changes nothing; a node that is no member here speaks for nobody.
  (void)exchange(a, b.addr(), rosterfeed::encode({{entry(kX, "home", 4, "127.0.0.1:3000")}, {}}, false));
  (void)exchange(stranger, b.addr(), rosterfeed::encode({{entry(kX, "home", 9, "127.0.0.1:4000")}, {}}, false));
  EXPECT_EQ(*roster_of(b).member("home", kX), sent.members[0]);
}

TEST(RosterFeedServe, AnAskIsAnsweredWithThisNodesRoster) {
  Node b(true), a(true);
  roster::RosterStore on_b;
  on_b.record_member("home", a.node(), "", "", std::nullopt, "1", 1);
  on_b.members.push_back(entry(kX, "home", 3, "127.0.0.1:2000"));
  hold(b.home(), {"home"}, on_b);
  roster::RosterStore on_a;
  on_a.record_member("home", b.node(), "", "", std::nullopt, "1", 1);
  on_a.members.push_back(entry(kX, "home", 1, "127.0.0.1:1000"));
  hold(a.home(), {"home"}, on_a);

  (void)exchange(a, b.addr(), rosterfeed::encode(seedproofx::roster_for(on_a, {"home"}), true));
  EXPECT_TRUE(soon([&] {
    const auto roster = roster_of(a);  // the entry points into it
    const auto* x = roster.member("home", kX);
    return x && x->lease_epoch == 3;
  })) << roster_of(a).members.size();
}

}  // namespace
}  // namespace qiv::peer::rosterfeedtest
