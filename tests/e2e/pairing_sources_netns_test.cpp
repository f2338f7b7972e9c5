// Pairing limits count each source on its own: three machines on one switch, a host of
// "lab", a stranger guessing wrong codes until the host limits it, and the real joiner,
// from another address, who joins with the right code at once. Skipped where namespaces
// cannot be made.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "lab.h"

namespace qiv::testing::pairing_sources_e2e {
namespace {

TEST(PairingSources, AStrangersWrongGuessesDoNotLockOutTheRealJoiner) {
  Lab lab(3);
  if (!lab.ok()) GTEST_SKIP() << lab.why();
  ASSERT_EQ(lab.create_subnet(0, "lab").exit_code, 0);
  ASSERT_TRUE(lab.start_all());
  const auto at = bound_on(lab.peers(0).bound, lab[0].ip);
  ASSERT_FALSE(at.empty()) << lab.peers(0).text;
  const Env dial{{"QIV_JOIN_ADDR", addr_json(lab[0].id, {at})}};

  // Each wrong guess doubles the stranger's wait; within a few it is turned away unheard.
  RunResult guess;
  bool limited = false;
  for (int i = 0; i < 8 && !limited; ++i) {
    std::string wrong = lab.code(0, "lab");
    ASSERT_EQ(wrong.size(), 6u);
    wrong[0] = static_cast<char>('0' + (wrong[0] - '0' + 5) % 10);
    guess = lab[1].qiv({"subnet", "join", "lab", "--code", wrong}, std::nullopt, dial);
    EXPECT_EQ(guess.exit_code, 1) << guess.err;
    limited =
        std::regex_match(guess.err, std::regex("JOIN_FAILED:lab:rate-limited: rate-limited — retry in [0-9]+s\n"));
    if (!limited) {
      EXPECT_EQ(guess.err, "JOIN_FAILED:lab:wrong-code: pairing confirmation failed (wrong code?)\n");
    }
  }
  ASSERT_TRUE(limited) << guess.err << lab[0].log();
  EXPECT_TRUE(contains(lab[0].log(), "(source ip:" + lab[1].ip + ")")) << lab[0].log();

  // The joiner from another address is not held back by the stranger's failures.
  auto join = lab[2].qiv({"subnet", "join", "lab", "--code", lab.code(0, "lab")}, std::nullopt, dial);
  EXPECT_EQ(join.exit_code, 0) << join.err << lab[0].log();
  EXPECT_EQ(join.err, "SUBNET_JOINED:lab: joined subnet 'lab'\n");
}

}  // namespace
}  // namespace qiv::testing::pairing_sources_e2e
