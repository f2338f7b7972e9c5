#include "daemon/peer/seen_filter.h"

#include <gtest/gtest.h>

#include <string>

namespace qiv::peer {
namespace {

// Every id added is a "maybe"; of ids never added, few are, while the filter has room;
// past its room it says so, and still never "no" for an id it was told of.
TEST(SeenFilter, NeverSaysNoForAnAddedIdAndRarelyMaybeForANewOne) {
  SeenFilter f(20'000);
  for (int i = 0; i < 20'000; ++i) f.add("node:cli:" + std::to_string(i));
  EXPECT_FALSE(f.crowded());
  for (int i = 0; i < 20'000; ++i) ASSERT_TRUE(f.maybe("node:cli:" + std::to_string(i))) << i;
  int maybes = 0;
  for (int i = 0; i < 20'000; ++i) maybes += f.maybe("other:cli:" + std::to_string(i)) ? 1 : 0;
  EXPECT_LT(maybes, 200);  // under 1 %
  for (int i = 20'000; i < 40'000; ++i) f.add("node:cli:" + std::to_string(i));
  EXPECT_TRUE(f.crowded());
  for (int i = 0; i < 40'000; ++i) ASSERT_TRUE(f.maybe("node:cli:" + std::to_string(i))) << i;
}

TEST(SeenFilter, AnEmptyFilterSaysNoToEverything) {
  SeenFilter f;
  EXPECT_FALSE(f.maybe(""));
  EXPECT_FALSE(f.maybe("node:cli:1"));
  f.add("");
  EXPECT_TRUE(f.maybe(""));
}

}  // namespace
}  // namespace qiv::peer
