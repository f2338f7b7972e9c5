#include "daemon/local/config.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "testutil.h"

namespace qiv::config {
namespace {

using qiv::testing::TempDir;
using qiv::testing::write_file;

bool all_defaults(const DaemonConfig& c) {
  DaemonConfig d;
  return c.pulse_period == d.pulse_period && c.protection_window_ms == d.protection_window_ms &&
         c.crash_grace == d.crash_grace && c.full_auto_update == d.full_auto_update &&
         c.relay_disabled == d.relay_disabled && c.peer_pump == d.peer_pump &&
         c.registry_pump_period == d.registry_pump_period && c.registry_evict_after == d.registry_evict_after &&
         c.notif_pump_period == d.notif_pump_period && c.sync_pull_period == d.sync_pull_period &&
         c.update_check_period == d.update_check_period && !c.auto_suspend_after_ms && !c.resources_blurb &&
         c.detached_subnets.empty();
}

TEST(DaemonConfig, UnusableFilesGiveEveryDefault) {
  TempDir dir;
  const char* bad[] = {
      "",
      "not json",
      "\"text\"",
      "5",
      "null",
      R"({"pulse_period_ms":"250"})",
      R"({"pulse_period_ms":-1})",
      R"({"pulse_period_ms":250.0})",
      R"({"pulse_period_ms":25e1})",
      R"({"peer_pump":false,"peer_pump":false})",
      R"({"peer_pump":null,"peer_pump":false})",
      R"({"relay":true})",
      R"({"detached_subnets":["a",1]})",
      R"({"protection_window_ms":18446744073709551616})",
      R"({"peer_pump":false} x)",
  };
  for (const char* text : bad) {
    write_file(dir.path() / "daemon.json", text);
    EXPECT_TRUE(all_defaults(DaemonConfig::load(dir.path()))) << text;
  }
  std::filesystem::remove(dir.path() / "daemon.json");
  EXPECT_TRUE(all_defaults(DaemonConfig::load(dir.path())));
  std::filesystem::create_directory(dir.path() / "daemon.json");  // a directory where the file belongs
  EXPECT_TRUE(all_defaults(DaemonConfig::load(dir.path())));
}

TEST(DaemonConfig, KeysMergeOverDefaults) {
  TempDir dir;
  write_file(dir.path() / "daemon.json",
             R"({"pulse_period_ms":250,"crash_grace_ms":0,"peer_pump":false,"x":[{"a":[1]},{}],
                 "relay":"disabled","auto_suspend_after_ms":0,"detached_subnets":["a","a"],
                 "protection_window_ms":18446744073709551615,"resources_blurb":""}
             )");
  auto c = DaemonConfig::load(dir.path());
  EXPECT_EQ(c.pulse_period.count(), 250u);
  EXPECT_EQ(c.crash_grace.count(), 0u);
  EXPECT_FALSE(c.peer_pump);
  EXPECT_TRUE(c.relay_disabled);
  EXPECT_EQ(c.auto_suspend_after_ms, 0u);
  EXPECT_EQ(c.detached_subnets, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(c.protection_window_ms, 18446744073709551615ull);
  EXPECT_EQ(c.resources_blurb, "");
  EXPECT_EQ(c.sync_pull_period.count(), 60000u);

  for (const char* relay : {R"({"relay":""})", R"({"relay":"Disabled"})", R"({"relay":"off"})"}) {
    write_file(dir.path() / "daemon.json", relay);
    EXPECT_FALSE(DaemonConfig::load(dir.path()).relay_disabled) << relay;
  }
  write_file(dir.path() / "daemon.json", R"({"pulse_period_ms":null})");
  EXPECT_EQ(DaemonConfig::load(dir.path()).pulse_period.count(), 5000u);
}

}  // namespace
}  // namespace qiv::config
