/*
 * Drives a RateLimiter through pairing attempts with made-up times in seconds, so no test waits on
 * a real clock. An attempt is opened by ratelimit_begin, which admits it or says why not, and is
 * settled by ratelimit_failure or ratelimit_success under the same subnet and source. Standings
 * live in the limiter's subnets map, and the tests read and even edit them there. Later cases add
 * a source, which gets its own standing while its failures also count towards a ceiling shared by
 * the whole subnet.
 */
#include "net/pair_limits.h"

#include <limits>

#include <gtest/gtest.h>

namespace qiv::pairing {
namespace {

using Kind = RateLimitError::Kind;

TEST(PairLimits, StaleCeremonyCountsAsFailure) {
  RateLimiter l;
  EXPECT_TRUE(ratelimit_begin(l, "lab", 1000));
  auto busy = ratelimit_begin(l, "lab", 1030);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), (RateLimitError{Kind::Active}));
  EXPECT_EQ(busy.error().message(), "a pairing ceremony is already active for this subnet");

  // Sixty seconds after it began, the unfinished ceremony no longer holds the subnet. This call
  // turns it into one failure and is itself refused: 1060 plus a back-off of 1 gives 1061.
  auto limited = ratelimit_begin(l, "lab", 1060);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error(), (RateLimitError{Kind::RateLimited, 1}));
  EXPECT_EQ(limited.error().message(), "pairing rate-limited — retry in 1s");
  EXPECT_EQ(l.subnets.at("lab"), (SubnetAdmission{std::nullopt, 1061, 1}));
}

// Times are unsigned, so a plain 900 - 1000 would wrap to a huge age and make the running ceremony
// look stale.
TEST(PairLimits, ActiveWithClockGoingBackwards) {
  RateLimiter l;
  EXPECT_TRUE(ratelimit_begin(l, "lab", 1000));
  auto r = ratelimit_begin(l, "lab", 900);  // elapsed reads as 0
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Active);
}

TEST(PairLimits, BackoffBlocksAndAdmitsAtTheEdge) {
  struct Case {
    int failures;
    uint64_t blocked_until;
  } cases[] = {{1, 1001}, {2, 1002}, {3, 1004}, {4, 1008}};
  for (const auto& c : cases) {
    RateLimiter l;
    for (int i = 0; i < c.failures; ++i) {
      // The 500000 s steps put each new attempt far beyond the previous block. The failure itself
      // is reported at 1000, and the block counts from that time: three failures give 1000 + 4 =
      // 1004.
      ASSERT_TRUE(ratelimit_begin(l, "lab", i == 0 ? 0 : 500000 * i));
      ratelimit_failure(l, "lab", 1000);
    }
    EXPECT_EQ(l.subnets.at("lab").blocked_until, c.blocked_until) << c.failures;
    auto early = ratelimit_begin(l, "lab", c.blocked_until - 1);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error(), (RateLimitError{Kind::RateLimited, 1}));
    EXPECT_TRUE(ratelimit_begin(l, "lab", c.blocked_until)) << c.failures;
  }
}

// The wait doubles from 1 s and is capped at 3600: 12 failures give 2048, and 13 would give 4096.
// The largest count guards against a shift wider than the integer, which C++ leaves undefined.
TEST(PairLimits, BackoffTable) {
  constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
  struct Case {
    uint32_t n;
    uint64_t secs;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 4}, {12, 2048}, {13, 3600}, {63, 3600}, {64, 3600}, {kMax, 3600}};
  for (const auto& c : cases) EXPECT_EQ(backoff_secs(c.n), c.secs) << c.n;
}

TEST(PairLimits, SuccessResetsTheCount) {
  RateLimiter l;
  for (uint64_t t : {100, 200, 300}) {
    ASSERT_TRUE(ratelimit_begin(l, "lab", t));
    ratelimit_failure(l, "lab", t);
  }
  EXPECT_EQ(l.subnets.at("lab").failures, 3u);
  ASSERT_TRUE(ratelimit_begin(l, "lab", 400));
  ratelimit_success(l, "lab");
  // Success keeps the map entry but returns it to its default state, so the next failure costs 1 s
  // again, not the 8 s of a fourth.
  EXPECT_EQ(l.subnets.at("lab"), SubnetAdmission{});
  ASSERT_TRUE(ratelimit_begin(l, "lab", 500));
  ratelimit_failure(l, "lab", 500);
  EXPECT_EQ(l.subnets.at("lab").blocked_until, 501u);
}

TEST(PairLimits, PerSubnet) {
  RateLimiter l;
  ASSERT_TRUE(ratelimit_begin(l, "a", 1000));
  EXPECT_TRUE(ratelimit_begin(l, "b", 1001));
  ratelimit_failure(l, "a", 1000);
  // Refused for a's back-off, which runs to 1001, and not for an active ceremony.
  EXPECT_FALSE(ratelimit_begin(l, "a", 1000));
  EXPECT_FALSE(ratelimit_begin(l, "b", 1002));  // b's own ceremony is still active
}

// Only ratelimit_begin creates an entry; settling an unknown subnet must not grow the map.
TEST(PairLimits, UnknownSubnetIsLeftAlone) {
  RateLimiter l;
  ratelimit_failure(l, "never", 1000);
  ratelimit_success(l, "never");
  EXPECT_TRUE(l.subnets.empty());
  EXPECT_TRUE(ratelimit_begin(l, "never", 1000));
}

TEST(PairLimits, BlockSaturatesAtTheEndOfTime) {
  RateLimiter l;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  ASSERT_TRUE(ratelimit_begin(l, "lab", kMax - 10));
  // The next failure earns the full 3600 s, and adding that to kMax - 10 would wrap round to 3589,
  // a block already long past.
  l.subnets.at("lab").failures = 20;
  ratelimit_failure(l, "lab", kMax - 10);
  EXPECT_EQ(l.subnets.at("lab").blocked_until, kMax);
  // The count must stick at its maximum too: wrapped to 0, it would mean no back-off at all.
  l.subnets.at("lab").failures = std::numeric_limits<uint32_t>::max();
  ratelimit_failure(l, "lab", 0);
  EXPECT_EQ(l.subnets.at("lab").failures, std::numeric_limits<uint32_t>::max());
}

// A stranger's wrong guesses block the stranger, not a joiner from elsewhere.
TEST(PairLimits, OneSourceCannotLockOutAnother) {
  RateLimiter l;
  // Each attempt comes the second the last block ends: 1000 + 1, 1001 + 2, 1003 + 4, 1007 + 8. The
  // fifth failure blocks until 1015 + 16 = 1031, which is 11 s away at 1020.
  for (uint64_t t : {1000, 1001, 1003, 1007, 1015}) {
    ASSERT_TRUE(ratelimit_begin(l, "lab", t, "ip:10.0.0.9"));
    ratelimit_failure(l, "lab", t, "ip:10.0.0.9");
  }
  auto stranger = ratelimit_begin(l, "lab", 1020, "ip:10.0.0.9");
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error(), (RateLimitError{Kind::RateLimited, 11}));
  ASSERT_TRUE(ratelimit_begin(l, "lab", 1020, "ip:10.0.0.2"));
  ratelimit_success(l, "lab", "ip:10.0.0.2");
  // The stranger's standing is its own: the other's success cleared nothing of it.
  EXPECT_EQ(l.subnets.at(admission_key("lab", "ip:10.0.0.9")).failures, 5u);
  // An unfinished ceremony of one source does not hold the subnet for the others.
  ASSERT_TRUE(ratelimit_begin(l, "lab", 2000, "ip:10.0.0.3"));
  EXPECT_TRUE(ratelimit_begin(l, "lab", 2001, "ip:10.0.0.4"));
  EXPECT_EQ(ratelimit_begin(l, "lab", 2002, "ip:10.0.0.3").error().kind, Kind::Active);
}

// One source's back-off lets it fail at most 12 times an hour, under the ceiling; many
// sources together meet it, and then every source waits for the oldest failure to age out.
TEST(PairLimits, ManySourcesMeetTheSubnetCeiling) {
  RateLimiter alone;
  uint64_t t = 0;
  int failed = 0;
  // Trying every second, the source fails at 0, 1, 3, 7 and so on up to 2047, its twelfth. The
  // next admission would come at 4095, after the window.
  while (t < CEILING_WINDOW_SECS) {
    auto r = ratelimit_begin(alone, "lab", t, "ip:10.0.0.9");
    if (r) {
      ratelimit_failure(alone, "lab", t, "ip:10.0.0.9");
      ++failed;
    }
    ++t;
  }
  EXPECT_EQ(failed, 12);
  EXPECT_LT(static_cast<size_t>(failed), CEILING_FAILURES);

  RateLimiter l;
  // Each source fails just once, so no source's own back-off explains the refusal below.
  for (size_t i = 0; i < CEILING_FAILURES; ++i) {
    const std::string src = "ip:10.0.1." + std::to_string(i);
    ASSERT_TRUE(ratelimit_begin(l, "lab", 100 + i, src)) << i;
    ratelimit_failure(l, "lab", 100 + i, src);
  }
  auto fresh = ratelimit_begin(l, "lab", 200, "ip:10.0.0.2");
  ASSERT_FALSE(fresh);
  // The wait runs from the oldest failure, at 100, and ends exactly when that one leaves the
  // window.
  EXPECT_EQ(fresh.error(), (RateLimitError{Kind::RateLimited, 100 + CEILING_WINDOW_SECS - 200}));
  EXPECT_TRUE(ratelimit_begin(l, "other", 200, "ip:10.0.0.2"));  // another subnet's ceiling is its own
  EXPECT_TRUE(ratelimit_begin(l, "lab", 100 + CEILING_WINDOW_SECS, "ip:10.0.0.2"));
}

}  // namespace
}  // namespace qiv::pairing
