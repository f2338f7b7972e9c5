/*
 * Checks that unset override fields stay out of the JSON and take their defaults when applied.
 */
#include "daemon/session/digesthub.h"

#include <gtest/gtest.h>

namespace qiv::digesthub {
namespace {

TEST(DigestRecords, TheDefaultOverrideIsAnEmptyObject) {
  EXPECT_EQ(rec::to_json(DigestReq{"alice", 0, {}}).dump(), R"({"id":"alice","from_version":0,"over":{}})");
  DigestOverride o;
  o.window_turns = 5;
  EXPECT_EQ(rec::to_json(o).dump(), R"({"window_turns":5})");
  EXPECT_EQ(o.apply().window_turns, 5u);
  // Not set above, so apply() fills in 25.
  EXPECT_EQ(o.apply().arg_truncation, 25u);
}

}  // namespace
}  // namespace qiv::digesthub
