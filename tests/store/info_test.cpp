/*
 * These tests check the info.json record of a perch and the liveness answers drawn from it. A
 * record is written whole with write_info and read back with read_info, while read_pid fetches
 * just the pid and accepts some files that read_info refuses. The setters read the record, change
 * their fields and write it back, so they need a readable file to start from. Liveness looks at
 * the status first and turns to the pid when there is no usable status.
 */
#include "store/info.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "store/liveness.h"
#include "testutil.h"

namespace qiv::info {
namespace {

using qiv::testing::read_file;
using qiv::testing::TempDir;
using qiv::testing::write_file;

TEST(InfoJson, WritesTheRequiredKeysInOrderAndReadsBack) {
  TempDir dir;
  auto rec = InfoJson::make("north", "1700000000", 42, "sess", "live_agent");
  ASSERT_TRUE(write_info(dir.path(), rec));
  // Optional members that are not set leave no key, and the text is compact without a final
  // newline.
  EXPECT_EQ(read_file(dir.path() / "info.json"),
            R"({"id":"north","started":"1700000000","pid":42,"session_id":"sess","state":"live_agent"})");
  EXPECT_EQ(read_info(dir.path()), rec);
  EXPECT_EQ(read_pid(dir.path()), 42u);
}

TEST(InfoJson, ReadingRules) {
  TempDir dir;
  auto file = dir.path() / "info.json";
  // The braces and the pid are left out so that a case can add its own pid and ending.
  const std::string base = R"("id":"a","started":"0","session_id":"","state":"worker")";
  struct Case {
    std::string text;
    bool readable;
    // The two readers differ. A pid given as text is readable but yields no number. 4294967296 is
    // 2^32, one more than 32 bits hold, so read_info refuses it while read_pid gives 0. For a
    // repeated pid, read_info refuses the file and read_pid takes the last, 2.
    std::optional<uint32_t> pid;
  } cases[] = {
      {"{}", false, std::nullopt},
      {"{" + base + R"(,"pid":"1234"})", true, std::nullopt},
      {"{" + base + R"(,"pid":-1})", false, std::nullopt},
      {"{" + base + R"(,"pid":4294967296})", false, 0u},
      {"{" + base + R"(,"pid":1,"extra":[1],"status":null})", true, 1u},
      {"{" + base + R"(,"pid":1,"pid":2})", false, 2u},
      {"{" + base + R"(,"pid":1} x)", false, std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(file, c.text);
    EXPECT_EQ(read_info(dir.path()).has_value(), c.readable) << c.text;
    EXPECT_EQ(read_pid(dir.path()), c.pid) << c.text;
  }
  write_file(file, "{" + base + R"(,"pid":"1234","zzz":1,"cwd":null})");
  ASSERT_TRUE(set_viewer_count(dir.path(), 3));
  // The setter writes the record anew: the text pid is kept and moves to its fixed place, while
  // the unknown key and the null cwd are gone.
  EXPECT_EQ(read_file(file), R"({"id":"a","started":"0","pid":"1234","session_id":"","state":"worker","viewer_count":3})");
}

TEST(InfoJson, SettersRemoveWhatTheyClear) {
  TempDir dir;
  ASSERT_TRUE(write_info(dir.path(), InfoJson::make("a", "0", 1, "s", "live_agent")));
  ASSERT_TRUE(set_viewer_count(dir.path(), 2));
  ASSERT_TRUE(set_input_backpressure(dir.path(), true));
  ASSERT_TRUE(set_driven_by(dir.path(), "rc"));
  ASSERT_TRUE(set_rest_state(dir.path(), "dormant", 99));
  ASSERT_TRUE(set_status(dir.path(), "online"));
  auto r = read_info(dir.path());
  EXPECT_EQ(r->viewer_count, 2u);
  EXPECT_EQ(r->dormant_since_ms, 99u);
  // Zero, false and no value remove their keys instead of being stored. The rest state is
  // different: "active" is written, and only the dormant time disappears.
  ASSERT_TRUE(set_viewer_count(dir.path(), 0));
  ASSERT_TRUE(set_input_backpressure(dir.path(), false));
  ASSERT_TRUE(set_driven_by(dir.path(), std::nullopt));
  ASSERT_TRUE(set_rest_state(dir.path(), "active", std::nullopt));
  EXPECT_EQ(read_file(dir.path() / "info.json"),
            R"({"id":"a","started":"0","pid":1,"session_id":"s","state":"live_agent","status":"online","rest_state":"active"})");
}

TEST(InfoJson, SetterFailures) {
  TempDir dir;
  // A setter does not create a perch that is not there.
  auto missing = set_status(dir.path() / "nope", "online");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "nope"));
  write_file(dir.path() / "info.json", "{}");
  // "{}" lacks the required keys, so it counts as unreadable and the file is left as it was.
  auto absent = set_status(dir.path(), "online");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind, IoKind::NotFound);
  EXPECT_EQ(absent.error().message, "info.json absent or unreadable");
  EXPECT_EQ(read_file(dir.path() / "info.json"), "{}");
  // The lock file is there although the update failed.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / ".info.lock"));
}

TEST(InfoJson, ConcurrentWritersKeepEachOthersFields) {
  TempDir dir;
  ASSERT_TRUE(write_info(dir.path(), InfoJson::make("a", "0", 1, "s", "live_agent")));
  constexpr int kRounds = 200;
  // Separate processes are used because the record must survive writers that share no memory. Each
  // child changes a field of its own.
  auto child = [&](int which) {
    pid_t pid = ::fork();
    if (pid == 0) {
      for (int i = 1; i <= kRounds; ++i) {
        if (which == 0) (void)set_viewer_count(dir.path(), static_cast<uint32_t>(i));
        else if (which == 1) (void)set_driven_by(dir.path(), "ctl-" + std::to_string(i));
        else {
          auto r = InfoJson::make("a", "0", 1, "s", "live_agent");
          if (auto cur = read_info(dir.path())) r = *cur;
          // Only cwd is taken from this copy. The update sets it on the record it is handed, so
          // values read earlier cannot overwrite the other children's fields.
          r.cwd = "/w" + std::to_string(i);
          (void)update_info(dir.path(), [&](InfoJson& x) { x.cwd = r.cwd; });
        }
      }
      ::_exit(0);
    }
    // Only the parent gets here, because the child leaves through _exit and does not run the rest
    // of the test.
    return pid;
  };
  // All three are started before the first wait, so that their updates can overlap.
  pid_t a = child(0), b = child(1), c = child(2);
  for (pid_t p : {a, b, c}) ::waitpid(p, nullptr, 0);
  auto r = read_info(dir.path());
  ASSERT_TRUE(r);
  // Each field has one writer that counts up to 200. A writer putting back an older record could
  // leave 199 here, for example.
  EXPECT_EQ(r->viewer_count, static_cast<uint32_t>(kRounds));
  EXPECT_EQ(r->driven_by, "ctl-" + std::to_string(kRounds));
  EXPECT_EQ(r->cwd, "/w" + std::to_string(kRounds));
}

TEST(Liveness, StatusFirstThenPid) {
  TempDir dir;
  auto file = dir.path() / "info.json";
  // The child exits at once and is waited for, so its pid no longer names a process.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  uint32_t me = static_cast<uint32_t>(::getpid());
  struct Case {
    std::optional<std::string> text;
    // A text status decides alone: "offline" wins over a live pid, and "Online" does not match. A
    // status that is not text is passed over for the pid. Without a usable pid, or with a missing
    // or damaged file, the perch counts as online, but a pid of 0 does not.
    bool online;
  } cases[] = {
      {std::nullopt, true},
      {"{}", true},
      {R"({"status":"offline","pid":)" + std::to_string(me) + "}", false},
      {R"({"status":"Online"})", false},
      {R"({"status":1,"pid":)" + std::to_string(dead) + "}", false},
      {R"({"status":1,"pid":)" + std::to_string(me) + "}", true},
      {R"({"pid":"1234"})", true},
      {R"({"pid":0})", false},
      {"not json", true},
  };
  for (const auto& c : cases) {
    // A case without text removes the file, so that it tests a missing one.
    if (c.text) write_file(file, *c.text);
    else std::filesystem::remove(file);
    EXPECT_EQ(perch_is_online(dir.path()), c.online) << c.text.value_or("(none)");
  }
}

TEST(Liveness, EndpointLooksUpNestedPerchesAndFallsBackToThePid) {
  TempDir root;
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  uint32_t me = static_cast<uint32_t>(::getpid());
  // No perch exists yet, so the pid that is passed in decides.
  EXPECT_TRUE(endpoint_is_online("north", me, root.path()));
  EXPECT_FALSE(endpoint_is_online("north", static_cast<uint32_t>(dead), root.path()));
  auto nested = root.path() / "north" / "nested" / "north-psyche";
  std::filesystem::create_directories(nested);
  write_file(nested / "info.json", R"({"status":"online"})");
  // The perch is found by its own name below its parent's "nested" directory. Its status overrules
  // the passed pid both ways: online with a dead pid, and offline below with a live one.
  EXPECT_TRUE(endpoint_is_online("north-psyche", static_cast<uint32_t>(dead), root.path()));
  write_file(nested / "info.json", R"({"status":"offline"})");
  EXPECT_FALSE(endpoint_is_online("north-psyche", me, root.path()));
}

}  // namespace
}  // namespace qiv::info
