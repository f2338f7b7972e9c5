// How a network path's controller is followed towards its next probe for the smallest
// round trip: which samples make the kept one fresh, when it expires, and what ends the
// probe the expiry starts.
#include <gtest/gtest.h>

#include "net/endpoint_rtt_floor.h"

using namespace qiv::endpoint::detail;

TEST(RttFloor, ASmallerSampleOrAnExpiredOneIsKeptAndTheExpiryStartsAProbeThatEndsAfterItsTime) {
  constexpr ngtcp2_duration US = NGTCP2_MICROSECONDS, MS = NGTCP2_MILLISECONDS;
  constexpr ngtcp2_tstamp T0 = 100 * NGTCP2_SECONDS;
  // Each step applies to the state the one before left.
  struct Step {
    const char* what;
    bool sent;  // a datagram sent from idle, else a sample of `rtt`
    ngtcp2_duration rtt;
    ngtcp2_tstamp ts;
    ngtcp2_duration want_least;
    ngtcp2_tstamp want_at, want_expiry;
  } steps[] = {
      {"the first sample is kept", false, 40 * US, T0 + 1 * MS, 40 * US, T0 + 1 * MS, T0 + 1 * MS + PROBE_RTT_INTERVAL},
      {"a larger one (bulk) is not", false, 300 * US, T0 + 2 * MS, 40 * US, T0 + 1 * MS, T0 + 1 * MS + PROBE_RTT_INTERVAL},
      {"an equal one is not", false, 40 * US, T0 + 3 * MS, 40 * US, T0 + 1 * MS, T0 + 1 * MS + PROBE_RTT_INTERVAL},
      {"a smaller one is, and the expiry moves", false, 35 * US, T0 + 4 * MS, 35 * US, T0 + 4 * MS,
       T0 + 4 * MS + PROBE_RTT_INTERVAL},
      {"a sample exactly at the expiry changes nothing", false, 900 * US, T0 + 4 * MS + PROBE_RTT_INTERVAL, 35 * US,
       T0 + 4 * MS, T0 + 4 * MS + PROBE_RTT_INTERVAL},
      {"one past it is kept whatever its size and starts the probe", false, 900 * US, T0 + 5 * MS + PROBE_RTT_INTERVAL,
       900 * US, T0 + 5 * MS + PROBE_RTT_INTERVAL, UINT64_MAX},
      {"a send from idle early in the probe does not end it", true, 0, T0 + 6 * MS + PROBE_RTT_INTERVAL, 900 * US,
       T0 + 5 * MS + PROBE_RTT_INTERVAL, UINT64_MAX},
      {"nor does a sample within its time, though kept if smaller", false, 50 * US,
       T0 + 7 * MS + PROBE_RTT_INTERVAL, 50 * US, T0 + 7 * MS + PROBE_RTT_INTERVAL, UINT64_MAX},
      {"a send from idle after its time ends it there", true, 0,
       T0 + 5 * MS + PROBE_RTT_INTERVAL + PROBE_RTT_DURATION + 1 * MS, 50 * US,
       T0 + 6 * MS + PROBE_RTT_INTERVAL + PROBE_RTT_DURATION, T0 + 6 * MS + 2 * PROBE_RTT_INTERVAL + PROBE_RTT_DURATION},
  };
  RttFloor f = rtt_floor_start(T0);
  EXPECT_EQ(rtt_floor_expiry(f), T0 + PROBE_RTT_INTERVAL);
  for (const auto& s : steps) {
    if (s.sent)
      rtt_floor_sent_from_idle(f, s.ts);
    else
      rtt_floor_sample(f, s.rtt, s.ts);
    EXPECT_EQ(f.least, s.want_least) << s.what;
    EXPECT_EQ(f.at, s.want_at) << s.what;
    EXPECT_EQ(rtt_floor_expiry(f), s.want_expiry) << s.what;
  }
  // A probe also ends with the first sample after its time.
  RttFloor g = rtt_floor_start(T0);
  rtt_floor_sample(g, 40 * US, T0 + PROBE_RTT_INTERVAL + 1);
  ASSERT_EQ(rtt_floor_expiry(g), UINT64_MAX);
  rtt_floor_sample(g, 400 * US, T0 + PROBE_RTT_INTERVAL + 1 + PROBE_RTT_DURATION + 1);
  EXPECT_EQ(rtt_floor_expiry(g), T0 + 2 * PROBE_RTT_INTERVAL + PROBE_RTT_DURATION + 2);
}
