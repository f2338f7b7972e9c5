/*
 * Checks how daemon.json becomes a DaemonConfig, and what is reported about a file with mistakes
 * in it. Loading hands back a config whatever the file holds: keys merge over the defaults, while
 * a file that does not parse or has a wrong type loses all its keys and restricts the network
 * settings. The separate check function returns the lines that explain such a file, or name its
 * unknown keys. Each case rewrites the same file in a temporary directory and loads it afresh.
 */
#include "daemon/local/config.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "testutil.h"

namespace qiv::config {
namespace {

using qiv::testing::TempDir;
using qiv::testing::write_file;

// Compares field by field with a default-constructed config, so a new field must be added here to
// be covered. The network fields and the unusable mark are left out because an unreadable file
// changes them; the callers check those themselves.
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
  // Being valid JSON is not enough: the top level must be an object, and 250.0 and 25e1 are
  // refused although their values are whole. A repeated key is refused even when its first value
  // is null. 18446744073709551616 is one more than 64 bits can hold.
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
    const auto c = DaemonConfig::load(dir.path());
    EXPECT_TRUE(all_defaults(c)) << text;
    // A file that does not read keeps the node off the network, whatever it asked.
    EXPECT_TRUE(c.file_unusable && c.bind_loopback && c.no_local_discovery && !c.bind_port) << text;
  }
  // A missing file, or a directory in its place, is treated as no configuration at all: plain
  // defaults, without the restriction to loopback.
  std::filesystem::remove(dir.path() / "daemon.json");
  EXPECT_TRUE(all_defaults(DaemonConfig::load(dir.path())));
  EXPECT_FALSE(DaemonConfig::load(dir.path()).file_unusable);
  EXPECT_FALSE(DaemonConfig::load(dir.path()).bind_loopback);
  std::filesystem::create_directory(dir.path() / "daemon.json");  // a directory where the file belongs
  EXPECT_TRUE(all_defaults(DaemonConfig::load(dir.path())));
  EXPECT_FALSE(DaemonConfig::load(dir.path()).file_unusable);
}

TEST(DaemonConfig, CheckNamesWhatIsWrong) {
  TempDir dir;
  const auto path = daemon_json_path(dir.path());
  EXPECT_TRUE(check(path).empty());  // no file: nothing to say

  // The comma makes the whole file unreadable, so its one line gives the place of the error and
  // also says what the daemon falls back to.
  write_file(path, R"({"bind_mode":"loopback","no_local_discovery":true,})");  // a trailing comma
  auto lines = check(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("CONFIG_INVALID: " + path.string() + ": ")) << lines[0];
  EXPECT_NE(lines[0].find("line 1 column"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("loopback only"), std::string::npos) << lines[0];

  write_file(path, R"({"pulse_period_ms":"250"})");  // a wrong type
  lines = check(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("CONFIG_INVALID: ")) << lines[0];
  EXPECT_NE(lines[0].find("invalid type: string \"250\", expected u64"), std::string::npos) << lines[0];

  // Unknown keys get a line each, in file order, and only the near miss comes with a suggestion.
  write_file(path, R"({"bind_mdoe":"loopback","no_local_discovery":true,"colour":1})");  // misspelt, unknown
  lines = check(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "CONFIG_UNKNOWN_KEY: " + path.string() +
                          ": `bind_mdoe` is not a daemon.json key and is skipped (did you mean `bind_mode`?)");
  EXPECT_EQ(lines[1], "CONFIG_UNKNOWN_KEY: " + path.string() + ": `colour` is not a daemon.json key and is skipped");
  // The known keys of such a file still count, and it is not taken as unusable.
  const auto c = DaemonConfig::load(dir.path());
  EXPECT_TRUE(c.no_local_discovery);
  EXPECT_FALSE(c.file_unusable);
  // The skipped key has no effect on the setting it resembles, so its request for loopback is not
  // applied.
  EXPECT_FALSE(c.bind_loopback);

  write_file(path, R"({"bind_mode":"loopback","relay":null})");
  EXPECT_TRUE(check(path).empty());
}

TEST(DaemonConfig, KeysMergeOverDefaults) {
  TempDir dir;
  // A value that is given counts even when it is zero or empty: the suspend time becomes a set 0
  // rather than unset. The nested value under the unknown `x` has to be skipped whole for the
  // later keys to be read. The window is the largest 64-bit value, and repeated subnets are kept.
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

  // Other strings are accepted but do not disable the relay; the match is exact, case included.
  for (const char* relay : {R"({"relay":""})", R"({"relay":"Disabled"})", R"({"relay":"off"})"}) {
    write_file(dir.path() / "daemon.json", relay);
    EXPECT_FALSE(DaemonConfig::load(dir.path()).relay_disabled) << relay;
  }
  // Null for a key means not given, so the period stays at 5000, whereas null as the whole file is
  // unusable.
  write_file(dir.path() / "daemon.json", R"({"pulse_period_ms":null})");
  EXPECT_EQ(DaemonConfig::load(dir.path()).pulse_period.count(), 5000u);
}

}  // namespace
}  // namespace qiv::config
