/*
 * Runs the built qiv binary once and pins the exact version line it prints.
 */
#include <gtest/gtest.h>

#include "testutil.h"

namespace qiv::testing {
namespace {

TEST(Binary, PrintsItsVersion) {
  TempHome home;
  auto r = home.run_qiv({"--version"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "qiv 0.13.0\n");
}

}  // namespace
}  // namespace qiv::testing
