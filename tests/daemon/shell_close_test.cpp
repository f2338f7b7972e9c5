/*
 * Checks how shell instances are shut down: killing a process tree, closing one instance, and
 * closing or relaunching all of an owner's instances. Most tests prepare an instance directory by
 * hand with a pid, a link token and sometimes a start time, close the instance, and then look at
 * the process, the spool and the remaining files. A successful close returns true when the
 * instance's record was kept and false when it was removed. One test runs the whole path under a
 * real daemon, with the shell reading its close frame from stdin.
 */
#include "daemon/shell/shell_close.h"

#include <gtest/gtest.h>

#include <future>

#include "daemon/run/daemon_run.h"
#include "daemon/shell/drivehub.h"
#include "daemon/local/seedmap.h"
#include "daemon/shell/shell_deliver.h"
#include "daemon/shell/shell_frame.h"
#include "daemon/shell/shell_host.h"
#include "daemon/shell/shell_proc.h"
#include "platform/process.h"
#include "shell_fixture.h"
#include "store/proc.h"
#include "store/spool.h"

namespace qiv::shellhost {
namespace {

using qiv::testing::eventually;
using qiv::testing::read_file;
using qiv::testing::ShellRoot;
using qiv::testing::write_file;
namespace fs = std::filesystem;

// Tests write this to link.token and also derive the key from it themselves, so they can open the
// frame that the close stamped.
const std::string kToken = "0123456789abcdef0123456789abcdef";

// For processes that must be seen to disappear. One started through process::Child and not waited
// for would stay a zombie after the kill.
uint32_t detached(std::vector<std::string> argv) {
  process::Command cmd;
  cmd.argv = std::move(argv);
  return static_cast<uint32_t>(process::spawn_detached(cmd).value());
}

// Everything but the two fields keeps its default, so the instance is not ephemeral and its record
// survives the close. The spawn text is not run as it stands: tests that launch a shell overwrite
// it.
manifest::Shell closing(std::optional<std::string> pre_close) {
  manifest::Shell s;
  s.spawn = "prog";
  s.pre_close = std::move(pre_close);
  return s;
}

void mark_online(const ShellRoot& r, const std::string& instance) {
  auto dir = perch::shell_instance_dir(r.ulkery, r.owner, instance);
  // Reads the record and changes just the status, so the other fields stay as created. No process
  // is started for it.
  auto info = shellinfo::read_shell_info(dir).value();
  info.status = "online";
  ASSERT_TRUE(shellinfo::write_shell_info(dir, info));
}

TEST(KillTree, KillsTheProcessAndEveryDescendant) {
  qiv::testing::TempDir dir;
  fs::path kids = dir.path() / "kids";
  // The root shell starts a sleep and a subshell that has a sleep of its own. The pids are
  // collected in a temporary file that is renamed when complete, so the wait below cannot pick up
  // a half-written list.
  uint32_t root = detached({"/bin/sh", "-c",
                            "sleep 30 & echo $! > " + kids.string() + ".tmp; (sleep 30 & wait) & echo $! >> " +
                                kids.string() + ".tmp; mv " + kids.string() + ".tmp " + kids.string() + "; wait"});
  ASSERT_TRUE(eventually([&] { return fs::exists(kids); }));
  std::vector<uint32_t> pids{root};
  std::istringstream in(read_file(kids));
  for (uint32_t p; in >> p;) pids.push_back(p);
  // The root, the first sleep and the subshell.
  ASSERT_EQ(pids.size(), 3u);
  kill_tree(root);
  for (uint32_t p : pids) EXPECT_TRUE(eventually([&] { return !proc::pid_alive(p); })) << p;
  // For kill(2), pid 0 means the caller's own process group, so passing it on would hit the test
  // itself.
  kill_tree(0);  // nothing to do
}

TEST(Close, AnInstanceWithoutALiveProcessGetsNoFrameButIsCleanedUp) {
  // No pid file at all, one that is not a number, and one holding zero: none of them names a
  // process.
  for (std::string pid : {"", "text", "0"}) {
    ShellRoot r;
    if (!pid.empty()) write_file(r.inst_dir() / "shell.pid", pid);
    // Token and closing text are both present, so the missing process is the only reason why no
    // frame is spooled.
    write_file(r.inst_dir() / "link.token", kToken);
    mark_online(r, r.instance);
    auto kept = close_instance(r.ulkery, r.owner, r.instance, closing("bye"));
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_TRUE(*kept);
    EXPECT_EQ(spool::pending_at(r.inst_dir()).value().size(), 0u) << pid;
    EXPECT_FALSE(fs::exists(r.inst_dir() / "shell.pid"));
    EXPECT_FALSE(fs::exists(r.inst_dir() / "link.token"));
    // The status was set to online above, so this shows that the close itself wrote the change.
    EXPECT_EQ(shellinfo::read_shell_info(r.inst_dir())->status, "offline");
  }
}

// Stands in for the drive and tunnel hubs of the home root: keeps the one request
// each receives.
struct HubRequests {
  struct One {
    transport::LocalListener listener;
    std::optional<frame::Envelope> request;
    std::thread thread;
    // Binds before the thread starts, so the close finds both hubs listening. The thread uses this
    // object through its pointer, so the object must stay in place until it is joined.
    explicit One(const std::string& name) : listener(transport::bind(name).value()) {
      thread = std::thread([this] {
        auto s = listener.accept();
        if (!s || !transport::expect_hello(*s, frame::Role::Brain)) return;
        // Takes one request and hangs up without a reply. The close must succeed all the same.
        if (auto env = codec::read_frame<frame::Envelope>(*s)) request = std::move(*env);
      });
    }
  };
  One drive, tunnel;
  explicit HubRequests(const std::string& home)
      : drive(daemon::drive_socket_name(home)), tunnel(daemon::tunnel_socket_name(home)) {}
  // Must run before the requests are read and before the hubs are destroyed, because a std::thread
  // still joinable at destruction ends the program. It returns only after both hubs were
  // contacted.
  void join() {
    drive.thread.join();
    tunnel.thread.join();
  }
};

TEST(Close, ClearsTheInstancesDriveSlotAndTunnel) {
  ShellRoot r;
  HubRequests hubs(r.dir.str());
  // No shell section is passed, as for an adapter that cannot be loaded; the hubs are told
  // nevertheless.
  ASSERT_TRUE(close_instance(r.ulkery, r.owner, r.instance, std::nullopt));
  hubs.join();
  ASSERT_TRUE(hubs.drive.request);
  EXPECT_EQ(hubs.drive.request->kind, "drive_clear");
  EXPECT_EQ(json_compact_lossy(hubs.drive.request->payload), R"({"owner":"alice","shell_id":")" + r.instance + R"("})");
  ASSERT_TRUE(hubs.tunnel.request);
  EXPECT_EQ(hubs.tunnel.request->kind, "tunnel_clear");
  EXPECT_EQ(hubs.tunnel.request->payload, hubs.drive.request->payload);
}

TEST(Close, ALiveRelayShellGetsItsCloseFrameSpooledAndIsKilled) {
  ShellRoot r;
  uint32_t pid = detached({"sleep", "30"});
  // There is no shell.start beside it, so the pid alone is enough to count as the instance's
  // program.
  write_file(r.inst_dir() / "shell.pid", std::to_string(pid));
  write_file(r.inst_dir() / "link.token", kToken);
  auto kept = close_instance(r.ulkery, r.owner, r.instance, closing("bye now"));
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_TRUE(eventually([&] { return !proc::pid_alive(pid); }));
  auto rows = spool::pending_at(r.inst_dir()).value();
  // Nothing reads the spool here, so the frame is still pending after the close.
  ASSERT_EQ(rows.size(), 1u);
  // The key comes from the constant and not from the file, because the close removes link.token.
  EXPECT_EQ(shellchan::open_stamped_frame(derive_link_key(kToken), rows[0].body),
            shellchan::shell_close_frame("alice", "bye now"));
}

// The program ended long ago and an unrelated process now holds its pid: that one is
// neither sent the close frame nor killed.
TEST(Close, APidTakenOverByAnotherProcessIsLeftAlone) {
  ShellRoot r;
  uint32_t other = detached({"sleep", "30"});
  uint64_t started = proc::start_ticks(other).value();
  write_file(r.inst_dir() / "shell.pid", std::to_string(other));
  // One tick off the real start time: the pid matches but the process does not.
  write_file(r.inst_dir() / "shell.start", std::to_string(started + 1));
  write_file(r.inst_dir() / "link.token", kToken);
  auto kept = close_instance(r.ulkery, r.owner, r.instance, closing("bye now"));
  ASSERT_TRUE(kept) << kept.error();
  // The process survives, yet the stale pid and start files below are cleared away.
  EXPECT_TRUE(proc::pid_running(other));
  EXPECT_EQ(spool::pending_at(r.inst_dir()).value().size(), 0u);
  EXPECT_FALSE(fs::exists(r.inst_dir() / "shell.pid"));
  EXPECT_FALSE(fs::exists(r.inst_dir() / "shell.start"));
  // The close left this process running, so the test has to end it.
  kill_tree(other);
}

// A launch records when its program started, and the close knows the program by it.
TEST(Close, ALaunchedShellIsKnownByItsStartAndKilled) {
  ShellRoot r;
  manifest::Shell shell = closing(std::nullopt);
  shell.spawn = "sleep 30";
  auto pid = spawn_instance(r.ulkery, r.owner, r.instance, "mock", shell);
  ASSERT_TRUE(pid) << pid.error();
  // Pid and start time together name one process even if the pid is used again later.
  EXPECT_EQ(r.file("shell.start"), std::to_string(proc::start_ticks(*pid).value()));
  ASSERT_TRUE(close_instance(r.ulkery, r.owner, r.instance, shell));
  EXPECT_TRUE(eventually([&] { return !proc::pid_running(*pid); }));
  EXPECT_FALSE(fs::exists(r.inst_dir() / "shell.start"));
}

TEST(Close, AnEphemeralInstanceLeavesNothingBehind) {
  ShellRoot r;
  auto shell = closing(std::nullopt);
  shell.ephemeral = true;
  auto kept = close_instance(r.ulkery, r.owner, r.instance, shell);
  ASSERT_TRUE(kept) << kept.error();
  // False means the record was not kept; the whole instance directory is gone with it.
  EXPECT_FALSE(*kept);
  EXPECT_FALSE(fs::exists(r.inst_dir()));
}

TEST(Close, ARecordGoneByTheEndIsAnError) {
  ShellRoot r;
  // Only the record goes, the directory stays. The close then cannot read the record to finish and
  // reports that, led by the instance name.
  fs::remove(r.inst_dir() / "info.json");
  auto kept = close_instance(r.ulkery, r.owner, r.instance, std::nullopt);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error(), r.instance + ": shell record unreadable at close");
}

// A process that cannot be killed away (an unreaped child stays a zombie) holds the
// close up for the bounded number of polls only.
TEST(Close, AProcessThatOutlivesTheKillDoesNotHoldTheCloseForever) {
  ShellRoot r;
  process::Command cmd;
  cmd.argv = {"true"};
  // Not waited for while the close runs, so after "true" exits its pid stays taken by a zombie
  // that no signal can remove.
  auto zombie = process::Child::spawn(cmd).value();
  // In /proc/<pid>/stat the state letter follows the command name in parentheses, so ") Z " marks
  // a zombie. Waiting for it makes sure the close meets that state and not a process still
  // running.
  ASSERT_TRUE(eventually([&] { return fs::exists("/proc/" + std::to_string(zombie.pid()) + "/stat") &&
                                      read_file("/proc/" + std::to_string(zombie.pid()) + "/stat").find(") Z ") !=
                                          std::string::npos; }));
  write_file(r.inst_dir() / "shell.pid", std::to_string(zombie.pid()));
  auto kept = close_instance(r.ulkery, r.owner, r.instance, std::nullopt);
  ASSERT_TRUE(kept) << kept.error();
  // Once the polls are used up the close carries on and cleans up as usual.
  EXPECT_FALSE(fs::exists(r.inst_dir() / "shell.pid"));
}

// The graceful road under a real daemon: the close frame is written into the stdin
// shell, which exits by itself within its close timeout; the drive slot is cleared.
TEST(Close, ALiveStdinShellReadsItsCloseFrameAndExits) {
  ShellRoot r;
  auto daemon = std::async(std::launch::async, [&] { return daemon::run_foreground(r.dir.path()); });
  const std::string seed = daemon::seed_socket_name(r.dir.str());
  // The daemon starts on another thread; an answered ping shows that its seed service is up before
  // the test goes on.
  ASSERT_TRUE(eventually([&] { return seedmap::ping(seed).has_value(); }));

  fs::path out = r.dir.path() / "got";
  fs::path script = r.dir.path() / "shell.sh";
  // The script appends each line it reads to the output file and exits at the first one that
  // contains "shell_close".
  write_file(script, "while IFS= read -r l; do printf '%s\\n' \"$l\" >> " + out.string() +
                         "; case \"$l\" in *shell_close*) exit 0;; esac; done\n");
  manifest::Shell shell = closing("wrap up");
  shell.spawn = "/bin/sh " + script.string();
  shell.command_receipt = manifest::CommandReceipt::Stdin;
  shell.close_timeout_ms = 20000;
  // Launched through the daemon's broker, so that the close can later reach the program's stdin.
  auto pid = spawn_via_broker(daemon::broker_socket_name(r.dir.str()), r.ulkery, r.owner, r.instance, "mock", shell);
  ASSERT_TRUE(pid) << pid.error();
  // Read now, because the close removes the file and the expected frame below needs the key made
  // from it.
  std::string token = r.file("link.token");

  auto kept = close_instance(r.ulkery, r.owner, r.instance, shell);
  ASSERT_TRUE(kept) << kept.error();
  // Comparing the whole file shows that the stamped close frame, ended by a newline, was the one
  // line the shell received.
  EXPECT_EQ(read_file(out),
            shellchan::stamp_frame(derive_link_key(token), shellchan::shell_close_frame("alice", "wrap up")) + "\n");
  EXPECT_FALSE(proc::pid_alive(*pid));
  // The frame went through stdin, so nothing was left in the spool.
  EXPECT_EQ(spool::pending_at(r.inst_dir()).value().size(), 0u);

  // Stopping the seed service is what makes run_foreground return. Without it, the get below would
  // wait forever.
  ASSERT_TRUE(seedmap::stop(seed));
  EXPECT_TRUE(daemon.get());
}

// Registers a relay shell adapter whose program records that it ran.
void register_adapter(const ShellRoot& r, const std::string& name, const std::string& extra) {
  fs::path src = r.dir.path() / ("src-" + name);
  fs::create_directories(src);
  // The [shell] table comes last, so the lines in extra become further keys of that table.
  write_file(src / "manifest.toml", "[adapter]\nname = \"" + name +
                                        "\"\nkind = \"shell\"\nversion = \"1\"\nmin_qiv_core_version = \"0.1\"\n\n"
                                        "[shell]\nspawn = \"/bin/sh -c true {link_token}\"\n" +
                                        extra);
  ASSERT_TRUE(registry::register_adapter(r.dir.path() / "adapters", src, 1));
}

TEST(Cascade, CloseTakesTheOnlineOnesAndRelaunchThePersistentOfflineOnes) {
  ShellRoot r;  // r.instance is of "mock", which is not registered
  register_adapter(r, "keep", "persistent = true\n");
  register_adapter(r, "plain", "");
  register_adapter(r, "web", "persistent = true\ncommand_receipt = \"http\"\n");
  auto keep = shellinfo::create_instance(r.ulkery, r.owner, "keep", std::nullopt).value();
  auto plain = shellinfo::create_instance(r.ulkery, r.owner, "plain", std::nullopt).value();
  auto web = shellinfo::create_instance(r.ulkery, r.owner, "web", std::nullopt).value();
  // Only plain and the mock instance are marked online; keep and web are left as created.
  mark_online(r, plain);
  mark_online(r, r.instance);
  auto adapters = registry::list_records(r.dir.path() / "adapters");

  // The last two flags choose the pass: first closing, later relaunching. The result holds one
  // line per failure, so an empty list means success, including for the instance whose adapter is
  // not registered.
  auto closed = relaunch_or_close(r.ulkery, r.owner, adapters, r.dir.path() / "adapters", true, false);
  EXPECT_TRUE(closed.empty()) << closed[0];
  for (const auto& [name, info] : shellinfo::list_shells(r.ulkery, r.owner)) EXPECT_EQ(info.status, "offline") << name;
  EXPECT_FALSE(fs::exists(perch::shell_instance_dir(r.ulkery, r.owner, keep) / "link.token"));

  auto woke = relaunch_or_close(r.ulkery, r.owner, adapters, r.dir.path() / "adapters", false, true);
  // Both keep and web are persistent and offline, but web takes its commands over http and is
  // refused. That failure does not stop keep from being launched.
  ASSERT_EQ(woke.size(), 1u);
  EXPECT_EQ(woke[0], web + ": relaunch: " + std::string(kHttpRefused));
  EXPECT_TRUE(fs::exists(perch::shell_instance_dir(r.ulkery, r.owner, keep) / "shell.pid"));
  EXPECT_TRUE(read_link_token(perch::shell_instance_dir(r.ulkery, r.owner, keep)));
  EXPECT_FALSE(fs::exists(perch::shell_instance_dir(r.ulkery, r.owner, plain) / "link.token")) << "not persistent";
  EXPECT_FALSE(fs::exists(r.inst_dir() / "link.token")) << "its adapter does not load";
}

TEST(Cascade, TheShellSectionComesOnlyFromARegisteredShellAdapter) {
  ShellRoot r;
  register_adapter(r, "keep", "persistent = true\n");
  auto adapters = registry::list_records(r.dir.path() / "adapters");
  auto shell = load_shell_section(adapters, r.dir.path() / "adapters", "keep");
  ASSERT_TRUE(shell);
  EXPECT_TRUE(shell->persistent);
  EXPECT_EQ(load_shell_section(adapters, r.dir.path() / "adapters", "gone"), std::nullopt);
  // The part after the colon names a profile. An unknown one gives nothing, rather than falling
  // back to the adapter's plain section.
  EXPECT_EQ(load_shell_section(adapters, r.dir.path() / "adapters", "keep:nosuchprofile"), std::nullopt);
}

}  // namespace
}  // namespace qiv::shellhost
