// Two machines, a terminal on one attached to a session the other holds: watching,
// driving, the picker's rows, a node that goes silent or dies, keys on their way when
// the terminal leaves.
#include <sys/ioctl.h>

#include "two_machines.h"

namespace {
using namespace qiv::testing::two_machines;
}  // namespace

namespace {

// A terminal on one machine attached to a harness that the other machine's broker holds:
// watching is open to a paired node, driving needs the endpoint's whitelist to name it.
TEST_F(TwoMachines, RcAttachesToASessionTheOtherNodeHolds) {
  if (run({"tmux", "-V"}).exit_code != 0) GTEST_SKIP() << "tmux is not installed";
  // The harness binds its perch (so the registry advertises it) and echoes what it reads.
  const std::string target = echoer_on_b("w1");
  ASSERT_FALSE(target.empty());

  const std::string server = "qiv-rc-remote-" + std::to_string(::getpid());
  auto window = [&](const std::vector<std::string>& args) {
    return shell_line(a_.argv(args)) + "; echo EXIT=$?; sleep 60";
  };
  auto screen = [&](int w) {
    return run({"tmux", "-L", server, "capture-pane", "-p", "-J", "-t", ":" + std::to_string(w)}).out;
  };
  struct Kill {
    std::string server;
    ~Kill() { (void)run({"tmux", "-L", server, "kill-server"}); }
  } kill{server};
  ASSERT_EQ(run({"tmux", "-L", server, "-f", "/dev/null", "new-session", "-d", "-x", "100", "-y", "30",
                 window({"rc", target, "--view"})})
                .exit_code,
            0);
  ASSERT_TRUE(eventually([&] { return contains(screen(0), "harness-up w1"); })) << screen(0) << a_.log() << b_.log();

  // Driving from A before B's whitelist names A: refused, nothing forwarded.
  ASSERT_EQ(run({"tmux", "-L", server, "new-window", "-d", window({"rc", target})}).exit_code, 0);
  ASSERT_TRUE(eventually([&] { return contains(screen(1), "[attach to '" + target + "' refused"); })) << screen(1);
  EXPECT_TRUE(eventually([&] { return contains(screen(1), "EXIT=1"); })) << screen(1);
  // The refusal names the step that lets A drive (the pane joins the banner's lines).
  EXPECT_TRUE(contains(screen(1), "`qiv endpoint access allow w1 <this node's id>` run there")) << screen(1);

  ASSERT_EQ(b_.qiv({"endpoint", "access", "allow", "w1", a_.node}).exit_code, 0);
  ASSERT_EQ(run({"tmux", "-L", server, "new-window", "-d", window({"rc", target})}).exit_code, 0);
  ASSERT_TRUE(eventually([&] { return contains(screen(2), "harness-up w1"); })) << screen(2);
  ASSERT_EQ(run({"tmux", "-L", server, "send-keys", "-t", ":2", "typed-on-A", "Enter"}).exit_code, 0);
  // Echoed by the PTY on B and copied by cat, seen by the driver and the watcher alike.
  ASSERT_TRUE(eventually([&] {
    auto s = screen(2);
    return s.find("typed-on-A") != s.rfind("typed-on-A");
  })) << screen(2);
  EXPECT_TRUE(eventually([&] { return contains(screen(0), "typed-on-A"); })) << screen(0);
  ASSERT_EQ(run({"tmux", "-L", server, "send-keys", "-t", ":2", "C-b", "d"}).exit_code, 0);
  EXPECT_TRUE(eventually([&] { return contains(screen(2), "[detached — '" + target + "' still running]"); }))
      << screen(2);
  // Keys right before the detach keys, with nothing waiting: they reach the session.
  auto piped = a_.qiv({"rc", target}, std::string("piped-on-A\n\x02" "d"));
  EXPECT_EQ(piped.exit_code, 0) << piped.out << piped.err;
  EXPECT_TRUE(contains(piped.out, "[detached — '" + target + "' still running]")) << piped.out;
  EXPECT_TRUE(eventually([&] {
    auto s = screen(0);
    return s.find("piped-on-A") != s.rfind("piped-on-A");
  })) << screen(0);

  // A driver on A killed outright: B lets go of the session, its perch names no driver,
  // and the next plain attach from A drives.
  const fs::path info = b_.home() / "ulkery" / "w1" / "info.json";
  auto file_or_empty = [](const fs::path& p) { return fs::exists(p) ? read_file(p) : std::string(); };
  const std::string line = shell_line(a_.argv({"rc", target}));
  ASSERT_EQ(run({"tmux", "-L", server, "new-window", "-d", "-t", ":3", "echo RCPID=$$; exec " + line}).exit_code, 0);
  ASSERT_TRUE(eventually([&] { return contains(screen(3), "harness-up w1"); })) << screen(3);
  ASSERT_TRUE(eventually([&] { return contains(file_or_empty(info), "\"driven_by\""); })) << file_or_empty(info);
  std::smatch m;
  const std::string shown = screen(3);
  ASSERT_TRUE(std::regex_search(shown, m, std::regex("RCPID=([0-9]+)"))) << shown;
  ASSERT_EQ(::kill(std::stoi(m[1]), SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return !contains(file_or_empty(info), "\"driven_by\""); })) << file_or_empty(info);
  ASSERT_EQ(run({"tmux", "-L", server, "new-window", "-d", "-t", ":4", window({"rc", target})}).exit_code, 0);
  ASSERT_TRUE(eventually([&] { return contains(screen(4), "harness-up w1"); })) << screen(4);
  ASSERT_EQ(run({"tmux", "-L", server, "send-keys", "-t", ":4", "after-the-kill", "Enter"}).exit_code, 0);
  EXPECT_TRUE(eventually([&] {
    auto s = screen(4);
    return s.find("after-the-kill") != s.rfind("after-the-kill");
  })) << screen(4);
}

// The picker's Subnet tab lists another node's endpoint; watching it from there watches
// the session that node holds, not a session of this node that has the same id.
TEST_F(TwoMachines, ThePickerAttachesToTheNodeItsSubnetRowNames) {
  if (run({"tmux", "-V"}).exit_code != 0) GTEST_SKIP() << "tmux is not installed";
  auto add_echoer = [](Machine& m, const std::string& says, bool binds) {
    const fs::path src = m.home() / "echoer-src";
    fs::create_directories(src);
    const std::string bind = binds ? qiv_binary() + " ready {id} >/dev/null 2>&1 & " : "";
    write_file(src / "manifest.toml",
               "[adapter]\nname = \"echoer\"\nkind = \"harness\"\nversion = \"1\"\nmin_qiv_core_version = \"0\"\n"
               "[session.self]\ncommand = \"sh -c \\\"" + bind + "echo " + says + " {id}; exec cat\\\"\"\n");
    ASSERT_EQ(m.qiv({"adapter", "add", src.string()}).exit_code, 0);
    auto started = m.qiv({"endpoint", "run", "--adapter", "echoer", "--id", "w3", "--start"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
  };
  // B's w3 binds its perch, so the registry advertises it; A's w3 is only a session here.
  add_echoer(b_, "harness-up-on-beta", true);
  add_echoer(a_, "harness-up-on-alpha", false);
  ASSERT_TRUE(listed(a_, "w3", b_)) << a_.qiv({"endpoint", "list"}).out << b_.log();

  Windows pane(a_, "qiv-picker-remote");
  ASSERT_TRUE(pane.open({}));  // the bare qiv: the picker
  auto screen = [&] { return pane.screen(0); };
  ASSERT_TRUE(eventually([&] { return contains(screen(), "Available endpoints:"); })) << screen();
  ASSERT_TRUE(pane.keys(0, {"Right", "Right"}));  // the Subnet tab: B's w3 alone
  ASSERT_TRUE(eventually([&] { return contains(screen(), "sub:lab"); })) << screen();
  ASSERT_TRUE(pane.keys(0, {"Enter"}));
  ASSERT_TRUE(eventually([&] { return contains(screen(), "View now (read-only)"); })) << screen();
  ASSERT_TRUE(contains(screen(), b_.node.substr(0, 8) + "\u2026")) << screen();
  ASSERT_TRUE(pane.keys(0, {"Down", "Enter"}));
  EXPECT_TRUE(eventually([&] { return contains(screen(), "harness-up-on-beta w3"); })) << screen() << a_.log();
  EXPECT_FALSE(contains(screen(), "harness-up-on-alpha")) << screen();
}

// A terminal on A watching a session B holds learns that the session ended when B's
// daemon stops: B ends its sessions and lets the exit record arrive before it closes
// its side of the network, so the viewer does not see its connection drop first.
TEST_F(TwoMachines, ARemoteViewerLearnsItsSessionEndedWhenTheHostStops) {
  if (run({"tmux", "-V"}).exit_code != 0) GTEST_SKIP() << "tmux is not installed";
  const std::string target = echoer_on_b("w2");
  ASSERT_FALSE(target.empty());
  Windows windows(a_, "qiv-rc-remote-stop");
  ASSERT_TRUE(windows.open({"rc", target, "--view"}));
  auto screen = [&] { return windows.screen(0); };
  ASSERT_TRUE(eventually([&] { return contains(screen(), "harness-up w2"); })) << screen() << a_.log() << b_.log();

  ASSERT_EQ(b_.qiv({"daemon", "stop"}).exit_code, 0) << b_.log();
  ASSERT_TRUE(eventually([&] { return contains(screen(), "EXIT="); })) << screen();
  EXPECT_TRUE(contains(screen(), "[session '" + target + "' ended")) << screen() << a_.log() << b_.log();
  EXPECT_TRUE(contains(screen(), "EXIT=0")) << screen();
}

// Terminals on A attached to a session B holds, when B's daemon is killed outright: no
// exit record comes, only the connection's loss. Neither says the session still runs:
// each says it lost it and exits with a failure, a viewer and a driver alike.
TEST_F(TwoMachines, ARemoteAttachWhoseNodeIsKilledSaysItLostTheSessionAndFails) {
  if (run({"tmux", "-V"}).exit_code != 0) GTEST_SKIP() << "tmux is not installed";
  Windows windows(a_, "qiv-rc-remote-kill");
  const std::string target = watched_and_driven("w3", windows);
  ASSERT_FALSE(target.empty());
  ASSERT_TRUE(windows.keys(1, {"before-the-kill", "Enter"}));
  ASSERT_TRUE(eventually([&] { return contains(windows.screen(0), "before-the-kill"); })) << windows.screen(0);

  for (pid_t p : qt::daemon_pids_of_home(b_.home())) ::kill(p, SIGKILL);
  const std::string lost = "[lost '" + target + "' — the attach was cut before the node holding it ended it";
  for (int w : {0, 1}) {
    // The connection's loss is known once B has been silent for the transport's idle limit.
    EXPECT_TRUE(eventually([&] { return contains(windows.screen(w), "EXIT="); }, 60s)) << windows.screen(w);
    const std::string shown = windows.screen(w);
    EXPECT_TRUE(contains(shown, lost)) << shown;
    EXPECT_TRUE(contains(shown, "EXIT=1")) << shown;
    EXPECT_FALSE(contains(shown, "still running")) << shown;
  }
}

// The same when B's daemon comes back right away (a listener there starts it again): A's
// connection to B is replaced by B's new one, and the attach that ran on the old one ends
// as lost with it, well before the idle limit.
TEST_F(TwoMachines, ARemoteAttachWhoseNodeIsKilledAndRestartedSaysItLostTheSession) {
  if (run({"tmux", "-V"}).exit_code != 0) GTEST_SKIP() << "tmux is not installed";
  Windows windows(a_, "qiv-rc-remote-restart");
  const std::string target = watched_and_driven("w4", windows);
  ASSERT_FALSE(target.empty());
  for (pid_t p : qt::daemon_pids_of_home(b_.home())) ::kill(p, SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(b_.qiv({"daemon", "start"}).exit_code, 0) << b_.log();
  const std::string lost = "[lost '" + target + "' — the attach was cut before the node holding it ended it";
  for (int w : {0, 1}) {
    EXPECT_TRUE(eventually([&] { return contains(windows.screen(w), "EXIT="); }, 60s)) << windows.screen(w);
    const std::string shown = windows.screen(w);
    EXPECT_TRUE(contains(shown, lost)) << shown;
    EXPECT_TRUE(contains(shown, "EXIT=1")) << shown;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 25s) << a_.log();
}


// A terminal on A driving a session B holds, when B's attach server fails (B's broker
// refuses the resize it passes on, as a broker of a build without resizes would): B
// resets the stream, and the terminal says it lost the attach and fails.
TEST_F(TwoMachines, ARemoteAttachWhoseServerFailsSaysItLostTheAttach) {
  if (run({"tmux", "-V"}).exit_code != 0) GTEST_SKIP() << "tmux is not installed";
  ASSERT_EQ(b_.qiv({"daemon", "stop"}).exit_code, 0) << b_.log();
  auto started = b_.at.run_env({"daemon", "start"}, {{"QIV_BROKER_WITHOUT", "resize"}});
  ASSERT_EQ(started.exit_code, 0) << started.err << b_.log();
  const std::string target = echoer_on_b("w5");
  ASSERT_FALSE(target.empty());
  ASSERT_EQ(b_.qiv({"endpoint", "access", "allow", "w5", a_.node}).exit_code, 0);
  Windows windows(a_, "qiv-rc-remote-fail");
  ASSERT_TRUE(windows.open({"rc", target}));
  ASSERT_TRUE(eventually([&] { return contains(windows.screen(0), "EXIT="); })) << windows.screen(0) << b_.log();
  const std::string shown = windows.screen(0);
  EXPECT_TRUE(contains(shown, "[lost '" + target + "' — the attach was cut before the node holding it ended it"))
      << shown;
  EXPECT_TRUE(contains(shown, "EXIT=1")) << shown;
}
}  // namespace

namespace {

// A paste typed on A into a session on B whose program reads nothing until told (`go`),
// then copies what it reads to `got`: a terminal `qiv rc` on A reads its keys from a fifo
// and writes its screen to a file. Whatever the paste meets, the program reads it from
// its start with no hole in it.
struct PasteIntoAWaitingProgram {
  const Machine& a;
  const Machine& b;
  fs::path go, got, fifo, out;
  const std::string paste;
  RunResult result;
  std::atomic<bool> typed{false};
  qiv::Fd keys;
  std::thread terminal, typist;

  PasteIntoAWaitingProgram(const Machine& on_a, const Machine& on_b, size_t size = size_t{6} << 20)
      : a(on_a), b(on_b), go(on_b.home() / "go"), got(on_b.home() / "got.bin"), fifo(on_a.home() / "keys"),
        out(on_a.home() / "rc.out"), paste(qt::lines_of(size)) {}
  ~PasteIntoAWaitingProgram() {
    write_file(go, "");  // also what lets a failing run's paste through
    if (typist.joinable()) typist.join();
    keys.reset();
    if (terminal.joinable()) terminal.join();
  }
  // The terminal attached to `target` (the program's ticks on its screen), then the
  // paste written into its keys with `after` behind it; false on a failure.
  bool start(const std::string& target, std::string after = {}) {
    if (target.empty() || ::mkfifo(fifo.c_str(), 0600) != 0) return false;
    const std::string line = shell_line(a.argv({"rc", target}));
    terminal = std::thread([this, line] {
      result = run({"sh", "-c", "exec " + line + "< " + fifo.string() + " > " + out.string()});
    });
    keys = qiv::Fd(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));  // waits for the reader
    if (!keys || !eventually([&] { return contains(screen(), "tick"); }, 20s)) return false;
    typist = std::thread([this, after = std::move(after)] {
      (void)qiv::fd_write_all(keys.get(), paste.data(), paste.size());
      if (!after.empty()) (void)qiv::fd_write_all(keys.get(), after.data(), after.size());
      typed = true;
    });
    return true;
  }
  std::string screen() const { return qt::file_or_empty(out); }
  // B lets go of the session within `limit` (it is driven by nobody), its program having
  // read nothing yet.
  void expect_let_go_unread(std::chrono::milliseconds limit) const {
    auto free = [&] { return !contains(b.qiv({"endpoint", "list"}).out, " driven by "); };
    EXPECT_TRUE(eventually(free, limit)) << b.qiv({"endpoint", "list"}).out << a.log();
    EXPECT_FALSE(fs::exists(got)) << "the program read before it was let";
  }
  // The terminal has stopped reading its keys (what it holds unsent is at its bound):
  // its broker is inside a send that waits for B's room.
  bool terminal_full() const {
    auto waiting = [&] {
      int n = 0;
      return ::ioctl(keys.get(), FIONREAD, &n) == 0 && n >= 32768;
    };
    using namespace std::chrono_literals;
    return eventually([&] {
      if (!waiting()) return false;
      std::this_thread::sleep_for(300ms);
      return waiting();
    }, 30s);
  }
  // The terminal's end: its keys end and it exits.
  void end() {
    if (typist.joinable()) typist.join();
    keys.reset();
    if (terminal.joinable()) terminal.join();
  }
  // Once let, the program reads at most what its PTY had taken, in order.
  void expect_only_what_the_pty_took() {
    const std::string read = arrived();
    const size_t holds = qt::pty_holds();
    ASSERT_GT(holds, 0u);
    EXPECT_LE(read.size(), holds) << "more than the PTY holds reached the program after the terminal left";
    EXPECT_TRUE(paste.starts_with(read)) << read.size() << " bytes arrived changed";
  }
  // What the program reads once let, when it has stopped growing.
  std::string arrived() {
    write_file(go, "");
    auto settled = qt::once_settled(got, 30s);
    EXPECT_TRUE(settled) << "what the program read never settled";
    return settled.value_or("");
  }
};

// The detach keys typed on A behind a paste into a session on B whose program reads
// nothing: the keys A's terminal still had on their way are the terminal's, not the
// program's. Once it reads, the program gets at most what its PTY had taken, in order.
TEST_F(TwoMachines, TheDetachKeysBehindAWaitingPasteDropTheKeysStillOnTheirWayToTheOtherNode) {
  restart_b_with_input_queue(4);
  PasteIntoAWaitingProgram p(a_, b_);
  const std::string target = waiting_reader_on_b("p1", p.go, p.got);
  ASSERT_TRUE(p.start(target, "\x02" "d")) << p.screen();
  const std::string banner = "[detached — '" + target + "' still running]";
  EXPECT_TRUE(eventually([&] { return p.typed.load(); }, 20s)) << "the detach keys were never read";
  EXPECT_TRUE(eventually([&] { return contains(p.screen(), banner); }, 5s)) << p.screen();
  // B lets go of the session before its program reads any of the keys.
  p.expect_let_go_unread(10s);
  write_file(p.go, "");
  p.end();
  EXPECT_EQ(p.result.exit_code, 0) << p.result.err;
  p.expect_only_what_the_pty_took();
}

// The terminal on A killed outright mid-paste: its broker holds keys it has not read
// yet, and the stream it never ended is given up as a detach gives it up, not ended in
// order behind those keys. B lets go of the session, and the program gets at most what
// its PTY had taken, in order.
TEST_F(TwoMachines, ATerminalKilledMidPasteLeavesItsKeysOnTheirWayToTheOtherNodeUntyped) {
  restart_b_with_input_queue(4);
  PasteIntoAWaitingProgram p(a_, b_);
  ASSERT_TRUE(p.start(waiting_reader_on_b("p2", p.go, p.got))) << p.screen();
  // All of the paste read by the terminal (it holds more than that before it stops
  // reading), and its broker's socket full behind keys B's program does not take.
  ASSERT_TRUE(eventually([&] { return p.typed.load(); }, 20s)) << "the paste was never read";
  std::this_thread::sleep_for(500ms);
  const auto rc = qt::pids_of_home_running(a_.home(), [](const std::vector<std::string>& args) {
    return args.size() >= 2 && args[1] == "rc";
  });
  ASSERT_EQ(rc.size(), 1u);
  ASSERT_EQ(::kill(rc[0], SIGKILL), 0);
  // Let go within the bound a send waits for the other node's room, plus the abandon.
  p.expect_let_go_unread(20s);
  p.end();
  p.expect_only_what_the_pty_took();
}

// The same kill while A's broker is inside a send that waits for B's room, and B's
// program reading again a moment later, well inside the time that send would have
// waited: the keys are given up at the kill, not once that wait ends, so none of those
// still on their way reaches the program.
TEST_F(TwoMachines, ATerminalKilledWhileItsBrokerWaitsForTheOtherNodesRoomTypesNothingMore) {
  restart_b_with_input_queue(4);
  // More than the stream and the sockets on the way to B's program take.
  PasteIntoAWaitingProgram p(a_, b_, size_t{48} << 20);
  ASSERT_TRUE(p.start(waiting_reader_on_b("p5", p.go, p.got))) << p.screen();
  ASSERT_TRUE(p.terminal_full()) << "the terminal never stopped reading its keys";
  const auto rc = qt::pids_of_home_running(a_.home(), [](const std::vector<std::string>& args) {
    return args.size() >= 2 && args[1] == "rc";
  });
  ASSERT_EQ(rc.size(), 1u);
  ASSERT_EQ(::kill(rc[0], SIGKILL), 0);
  // Sooner than B would have stopped the input itself (its first piece waits 5 s for room).
  std::this_thread::sleep_for(1s);
  p.end();
  p.expect_only_what_the_pty_took();
}

// A paste into a program on B that does not read for longer than B waits for room:
// the input stops there and the terminal is told, and nothing typed after the piece
// that waited goes in, so the program, reading later, gets the paste's start with no
// hole in it. The attach goes on (the output still comes) until the terminal leaves.
TEST_F(TwoMachines, APasteTheOtherNodesProgramDoesNotReadInTimeStopsWithNoHoleInIt) {
  restart_b_with_input_queue(4);
  PasteIntoAWaitingProgram p(a_, b_);
  ASSERT_TRUE(p.start(waiting_reader_on_b("p3", p.go, p.got))) << p.screen();
  // A piece waits up to 5 s for room, the rest of the paste behind it.
  EXPECT_TRUE(eventually([&] { return contains(p.screen(), "[input stopped — "); }, 30s)) << p.screen();
  EXPECT_FALSE(contains(p.screen(), "detached")) << p.screen();
  const std::string arrived = p.arrived();
  EXPECT_GT(arrived.size(), 0u);
  EXPECT_LT(arrived.size(), p.paste.size());
  EXPECT_TRUE(p.paste.starts_with(arrived)) << arrived.size() << " bytes arrived with a hole in them";
  p.end();  // the keys' end: the detach
  EXPECT_TRUE(contains(p.screen(), "[detached — ")) << p.screen();
  EXPECT_EQ(p.result.exit_code, 0) << p.result.err;
}

}  // namespace

namespace {

// A node that goes silent under an attach (its daemon frozen): the terminals on A are
// told within seconds that it does not answer, long before the transport's idle limit,
// and nothing ends on that guess: once the node answers again they say so and go on.
TEST_F(TwoMachines, ARemoteAttachWhoseNodeGoesSilentSaysSoAndGoesOnWhenItAnswers) {
  if (run({"tmux", "-V"}).exit_code != 0) GTEST_SKIP() << "tmux is not installed";
  Windows windows(a_, "qiv-rc-remote-silent");
  const std::string target = watched_and_driven("w4", windows);
  ASSERT_FALSE(target.empty());

  qt::FrozenPids frozen(qt::daemon_pids_of_home(b_.home()));
  ASSERT_FALSE(frozen.pids.empty());
  const auto frozen_at = std::chrono::steady_clock::now();
  for (int w : {0, 1})
    EXPECT_TRUE(eventually([&] { return std::regex_search(windows.screen(w), std::regex(R"(\[no answer from [^\]]+ for [0-9]+s — still waiting\])")); }, 15s))
        << windows.screen(w);
  // Told well inside the idle limit, the attach still on.
  EXPECT_LT(std::chrono::steady_clock::now() - frozen_at, 20s);
  for (int w : {0, 1}) EXPECT_FALSE(contains(windows.screen(w), "EXIT=")) << windows.screen(w);
  // Told once for the silence, not again at each unanswered probe (the line would land
  // in a full-screen program's screen every few seconds).
  std::this_thread::sleep_for(7s);
  auto told = [](const std::string& screen) {
    size_t n = 0;
    for (size_t at = screen.find("— still waiting]"); at != std::string::npos; at = screen.find("— still waiting]", at + 1)) ++n;
    return n;
  };
  for (int w : {0, 1}) EXPECT_EQ(told(windows.screen(w)), 1u) << windows.screen(w);

  frozen.thaw();
  for (int w : {0, 1})
    EXPECT_TRUE(eventually([&] { return contains(windows.screen(w), "answers again]"); }, 15s)) << windows.screen(w);
  ASSERT_TRUE(windows.keys(1, {"after-the-silence", "Enter"}));
  EXPECT_TRUE(eventually([&] { return contains(windows.screen(0), "after-the-silence"); })) << windows.screen(0);
  for (int w : {0, 1}) EXPECT_FALSE(contains(windows.screen(w), "EXIT=")) << windows.screen(w);
}

}  // namespace

namespace {

// B's cable out for 20 s under an attach, inside the transport's idle limit: the nodes
// meanwhile dial each other anew, and the new connection, once the link is back, takes
// the old one's place and ends its streams. The terminals on A attach again on it and
// go on from the output they had: keys typed after reach the session, shown once.
TEST_F(TwoMachines, ARemoteAttachGoesOnAfterAShortLossOfTheLink) {
  if (run({"tmux", "-V"}).exit_code != 0) GTEST_SKIP() << "tmux is not installed";
  Windows windows(a_, "qiv-rc-remote-link");
  const std::string target = watched_and_driven("w7", windows);
  ASSERT_FALSE(target.empty());
  ASSERT_TRUE(windows.keys(1, {"before-the-cut", "Enter"}));
  ASSERT_TRUE(eventually([&] { return contains(windows.screen(0), "before-the-cut"); })) << windows.screen(0);

  ASSERT_TRUE(pair_->set_link(1, false));
  const auto down_at = std::chrono::steady_clock::now();
  for (int w : {0, 1})
    EXPECT_TRUE(eventually([&] { return contains(windows.screen(w), "— still waiting]"); }, 15s)) << windows.screen(w);
  std::this_thread::sleep_until(down_at + 20s);
  ASSERT_TRUE(pair_->set_link(1, true));
  // Past the old connection's last grace (RETIRE_GRACE), however the two settled.
  std::this_thread::sleep_for(15s);
  ASSERT_TRUE(windows.keys(1, {"after-the-cut", "Enter"}));
  auto times = [](const std::string& screen, const std::string& what) {
    size_t n = 0;
    for (size_t at = screen.find(what); at != std::string::npos; at = screen.find(what, at + 1)) ++n;
    return n;
  };
  // Echoed by the PTY on B and copied by cat: twice on each screen, no more.
  for (int w : {0, 1})
    EXPECT_TRUE(eventually([&] { return times(windows.screen(w), "after-the-cut") == 2; }, 15s)) << windows.screen(w);
  for (int w : {0, 1}) {
    const std::string shown = windows.screen(w);
    EXPECT_FALSE(contains(shown, "EXIT=")) << shown;
    EXPECT_EQ(times(shown, "before-the-cut"), 2u) << shown;
    // The attach was made again, said once, and the silence told before it was answered.
    EXPECT_EQ(times(shown, "— attaching again]"), 1u) << shown;
    const size_t quiet = shown.find("— still waiting]");
    EXPECT_TRUE(quiet != std::string::npos && shown.find("answers again]", quiet) != std::string::npos) << shown;
  }
}

}  // namespace

namespace {

// The picker on A lists B's endpoints: "Attach now" on the one whose session B's broker
// hosts, none on a plain listener of B's, which has no session to join.
TEST_F(TwoMachines, ThePickerOffersAttachOnlyWhereTheOtherNodeHostsASession) {
  if (run({"tmux", "-V"}).exit_code != 0) GTEST_SKIP() << "tmux is not installed";
  std::optional<Bg> listener;
  const std::string target = hosted_beside_a_listener_on_b("w6", listener);
  ASSERT_FALSE(target.empty());
  // Both records say which they are once B advertised them with the session known.
  const fs::path snapshot = a_.home() / "identity" / "registry" / "lab.json";
  ASSERT_TRUE(eventually([&] {
    const std::string s = qt::file_or_empty(snapshot);
    return std::regex_search(s, std::regex(R"("lst":\[\{[^\]]*"hosted_session":false)")) &&
           std::regex_search(s, std::regex(R"("w6":\[\{[^\]]*"hosted_session":true)"));
  })) << qt::file_or_empty(snapshot);

  Windows pane(a_, "qiv-picker-hosted");
  ASSERT_TRUE(pane.open({}));  // the bare qiv: the picker
  auto screen = [&] { return pane.screen(0); };
  ASSERT_TRUE(eventually([&] { return contains(screen(), "Available endpoints:"); })) << screen();
  ASSERT_TRUE(pane.keys(0, {"Right", "Right"}));  // the Subnet tab: B's lst, then w6
  ASSERT_TRUE(eventually([&] { return contains(screen(), "sub:lab"); })) << screen();
  ASSERT_TRUE(pane.keys(0, {"Enter"}));
  ASSERT_TRUE(eventually([&] { return contains(screen(), "Fork"); })) << screen();
  EXPECT_TRUE(contains(screen(), "lst")) << screen();
  EXPECT_FALSE(contains(screen(), "Attach now")) << screen();
  ASSERT_TRUE(pane.keys(0, {"Escape"}));
  ASSERT_TRUE(eventually([&] { return !contains(screen(), "Fork"); })) << screen();
  ASSERT_TRUE(pane.keys(0, {"Down", "Enter"}));
  EXPECT_TRUE(eventually([&] { return contains(screen(), "Attach now"); })) << screen();
  EXPECT_TRUE(contains(screen(), "w6")) << screen();
}

// A refused attach to B's session names the one cause B gives, and fails.
TEST_F(TwoMachines, ARemoteAttachsRefusalNamesItsOneCause) {
  if (run({"tmux", "-V"}).exit_code != 0) GTEST_SKIP() << "tmux is not installed";
  std::optional<Bg> listener;
  const std::string target = hosted_beside_a_listener_on_b("w7", listener);
  ASSERT_FALSE(target.empty());
  const std::string at = "@" + b_.node.substr(0, 8);
  struct Case {
    std::string target, why;
    bool keys_end_at_once = false;  // the terminal's end comes before the node's answer
  };
  auto refused = [&](const Case& c) {
    // Its input stays open, or ends at once: refused either way, not detached.
    const std::string line = shell_line(a_.argv({"rc", c.target}));
    auto r = run({"sh", "-c", c.keys_end_at_once ? line + "< /dev/null" : "sleep 5 | " + line}, no_color());
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "[attach to '" + c.target + "' refused — " + c.why)) << r.out << r.err;
    EXPECT_FALSE(contains(r.out, "a controller that does not yield")) << "every cause named: " << r.out;
    EXPECT_FALSE(contains(r.out, "[detached")) << r.out;
  };
  refused({target, "driving a session of another node needs `qiv endpoint access allow w7 <this node's id>` run there; --view needs none]"});
  refused({"lst" + at, "the node holding it has no live session for 'lst'"});

  ASSERT_EQ(b_.qiv({"endpoint", "access", "allow", "w7", a_.node}).exit_code, 0);
  Windows windows(a_, "qiv-rc-remote-refused");
  ASSERT_TRUE(windows.open({"rc", target}));
  ASSERT_TRUE(eventually([&] { return contains(windows.screen(0), "harness-up w7"); })) << windows.screen(0);
  refused({target, "it is driven by " + a_.node.substr(0, 8)});
  refused({target, "it is driven by " + a_.node.substr(0, 8), true});
}

}  // namespace

namespace {

// A session B's broker holds for an endpoint that has no perch (its program never binds
// one): A finds it where it finds B's endpoints, its record says it is hosted, and A
// attaches to it from there.
TEST_F(TwoMachines, ASessionWithoutAPerchIsListedOnTheOtherNodeAndAttachedToFromThere) {
  const std::string target = session_on_b("w8", "echo bare-up $1; exec cat", false);
  ASSERT_FALSE(target.empty());
  EXPECT_FALSE(fs::exists(b_.home() / "ulkery" / "w8" / "info.json"));
  const fs::path snapshot = a_.home() / "identity" / "registry" / "lab.json";
  EXPECT_TRUE(eventually([&] {
    return std::regex_search(qt::file_or_empty(snapshot), std::regex(R"("w8":\[\{[^\]]*"hosted_session":true)"));
  })) << qt::file_or_empty(snapshot);
  Bg viewer(a_, {"rc", target, "--view"}, "view");
  EXPECT_TRUE(eventually([&] { return contains(qt::file_or_empty(a_.home() / "view.out"), "bare-up w8"); }))
      << qt::file_or_empty(a_.home() / "view.out");
}

}  // namespace
