/*
 * Checks that brain_start_reason passes the exact words crash and update through and reads a
 * capitalised or empty reason as cold.
 */
#include "qiv/daemon/daemon_handlers.h"

#include <gtest/gtest.h>

namespace qiv::cli {
namespace {

TEST(DaemonHandlers, StartReasonIsReadLeniently) {
  EXPECT_EQ(brain_start_reason("crash"), "crash");
  EXPECT_EQ(brain_start_reason("update"), "update");
  EXPECT_EQ(brain_start_reason("Crash"), "cold");
  EXPECT_EQ(brain_start_reason(""), "cold");
}

}  // namespace
}  // namespace qiv::cli
