/*
 * Checks the UTC text form of a second count against fixed instants and the C library, and the
 * current time's text for its shape.
 */
#include "store/timefmt.h"

#include <ctime>

#include <gtest/gtest.h>

namespace qiv::timefmt {
namespace {

// The instants sit on both sides of day, leap-day and century boundaries; the last shows the year
// growing to five digits.
TEST(Timefmt, KnownInstants) {
  struct Case {
    uint64_t secs;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {86399, "1970-01-01T23:59:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {951868799, "2000-02-29T23:59:59Z"},
      {951868800, "2000-03-01T00:00:00Z"},
      {4102358400, "2099-12-31T00:00:00Z"},
      {4102444800, "2100-01-01T00:00:00Z"},
      {4107542400, "2100-03-01T00:00:00Z"},  // 2100 has no 29 February
      {1700000000, "2023-11-14T22:13:20Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "10000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_utc(c.secs), c.text) << c.secs;
}

TEST(Timefmt, AgreesWithTheCLibrary) {
  // The step is about 88.6 days, so date and time of day both vary over 654 samples, reaching into
  // 2128.
  for (uint64_t secs = 0; secs < 5'000'000'000ull; secs += 7'654'321) {
    time_t t = static_cast<time_t>(secs);
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    EXPECT_EQ(format_utc(secs), buf) << secs;
  }
}

TEST(Timefmt, NowHasTheShape) {
  std::string now = now_utc();
  ASSERT_EQ(now.size(), 20u);
  EXPECT_EQ(now[4], '-');
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now.back(), 'Z');
  // Text order matches time order while years have four digits.
  EXPECT_GE(now, "2024");
}

}  // namespace
}  // namespace qiv::timefmt
