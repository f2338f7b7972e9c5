// Where a paced connection's next burst is spaced from: a burst that went out late is
// followed sooner, by at most PACE_CATCH_UP of its schedule, and one on time (or the first
// after the connection wrote all it had) is spaced from when it went.
#include <gtest/gtest.h>

#include "net/endpoint_core_util.h"

using namespace qiv::endpoint::detail;

TEST(EndpointPacing, ALateBurstIsSpacedFromWhenItWasDueWithinTheCatchUp) {
  constexpr ngtcp2_tstamp T = 10 * NGTCP2_SECONDS;
  constexpr ngtcp2_duration US = NGTCP2_MICROSECONDS;
  struct Case {
    const char* what;
    ngtcp2_tstamp due, ts, want;
  } cases[] = {
      {"no burst was due", 0, T, T},
      {"on time", T, T, T},
      {"early (woken for something else)", T + 50 * US, T, T},
      {"late by a little", T - 120 * US, T, T - 120 * US},
      {"late by exactly the catch-up", T - PACE_CATCH_UP, T, T - PACE_CATCH_UP},
      {"late by more than the catch-up", T - 40 * PACE_CATCH_UP, T, T - PACE_CATCH_UP},
      {"a clock nearer its start than the catch-up", 1, 5 * US, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(pace_start(c.due, c.ts), c.want) << c.what;
}
