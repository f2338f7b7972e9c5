// `qiv endpoint run` and `qiv rc` through the real binary and a real daemon: a harness
// brought up in a broker-held PTY, and terminals attached to it inside tmux (typing,
// echo, the detach keys, keys encoded afresh, pastes and the wheel, watching, taking
// over, the session's exit, a terminal killed outright), a long paste held back while
// the program does not read, plus the plain refusals and outcomes that need no terminal.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "daemon/local/brain.h"
#include "daemon/local/transport_names.h"
#include "mesh_util.h"
#include "paste_util.h"
#include "platform/base64.h"
#include "testutil.h"

namespace qiv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool have_tmux() { return run({"tmux", "-V"}).exit_code == 0; }

// One tmux server of its own, killed with everything in it when dropped.
class Tmux {
 public:
  Tmux() : name_("qiv-rc-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++)) {}
  ~Tmux() { (void)run({"tmux", "-L", name_, "kill-server"}); }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // The first window opens the server: 100 columns, 30 rows, no configuration.
  void open(const std::string& command) {
    std::vector<std::string> argv{"tmux", "-L", name_, "-f", "/dev/null"};
    if (windows_ == 0) argv.insert(argv.end(), {"new-session", "-d", "-x", "100", "-y", "30", command});
    else argv.insert(argv.end(), {"new-window", "-d", command});
    ASSERT_EQ(run(argv).exit_code, 0);
    ++windows_;
  }
  std::string screen(int window) const {
    return run({"tmux", "-L", name_, "capture-pane", "-p", "-J", "-t", ":" + std::to_string(window)}).out;
  }
  bool wait_for(int window, const std::string& text, std::chrono::seconds limit = 20s) const {
    return eventually([&] { return contains(screen(window), text); }, limit);
  }
  void keys(int window, const std::vector<std::string>& keys) const {
    std::vector<std::string> argv{"tmux", "-L", name_, "send-keys", "-t", ":" + std::to_string(window)};
    argv.insert(argv.end(), keys.begin(), keys.end());
    ASSERT_EQ(run(argv).exit_code, 0);
  }
  // Bytes typed into the window as they are (a mouse report, say).
  void bytes(int window, std::string_view b) const {
    std::vector<std::string> argv{"tmux", "-L", name_, "send-keys", "-t", ":" + std::to_string(window), "-H"};
    for (unsigned char c : b) argv.push_back(fmt::format("{:02x}", c));
    ASSERT_EQ(run(argv).exit_code, 0);
  }
  // tmux's paste buffer `name` holds `text`.
  void set_buffer(const std::string& name, const std::string& text) const {
    ASSERT_EQ(run({"tmux", "-L", name_, "set-buffer", "-b", name, text}).exit_code, 0);
  }
  // Pastes a buffer into the window the way the terminal pastes (in bracket markers when
  // the window asked for them).
  void paste(int window, const std::string& name) const {
    ASSERT_EQ(run({"tmux", "-L", name_, "paste-buffer", "-p", "-b", name, "-t", ":" + std::to_string(window)})
                  .exit_code,
              0);
  }

 private:
  static inline std::atomic<int> counter_{0};
  std::string name_;
  int windows_ = 0;
};

class Rc : public ::testing::Test {
 protected:
  TempHome home;
  TempDir work;

  // A harness adapter whose session runs `body` under sh; its manifest ends with `tables`.
  void adapter(const std::string& name, const std::string& body, const std::string& tables = "") {
    auto add = add_sh_adapter(home, work.path(), name, body, tables);
    ASSERT_EQ(add.exit_code, 0) << add.err;
  }
  RunResult q(const std::vector<std::string>& args, const std::string& in = "") const {
    RunOptions o = no_color();
    o.unset = {"ULK_SESSION_ID", "QIV_AGENT_ID", "QIV_API_TOKEN", "QIV_RC_DEBUG_KEYS"};
    if (!in.empty()) o.stdin_data = in;
    return home.run_qiv(args, o);
  }
  // The command a tmux window runs: qiv on this home, then its exit status.
  std::string in_window(const std::string& args, const std::string& env = "") const {
    return "env -u ULK_SESSION_ID -u QIV_AGENT_ID " + env + " QIV_HOME=" + home.path().string() + " " + qiv_binary() +
           " " + args + "; echo EXIT=$?; sleep 60";
  }
  // Opens a window running `qiv rc ...` that shows the qiv process's pid, then, once qiv
  // has ended, its exit status and whether the terminal echoes again.
  pid_t open_showing_pid(Tmux& t, int window, const std::string& args) const {
    t.open("sh -c 'echo RCPID=$$; exec env QIV_HOME=" + home.path().string() + " " + qiv_binary() + " " + args +
           "'; echo EXIT=$?; stty -a | tr ' ;' '\\n\\n' | grep -x -- '-*echo' | sed 's/^/MODE=/'; sleep 60");
    pid_t pid = 0;
    EXPECT_TRUE(eventually([&] {
      std::smatch m;
      const std::string screen = t.screen(window);
      if (!std::regex_search(screen, m, std::regex("RCPID=([0-9]+)"))) return false;
      pid = std::stoi(m[1]);
      return true;
    })) << t.screen(window);
    return pid;
  }
  // A perch for the endpoint, so the broker has somewhere to publish who drives it.
  void perch(const std::string& id, const std::string& status = "online") {
    fs::create_directories(home.path() / "ulkery" / id);
    write_file(home.path() / "ulkery" / id / "info.json",
               R"({"id":")" + id + R"(","started":"0","pid":1,"session_id":"s","state":"ready","status":")" + status +
                   "\"}");
  }
  std::string info(const std::string& id) const {
    return file_or_empty(home.path() / "ulkery" / id / "info.json");
  }
  // `qiv rc <id>` on a thread of its own, its keys from a new fifo at `fifo` (the open
  // for writing waits for it) and its output to `out` when given; its result in `r`.
  std::thread rc_from_fifo(const std::string& id, const fs::path& fifo, RunResult& r, const fs::path& out = {}) const {
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    return std::thread([this, id, fifo, out, &r] {
      RunOptions o = no_color();
      o.env["QIV_HOME"] = home.path().string();
      o.unset = {"ULK_SESSION_ID", "QIV_AGENT_ID", "QIV_API_TOKEN"};
      r = run({"sh", "-c",
               "exec " + qiv_binary() + " rc " + id + " < " + fifo.string() + (out.empty() ? "" : " > " + out.string())},
              o);
    });
  }
  // A session `id` that prints ticks and reads none of its input until `go` exists, then
  // runs `then`; its daemon's input queues hold 4 pieces, so keys soon wait for room.
  // Its terminal is raw once `raw` exists in the work directory.
  // `tables` end the adapter's manifest.
  void start_deaf(const std::string& id, const fs::path& go, const std::string& then, const std::string& tables = "") {
    write_file(work.path() / "slow.sh", "stty raw -echo\n: > " + (work.path() / "raw").string() + "\necho harness-up\ni=0\n"
                                        "while [ ! -e " + go.string() + " ]; do echo tick-$i; i=$((i+1)); sleep 0.05; done\n" +
                                        then + "\n");
    adapter("slow", "exec sh " + (work.path() / "slow.sh").string(), tables);
    RunOptions o = no_color();
    o.unset = {"ULK_SESSION_ID", "QIV_AGENT_ID", "QIV_API_TOKEN"};
    o.env["QIV_INPUT_QUEUE_DEPTH"] = "4";  // read by the daemon this start brings up
    o.env["QIV_INJECT_COMMIT_DEADLINE_MS"] = "60000";
    auto r = home.run_qiv({"endpoint", "run", "--adapter", "slow", "--id", id, "--start"}, o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // `qiv rc <id>` typed into through a fifo (`keys`), its output in `out`, its result in
  // `r` once `terminal` is joined.
  struct Typing {
    fs::path out;
    std::unique_ptr<RunResult> r = std::make_unique<RunResult>();
    std::thread terminal;
    Fd keys;
  };
  Typing type_into(const std::string& id) const {
    Typing t{work.path() / "out.txt"};
    const fs::path fifo = work.path() / "keys";
    t.terminal = rc_from_fifo(id, fifo, *t.r, t.out);
    t.keys = Fd(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));  // waits for the reader
    return t;
  }
  // `paste` typed by `qiv rc <id>` into a session start_deaf brought up, the detach keys
  // right behind it: the detach is seen at once and the session is let go of before its
  // program reads. Then `before_go`, the program reads, and what reached it is returned
  // once it stops growing.
  std::string paste_and_detach(const std::string& id, const std::string& paste, const fs::path& go,
                               const fs::path& got, const std::function<void()>& before_go = {}) {
    auto [out, r, terminal, keys] = type_into(id);
    EXPECT_TRUE(keys);
    if (!keys) {
      terminal.join();
      return {};
    }
    EXPECT_TRUE(eventually([&] { return contains(file_or_empty(out), "tick-"); }, 20s)) << file_or_empty(out);
    std::atomic<bool> typed{false};
    std::thread typist([&] {
      (void)fd_write_all(keys.get(), paste.data(), paste.size());
      (void)fd_write_all(keys.get(), "\x02" "d", 2);
      typed = true;
    });
    const std::string banner = "[detached — '" + id + "' still running]";
    EXPECT_TRUE(eventually([&] { return typed.load(); }, 10s)) << "the detach keys were never read";
    EXPECT_TRUE(eventually([&] { return contains(file_or_empty(out), banner); }, 3s)) << r->err;
    // The broker lets go of the keys it still held: the session is free before its
    // program reads any of them.
    EXPECT_TRUE(eventually([&] { return !contains(q({"endpoint", "list"}).out, " driven by "); }, 5s))
        << q({"endpoint", "list"}).out;
    EXPECT_FALSE(fs::exists(got)) << "the program read before it was let";
    if (before_go) before_go();
    write_file(go, "");  // also what lets a failing run's paste and keys through
    typist.join();
    keys.reset();
    terminal.join();
    EXPECT_EQ(r->exit_code, 0) << r->err;
    EXPECT_TRUE(contains(file_or_empty(out), banner)) << r->err;
    auto arrived = once_settled(got, 20s);
    EXPECT_TRUE(arrived) << "what the program read never settled";
    return arrived.value_or("");
  }
  // What start_deaf_injecting's session reads once `go` exists, into `got`; its helper's
  // injection ends once `release` exists.
  struct Injecting {
    fs::path got, go, release;
  };
  Injecting start_deaf_injecting(const std::string& id);
  void start(const std::string& adapter_name, const std::string& id) {
    auto r = q({"endpoint", "run", "--adapter", adapter_name, "--id", id, "--start"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "ENDPOINT_RUN_STARTED:" + id + " (attach with qiv rc " + id + ")")) << r.err;
  }
};

TEST_F(Rc, AttachTypeSeeTheEchoAndDetachWithTheKeys) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  adapter("echoer", "echo harness-up {id}; exec cat");
  // Attached by `qiv rc` to a session started before, or by `qiv endpoint run` itself.
  struct Case {
    std::string id;
    bool started_before;
    std::string args;
  };
  const Case cases[] = {
      {"w1", true, "rc w1"},
      {"w3", false, "endpoint run --adapter echoer --id w3"},
  };
  Tmux t;
  int window = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    perch(c.id);
    if (c.started_before) start("echoer", c.id);
    t.open(in_window(c.args));
    ASSERT_TRUE(t.wait_for(window, "harness-up " + c.id)) << t.screen(window);
    EXPECT_TRUE(eventually([&] { return contains(info(c.id), "\"driven_by\""); })) << info(c.id);
    t.keys(window, {"typed in " + c.id, "Enter"});
    // The PTY's own echo, then cat's copy.
    ASSERT_TRUE(eventually([&] { return count_of(t.screen(window), "typed in " + c.id) >= 2; })) << t.screen(window);
    t.keys(window, {"C-b", "d"});
    ASSERT_TRUE(t.wait_for(window, "[detached — '" + c.id + "' still running]")) << t.screen(window);
    EXPECT_TRUE(t.wait_for(window, "EXIT=0")) << t.screen(window);
    // Nobody drives it any more.
    EXPECT_TRUE(eventually([&] { return !contains(info(c.id), "\"driven_by\""); })) << info(c.id);
    ++window;
  }
  // Both still run: a second attach sees the earlier typing, and a second run does not
  // bring one up twice.
  t.open(in_window("rc w1"));
  EXPECT_TRUE(t.wait_for(window, "typed in w1")) << t.screen(window);
  auto r = q({"endpoint", "run", "--adapter", "echoer", "--id", "w3", "--start"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(contains(r.err, "ENDPOINT_RUN_LIVE:w3 (already running — attach with qiv rc w3)")) << r.err;
}

// Keys reach the session in xterm's encoding whatever the terminal sent, the detach
// prefix twice types it once, pastes are framed as the session asked, the wheel goes on
// once the session asked for mouse reports, and other clicks stay local.
TEST_F(Rc, KeysAreEncodedAfreshAndPastesAndTheWheelReachTheSession) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  // The session shows every byte it gets (cat -v), after asking for SGR mouse reports
  // and bracketed pastes, and with "app" for application cursor keys too.
  const fs::path script = work.path() / "show.sh";
  write_file(script,
             "stty raw -echo opost onlcr\n"
             "echo harness-up\n"
             "printf '\\033[?1000h\\033[?1006h\\033[?2004h'\n"
             "[ \"$1\" = app ] && printf '\\033[?1h'\n"
             "exec cat -v\n");
  write_file(work.path() / "show-app.sh", "exec sh " + script.string() + " app\n");
  adapter("shower", "exec sh " + script.string());
  adapter("appshower", "exec sh " + (work.path() / "show-app.sh").string());
  perch("w8");
  start("shower", "w8");
  start("appshower", "w10");
  Tmux t;
  t.open(in_window("rc w8"));
  ASSERT_TRUE(t.wait_for(0, "harness-up")) << t.screen(0);
  t.open(in_window("rc w10"));
  ASSERT_TRUE(t.wait_for(1, "harness-up")) << t.screen(1);
  struct Case {
    std::vector<std::string> keys;  // tmux key names
    std::string shown;              // what cat -v shows of the bytes the session got
    int window = 0;                 // 1: the session with application cursor keys
  };
  const Case cases[] = {
      {{"Home"}, "^[[H"},  // tmux sends ESC [ 1 ~
      {{"End"}, "^[[F"},   // and ESC [ 4 ~
      {{"Up"}, "^[[A"},
      {{"Home"}, "^[OH", 1},
      {{"Up"}, "^[OA", 1},
      {{"C-Up"}, "^[[1;5A", 1},
      {{"C-Right"}, "^[[1;5C"},
      {{"S-Up"}, "^[[1;2A"},
      {{"F1"}, "^[OP"},
      {{"F5"}, "^[[15~"},
      {{"C-F5"}, "^[[15;5~"},
      {{"BTab"}, "^[[Z"},
      {{"M-x"}, "^[x"},
      {{"C-a"}, "^A"},
      {{"C-\\"}, "^\\"},
      {{"C-b", "C-b"}, "^B"},
      {{"C-b", "x"}, "^Bx"},
      {{"BSpace"}, "^?"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string mark = "<" + std::to_string(n++) + ">";
    t.keys(c.window, {"-l", mark});
    t.keys(c.window, c.keys);
    t.keys(c.window, {"-l", mark});
    EXPECT_TRUE(t.wait_for(c.window, mark + c.shown + mark)) << c.keys[0] << "\n" << t.screen(c.window);
  }
  t.keys(1, {"C-b", "d"});
  ASSERT_TRUE(t.wait_for(1, "[detached — 'w10' still running]")) << t.screen(1);
  // A right click pastes the clipboard (here: tmux's paste buffer) in bracket markers.
  t.set_buffer("clip", "from-the-clipboard");
  t.bytes(0, "\x1b[<2;5;5M");
  EXPECT_TRUE(t.wait_for(0, "^[[200~from-the-clipboard^[[201~")) << t.screen(0);
  // The terminal's own paste arrives bracketed and goes on bracketed.
  t.set_buffer("term", "from-the-terminal");
  t.paste(0, "term");
  EXPECT_TRUE(t.wait_for(0, "^[[200~from-the-terminal^[[201~")) << t.screen(0);
  // A left click stays here; the wheel goes on as an SGR report.
  t.keys(0, {"-l", "<w>"});
  t.bytes(0, "\x1b[<0;3;4M\x1b[<0;3;4m\x1b[<64;3;4M");
  t.keys(0, {"-l", "</w>"});
  EXPECT_TRUE(t.wait_for(0, "<w>^[[<64;3;4M</w>")) << t.screen(0);
  t.keys(0, {"C-b", "d"});
  ASSERT_TRUE(t.wait_for(0, "[detached — 'w8' still running]")) << t.screen(0);

  // With no clipboard to read, a right click says so once and sends nothing.
  t.open(in_window("rc w8", "-u TMUX -u DISPLAY -u WAYLAND_DISPLAY"));
  ASSERT_TRUE(t.wait_for(2, "harness-up")) << t.screen(2);
  t.keys(2, {"-l", "<p>"});
  t.bytes(2, "\x1b[<2;5;5M");
  t.bytes(2, "\x1b[<2;5;5M");
  t.keys(2, {"-l", "</p>"});
  EXPECT_TRUE(t.wait_for(2, "</p>")) << t.screen(2);
  EXPECT_EQ(count_of(t.screen(2), "[qiv rc: right-click paste found no clipboard tool"), 1u) << t.screen(2);
  EXPECT_TRUE(contains(t.screen(2), "<p>")) << t.screen(2);
  t.keys(2, {"C-b", "d"});
  EXPECT_TRUE(t.wait_for(2, "[detached — 'w8' still running]")) << t.screen(2);
}

// A terminal killed outright (no chance to finish its stream) gives up its control and
// its place as a viewer: the session's perch shows no driver and no viewers, and a plain
// attach drives again.
TEST_F(Rc, AKilledTerminalLetsGoOfTheSession) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  adapter("echoer", "echo harness-up {id}; exec cat");
  perch("w9");
  start("echoer", "w9");
  Tmux t;
  const pid_t driver = open_showing_pid(t, 0, "rc w9");
  ASSERT_TRUE(t.wait_for(0, "harness-up w9")) << t.screen(0);
  const pid_t viewer = open_showing_pid(t, 1, "rc w9 --view");
  ASSERT_TRUE(t.wait_for(1, "harness-up w9")) << t.screen(1);
  ASSERT_TRUE(eventually([&] {
    const std::string i = info("w9");
    return contains(i, "\"driven_by\"") && contains(i, "\"viewer_count\":1");
  })) << info("w9");
  ASSERT_GT(driver, 0);
  ASSERT_GT(viewer, 0);
  ASSERT_EQ(::kill(driver, SIGKILL), 0);
  ASSERT_EQ(::kill(viewer, SIGKILL), 0);
  ASSERT_TRUE(t.wait_for(0, "EXIT=137")) << t.screen(0);
  EXPECT_TRUE(eventually([&] {
    const std::string i = info("w9");
    return !contains(i, "\"driven_by\"") && !contains(i, "\"viewer_count\"");
  }, 10s)) << info("w9");
  t.open(in_window("rc w9"));
  ASSERT_TRUE(t.wait_for(2, "harness-up w9")) << t.screen(2);
  t.keys(2, {"after the kill", "Enter"});
  EXPECT_TRUE(eventually([&] { return count_of(t.screen(2), "after the kill") >= 2; })) << t.screen(2);
  EXPECT_FALSE(contains(t.screen(2), "is controlled by")) << t.screen(2);
}

TEST_F(Rc, AViewerForwardsNoInputAndCountsAsAViewer) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  adapter("echoer", "echo harness-up {id}; exec cat");
  perch("w1");
  start("echoer", "w1");
  Tmux t;
  t.open(in_window("rc w1 --view"));
  ASSERT_TRUE(t.wait_for(0, "harness-up w1")) << t.screen(0);
  EXPECT_TRUE(eventually([&] { return contains(info("w1"), "\"viewer_count\":1"); })) << info("w1");
  t.keys(0, {"viewer-typed", "Enter"});
  // A controller's line reaches the viewer: by then the viewer's keys would have too.
  t.open(in_window("rc w1"));
  ASSERT_TRUE(t.wait_for(1, "harness-up w1")) << t.screen(1);
  t.keys(1, {"from-controller", "Enter"});
  ASSERT_TRUE(t.wait_for(0, "from-controller")) << t.screen(0);
  EXPECT_FALSE(contains(t.screen(0), "viewer-typed")) << t.screen(0);
  EXPECT_FALSE(contains(t.screen(1), "viewer-typed")) << t.screen(1);
  // The detach keys leave a viewer too, and its terminal is put back as it was.
  t.keys(0, {"C-b", "d"});
  EXPECT_TRUE(t.wait_for(0, "[detached — 'w1' still running]")) << t.screen(0);
  EXPECT_TRUE(t.wait_for(0, "EXIT=0")) << t.screen(0);
  EXPECT_FALSE(contains(t.screen(1), "viewer-typed")) << t.screen(1);
}

// Viewers off a terminal get a flood whole and in order: one writing as fast as it
// comes, and one whose output stalls for a second (its chunks pile up in the broker and
// reach it several to an event; the pipe, widened by the viewer, holds up to a MiB of
// them), each ending with the session's end.
TEST_F(Rc, ViewersGetAFloodWholeAndInOrderAQuickOneAndOneThatStalls) {
  const fs::path go = work.path() / "go";
  adapter("flood", "stty raw -echo; while [ ! -e " + go.string() + " ]; do sleep 0.01; done; seq 1 200000; exit 0");
  perch("v1");
  start("flood", "v1");
  const std::string viewer = "exec " + qiv_binary() + " rc v1 --view < /dev/null";
  const struct {
    const char* name;
    std::string command;
  } viewers[] = {{"quick", viewer + " > " + (work.path() / "quick.txt").string()},
                 // Its reader sleeps, then takes what the pipe holds in one read before the rest.
                 {"stalling", viewer + " | (sleep 1; dd bs=4M count=1 of=" + (work.path() / "first.txt").string() +
                                  " 2>/dev/null; exec cat > " + (work.path() / "stalling.txt").string() + ")"}};
  std::vector<RunResult> results(std::size(viewers));
  std::vector<std::thread> running;
  for (size_t i = 0; i < std::size(viewers); ++i)
    running.emplace_back([&, i] {
      RunOptions o = no_color();
      o.env["QIV_HOME"] = home.path().string();
      o.unset = {"ULK_SESSION_ID", "QIV_AGENT_ID", "QIV_API_TOKEN"};
      results[i] = run({"sh", "-c", viewers[i].command}, o);
    });
  EXPECT_TRUE(eventually([&] { return contains(info("v1"), "\"viewer_count\":2"); })) << info("v1");
  write_file(go, "");
  for (auto& t : running) t.join();
  std::string want;
  for (int i = 1; i <= 200000; ++i) want += std::to_string(i) + "\n";
  want += "\r\n[session 'v1' ended (Some(0))]\n";
  for (size_t i = 0; i < std::size(viewers); ++i) {
    SCOPED_TRACE(viewers[i].name);
    EXPECT_EQ(results[i].exit_code, 0) << results[i].err;
    const std::string first = i == 1 ? file_or_empty(work.path() / "first.txt") : "";
    const std::string got = first + file_or_empty(work.path() / (std::string(viewers[i].name) + ".txt"));
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << got.substr(0, 200);
  }
  // The viewer widened its pipe: while the reader slept it held far more than 64 KiB.
  EXPECT_GT(file_or_empty(work.path() / "first.txt").size(), size_t{256} << 10);
}

// A viewer of a quiet session sleeps until something comes, off a terminal and on one
// (reading it for the detach keys): no timer wakes it (one did, 25 times a second).
TEST_F(Rc, AViewerOfAQuietSessionSleeps) {
  adapter("echoer", "echo harness-up {id}; exec cat");
  perch("w8");
  start("echoer", "w8");
  auto wakeups = [](pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("voluntary_ctxt_switches:")) return std::stoll(line.substr(24));
    return -1LL;
  };
  auto sleeps = [&](pid_t pid) {
    std::this_thread::sleep_for(300ms);  // past the attach's own first moments
    const long long before = wakeups(pid);
    std::this_thread::sleep_for(1s);
    const long long after = wakeups(pid);
    EXPECT_GE(before, 0);
    EXPECT_LE(after - before, 5) << "woken " << after - before << " times in a second";
  };
  const fs::path out = work.path() / "quiet.txt", pid_file = work.path() / "quiet.pid";
  RunOptions o = no_color();
  o.env["QIV_HOME"] = home.path().string();
  o.unset = {"ULK_SESSION_ID", "QIV_AGENT_ID", "QIV_API_TOKEN"};
  RunResult r;
  std::thread off_terminal([&] {
    r = run({"sh", "-c", "echo $$ > " + pid_file.string() + "; exec " + qiv_binary() + " rc w8 --view < /dev/null > " +
                             out.string()},
            o);
  });
  ASSERT_TRUE(eventually([&] { return contains(file_or_empty(out), "harness-up w8"); })) << file_or_empty(out);
  const pid_t pid = std::stoi(file_or_empty(pid_file));
  sleeps(pid);
  ::kill(pid, SIGTERM);
  off_terminal.join();
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  Tmux t;
  const pid_t on = open_showing_pid(t, 0, "rc w8 --view");
  ASSERT_TRUE(t.wait_for(0, "harness-up w8")) << t.screen(0);
  sleeps(on);
  t.keys(0, {"C-b", "d"});
  EXPECT_TRUE(t.wait_for(0, "[detached — 'w8' still running]")) << t.screen(0);
}

// Keys a viewer may leave with besides the detach keys: it types into nothing, so
// Ctrl+C, Ctrl+\ and q end the watching instead of waiting for the shell after it.
TEST_F(Rc, AViewerLeavesWithCtrlCCtrlBackslashAndQ) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  adapter("echoer", "echo harness-up {id}; exec cat");
  perch("w7");
  start("echoer", "w7");
  Tmux t;
  int window = 0;
  for (const std::string key : {"C-c", "C-\\", "q"}) {
    SCOPED_TRACE(key);
    t.open(in_window("rc w7 --view"));
    ASSERT_TRUE(t.wait_for(window, "harness-up w7")) << t.screen(window);
    t.keys(window, {key});
    EXPECT_TRUE(t.wait_for(window, "[detached — 'w7' still running]")) << t.screen(window);
    EXPECT_TRUE(t.wait_for(window, "EXIT=0")) << t.screen(window);
    ++window;
  }
}

TEST_F(Rc, TakeDisplacesTheControllerWhoSeesTheBanner) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  adapter("echoer", "echo harness-up {id}; exec cat");
  perch("w1");
  start("echoer", "w1");
  Tmux t;
  t.open(in_window("rc w1"));
  ASSERT_TRUE(t.wait_for(0, "harness-up w1")) << t.screen(0);
  ASSERT_TRUE(eventually([&] { return contains(info("w1"), "\"driven_by\""); })) << info("w1");
  // A second plain attach is told who drives, and how to watch or take over.
  auto second = q({"rc", "w1"});
  EXPECT_EQ(second.exit_code, 1) << second.err;
  EXPECT_TRUE(second.out.starts_with("'w1' is controlled by ")) << second.out;
  EXPECT_TRUE(contains(second.out, "  qiv rc w1 --view   to watch read-only\n")) << second.out;
  EXPECT_TRUE(contains(second.out, "  qiv rc w1 --take   to take control (kicks ")) << second.out;
  t.open(in_window("rc w1 --take"));
  ASSERT_TRUE(t.wait_for(0, "[displaced — 'w1' was taken over by ")) << t.screen(0);
  EXPECT_TRUE(t.wait_for(0, "EXIT=0")) << t.screen(0);
  // The taker drives now.
  t.keys(1, {"after-take", "Enter"});
  EXPECT_TRUE(eventually([&] { return count_of(t.screen(1), "after-take") >= 2; })) << t.screen(1);
}

TEST_F(Rc, TheSessionExitingEndsTheAttachmentWithItsCode) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  adapter("quitter", "echo harness-up {id}; read x; exit 7");
  start("quitter", "w2");
  Tmux t;
  t.open(in_window("rc w2"));
  ASSERT_TRUE(t.wait_for(0, "harness-up w2")) << t.screen(0);
  t.keys(0, {"bye", "Enter"});
  ASSERT_TRUE(t.wait_for(0, "[session 'w2' ended (Some(7))]")) << t.screen(0);
  EXPECT_TRUE(t.wait_for(0, "EXIT=0")) << t.screen(0);
  auto again = q({"rc", "w2"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_TRUE(contains(again.err, "RC_FAIL:w2: no live session for endpoint 'w2'\n")) << again.err;
}

TEST_F(Rc, AViewerSeesTheOutputAndTheEndOfTheSession) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  adapter("quitter", "echo harness-up {id}; read x; echo got-$x; exit 7");
  start("quitter", "w3");
  Tmux t;
  t.open(in_window("rc w3 --view"));
  ASSERT_TRUE(t.wait_for(0, "harness-up w3")) << t.screen(0);
  t.open(in_window("rc w3"));
  ASSERT_TRUE(t.wait_for(1, "harness-up w3")) << t.screen(1);
  t.keys(1, {"bye", "Enter"});
  ASSERT_TRUE(t.wait_for(0, "got-bye")) << t.screen(0);
  ASSERT_TRUE(t.wait_for(0, "[session 'w3' ended (Some(7))]")) << t.screen(0);
  EXPECT_TRUE(t.wait_for(0, "EXIT=0")) << t.screen(0);
}

TEST_F(Rc, AViewerLearnsItsSessionEndedWithTheDaemon) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  adapter("echoer", "echo harness-up {id}; exec cat");
  start("echoer", "w4");
  Tmux t;
  t.open(in_window("rc w4 --view"));
  ASSERT_TRUE(t.wait_for(0, "harness-up w4")) << t.screen(0);
  ASSERT_EQ(q({"daemon", "stop"}).exit_code, 0);
  ASSERT_TRUE(t.wait_for(0, "[session 'w4' ended")) << t.screen(0);
  EXPECT_TRUE(t.wait_for(0, "EXIT=0")) << t.screen(0);
}

TEST_F(Rc, ATerminatingSignalPutsTheTerminalBack) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  adapter("echoer", "echo harness-up {id}; exec cat");
  start("echoer", "w6");
  Tmux t;
  const pid_t rc = open_showing_pid(t, 0, "rc w6");
  ASSERT_TRUE(t.wait_for(0, "harness-up w6")) << t.screen(0);
  ASSERT_GT(rc, 0);
  ASSERT_EQ(::kill(rc, SIGTERM), 0);
  ASSERT_TRUE(t.wait_for(0, "EXIT=143")) << t.screen(0);
  // Echo is on again: raw mode was left before the process died of the signal.
  EXPECT_TRUE(t.wait_for(0, "MODE=echo")) << t.screen(0);
  EXPECT_FALSE(contains(t.screen(0), "MODE=-echo")) << t.screen(0);
}

// An attach whose server fails (here its broker refuses the resize it passes on, as a
// broker of a build without resizes would): the terminal is told it lost the attach and
// fails, its terminal put back, instead of staying on a stream nobody writes.
TEST_F(Rc, ATerminalWhoseAttachServerFailsSaysItLostTheAttach) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  adapter("echoer", "echo harness-up {id}; exec cat");
  RunOptions o = no_color();
  o.unset = {"ULK_SESSION_ID", "QIV_AGENT_ID", "QIV_API_TOKEN"};
  o.env["QIV_BROKER_WITHOUT"] = "resize";  // read by the daemon this start brings up
  auto r = home.run_qiv({"endpoint", "run", "--adapter", "echoer", "--id", "w7", "--start"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Tmux t;
  (void)open_showing_pid(t, 0, "rc w7");
  ASSERT_TRUE(t.wait_for(0, "EXIT=")) << t.screen(0);
  EXPECT_TRUE(contains(t.screen(0), "[lost 'w7' — the attach was cut before the node holding it ended it"))
      << t.screen(0);
  EXPECT_TRUE(t.wait_for(0, "EXIT=1")) << t.screen(0);
  EXPECT_TRUE(t.wait_for(0, "MODE=echo")) << t.screen(0);
}

TEST_F(Rc, KeysFromAPipeAndTheDetachKeys) {
  adapter("echoer", "echo harness-up {id}; exec cat");
  start("echoer", "w4");
  // "piped", then Ctrl+B d: detached, the session still running; the end of the input
  // detaches too.
  for (const std::string in : {std::string("piped\n\x02" "d"), std::string("x")}) {
    auto r = q({"rc", "w4"}, in);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "[detached — 'w4' still running]\n")) << r.out;
  }
}

// Keys written right behind the attach, then the end of input, attach after attach: the
// keys wait at the server for the attach's role, the end waits with them, and every one
// reaches the session.
TEST_F(Rc, InputBehindTheRequestIsNeverLost) {
  const fs::path got = work.path() / "got.txt";
  adapter("keeper", "echo harness-up {id}; while read l; do echo $l >> " + got.string() + "; done");
  start("keeper", "w8");
  constexpr int kAttaches = 60;
  for (int i = 0; i < kAttaches; ++i) {
    auto r = q({"rc", "w8"}, "key-" + std::to_string(i) + "\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(contains(r.out, "[detached — 'w8' still running]\n")) << r.out;
  }
  EXPECT_TRUE(eventually([&] {
    const std::string text = file_or_empty(got);
    for (int i = 0; i < kAttaches; ++i)
      if (!contains(text, "key-" + std::to_string(i) + "\n")) return false;
    return true;
  }, 20s)) << file_or_empty(got);
}

// A long paste into a program that does not read its input yet: the session's input
// queue fills (four pieces here), the broker stops taking keys instead of dropping them,
// so the paste waits on the terminal's side (in `qiv rc`'s outbox, its socket and its
// input) while the program's output still reaches the terminal; once the program reads,
// every pasted byte arrives, in order.
TEST_F(Rc, ALongPasteWaitsWhileOutputFlowsAndThenArrivesWhole) {
  const fs::path got = work.path() / "got.bin";
  const fs::path go = work.path() / "go";
  constexpr size_t kPaste = size_t{12} << 20;
  start_deaf("p1", go, "head -c " + std::to_string(kPaste) + " > " + got.string() + "\nexec cat > /dev/null");
  const std::string paste = lines_of(kPaste);
  auto [out, r, terminal, keys] = type_into("p1");
  ASSERT_TRUE(keys);
  auto ticks = [&] { return count_of(file_or_empty(out), "tick-"); };
  EXPECT_TRUE(eventually([&] { return ticks() > 0; }, 20s)) << file_or_empty(out);
  std::atomic<bool> pasted{false};
  std::thread typist([&] {
    (void)fd_write_all(keys.get(), paste.data(), paste.size());
    pasted = true;
  });
  // The paste is held (far more than the queue, the PTY and the sockets on the way take)
  // and the ticks keep coming meanwhile.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(pasted.load()) << "the whole paste was taken while the program read none of it";
  const size_t before = ticks();
  EXPECT_TRUE(eventually([&] { return ticks() >= before + 3; }, 3s)) << file_or_empty(out);
  EXPECT_FALSE(pasted.load());
  write_file(go, "");
  auto arrived = [&] {
    std::error_code ec;
    const auto n = fs::file_size(got, ec);
    return ec ? 0 : n;
  };
  EXPECT_TRUE(eventually([&] { return pasted.load() && arrived() >= kPaste; }, 60s))
      << arrived() << " bytes of " << kPaste;
  typist.join();
  EXPECT_TRUE(file_or_empty(got) == paste) << "the paste arrived changed";
  keys.reset();  // the end of input detaches
  terminal.join();
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_TRUE(contains(file_or_empty(out), "[detached — 'p1' still running]")) << r->err;
}

// The detach keys typed behind a paste that waits for a program not reading its input
// detach at once: the keys still waiting in `qiv rc` and in the broker are dropped, the
// session is let go of at once, and once the program reads it gets only what its PTY had
// taken, in order and unchanged.
TEST_F(Rc, TheDetachKeysBehindAWaitingPasteDetachAtOnce) {
  const fs::path got = work.path() / "got.bin";
  const fs::path go = work.path() / "go";
  start_deaf("p2", go, "exec cat > " + got.string());
  // Far more than the queue, the PTY and the sockets on the way take, well within what
  // `qiv rc` holds while it reads on for the detach keys.
  const std::string paste = lines_of(size_t{3} << 20);
  const std::string arrived = paste_and_detach("p2", paste, go, got);
  // Only what the PTY had taken: the keys the broker still held were dropped too.
  const size_t holds = pty_holds();
  ASSERT_GT(holds, 0u);
  EXPECT_LE(arrived.size(), holds) << "more than the PTY holds reached the program after the detach";
  EXPECT_TRUE(paste.starts_with(arrived)) << arrived.size() << " bytes arrived changed";
  EXPECT_TRUE(eventually([&] { return !contains(q({"endpoint", "list"}).out, " driven by "); }, 20s))
      << q({"endpoint", "list"}).out;
}

// A paste into a program that does not read for longer than the broker waits for room:
// the input stops there and the terminal is told, and nothing typed after the piece that
// waited goes in, so the program, reading later, gets the paste's start with no hole in
// it. The attach goes on (the ticks still come) until the terminal leaves.
TEST_F(Rc, APasteTheProgramDoesNotReadInTimeStopsWithNoHoleInIt) {
  const fs::path got = work.path() / "got.bin";
  const fs::path go = work.path() / "go";
  start_deaf("p6", go, "exec cat > " + got.string());
  const std::string paste = lines_of(size_t{3} << 20);
  auto [out, r, terminal, keys] = type_into("p6");
  ASSERT_TRUE(keys);
  EXPECT_TRUE(eventually([&] { return contains(file_or_empty(out), "tick-"); }, 20s)) << file_or_empty(out);
  std::thread typist([&] { (void)fd_write_all(keys.get(), paste.data(), paste.size()); });
  // A piece waits up to 5 s for room, the rest of the paste behind it.
  EXPECT_TRUE(eventually([&] { return contains(file_or_empty(out), "[input stopped — "); }, 30s)) << file_or_empty(out);
  const size_t ticks = count_of(file_or_empty(out), "tick-");
  EXPECT_TRUE(eventually([&] { return count_of(file_or_empty(out), "tick-") > ticks; }, 15s)) << "the output stopped too";
  write_file(go, "");
  typist.join();
  const std::string arrived = once_settled(got, 20s).value_or("");
  EXPECT_GT(arrived.size(), 0u);
  EXPECT_LT(arrived.size(), paste.size());
  EXPECT_TRUE(paste.starts_with(arrived)) << arrived.size() << " bytes arrived with a hole in them";
  keys.reset();  // the end of input detaches
  terminal.join();
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_TRUE(contains(file_or_empty(out), "[detached — 'p6' still running]")) << r->err;
}

// A session that ends under a paste its program was not reading: its keys stop going in
// because there is no session left to type into, and the terminal is told so by the end
// banner alone, not first told that the program did not take its input.
TEST_F(Rc, ASessionThatEndsUnderAPasteShowsOnlyItsEnd) {
  const fs::path go = work.path() / "go";
  // Its last output is still on its way to the terminal when its keys find no session
  // to go into.
  start_deaf("p8", go, "seq 1 300000; exit 3");
  const std::string paste = lines_of(size_t{3} << 20);
  // The terminal's output through a pipe read here, so its reading can pause.
  const fs::path pipe = work.path() / "shown", out = work.path() / "out.txt";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0) << std::strerror(errno);
  std::atomic<bool> paused{false};
  std::thread shower([&] {
    Fd from(::open(pipe.c_str(), O_RDONLY | O_CLOEXEC));
    std::ofstream to(out, std::ios::binary);
    char buf[65536];
    for (;;) {
      while (paused.load()) std::this_thread::sleep_for(10ms);
      const ssize_t n = ::read(from.get(), buf, sizeof buf);
      if (n <= 0) return;
      to.write(buf, n).flush();
    }
  });
  RunResult r;
  std::thread terminal = rc_from_fifo("p8", work.path() / "keys", r, pipe);
  Fd keys(::open((work.path() / "keys").c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(keys);
  EXPECT_TRUE(eventually([&] { return contains(file_or_empty(out), "tick-"); }, 20s)) << file_or_empty(out);
  std::thread typist([&] { (void)fd_write_all(keys.get(), paste.data(), paste.size()); });
  // Keys wait for room, well inside the broker's bound, when the program ends.
  std::this_thread::sleep_for(1s);
  paused = true;
  write_file(go, "");
  // Past the broker's bound on the output's drain at the end (2 s), so the session has
  // gone from its table while its end waits behind that output.
  std::this_thread::sleep_for(4s);
  paused = false;
  EXPECT_TRUE(eventually([&] { return contains(file_or_empty(out), "[session 'p8' ended (Some(3))]"); }, 20s))
      << file_or_empty(out).substr(0, 2000);
  terminal.join();
  typist.join();  // the paste's rest finds no reader
  keys.reset();
  shower.join();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string shown = file_or_empty(out);
  EXPECT_FALSE(contains(shown, "[input stopped")) << shown.substr(shown.size() > 2000 ? shown.size() - 2000 : 0);
}

// Input that ends in order (a pipe, a file) is no terminal leaving: the keys the broker
// still holds when `qiv rc` is done reach the program once it reads, whole and in order.
TEST_F(Rc, KeysTheBrokerHoldsWhenTheInputEndsInOrderStillReachTheProgram) {
  const fs::path got = work.path() / "got.bin";
  const fs::path go = work.path() / "go";
  // More than the PTY takes, less than it and the session's queue of 4 pieces (a piece
  // being at most a read of the terminal, 1 KiB) hold: `qiv rc` hands it all over at once.
  const size_t holds = pty_holds();
  ASSERT_GT(holds, 0u);
  const std::string input = lines_of(holds + 2048);
  start_deaf("p3", go, "exec cat > " + got.string());
  auto [out, r, terminal, keys] = type_into("p3");
  ASSERT_TRUE(keys);
  EXPECT_TRUE(eventually([&] { return contains(file_or_empty(out), "tick-"); }, 20s)) << file_or_empty(out);
  ASSERT_TRUE(fd_write_all(keys.get(), input.data(), input.size()));
  keys.reset();  // the end of input detaches
  terminal.join();
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_TRUE(contains(file_or_empty(out), "[detached — 'p3' still running]")) << r->err;
  EXPECT_FALSE(fs::exists(got)) << "the program read before it was let";
  write_file(go, "");
  EXPECT_TRUE(eventually([&] { return file_or_empty(got).size() >= input.size(); }, 20s))
      << file_or_empty(got).size() << " bytes of " << input.size();
  EXPECT_TRUE(file_or_empty(got) == input) << "the input arrived changed";
}

// start_deaf, its program copying what it reads to `got`, with an idle-translation
// helper that, for each message, types "helper-typed" and Enter and commits only once
// `release` exists: until then the injection is in flight. Then a message is delivered
// to the endpoint and the injection has begun.
Rc::Injecting Rc::start_deaf_injecting(const std::string& id) {
  const Injecting at{work.path() / "got.bin", work.path() / "go", work.path() / "release"};
  const fs::path busy = work.path() / "busy";
  const fs::path& release = at.release;
  const fs::path src = work.path() / "slow";
  fs::create_directories(src);
  write_file(src / "helper.sh",
             "#!/bin/sh\nwhile read -r line; do case \"$line\" in *'\"type\":\"event\"'*) "
             "printf '%s\\n' '{\"text\":\"helper-typed\"}' '{\"key\":\"enter\"}'; : > " + busy.string() +
                 "; while [ ! -e " + release.string() + " ]; do sleep 0.02; done; printf '%s\\n' '{\"commit\":true}';; "
                 "esac; done\n");
  fs::permissions(src / "helper.sh", fs::perms::owner_all);
  start_deaf(id, at.go, "exec cat > " + at.got.string(), "[message-idle-translation-binary]\npath = \"helper.sh\"\n");
  // Typed before the terminal is raw, the helper's Enter would reach the program as a
  // line feed.
  EXPECT_TRUE(eventually([&] { return fs::exists(work.path() / "raw"); }, 20s));
  auto client = brain::BrainClient::connect(daemon::broker_socket_name(home.path().string()), brain::now_stamp());
  EXPECT_TRUE(client) << client.error().message;
  if (!client) return at;
  EXPECT_TRUE(client->send_request(
      "endpoint-input", Json{{"endpoint", id}, {"data_b64", base64::encode(R"(<EVENT type="msg" to="x"/>)")}}));
  EXPECT_TRUE(eventually([&] { return fs::exists(busy); }, 20s)) << file_or_empty(home.path() / "daemon.log");
  return at;
}

// A driving terminal that leaves while the endpoint's translation helper injects leaves
// none of its keys behind it: those held behind the injection are dropped with the rest,
// and once the program reads it gets the helper's keys alone.
TEST_F(Rc, KeysHeldBehindAnInjectionAreDroppedWhenTheTerminalLeaves) {
  const auto [got, go, release] = start_deaf_injecting("p4");
  // The injection ends once the terminal has left: what it held goes on, or is dropped.
  const std::string arrived =
      paste_and_detach("p4", lines_of(size_t{3} << 20), go, got, [&] { write_file(release, ""); });
  EXPECT_EQ(arrived.size(), 13u) << "keys of the terminal that left reached the program";
  EXPECT_TRUE(arrived.starts_with("helper-typed\r")) << arrived.substr(0, 64);
}

// Keys held behind an injection when the input ends in order are the program's: they
// reach it after the helper's keys, whole and in order, though they are more than the
// session's queue holds.
TEST_F(Rc, KeysHeldBehindAnInjectionWhenTheInputEndsInOrderReachTheProgram) {
  const auto [got, go, release] = start_deaf_injecting("p5");
  auto [out, r, terminal, keys] = type_into("p5");
  ASSERT_TRUE(keys);
  EXPECT_TRUE(eventually([&] { return contains(file_or_empty(out), "tick-"); }, 20s)) << file_or_empty(out);
  const std::string input = lines_of(size_t{64} << 10);
  std::thread typist([&] { (void)fd_write_all(keys.get(), input.data(), input.size()); });
  std::this_thread::sleep_for(500ms);
  write_file(release, "");
  write_file(go, "");
  typist.join();
  keys.reset();  // the end of input detaches
  terminal.join();
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_TRUE(contains(file_or_empty(out), "[detached — 'p5' still running]")) << r->err;
  const std::string want = "helper-typed\r" + input;
  EXPECT_TRUE(eventually([&] { return file_or_empty(got).size() >= want.size(); }, 20s))
      << file_or_empty(got).size() << " bytes of " << want.size();
  EXPECT_TRUE(file_or_empty(got) == want) << "the input arrived changed";
}

// A session `endpoint run --start` brought up, whose harness keeps no perch, is still
// found: in the endpoint listing and in the daemon's status, free to attach or driven.
TEST_F(Rc, AHostedSessionIsListedWhereEndpointsAre) {
  EXPECT_EQ(q({"endpoint", "list"}).out.find("HOSTED"), std::string::npos);  // the daemon is down
  adapter("echoer", "echo harness-up {id}; exec cat");
  start("echoer", "h1");
  auto listing = q({"endpoint", "list"});
  EXPECT_EQ(listing.exit_code, 0) << listing.err;
  EXPECT_TRUE(contains(listing.out, "\nHOSTED (sessions this node's broker holds)\n  h1 ")) << listing.out;
  EXPECT_TRUE(contains(listing.out, " attach: qiv rc h1\n")) << listing.out;
  auto status = q({"daemon", "status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_TRUE(contains(status.out, "\nHOSTED: 1 session\n  h1 ")) << status.out;

  // Driven by a terminal whose input stays open (a fifo the test holds): listed as
  // driven until that input ends.
  const fs::path fifo = work.path() / "keys";
  RunResult r;
  std::thread driver = rc_from_fifo("h1", fifo, r);
  {
    Fd keys(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));  // waits for the reader
    EXPECT_TRUE(keys);
    EXPECT_TRUE(eventually([&] { return contains(q({"endpoint", "list"}).out, " driven by "); }, 20s))
        << q({"endpoint", "list"}).out;
    EXPECT_TRUE(contains(q({"daemon", "status"}).out, "; watch: qiv rc h1 --view\n"));
    // A second terminal is told who drives this node's session (it has no perch to say
    // so), not refused as if the session were another node's.
    auto second = q({"rc", "h1"});
    EXPECT_EQ(second.exit_code, 1) << second.err;
    EXPECT_TRUE(second.out.starts_with("'h1' is controlled by ")) << second.out;
    EXPECT_TRUE(contains(second.out, "  qiv rc h1 --take   to take control (kicks ")) << second.out;
  }
  driver.join();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(eventually([&] { return contains(q({"endpoint", "list"}).out, " attach: qiv rc h1\n"); }, 20s));
}

// An adapter with an idle-translation helper, brought up by `endpoint run`: a message
// delivered to the endpoint reaches the harness as the keys the helper typed for it,
// never as the raw envelope.
TEST_F(Rc, AHostedEndpointsHelperTranslatesItsIdleInput) {
  const fs::path got = work.path() / "typed.txt";
  const fs::path src = work.path() / "tr";
  fs::create_directories(src);
  write_file(src / "helper.sh",
             "#!/bin/sh\nread -r init\nwhile read -r line; do case \"$line\" in *'\"type\":\"event\"'*) "
             "printf '%s\\n' '{\"text\":\"translated-idle\"}' '{\"key\":\"enter\"}' '{\"commit\":true}';; esac; done\n");
  fs::permissions(src / "helper.sh", fs::perms::owner_all);
  write_file(src / "manifest.toml",
             "[adapter]\nname = \"tr\"\nkind = \"harness\"\nversion = \"1\"\nmin_qiv_core_version = \"0\"\n"
             "[session.self]\ncommand = \"sh -c \\\"echo harness-up; while read l; do echo got:$l >> " +
                 got.string() + "; done\\\"\"\n[message-idle-translation-binary]\npath = \"helper.sh\"\n");
  ASSERT_EQ(q({"adapter", "add", src.string()}).exit_code, 0);
  start("tr", "tr1");

  auto client = brain::BrainClient::connect(daemon::broker_socket_name(home.path().string()), brain::now_stamp());
  ASSERT_TRUE(client) << client.error().message;
  ASSERT_TRUE(client->send_request(
      "endpoint-input", Json{{"endpoint", "tr1"}, {"data_b64", base64::encode(R"(<EVENT type="msg" to="tr1"/>)")}}));
  bool delivered = false;
  for (int i = 0; i < 100; ++i) {
    auto env = client->read_envelope(200ms);
    if (env && env->kind == "endpoint-injected") {
      delivered = env->payload.value("delivered", false);
      break;
    }
  }
  EXPECT_TRUE(delivered);
  EXPECT_TRUE(eventually([&] { return contains(file_or_empty(got), "got:translated-idle\n"); }, 20s))
      << file_or_empty(got);
  EXPECT_FALSE(contains(file_or_empty(got), "EVENT")) << file_or_empty(got);
  EXPECT_TRUE(contains(file_or_empty(home.path() / "daemon.log"), "ENDPOINT_INJECT:tr1 (28 bytes → translation binary)"))
      << file_or_empty(home.path() / "daemon.log");
}

TEST_F(Rc, RefusalsAndTheOfflineShortCut) {
  adapter("echoer", "exec cat");
  perch("sleepy", "offline");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;         // exactly
    std::string err_line;    // the start of a line of standard error
  };
  const Case cases[] = {
      {{"rc", "nobody"}, 1, "", "RC_FAIL:nobody: no live session for endpoint 'nobody'\n"},
      {{"rc", "sleepy", "--view"},
       1,
       "Endpoint 'sleepy' is offline — nothing to attach to.\n"
       "  qiv endpoint run --adapter <adapter> --id sleepy   to start it\n",
       ""},
      {{"endpoint", "run", "--adapter", "echoer"}, 2, "", "USAGE: endpoint run needs both --adapter"},
      {{"endpoint", "run", "--adapter", "echoer", "--id", "w@other"}, 1, "", "LOCAL_ONLY: "},
      {{"endpoint", "run", "--adapter", "echoer", "--id", "a b"}, 1, "", "ENDPOINT_RUN_FAIL:a b: "},
      {{"endpoint", "run", "--adapter", "ghost", "--id", "w5", "--start"}, 1, "", "ENDPOINT_RUN_FAIL:w5: adapter 'ghost': "},
  };
  for (const auto& c : cases) {
    auto r = q(c.args);
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(contains("\n" + r.err, "\n" + c.err_line)) << r.err;
  }
}

}  // namespace
}  // namespace qiv::testing
