// The address a node is dialled by, and the refusal of one told of another node.
#include <gtest/gtest.h>

#include "net/endpoint_addr.h"
#include "net/roster_addr.h"

namespace qiv::rosteraddr {
namespace {

// A fresh random key on each call, so two calls name two different nodes.
std::string a_node() { return identity::pubkey_hex(identity::public_key(identity::generate_secret())); }

Json addr_of(const std::string& node, const std::string& at) {
  auto key = identity::pubkey_from_hex(node);
  EXPECT_TRUE(key);
  return endpoint::addr_to_json(endpoint::EndpointAddr{*key, {endpoint::TransportAddr{endpoint::TransportAddr::Kind::Ip, at}}});
}

// A roster address that names another node is an error, not a reason to try the next source: in
// the fourth case the kept address is good, yet the dial is still refused.
TEST(RosterAddr, TheRosterThenTheKeptAddressThenTheIdAloneAndNoneThatNamesAnotherNode) {
  const std::string m = a_node(), other = a_node();
  struct Case {
    std::optional<Json> roster, kept;
    std::string want;  // the address's socket, "id" for the id alone, else the error
  };
  const std::string wrong = "the address reached " + other + ", not this member";
  const Case cases[] = {
      {addr_of(m, "10.0.0.1:1"), addr_of(m, "10.0.0.2:2"), "10.0.0.1:1"},
      {std::nullopt, addr_of(m, "10.0.0.2:2"), "10.0.0.2:2"},
      {std::nullopt, std::nullopt, "id"},
      {addr_of(other, "10.0.0.1:1"), addr_of(m, "10.0.0.2:2"), wrong},
      {std::nullopt, addr_of(other, "10.0.0.2:2"), wrong},
      // Not an address at all: the dial refuses it in its own words.
      {Json("junk"), std::nullopt, "junk"},
  };
  for (const auto& c : cases) {
    roster::RosterStore roster;
    roster.record_member("home", m, "m", "m-1", c.roster, "2026-01-01T00:00:00Z", 1);
    peeraddrs::PeerAddrStore kept;
    // Filed under m even when the address inside names the other node, which is how the fifth case
    // reaches the check on kept addresses.
    if (c.kept) kept.addrs[m] = *c.kept;
    auto got = dial_addr(roster, kept, m);
    // Stays empty if the result parses but carries an id other than m, so a wrong node fails the
    // comparison below instead of passing on its socket alone.
    std::string text;
    if (!got) text = got.error();
    else if (got->is_string()) text = got->get<std::string>();
    else if (auto a = endpoint::addr_from_json(*got); a && identity::pubkey_hex(a->id) == m)
      text = a->addrs.empty() ? "id" : a->addrs[0].value;
    EXPECT_EQ(text, c.want) << c.want;
  }
  // Valid hex but far too short for a key, so it is refused even with both stores empty.
  EXPECT_EQ(dial_addr({}, {}, "beef").error(), "not a node key");
}

// No value means the right node was reached. The second argument is the node reached, the one the
// error names, in the same words dial_addr uses.
TEST(RosterAddr, AReachedNodeIsTheMeantOneWhateverTheCaseOfItsHex) {
  const std::string m = a_node(), other = a_node();
  EXPECT_EQ(reached_other(m, m), std::nullopt);
  std::string upper = m;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  EXPECT_EQ(reached_other(upper, m), std::nullopt);
  EXPECT_EQ(reached_other(m, other), "the address reached " + other + ", not this member");
}

}  // namespace
}  // namespace qiv::rosteraddr
