#include "daemon/run/schedule.h"

#include <gtest/gtest.h>

namespace qiv {
namespace {

using std::chrono::milliseconds;

// The pulse sleeps until the sweep clock (wall clock less the protection window) reaches
// the next perch's due time, and never for something already due or beyond a day.
TEST(PulseDue, TheWaitEndsWhenTheSweepClockReachesTheDueTime) {
  EXPECT_EQ(schedule::until_due(10'000, 2'000, 11'000), milliseconds(1'000));
  EXPECT_EQ(schedule::until_due(10'000, 0, 9'999), milliseconds(1));
  EXPECT_EQ(schedule::until_due(10'000, 2'000, 12'000), std::nullopt);  // just swept
  EXPECT_EQ(schedule::until_due(10'000, 2'000, 50'000), std::nullopt);
  EXPECT_EQ(schedule::until_due(UINT64_MAX, 2'000, 50'000), std::nullopt);
  EXPECT_EQ(schedule::until_due(86'400'000 + 1, 0, 0), std::nullopt);
  EXPECT_EQ(schedule::until_due(86'400'000, 0, 0), milliseconds(86'400'000));
  EXPECT_EQ(schedule::until_due(500, 2'000, 1'000), milliseconds(500));  // the clock starts at 0
  EXPECT_EQ(schedule::until_due(5'000, 2'000, 1'000), milliseconds(5'000));
}

}  // namespace
}  // namespace qiv
