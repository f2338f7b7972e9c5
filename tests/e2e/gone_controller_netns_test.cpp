// A terminal driving a session on another node whose daemon is killed outright, in a lab
// of network namespaces (lab.h, the default configuration, system-picked ports): the
// session's node hears nothing more from it, and the connection it came on would stay up
// for the transport's idle limit. The next driver that asks gets the session within a
// few seconds, from a third node or from the killed node once it runs again; a
// controller that still answers keeps it. Skipped where namespaces are missing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "lab.h"
#include "mesh_util.h"
#include "testutil.h"

namespace qiv::testing::gone_controller {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const auto kJoin = lab_bound(30s);

// A driver of `target` on node `on` whose keys never end (its input a pipe kept open):
// it holds the session until it is killed.
std::unique_ptr<Background> holding_driver(const Lab& lab, int on, const std::string& target, const std::string& tag) {
  std::string line;
  for (const auto& w : lab[on].argv({"rc", target}, {})) line += "'" + w + "' ";
  return std::make_unique<Background>(std::vector<std::string>{"sh", "-c", "sleep 300 | " + line},
                                      lab[on].home() / (tag + ".out"));
}

TEST(GoneController, AKilledControllersSessionIsDrivenNextFromAnotherNodeAndFromItsNodeOnceBack) {
  Lab lab(3);
  if (!lab.ok()) GTEST_SKIP() << lab.why();
  ASSERT_EQ(lab.form("lab"), "") << lab[0].log();
  ASSERT_TRUE(within(kJoin, [&] { return lab.whole(); })) << lab.describe();
  ASSERT_TRUE(echoer(lab, 0, "w1")) << lab[0].log();
  for (int n : {1, 2}) ASSERT_EQ(lab[0].qiv({"endpoint", "access", "allow", "w1", lab[n].id}).exit_code, 0);
  for (int n : {1, 2})
    ASSERT_TRUE(within(kJoin, [&] { return lists(lab, n, "w1", 0); })) << lab[n].qiv({"endpoint", "list"}).out;
  const std::string target = "w1@" + lab[0].short_id();
  const fs::path info = lab[0].home() / "ulkery" / "w1" / "info.json";
  auto driven_by = [&](int n) { return contains(file_or_empty(info), "\"driven_by\":\"" + lab[n].id); };
  // A plain attach from node n with these keys, then the detach keys.
  auto drive = [&](int n, const std::string& keys) { return lab[n].qiv({"rc", target}, keys + "\n\x02" "d"); };
  auto drove = [&](const RunResult& r) { return r.exit_code == 0 && contains(r.out, "[detached — '" + target + "'"); };

  auto first = holding_driver(lab, 1, target, "driver1");
  ASSERT_TRUE(within(kJoin, [&] { return driven_by(1); })) << file_or_empty(info) << first->err() << lab[0].log();
  // A controller that answers keeps the session.
  auto refused = drive(2, "while-driven");
  EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
  EXPECT_TRUE(contains(refused.out, "refused — it is driven by " + lab[1].short_id())) << refused.out << refused.err;
  EXPECT_TRUE(driven_by(1)) << file_or_empty(info);

  // Killed: a third node's driver gets the session at its first attach, within seconds
  // (not after the connection's idle limit).
  lab.kill9(1);
  auto killed = std::chrono::steady_clock::now();
  auto next = drive(2, "after-the-kill");
  EXPECT_TRUE(drove(next)) << next.out << next.err << lab[0].log();
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 10s) << next.out;
  EXPECT_TRUE(lab.daemon_pids(1).empty()) << "the killed node was to stay down: " << lab[1].log();

  // Driven from node 1 again, killed and started again: its own next attach drives.
  ASSERT_EQ(lab.start(1).exit_code, 0) << lab[1].log();
  first.reset();
  auto second = holding_driver(lab, 1, target, "driver2");
  ASSERT_TRUE(within(kJoin, [&] { return driven_by(1); })) << file_or_empty(info) << second->err() << lab[0].log();
  lab.kill9(1);
  killed = std::chrono::steady_clock::now();
  ASSERT_EQ(lab.start(1).exit_code, 0) << lab[1].log();
  auto back = drive(1, "after-the-restart");
  EXPECT_TRUE(drove(back)) << back.out << back.err << lab[0].log();
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 15s) << back.out;
}

}  // namespace
}  // namespace qiv::testing::gone_controller
