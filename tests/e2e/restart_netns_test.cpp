// Daemons that restart with the default configuration (ports the system picks), in the
// mesh lab (lab.h). Skipped where namespaces cannot be made.
//   - A node whose daemon restarts on ports the system picks anew is reached by the very
//     first send made right after: the sender may still be dialling the address the old
//     run left behind when the restarted node's own connection to it arrives, and the
//     send goes on that one instead of waiting out its bound on the dead address.
//   - A listener whose daemon is killed under it starts the daemon again, and what is
//     sent to it afterwards arrives; a daemon stopped on purpose is left stopped, which
//     the listener says once, and says again when it serves again.
//   - A daemon of a build that writes no stop marker, stopped by `qiv daemon stop`, is
//     left stopped by a listener all the same: the command marks the stop itself; and
//     one such build started over that marker, killed later, is started again.
//   - Members that cannot hear one another on the link all restart at once: each comes
//     back on the port of its last run, where the others look for it, and the mesh is
//     whole again; one whose port another program took comes back on another.
//   - A terminal attached to a shell another node holds, when that node's daemon is
//     killed on a shared switch (its kernel answers the datagrams that keep coming with
//     port-unreachable, and other members still hear of it): the terminal says it lost
//     the attach and fails within the connection's idle limit, with no key typed; a
//     message sent there meanwhile fails at once, saying the node is offline.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "lab.h"
#include "mesh_util.h"
#include "testutil.h"

namespace qiv::testing::restart {
namespace {

using namespace std::chrono_literals;

constexpr int kRounds = 6;

TEST(RestartedReceiver, TheFirstSendRightAfterItsDaemonRestartsArrives) {
  Lab lab(2);
  if (!lab.ok()) GTEST_SKIP() << lab.why();
  ASSERT_EQ(lab.form("lab"), "") << lab[0].log();
  ASSERT_TRUE(within(lab_bound(30s), [&] { return lab.whole(); })) << lab.describe();
  // An endpoint of B's that A's registry lists; after its listener goes, B spools for it.
  {
    auto bob = lab[1].bg({"ready", "bob"}, "bob");
    ASSERT_TRUE(within(lab_bound(20s), [&] { return contains(bob->err(), "READY:bob"); })) << bob->err();
    ASSERT_TRUE(within(lab_bound(30s), [&] {
      return contains(lab[0].qiv({"endpoint", "list"}).out, "(" + lab[1].short_id() + "…)");
    })) << lab[0].qiv({"endpoint", "list"}).out;
  }
  const std::string to_bob = "bob@" + lab[1].short_id();
  // The race is lost or won by milliseconds: several rounds, each a restart and a send
  // at once.
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(lab.stop(1).exit_code, 0) << lab[1].log();
    ASSERT_EQ(lab.start(1).exit_code, 0) << lab[1].log();
    const std::string body = "after-restart-" + std::to_string(round);
    auto sent = lab[0].qiv({"send", to_bob, "--from", "alice"}, body);
    EXPECT_EQ(sent.exit_code, 0) << sent.err << sent.out << lab[0].log();
    EXPECT_EQ(sent.out, "QUEUED:" + to_bob + "\n") << sent.err;
  }
  // Each message is in B's spool exactly once.
  auto drained = lab[1].qiv({"ready", "bob", "--once"});
  for (int round = 0; round < kRounds; ++round) {
    const std::string body = ">after-restart-" + std::to_string(round) + "<";
    const auto first = drained.out.find(body);
    EXPECT_NE(first, std::string::npos) << body << "\n" << drained.out << drained.err;
    if (first != std::string::npos) EXPECT_EQ(drained.out.find(body, first + 1), std::string::npos) << drained.out;
  }
}

// The listener is what keeps an agent reachable: with its daemon killed (kill -9, a
// crash) it went on saying READY while the node was off the mesh until some other
// command ran there. Nothing but the listener runs on B after the kill here.
TEST(RestartedReceiver, AListenerStartsTheDaemonKilledUnderItAndGetsWhatIsSentAfter) {
  Lab lab(2);
  if (!lab.ok()) GTEST_SKIP() << lab.why();
  ASSERT_EQ(lab.form("lab"), "") << lab[0].log();
  ASSERT_TRUE(within(lab_bound(30s), [&] { return lab.whole(); })) << lab.describe();
  auto bob = ready_listener(lab, 1, "bob");
  ASSERT_TRUE(contains(bob->err(), "READY:bob")) << bob->err();
  ASSERT_TRUE(within(lab_bound(30s), [&] { return lists(lab, 0, "bob", 1); })) << lab[0].qiv({"endpoint", "list"}).out;
  const auto killed = lab.daemon_pids(1);
  lab.kill9(1);
  ASSERT_TRUE(within(lab_bound(20s), [&] { return !lab.daemon_pids(1).empty(); }))
      << "no daemon on B since the kill\n" << bob->err();
  for (pid_t p : lab.daemon_pids(1)) EXPECT_EQ(std::ranges::count(killed, p), 0);
  ASSERT_TRUE(within(lab_bound(30s), [&] { return lab.peers(0).connected(lab[1].id); })) << lab.describe();
  const std::string to_bob = "bob@" + lab[1].short_id();
  auto sent = lab[0].qiv({"send", to_bob, "--from", "alice"}, "after-kill");
  EXPECT_EQ(sent.out, "SENT:" + to_bob + "\n") << sent.err << lab[1].log();
  EXPECT_TRUE(within(lab_bound(10s), [&] { return contains(bob->text(), ">after-kill<"); })) << bob->text();
  EXPECT_FALSE(contains(bob->err(), "DAEMON_START_WARN")) << bob->err();

  EXPECT_FALSE(contains(bob->err(), "DAEMON_STOPPED:")) << bob->err();

  // Stopped on purpose: the listener leaves it stopped, and says so once.
  ASSERT_EQ(lab.stop(1).exit_code, 0) << lab[1].log();
  // Through three of the listener's looks at its daemon, none starts one.
  EXPECT_FALSE(within(7s, [&] { return !lab.daemon_pids(1).empty(); })) << bob->err();
  EXPECT_FALSE(process_ended(bob->pid)) << bob->err();
  const std::string said = "DAEMON_STOPPED:bob: this node's daemon was stopped and is left stopped: messages from "
                           "other nodes cannot reach bob until it runs again (`qiv daemon start`); this node's own "
                           "still arrive\n";
  EXPECT_EQ(count_of(bob->err(), said), 1u) << bob->err();
  // Started again by hand: the listener says it serves again.
  ASSERT_EQ(lab.start(1).exit_code, 0) << lab[1].log();
  EXPECT_TRUE(within(lab_bound(10s), [&] { return contains(bob->err(), "DAEMON_SERVING:bob: "); })) << bob->err();
}

// During an upgrade the daemon may be of a build before the stop marker while the
// command and the listener are newer: the daemon here acts as such a build
// (QIV_BROKER_WITHOUT names the marker).
TEST(RestartedReceiver, ADaemonThatWritesNoStopMarkerStoppedByTheCommandStaysStopped) {
  Lab lab(1);
  if (!lab.ok()) GTEST_SKIP() << lab.why();
  auto older = lab[0].qiv({"daemon", "start"}, std::nullopt, {{"QIV_BROKER_WITHOUT", "daemon.stopped"}});
  ASSERT_EQ(older.exit_code, 0) << older.err << lab[0].log();
  auto bob = ready_listener(lab, 0, "bob");
  ASSERT_TRUE(contains(bob->err(), "READY:bob")) << bob->err();
  const auto stopped = lab.stop(0);
  ASSERT_EQ(stopped.exit_code, 0) << stopped.err << lab[0].log();
  EXPECT_EQ(stopped.err, "DAEMON_STOPPED\n");
  std::this_thread::sleep_for(6s);  // three of the listener's looks at its daemon
  EXPECT_TRUE(lab.daemon_pids(0).empty()) << bob->err();
  EXPECT_FALSE(process_ended(bob->pid)) << bob->err();
  // The next start serves again and takes the mark away.
  ASSERT_EQ(lab.start(0).exit_code, 0) << lab[0].log();
  EXPECT_TRUE(within(lab_bound(5s), [&] { return !std::filesystem::exists(lab[0].home() / "daemon.stopped"); }));
}

// A daemon of a build before the stop marker leaves in place the one that the command's
// stop of the daemon before it wrote. Killed later, it died all the same: the listener
// that found it serving beside that very marker, older than it, starts the daemon again.
// A stop meanwhile rewrites the marker, which then stands whatever its time.
TEST(RestartedReceiver, ADaemonStartedOverTheMarkerOfAnEarlierStopIsStartedAgainWhenKilled) {
  Lab lab(1);
  if (!lab.ok()) GTEST_SKIP() << lab.why();
  const std::map<std::string, std::string> older{{"QIV_BROKER_WITHOUT", "daemon.stopped"}};
  auto first = lab[0].qiv({"daemon", "start"}, std::nullopt, older);
  ASSERT_EQ(first.exit_code, 0) << first.err << lab[0].log();
  ASSERT_EQ(lab.stop(0).exit_code, 0) << lab[0].log();
  const auto marker = lab[0].home() / "daemon.stopped";
  ASSERT_TRUE(std::filesystem::exists(marker));
  std::this_thread::sleep_for(1500ms);  // the marker older than the next start by more than clocks blur
  auto second = lab[0].qiv({"daemon", "start"}, std::nullopt, older);
  ASSERT_EQ(second.exit_code, 0) << second.err << lab[0].log();
  ASSERT_TRUE(std::filesystem::exists(marker));  // as that build leaves it
  auto bob = ready_listener(lab, 0, "bob");
  ASSERT_TRUE(contains(bob->err(), "READY:bob")) << bob->err();
  std::this_thread::sleep_for(5s);  // the listener's looks at its daemon find it serving
  // Stopped on purpose, it stays stopped, whatever time the file system stamps on the
  // marker (a server's clock behind this machine's: dated before the daemon started).
  ASSERT_EQ(lab.stop(0).exit_code, 0) << lab[0].log();
  std::filesystem::last_write_time(marker, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  std::this_thread::sleep_for(6s);  // three of the listener's looks at its daemon
  EXPECT_TRUE(lab.daemon_pids(0).empty()) << bob->err();
  // Started over that marker again by the older build, looked at, and killed: started again.
  std::this_thread::sleep_for(1500ms);
  auto third = lab[0].qiv({"daemon", "start"}, std::nullopt, older);
  ASSERT_EQ(third.exit_code, 0) << third.err << lab[0].log();
  std::this_thread::sleep_for(5s);
  const auto killed = lab.daemon_pids(0);
  ASSERT_FALSE(killed.empty());
  lab.kill9(0);
  ASSERT_TRUE(within(lab_bound(20s), [&] { return !lab.daemon_pids(0).empty(); }))
      << "no daemon since the kill\n" << bob->err();
  for (pid_t p : lab.daemon_pids(0)) EXPECT_EQ(std::ranges::count(killed, p), 0);
  EXPECT_TRUE(within(lab_bound(5s), [&] { return !std::filesystem::exists(marker); }));
  EXPECT_FALSE(contains(bob->err(), "DAEMON_START_WARN")) << bob->err();
  EXPECT_FALSE(process_ended(bob->pid)) << bob->err();
}

// Members that cannot hear one another on the link (no local discovery: other networks,
// no relay) know one another only by the addresses they hold. All of them restart at
// once: each binds the port of its last run again, where the others dial it, and every
// pair is connected again. One whose port another program took meanwhile gets another
// from the system, and is found all the same: it dials the others where they still are.
TEST(RestartedMesh, MembersThatCannotHearEachOtherAreWholeAgainAfterAllRestartAtOnce) {
  Lab lab(3);
  if (!lab.ok()) GTEST_SKIP() << lab.why();
  ASSERT_EQ(lab.form("lab"), "") << lab[0].log();
  ASSERT_TRUE(within(lab_bound(30s), [&] { return lab.whole(); })) << lab.describe();
  // The port node i's network is bound on, once it is (the daemon answers before it
  // binds); 0 when it is not within the bound.
  auto bound_port = [&](int i) {
    uint16_t port = 0;
    (void)within(lab_bound(10s), [&] {
      const auto at = bound_on(lab.peers(i).bound, lab[i].ip);
      if (!at.empty()) port = addr_port(at);
      return port != 0;
    });
    return port;
  };
  // Each node's own roster entry names the port it is on.
  std::vector<uint16_t> ports;
  for (int i = 0; i < lab.size(); ++i) {
    ports.push_back(bound_port(i));
    const std::string at = "\"" + lab[i].ip + ":" + std::to_string(ports.back()) + "\"";
    ASSERT_TRUE(within(lab_bound(20s), [&] { return contains(file_or_empty(lab[i].home() / "identity" / "roster.json"), at); }))
        << at << " " << file_or_empty(lab[i].home() / "identity" / "roster.json");
    write_file(lab[i].home() / "daemon.json", "{\"no_local_discovery\":true}\n");
  }
  each_parallel(lab.size(), [&](int i) { EXPECT_EQ(lab.stop(i).exit_code, 0) << lab[i].log(); });
  each_parallel(lab.size(), [&](int i) { EXPECT_EQ(lab.start(i).exit_code, 0) << lab[i].log(); });
  for (int i = 0; i < lab.size(); ++i) EXPECT_EQ(bound_port(i), ports[i]) << "node " << i;
  EXPECT_TRUE(within(lab_bound(30s), [&] { return lab.whole(); })) << lab.describe() << lab[0].log();

  // Node 2's port held by another program while it restarts.
  ASSERT_EQ(lab.stop(2).exit_code, 0) << lab[2].log();
  auto held = lab.hold_port(2, ports[2]);
  ASSERT_TRUE(held) << "port " << ports[2] << " of node 2 could not be held";
  ASSERT_EQ(lab.start(2).exit_code, 0) << lab[2].log();
  const uint16_t now_on = bound_port(2);
  EXPECT_NE(now_on, 0);
  EXPECT_NE(now_on, ports[2]);
  EXPECT_TRUE(within(lab_bound(30s), [&] { return lab.whole(); })) << lab.describe() << lab[2].log();
}

// A shell session on node 1 (its harness binds its perch, so node 0 lists it), attached
// from a terminal on node 0 in a tmux window of its own; node 1's daemon is then killed.
TEST(KilledHolderOnASwitch, ARemoteAttachSaysItLostTheShellAndFailsWithoutAKeyTyped) {
  if (run({"tmux", "-V"}).exit_code != 0) GTEST_SKIP() << "tmux is not installed";
  Lab lab(3);
  if (!lab.ok()) GTEST_SKIP() << lab.why();
  ASSERT_EQ(lab.form("lab"), "") << lab[0].log();
  ASSERT_TRUE(within(lab_bound(30s), [&] { return lab.whole(); })) << lab.describe();
  const std::filesystem::path src = lab[1].home() / "adapter-sh";
  std::filesystem::create_directories(src);
  write_file(src / "run.sh", qiv_binary() + " ready \"$1\" >/dev/null 2>&1 &\necho harness-up $1\nexec sh -i\n");
  write_file(src / "manifest.toml",
             "[adapter]\nname = \"sh\"\nkind = \"harness\"\nversion = \"1\"\nmin_qiv_core_version = \"0\"\n"
             "[session.self]\ncommand = \"sh " + (src / "run.sh").string() + " {id}\"\n");
  ASSERT_EQ(lab[1].qiv({"adapter", "add", src.string()}).exit_code, 0);
  auto started = lab[1].qiv({"endpoint", "run", "--adapter", "sh", "--id", "sh1", "--start"});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  ASSERT_EQ(lab[1].qiv({"endpoint", "access", "allow", "sh1", lab[0].id}).exit_code, 0);
  ASSERT_TRUE(within(lab_bound(30s), [&] { return lists(lab, 0, "sh1", 1); })) << lab[0].qiv({"endpoint", "list"}).out;
  const std::string target = "sh1@" + lab[1].short_id();

  const std::string server = "qiv-rc-switch-" + std::to_string(::getpid());
  struct Kill {
    std::string server;
    ~Kill() { (void)run({"tmux", "-L", server, "kill-server"}); }
  } kill{server};
  std::string line;
  for (const auto& w : lab[0].argv({"rc", target}, {})) line += "'" + w + "' ";
  ASSERT_EQ(run({"tmux", "-L", server, "-f", "/dev/null", "new-session", "-d", "-x", "200", "-y", "30",
                 line + "; echo EXIT=$?; sleep 120"})
                .exit_code,
            0);
  auto screen = [&] { return run({"tmux", "-L", server, "capture-pane", "-p", "-J", "-t", ":0"}).out; };
  ASSERT_TRUE(within(lab_bound(30s), [&] { return contains(screen(), "harness-up sh1"); })) << screen() << lab[1].log();
  ASSERT_EQ(run({"tmux", "-L", server, "send-keys", "-t", ":0", "echo typed-$((6*7))", "Enter"}).exit_code, 0);
  ASSERT_TRUE(within(lab_bound(15s), [&] { return contains(screen(), "typed-42"); })) << screen();

  lab.kill9(1);
  const auto killed = std::chrono::steady_clock::now();
  auto sent = lab[0].qiv({"send", target, "--from", "s0"}, "to a killed node");
  EXPECT_EQ(sent.exit_code, 1) << sent.out << sent.err;
  EXPECT_TRUE(contains(sent.err, "SEND_FAIL:" + target + ": node ")) << sent.err;
  EXPECT_TRUE(contains(sent.err, " is offline")) << sent.err;
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 10s) << sent.err;
  // The harness's `qiv ready` is of the kind that starts a daemon killed under it: node 1
  // must stay dead all the same, the case under test.
  EXPECT_TRUE(lab.daemon_pids(1).empty()) << lab[1].log();
  // The connection's loss is known once the node has been silent for the transport's
  // idle limit (30 s); no key is typed meanwhile.
  EXPECT_TRUE(within(60s, [&] { return contains(screen(), "EXIT="); })) << screen() << lab[0].log();
  const auto took = std::chrono::steady_clock::now() - killed;
  const std::string shown = screen();
  EXPECT_TRUE(contains(shown, "[lost '" + target + "' — the attach was cut before the node holding it ended it")) << shown;
  EXPECT_TRUE(contains(shown, "EXIT=1")) << shown;
  EXPECT_FALSE(contains(shown, "still running]")) << shown;
  EXPECT_LT(took, 45s) << shown << lab[0].log();
  EXPECT_TRUE(lab.daemon_pids(1).empty()) << lab[1].log();
}

}  // namespace
}  // namespace qiv::testing::restart
