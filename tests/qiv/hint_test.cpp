/*
 * Checks how a message is matched against an adapter's hints and how a session remembers those
 * already shown. A call returns at most one hint and records its key in the session directory, so
 * later calls there pass over it.
 */
#include "qiv/api/hint.h"

#include <gtest/gtest.h>

#include "testutil.h"

namespace qiv::api {
namespace {

TEST(Hints, EachEntryFiresOncePerSession) {
  testing::TempDir home;
  std::vector<manifest::Hint> hints{{{"send"}, "use $ULK send", false}, {{"alarm"}, "use new-alarm", false}};
  auto dir = [&](const char* s) { return home.path() / "sessions" / s; };
  auto pick = [&](const char* s, const char* m) { return select_and_mark_hint("mock", hints, dir(s), m); };
  // Both hints match, but the first in the list wins; "alarm" stays unmarked and is returned by
  // the next call.
  EXPECT_EQ(pick("sess-A", "how to send and set an alarm"),
            "keyword hint for QIV adapter mock: \"send\"-->use $ULK send");
  EXPECT_EQ(pick("sess-A", "send and alarm again"), "keyword hint for QIV adapter mock: \"alarm\"-->use new-alarm");
  EXPECT_EQ(pick("sess-A", "send an alarm"), std::nullopt);
  EXPECT_EQ(pick("sess-B", "please send"), "keyword hint for QIV adapter mock: \"send\"-->use $ULK send");
  EXPECT_EQ(pick("sess-C", "unrelated chatter"), std::nullopt);

  // The file keeps the keys sorted, whatever order the hints fired in, with no line feed at the
  // end.
  std::string a = hint_key(hints[0]), b = hint_key(hints[1]);
  ASSERT_EQ(a.size(), 16u);
  EXPECT_EQ(testing::read_file(dir("sess-A") / "hints-seen"), std::min(a, b) + "\n" + std::max(a, b));
}

TEST(Hints, CaseAndRegexRules) {
  testing::TempDir home;
  auto pick = [&](manifest::Hint h, const char* m) {
    // The message names the session directory, so cases sharing a message need hints with
    // different keys.
    return select_and_mark_hint("mock", {h}, home.path() / m, m).has_value();
  };
  EXPECT_TRUE(pick({{"DEPLOY"}, "t", false}, "please deploy"));
  EXPECT_TRUE(pick({{"deploy"}, "t", false}, "PLEASE DEPLOY"));
  EXPECT_FALSE(pick({{"^deploy"}, "t", true}, "please deploy"));
  // "(" is not a valid regex; it must not stop the next pattern from matching.
  EXPECT_TRUE(pick({{"(", "dep+loy"}, "t", true}, "please deploy"));
}

TEST(Hints, KeyChangesWithAnyField) {
  manifest::Hint h{{"a", "b"}, "t", false};
  EXPECT_EQ(hint_key(h), hint_key(h));
  // Joining the keywords without marking their boundaries would make these two keys equal.
  EXPECT_NE(hint_key(h), hint_key({{"ab"}, "t", false}));
  EXPECT_NE(hint_key(h), hint_key({{"a", "b"}, "t", true}));
  EXPECT_NE(hint_key(h), hint_key({{"a", "b"}, "u", false}));
}

}  // namespace
}  // namespace qiv::api
