#include "qiv/front.h"

#include <gtest/gtest.h>

namespace qiv::front {
namespace {

TEST(Front, RunsTheDaemonAndDaemonStartItselfUnlessAnElevatedStarterHasAnAccountToDropTo) {
  const char* start[] = {"qiv", "daemon", "start"};
  EXPECT_TRUE(runs_itself(3, start, false, nullptr, nullptr));
  EXPECT_TRUE(runs_itself(3, start, false, "1000", nullptr));  // not elevated: no drop
  EXPECT_TRUE(runs_itself(3, start, true, nullptr, nullptr));  // root with no one to drop to
  EXPECT_FALSE(runs_itself(3, start, true, "1000", nullptr));
  EXPECT_FALSE(runs_itself(3, start, true, nullptr, "1000"));

  // The daemon itself, with or without words after it, by the same rule.
  const char* run[] = {"qiv", "daemon", "run"};
  const char* detached[] = {"qiv", "daemon", "run", "--detached"};
  EXPECT_TRUE(runs_itself(3, run, false, nullptr, nullptr));
  EXPECT_TRUE(runs_itself(4, detached, false, nullptr, nullptr));
  EXPECT_TRUE(runs_itself(4, detached, true, nullptr, nullptr));
  EXPECT_FALSE(runs_itself(4, detached, true, "1000", nullptr));  // an elevated daemon's owner lookup
  const char* run_help[] = {"qiv", "daemon", "run", "--help"};
  EXPECT_TRUE(runs_itself(4, run_help, false, nullptr, nullptr));

  const char* stop[] = {"qiv", "daemon", "stop"};
  const char* more[] = {"qiv", "daemon", "start", "--help"};
  const char* bare[] = {"qiv", "daemon"};
  EXPECT_FALSE(runs_itself(3, stop, false, nullptr, nullptr));
  EXPECT_FALSE(runs_itself(4, more, false, nullptr, nullptr));
  EXPECT_FALSE(runs_itself(2, bare, false, nullptr, nullptr));
}

}  // namespace
}  // namespace qiv::front
