// A home on a full disk still hands out what it holds: the real qiv and daemon on a
// small tmpfs of the test's own mount namespace, filled by spooled messages until a send
// fails; `ready <id> --once` cannot bind there (binding writes files) and hands the
// spooled messages out without binding, and once space is freed nothing was lost.
// Skipped where a mount namespace cannot be made.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mesh_util.h"
#include "private_mount.h"
#include "testutil.h"

namespace qiv::testing::full_disk_e2e {
namespace {

namespace fs = std::filesystem;

TEST(FullDisk, ReadyOnceHandsOutTheSpoolThatFilledTheDisk) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  TempDir root;
  const fs::path home = root.path() / "home";
  PrivateMount disk(home, "1m");
  if (!disk.ok()) GTEST_SKIP() << "cannot mount a tmpfs in a mount namespace here";
  auto q = [&](const std::vector<std::string>& args, std::optional<std::string> in = std::nullopt) {
    std::vector<std::string> argv{"env",          "-u", "ULK_SESSION_ID", "-u", "QIV_AGENT_ID",
                                  "QIV_HOME=" + home.string(), qiv_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions o = no_color();
    o.stdin_data = std::move(in);
    return run(disk.enter(argv), o);
  };
  const std::string config = R"({"bind_mode":"loopback","no_local_discovery":true})";
  const std::string daemon_json = (home / "daemon.json").string();
  ASSERT_EQ(run(disk.enter({"sh", "-c", "printf '%s\\n' \"$1\" > \"$0\"", daemon_json, config})).exit_code, 0);
  // Room to give back later, so the end can show that nothing was lost.
  const std::string ballast = (home / "ballast").string();
  ASSERT_EQ(run(disk.enter({"dd", "if=/dev/zero", "of=" + ballast, "bs=4096", "count=64"})).exit_code, 0);

  auto first = q({"ready", "alpha", "--once"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string pad(20000, 'x');
  int spooled = 0;
  RunResult sent;
  for (int i = 0; i < 200; ++i) {
    sent = q({"send", "alpha", "--from", "beta"}, "m" + std::to_string(i) + " " + pad);
    if (sent.exit_code != 0) break;
    ASSERT_EQ(sent.out, "QUEUED:alpha\n") << sent.err;
    ++spooled;
  }
  ASSERT_NE(sent.exit_code, 0) << "the disk never filled";
  ASSERT_GT(spooled, 0) << sent.err;
  EXPECT_TRUE(contains(sent.err, "disk is full")) << sent.err;

  auto holds_all = [&](const std::string& out) {
    for (int i = 0; i < spooled; ++i)
      if (!contains(out, "from=\"beta\">m" + std::to_string(i) + " x")) return false;
    return true;
  };
  auto drained = q({"ready", "alpha", "--once"});
  EXPECT_EQ(drained.exit_code, 0) << drained.err;
  EXPECT_TRUE(contains(drained.err, "UNBOUND_DRAIN:alpha: cannot bind (No space left on device")) << drained.err;
  EXPECT_FALSE(contains(drained.err, "BIND_IO:")) << drained.err;
  EXPECT_TRUE(holds_all(drained.out)) << drained.err;
  // Where not even the delivery marks fit, the messages stay spooled and it says so.
  const bool kept = contains(drained.err, "SPOOL_KEPT:alpha: " + std::to_string(spooled) + " message(s) handed out");

  // With room again, the endpoint binds as ever; what stayed spooled comes again.
  ASSERT_EQ(run(disk.enter({"rm", ballast})).exit_code, 0);
  auto again = q({"ready", "alpha", "--once"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(contains(again.err, "READY:alpha\n")) << again.err;
  if (kept)
    EXPECT_TRUE(holds_all(again.out));
  else
    EXPECT_EQ(again.out, "");
  (void)q({"daemon", "stop"});
}

}  // namespace
}  // namespace qiv::testing::full_disk_e2e
