#include "daemon/net/key_elsewhere.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/net/net_host.h"

namespace qiv::nethost {
namespace {

TEST(KeyElsewhere, ASupersededReasonNamesBothAddressesOnlyWhenTheyDiffer) {
  EXPECT_EQ(superseded_reason("10.0.0.3:1", "10.0.0.2:1"),
            std::string(kSuperseded) + " (kept the one from 10.0.0.3:1, not this one from 10.0.0.2:1)");
  EXPECT_EQ(superseded_reason("10.0.0.2:1", "10.0.0.2:1"), kSuperseded);
  EXPECT_EQ(superseded_reason("", "10.0.0.2:1"), kSuperseded);
  EXPECT_EQ(superseded_reason("10.0.0.3:1", ""), kSuperseded);
}

TEST(KeyElsewhere, OnlyThePeersOwnWordIsRead) {
  const std::string reason = superseded_reason("[fd00::3]:7", "10.0.0.2:1");
  auto got = parse_superseded("closed by peer: 0 (" + reason + ")");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->there, "[fd00::3]:7");
  EXPECT_EQ(got->here, "10.0.0.2:1");
  for (const std::string& text : std::vector<std::string>{reason, "closed", "closed by peer: 0 (" + std::string(kSuperseded) + ")",
                                 "closed by peer: 0 (" + std::string(kSuperseded) + " (kept the one from , not this one from x))",
                                 "closed by peer: 0 (" + std::string(kSuperseded) + " (kept the one from x"})
    EXPECT_FALSE(parse_superseded(text)) << text;
}

TEST(KeyElsewhere, EachAddressIsLoggedOnceAndTheLatestIsShown) {
  KeyElsewhere k;
  EXPECT_FALSE(k.latest());
  EXPECT_TRUE(k.note("p1", {"a:1", "b:1"}));
  EXPECT_FALSE(k.note("p2", {"a:1", "c:1"}));
  EXPECT_TRUE(k.note("p1", {"d:1", "b:1"}));
  ASSERT_TRUE(k.latest());
  EXPECT_EQ(k.latest()->peer, "p1");
  EXPECT_EQ(k.latest()->there, "d:1");
}

// Only the same two addresses of one key met twice count, the connection kept the
// first time a party again: a node replaced once (it moved), or that moved on again,
// does not.
TEST(KeyElsewhere, APeerIsSeenTwiceOnlyWhenTheSameTwoAddressesMeetAgain) {
  KeyTwice k;
  EXPECT_FALSE(k.note("n1", {"b:1", "a:1"}, {1, 2}));  // a given up for b
  EXPECT_FALSE(k.note("n1", {"c:1", "b:1"}, {2, 3}));  // moved on to c
  EXPECT_FALSE(k.note("n2", {"b:1", "c:1"}, {4, 5}));  // another node's
  EXPECT_FALSE(k.latest());
  EXPECT_TRUE(k.note("n1", {"b:1", "c:1"}, {3, 6}));  // c given up for b, after b for c
  ASSERT_TRUE(k.latest());
  EXPECT_EQ(k.latest()->peer, "n1");
  EXPECT_EQ(k.latest()->there, "b:1");
  EXPECT_EQ(k.latest()->here, "c:1");
  EXPECT_FALSE(k.note("n1", {"b:1", "c:1"}, {7, 6}));  // the same pair again: shown, not logged
  EXPECT_TRUE(k.note("n2", {"b:1", "c:1"}, {8, 5}));   // kept again, turning the other away
  EXPECT_EQ(k.latest()->peer, "n2");
}

// A daemon killed and started again and again, each run reaching the peer over two
// paths at once (the same two addresses each time): every meeting is of two new
// connections, so it is one daemon after another, not two at once.
TEST(KeyElsewhere, ANodeStartedAgainOverTheSameTwoPathsIsNotSeenTwice) {
  KeyTwice k;
  for (uint64_t run = 0; run < 6; ++run)
    EXPECT_FALSE(k.note("n1", {"qivrelay://r/n1", "10.0.0.2:1"}, {10 * run + 1, 10 * run + 2})) << run;
  // A run's connection and this host's own dial to it, both given up at once for the
  // run's later one over the relay.
  EXPECT_FALSE(k.note("n1", {"qivrelay://r/n1", "10.0.0.2:1"}, {61, 63}));
  EXPECT_FALSE(k.note("n1", {"qivrelay://r/n1", "10.0.0.2:1"}, {62, 63}));
  // This host's own dial to the run's direct address, turned away for the one it keeps.
  EXPECT_FALSE(k.note("n1", {"qivrelay://r/n1", "10.0.0.2:1"}, {64, 63, false}));
  EXPECT_FALSE(k.latest());
}

// One daemon holding two connections of its own gives one up itself: what was noted of
// it is cleared, so the pair meeting again is not two daemons.
TEST(KeyElsewhere, ANodeThatGaveUpItsOwnConnectionIsNotSeenTwice) {
  KeyTwice k;
  EXPECT_FALSE(k.note("n1", {"qivrelay://r/n1", "10.0.0.2:1"}, {1, 2}));
  k.forgive("n1");
  EXPECT_FALSE(k.note("n1", {"10.0.0.2:1", "qivrelay://r/n1"}, {2, 3}));
  EXPECT_FALSE(k.latest());
  EXPECT_TRUE(k.note("n1", {"qivrelay://r/n1", "10.0.0.2:1"}, {3, 4}));  // not given up since: two
  k.forgive("n2");                                                        // another node's word
  EXPECT_TRUE(k.latest());

  const std::string reason = superseded_reason("a:1", "b:1");
  for (const std::string& text : {"closed by peer: 0 (" + std::string(kSuperseded) + ")", "closed by peer: 0 (" + reason + ")"})
    EXPECT_TRUE(given_up_by_peer(text)) << text;
  for (const std::string& text : {std::string(kSuperseded), "closed by peer: 0 (" + std::string(kSilentPrimary) + ")", std::string("idle")})
    EXPECT_FALSE(given_up_by_peer(text)) << text;
}

}  // namespace
}  // namespace qiv::nethost
