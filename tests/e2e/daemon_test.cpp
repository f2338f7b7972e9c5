#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

#include "daemon/local/brain.h"
#include "daemon/local/daemon_start.h"
#include "daemon/local/ready_notice.h"
#include "daemon/local/transport_names.h"
#include "platform/json.h"
#include "testutil.h"

namespace qiv::testing {
namespace {

// Waits for a condition the daemon brings about on its own time; a bound only so a
// broken build fails instead of hanging.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 400; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

RunOptions plain() {
  RunOptions o;
  o.unset = {"SUDO_UID", "SUDO_GID", "PKEXEC_UID", "QIV_FORCE_LAUNCH_RUNG", "QIV_LAUNCH_RUNG_MARKER"};
  return o;
}

// A home root whose daemon is stopped when the test ends.
struct DaemonHome {
  TempHome home;
  ~DaemonHome() { home.run_qiv({"daemon", "stop"}, plain()); }
  RunResult qiv(const std::vector<std::string>& args) const { return home.run_qiv(args, plain()); }
  std::string log() const { return read_file(home.path() / "daemon.log"); }
};

std::optional<int> brain_pid(const std::string& log, std::string_view reason) {
  std::regex re("BRAIN_READY: pid ([0-9]+) generation [0-9]+ start-reason " + std::string(reason));
  std::smatch m;
  if (!std::regex_search(log, m, re)) return std::nullopt;
  return std::stoi(m[1]);
}

// Every line of daemon.log begins with the UTC time it was written, to the millisecond:
// the daemon's own, its brain supervisor's and its brain's. A foreground daemon writing
// elsewhere (a terminal, a service manager's journal, which times lines itself) writes
// them plain.
TEST(Daemon, EachLineOfItsLogBeginsWithItsTime) {
  DaemonHome d;
  ASSERT_EQ(d.qiv({"daemon", "start"}).exit_code, 0);
  ASSERT_TRUE(eventually([&] { return brain_pid(d.log(), "cold").has_value(); })) << d.log();
  ASSERT_EQ(d.qiv({"daemon", "stop"}).exit_code, 0);
  const std::string log = d.log();
  const std::regex stamped(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \S.*)");
  std::istringstream lines(log);
  size_t n = 0;
  for (std::string line; std::getline(lines, line); ++n) EXPECT_TRUE(std::regex_match(line, stamped)) << line;
  EXPECT_GE(n, 3u) << log;
  for (const char* word : {"DAEMON_DETACHED: pid ", "BRAIN_SPAWNED: pid ", "BRAIN_READY: pid "})
    EXPECT_TRUE(std::regex_search(log, std::regex(std::string(R"((^|\n)\d{4}-[-0-9T:.]+Z )") + word))) << log;
}

// A log found past its bound is renamed to daemon.log.1, the older copy dropped, and a
// new one begun: every line lands whole in one of the two, the daemon and its brain both
// write to the new one, and neither keeps a descriptor of the renamed file.
TEST(Daemon, ALogPastItsBoundIsKeptAsOneOlderCopyBesideANewOne) {
  DaemonHome d;
  const auto log = d.home.path() / "daemon.log";
  const auto older = d.home.path() / "daemon.log.1";
  write_file(older, "OLDEST\n");
  std::string filler;
  // A bound far past what a start writes, however chatty under load, so it rotates once.
  constexpr size_t bound = 1 << 20;
  for (int i = 0; filler.size() < bound; ++i) filler += "FILLER " + std::to_string(i) + "\n";
  write_file(log, filler);
  RunOptions o = plain();
  o.env["QIV_DAEMON_LOG_BYTES"] = std::to_string(bound);
  ASSERT_EQ(d.home.run_qiv({"daemon", "start"}, o).exit_code, 0);
  std::optional<int> brain;
  ASSERT_TRUE(eventually([&] { return (brain = brain_pid(d.log(), "cold")).has_value(); })) << d.log();
  std::smatch m;
  const std::string now = d.log();
  ASSERT_TRUE(std::regex_search(now, m, std::regex("DAEMON_DETACHED: pid ([0-9]+)"))) << now;
  for (const int pid : {std::stoi(m[1]), *brain}) {
    const auto fds = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
    for (const auto& fd : std::filesystem::directory_iterator(fds)) {
      std::error_code ec;
      const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
      EXPECT_FALSE(target.ends_with("daemon.log.1") || target.ends_with("daemon.log (deleted)"))
          << pid << " " << fd.path() << " -> " << target;
    }
  }
  ASSERT_EQ(d.qiv({"daemon", "stop"}).exit_code, 0);
  const std::string kept = read_file(older);
  EXPECT_TRUE(kept == filler) << kept.size() << " bytes, from: " << kept.substr(0, 200);
  const std::string fresh = d.log();
  EXPECT_LT(fresh.size(), bound) << "rotated more than once";
  const std::regex stamped(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \S.*)");
  std::istringstream lines(fresh);
  for (std::string line; std::getline(lines, line);) EXPECT_TRUE(std::regex_match(line, stamped)) << line;
  for (const char* word : {"DAEMON_DETACHED: pid ", "BRAIN_SPAWNED: pid ", "BRAIN_READY: pid "})
    EXPECT_NE(fresh.find(word), std::string::npos) << fresh;
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(d.home.path()))
    files += e.path().filename().string().starts_with("daemon.log");
  EXPECT_EQ(files, 2u);
}

TEST(Daemon, FirstCommandStartsItASecondFindsItStopStopsIt) {
  DaemonHome d;
  auto first = d.qiv({"daemon", "start"});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  std::string up = first.err.substr(first.err.rfind("DAEMON_UP: "));
  EXPECT_TRUE(up.starts_with("DAEMON_UP: qiv-daemon-seed-")) << first.err;
  EXPECT_NE(first.err.find("DAEMON_LAUNCH_VIA_BREAKAWAY: pid "), std::string::npos) << first.err;
  if (::geteuid() == 0) {
    EXPECT_NE(first.err.find("ELEVATED_DAEMON: no unelevated identity to drop to"), std::string::npos);
  }

  auto second = d.qiv({"daemon", "start"});
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.err, up);  // found by its ping: nothing started

  auto stop = d.qiv({"daemon", "stop"});
  EXPECT_EQ(stop.exit_code, 0);
  EXPECT_EQ(stop.err, "DAEMON_STOPPED\n");
  // One found already gone (it crashed just before) is marked stopped all the same, so
  // that a listener does not start it again against the stop.
  const auto marker = d.home.path() / "daemon.stopped";
  ASSERT_TRUE(std::filesystem::remove(marker));
  auto again = d.qiv({"daemon", "stop"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.err, "DAEMON_NOT_RUNNING\n");
  EXPECT_TRUE(std::filesystem::exists(marker));
}

// A service manager that waits for readiness (and `daemon start` itself) is told the
// moment the daemon serves; nothing the daemon starts inherits the notice socket.
TEST(Daemon, ADaemonSaysWhenItServesAndPassesTheNoticeSocketToNoChild) {
  DaemonHome d;
  auto ready = daemon::ReadyWait::open();
  ASSERT_TRUE(ready) << ready.error().message;
  RunOptions o = plain();
  o.env["QIV_HOME"] = d.home.path().string();
  o.env[std::string(daemon::kNotifySocketEnv)] = ready->notify_socket();
  const auto log = d.home.path() / "daemon.log";
  auto launched = run({"sh", "-c", "\"$0\" daemon run >>\"$1\" 2>&1 &", qiv_binary(), log.string()}, o);
  ASSERT_EQ(launched.exit_code, 0) << launched.err;
  ASSERT_TRUE(ready->wait(std::chrono::seconds(20))) << d.log();
  EXPECT_EQ(d.qiv({"daemon", "start"}).exit_code, 0);  // up: the notice came once it served
  std::optional<int> brain;
  ASSERT_TRUE(eventually([&] { return (brain = brain_pid(d.log(), "cold")).has_value(); })) << d.log();
  const std::string environ_text = read_file("/proc/" + std::to_string(*brain) + "/environ");
  EXPECT_EQ(environ_text.find(std::string(daemon::kNotifySocketEnv) + "="), std::string::npos);
  // The starter's own wait: a second notice never comes, and none is needed to time out.
  EXPECT_FALSE(ready->wait(std::chrono::milliseconds(50)));
}

// A second daemon of a served home is refused before it starts anything: no brain on
// the running broker, no network ports, and the running daemon serves on.
TEST(Daemon, ASecondDaemonOfAServedHomeIsRefusedBeforeItStartsAnything) {
  DaemonHome d;
  ASSERT_EQ(d.qiv({"daemon", "start"}).exit_code, 0);
  auto second = d.qiv({"daemon", "run"});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_TRUE(second.err.starts_with("DAEMON_RUN_FAIL: a daemon already serves ")) << second.err;
  EXPECT_EQ(second.err.find("BRAIN_SPAWNED"), std::string::npos) << second.err;
  EXPECT_EQ(second.err.find("NET_UP"), std::string::npos) << second.err;
  auto status = d.qiv({"daemon", "status"});
  EXPECT_TRUE(status.out.starts_with("DAEMON: running")) << status.out << status.err;
}

// The local sockets belong to a network namespace, so a daemon started on the same
// home from another namespace (a container sharing the home's volume) finds no seed
// socket answering; it is refused all the same, before it starts anything, and the
// running daemon serves on.
TEST(Daemon, ASecondDaemonOfAHomeServedFromAnotherNetworkNamespaceIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  DaemonHome d;
  ASSERT_EQ(d.qiv({"daemon", "start"}).exit_code, 0);
  RunOptions o = plain();
  o.env["QIV_HOME"] = d.home.path().string();
  o.timeout_ms = 20000;
  auto second = run({"unshare", "-n", "sh", "-c", "ip link set lo up && exec \"$0\" daemon run", qiv_binary()}, o);
  if (second.exit_code == 1 && second.err.starts_with("unshare:")) GTEST_SKIP() << second.err;
  EXPECT_EQ(second.exit_code, 1) << second.err;
  EXPECT_TRUE(second.err.starts_with("DAEMON_RUN_FAIL: another daemon already serves " + d.home.path().string()))
      << second.err;
  EXPECT_EQ(second.err.find("BRAIN_SPAWNED"), std::string::npos) << second.err;
  EXPECT_EQ(second.err.find("NET_UP"), std::string::npos) << second.err;
  auto status = d.qiv({"daemon", "status"});
  EXPECT_TRUE(status.out.starts_with("DAEMON: running")) << status.out << status.err;
  // Once it stopped, the home is free for a daemon of any namespace.
  ASSERT_EQ(d.qiv({"daemon", "stop"}).exit_code, 0);
  auto third =
      run({"unshare", "-n", "sh", "-c", "ip link set lo up && exec timeout -s TERM 3 \"$0\" daemon run", qiv_binary()}, o);
  EXPECT_NE(third.err.find("NET_UP"), std::string::npos) << third.err;
}

TEST(Daemon, TwoHomeRootsGetTwoDaemons) {
  DaemonHome a, b;
  auto ra = a.qiv({"daemon", "start"});
  auto rb = b.qiv({"daemon", "start"});
  ASSERT_EQ(ra.exit_code, 0);
  ASSERT_EQ(rb.exit_code, 0);
  auto name = [](const RunResult& r) { return r.err.substr(r.err.rfind("DAEMON_UP: ")); };
  EXPECT_NE(name(ra), name(rb));
  EXPECT_EQ(a.qiv({"daemon", "stop"}).err, "DAEMON_STOPPED\n");
  auto still = b.qiv({"daemon", "start"});
  EXPECT_EQ(still.err, name(rb));
}

TEST(Daemon, AKilledBrainChildIsRestartedAfterACrash) {
  DaemonHome d;
  ASSERT_EQ(d.qiv({"daemon", "start"}).exit_code, 0);
  std::optional<int> cold;
  ASSERT_TRUE(eventually([&] { return (cold = brain_pid(d.log(), "cold")).has_value(); })) << d.log();
  ASSERT_EQ(::kill(*cold, SIGKILL), 0);
  std::optional<int> crash;
  ASSERT_TRUE(eventually([&] { return (crash = brain_pid(d.log(), "crash")).has_value(); })) << d.log();
  EXPECT_NE(*crash, *cold);
  EXPECT_NE(d.log().find("generation 2 start-reason crash"), std::string::npos);
}

TEST(Daemon, BrainRestartIsHonoredAndStartsTheNextGeneration) {
  DaemonHome d;
  ASSERT_EQ(d.qiv({"daemon", "start"}).exit_code, 0);
  std::optional<int> cold;
  ASSERT_TRUE(eventually([&] { return (cold = brain_pid(d.log(), "cold")).has_value(); })) << d.log();
  auto client = brain::BrainClient::connect(daemon::broker_socket_name(d.home.path().string()), 1);
  ASSERT_TRUE(client.has_value()) << client.error().message;
  ASSERT_TRUE(client->send_request("brain-restart", nullptr).has_value());
  std::optional<frame::Envelope> reply;
  for (int i = 0; i < 20 && !reply; ++i) {
    auto e = client->read_envelope(std::chrono::seconds(5));
    ASSERT_TRUE(e.has_value()) << e.error().message;
    if (e->kind == "brain-restarted") reply = *e;
  }
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->payload, (Json{{"honored", true}}));
  std::optional<int> next;
  ASSERT_TRUE(eventually([&] { return (next = brain_pid(d.log(), "update")).has_value(); })) << d.log();
  EXPECT_NE(*next, *cold);
  EXPECT_NE(d.log().find("generation 2 start-reason update"), std::string::npos) << d.log();
  EXPECT_EQ(d.log().find("start-reason crash"), std::string::npos) << d.log();
}

TEST(Daemon, StopEndsTheBrainWithoutTakingItForACrash) {
  DaemonHome d;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(d.qiv({"daemon", "start"}).exit_code, 0);
    // This start's brain is up before the stop, so the stop has a brain to end.
    ASSERT_TRUE(eventually([&] {
      std::string log = d.log();
      int ready = 0;
      for (size_t at = log.find("BRAIN_READY:"); at != std::string::npos; at = log.find("BRAIN_READY:", at + 1)) ++ready;
      return ready > i;
    })) << d.log();
    EXPECT_EQ(d.qiv({"daemon", "stop"}).err, "DAEMON_STOPPED\n");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(d.log().find("start-reason crash"), std::string::npos) << d.log();
}

TEST(Daemon, AnApiVerbOnAStoppedHomeStartsTheDaemonSilently) {
  DaemonHome d;
  auto r = d.qiv({"api", "seed", "--pid", "1", "--session-id", "s"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("DAEMON_START_WARN"), std::string::npos) << r.err;
  auto again = d.qiv({"daemon", "start"});
  EXPECT_EQ(again.err.find("DAEMON_LAUNCH_VIA"), std::string::npos) << again.err;  // found running
}

TEST(Daemon, StatusOfADaemonThatIsDownSaysSoAndStartsNothing) {
  DaemonHome d;
  for (auto args : {std::vector<std::string>{"daemon"}, std::vector<std::string>{"daemon", "status"}}) {
    auto r = d.qiv(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.out.starts_with("DAEMON: not running — `qiv daemon start` starts it\nqiv subnets joined\n")) << r.out;
    EXPECT_TRUE(r.out.ends_with("ENDPOINTS: 0 local\n")) << r.out;
  }
  EXPECT_FALSE(std::filesystem::exists(d.home.path() / "daemon.log"));
}

TEST(Daemon, ARootCallerUnderSudoStartsItAsTheUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0711);  // the user must reach the home root inside
  const auto home = (dir.path() / "home").string();
  // The user's home root, with the test homes' loopback-only network.
  std::filesystem::create_directories(home);
  write_file(std::filesystem::path(home) / "daemon.json", R"({"bind_mode":"loopback","no_local_discovery":true})");
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  RunOptions o = plain();
  o.unset = {"PKEXEC_UID"};
  o.env = {{"QIV_HOME", home}, {"SUDO_UID", "65534"}, {"SUDO_GID", "65534"}};
  auto r = run({qiv_binary(), "daemon", "start"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::smatch m;
  std::regex re("DAEMON_LAUNCH_VIA_UNELEVATED: pid ([0-9]+)");
  ASSERT_TRUE(std::regex_search(r.err, m, re)) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat(("/proc/" + m[1].str()).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(r.err.find("ELEVATED_DAEMON"), std::string::npos);
  auto stop = run({qiv_binary(), "daemon", "stop"}, o);
  EXPECT_EQ(stop.err, "DAEMON_STOPPED\n");
}

// The daemon's pulse runs the auto-suspend check: a hosted perch dormant for longer
// than daemon.json's threshold is suspended without any command; one under its own
// larger threshold stays dormant.
TEST(Daemon, ThePulseSuspendsPerchesDormantPastTheThreshold) {
  DaemonHome d;
  write_file(d.home.path() / "daemon.json",
             R"({"bind_mode":"loopback","no_local_discovery":true,"pulse_period_ms":100,"auto_suspend_after_ms":1000})");
  auto perch = [&](const std::string& id, const std::string& extra) {
    const auto dir = d.home.path() / "ulkery" / id;
    std::filesystem::create_directories(dir);
    write_file(dir / "info.json", R"({"id":")" + id +
                                      R"(","started":"1","pid":999999,"session_id":"","state":"live_agent",)"
                                      R"("status":"offline","rest_state":"dormant","dormant_since_ms":1)" +
                                      extra + "}");
    return dir;
  };
  const auto idle = perch("idle", "");
  const auto patient = perch("patient", R"(,"auto_suspend_after_ms":18446744073709551615)");
  ASSERT_EQ(d.qiv({"daemon", "start"}).exit_code, 0);
  EXPECT_TRUE(eventually([&] { return read_file(idle / "info.json").find(R"("rest_state":"suspended")") !=
                                      std::string::npos; }))
      << read_file(idle / "info.json");
  EXPECT_NE(read_file(patient / "info.json").find(R"("rest_state":"dormant")"), std::string::npos);
}

// The same pulse asks for a sync pull and an update check at their periods (the update
// check says whether the update may apply itself), spares a perch gone dormant within
// the protection window, and rotates a seed whose rotation came due.
TEST(Daemon, ThePulseAsksForSyncAndUpdateAndRotatesDueSeeds) {
  DaemonHome d;
  const auto home = d.home.path();
  write_file(home / "daemon.json",
             R"({"bind_mode":"loopback","no_local_discovery":true,"pulse_period_ms":100,"sync_pull_period_ms":200,)"
             R"("update_check_period_ms":300,"full_auto_update":true,"auto_suspend_after_ms":0,)"
             R"("protection_window_ms":600000})");
  ASSERT_EQ(d.qiv({"subnet", "create", "lab"}).exit_code, 0);
  const std::string seed = Json::parse(read_file(home / "identity" / "subnet.json"))["subnets"][0]["seed_hex"];
  write_file(home / "identity" / "seed-rotation.json", R"({"due":{"lab":"1","gone":"1"}})");
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const auto dir = home / "ulkery" / "fresh";
  std::filesystem::create_directories(dir);
  write_file(dir / "info.json", R"({"id":"fresh","started":"1","pid":999999,"session_id":"","state":"live_agent",)"
                                R"("status":"offline","rest_state":"dormant","dormant_since_ms":)" +
                                    std::to_string(now_ms) + "}");
  ASSERT_EQ(d.qiv({"daemon", "start"}).exit_code, 0);
  const auto sync = home / "identity" / "sync-pull-now";
  const auto update = home / "identity" / "update-check-now";
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(sync) && std::filesystem::exists(update); }));
  EXPECT_EQ(read_file(update), "full");
  // Asked again once taken.
  std::filesystem::remove(sync);
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(sync); }));
  EXPECT_TRUE(eventually([&] { return d.log().find("SEED_ROTATED:lab: epoch 2") != std::string::npos; })) << d.log();
  auto rec = Json::parse(read_file(home / "identity" / "subnet.json"))["subnets"][0];
  EXPECT_EQ(rec["epoch"], 2);
  EXPECT_EQ(rec["prev_seed_hex"], seed);
  EXPECT_NE(rec["seed_hex"], seed);
  EXPECT_EQ(Json::parse(read_file(home / "identity" / "seed-rotation.json"))["due"].size(), 0u);
  // Many beats later the perch that just went dormant is still dormant: threshold 0, but
  // inside the protection window.
  EXPECT_NE(read_file(dir / "info.json").find(R"("rest_state":"dormant")"), std::string::npos);
}

// A daemon whose home is removed stops at its next beat, says so in its log, and its
// pulse (which drops the sync and update triggers under identity/) makes nothing again.
TEST(Daemon, ADaemonWhoseHomeIsRemovedStopsAndMakesNothingThere) {
  TempDir dir;
  const auto home = dir.path() / "home";
  std::filesystem::create_directories(home);
  write_file(home / "daemon.json",
             R"({"bind_mode":"loopback","no_local_discovery":true,"pulse_period_ms":100,"sync_pull_period_ms":100,)"
             R"("update_check_period_ms":100})");
  RunOptions o = plain();
  o.env = {{"QIV_HOME", home.string()}};
  auto r = run({qiv_binary(), "daemon", "start"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::smatch m;
  const std::string log_text = read_file(home / "daemon.log");
  ASSERT_TRUE(std::regex_search(log_text, m, std::regex("DAEMON_DETACHED: pid ([0-9]+)"))) << log_text;
  const pid_t pid = std::stoi(m[1]);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(home / "identity" / "sync-pull-now"); }))
      << read_file(home / "daemon.log");
  // The log stays readable through this descriptor once its name is gone.
  std::ifstream log(home / "daemon.log");
  // As `rm -rf` would: the running daemon renames its trigger files while the walk goes,
  // so a pass can miss a name that just went away; the next pass takes what is left.
  for (int i = 0; i < 100 && std::filesystem::exists(home); ++i) {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  ASSERT_FALSE(std::filesystem::exists(home));
  const bool stopped = eventually([&] { return process_ended(pid); });
  if (!stopped) ::kill(pid, SIGKILL);
  std::string all((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  ASSERT_TRUE(stopped) << all;
  EXPECT_FALSE(std::filesystem::exists(home));
  EXPECT_NE(all.find("DAEMON_HOME_GONE: " + home.string() + " was removed; the daemon stops\n"), std::string::npos)
      << all;
}

}  // namespace
}  // namespace qiv::testing

namespace qiv::testing {
namespace {

// A daemon.json that does not read is said on the command that starts the daemon, in
// the daemon's log and in the status view, and the daemon stays on loopback.
TEST(DaemonConfigE2E, AFileThatDoesNotReadSpeaksUp) {
  TempHome home;
  write_file(home.path() / "daemon.json", R"({"bind_mode":"every","no_local_discovery":false,})");
  auto started = home.run_qiv({"daemon", "start"}, no_color());
  ASSERT_EQ(started.exit_code, 0) << started.err;
  EXPECT_NE(started.err.find("CONFIG_INVALID: "), std::string::npos) << started.err;
  auto status = home.run_qiv({"daemon", "status"}, no_color());
  EXPECT_NE(status.out.find("CONFIG_INVALID: "), std::string::npos) << status.out;
  // Bound, but on loopback only.
  EXPECT_TRUE(std::regex_search(status.out, std::regex("\nNET: bound ((127\\.0\\.0\\.1|\\[::1\\]):[0-9]+ ?)+\n")))
      << status.out;
  home.run_qiv({"daemon", "stop"}, no_color());
  EXPECT_NE(read_file(home.path() / "daemon.log").find("CONFIG_INVALID: "), std::string::npos);

  write_file(home.path() / "daemon.json", R"({"bind_mode":"loopback","no_local_discovery":true,"bind_mdoe":1})");
  status = home.run_qiv({"daemon", "status"}, no_color());
  EXPECT_NE(status.out.find("CONFIG_UNKNOWN_KEY: "), std::string::npos) << status.out;
}

}  // namespace
}  // namespace qiv::testing
