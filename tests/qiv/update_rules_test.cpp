// The release rules of the command line: version order, the set document's address, the
// applied message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "qiv/update/update_handlers.h"

namespace qiv::cli {
namespace {

// Parts are compared as numbers from the left, a missing part counting as zero: "1.0.1" beats
// "1.0", but "1.0" does not beat "1.0.0". Spaces around a version are ignored.
TEST(VersionIsNewer, OrdersDottedNumbers) {
  const std::pair<const char*, const char*> newer[] = {
      {"0.2.0", "0.1.0"}, {"1.0.0", "0.9.9"}, {"0.1.2", "0.1.1"}, {"0.2", "0.1.9"}, {"1.0.1", "1.0"}, {" 2 ", "1"}};
  for (auto [a, b] : newer) EXPECT_TRUE(version_is_newer(a, b)) << a << " vs " << b;
  // Equal versions are not newer. Nor is text that gives no number: "garbage", or 2^64, which does
  // not fit in 64 bits and so loses even to "0".
  const std::pair<const char*, const char*> not_newer[] = {{"0.1.0", "0.1.0"}, {"1.2.3", "1.2.3"}, {"1.0", "1.0.0"},
                                                           {"0.1.0", "0.2.0"}, {"0.9.9", "1.0.0"}, {"garbage", "0.1.0"},
                                                           {"18446744073709551616", "0"}};
  for (auto [a, b] : not_newer) EXPECT_FALSE(version_is_newer(a, b)) << a << " vs " << b;
}

// Without a tag the path is latest/download; with one it is download/<tag>, and the "v" is kept.
TEST(UpdateSetUrl, UsesTheTagAsGiven) {
  EXPECT_EQ(update_set_url("https://o", "Owner/repo", std::nullopt),
            "https://o/Owner/repo/releases/latest/download/update-set.json");
  EXPECT_EQ(update_set_url("https://o", "Owner/repo", "v0.3.2"),
            "https://o/Owner/repo/releases/download/v0.3.2/update-set.json");
}

// The counter is 6 in both calls: it is shown only when the version is empty.
TEST(AppliedMessage, NamesTheVersionOrTheCounterAndNothingElse) {
  auto with = applied_message(6, "0.3.2");
  auto without = applied_message(6, "");
  EXPECT_TRUE(with.starts_with("Updated qiv-core to v0.3.2.\nChangelog: https://github.com/")) << with;
  EXPECT_TRUE(without.starts_with("Updated qiv-core (release 6).\nChangelog: https://github.com/")) << without;
  // Each message is copied because it is lower-cased in place, so that "Trial" would be found too.
  for (std::string m : {with, without}) {
    std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(m.find("trial"), std::string::npos);
    EXPECT_EQ(m.find("rollback"), std::string::npos);
    EXPECT_EQ(m.find("www."), std::string::npos);
  }
}

}  // namespace
}  // namespace qiv::cli
