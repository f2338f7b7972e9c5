/*
 * Checks that input backpressure published for an endpoint id can be read back from the info
 * stored in its perch directory.
 */
#include "daemon/broker/broker_perch.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "store/info.h"
#include "store/perch.h"
#include "testutil.h"

namespace qiv::broker {
namespace {

TEST(PerchPublication, BackpressureIsStoredTrueOrAbsent) {
  qiv::testing::TempDir home;
  ::setenv("QIV_HOME", home.str().c_str(), 1);
  auto perch_dir = perch::resolve_perch_path("ep-bp", perch::ParentHint::Infer());
  std::filesystem::create_directories(perch_dir);
  // The perch and its info must exist before publishing, since a publish for an endpoint without a
  // perch creates nothing.
  ASSERT_TRUE(info::write_info(perch_dir, info::InfoJson::make("ep-bp", "0", 1, "s", "live_agent")));

  publish_input_backpressure("ep-bp", true);
  EXPECT_EQ(info::read_info(perch_dir)->input_backpressure, true);
  publish_input_backpressure("ep-bp", false);
  // A stored false would fail here: an optional holding false is not equal to nullopt.
  EXPECT_EQ(info::read_info(perch_dir)->input_backpressure, std::nullopt);
  // No perch, no endpoint: nothing is created and nothing fails.
  publish_input_backpressure("ep-none", true);
  publish_input_backpressure("", true);
  EXPECT_FALSE(std::filesystem::exists(perch::resolve_perch_path("ep-none", perch::ParentHint::Infer())));
  ::unsetenv("QIV_HOME");
}

}  // namespace
}  // namespace qiv::broker
