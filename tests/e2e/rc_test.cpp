// `qiv endpoint run` and `qiv rc` through the real binary and a real daemon: a harness
// brought up in a broker-held PTY, and terminals attached to it inside tmux (typing,
// echo, the detach keys, watching, taking over, the session's exit), plus the plain
// refusals and outcomes that need no terminal.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <regex>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "mesh_util.h"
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

 private:
  static inline std::atomic<int> counter_{0};
  std::string name_;
  int windows_ = 0;
};

size_t count(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + part.size())) ++n;
  return n;
}

class Rc : public ::testing::Test {
 protected:
  TempHome home;
  TempDir work;

  // A harness adapter whose session runs `body` under sh.
  void adapter(const std::string& name, const std::string& body) {
    const fs::path src = work.path() / name;
    fs::create_directories(src);
    write_file(src / "manifest.toml", "[adapter]\nname = \"" + name +
                                          "\"\nkind = \"harness\"\nversion = \"1\"\nmin_qiv_core_version = \"0\"\n"
                                          "[session.self]\ncommand = \"sh -c \\\"" + body + "\\\"\"\n");
    auto add = q({"adapter", "add", src.string()});
    ASSERT_EQ(add.exit_code, 0) << add.err;
  }
  RunResult q(const std::vector<std::string>& args, const std::string& in = "") const {
    RunOptions o = no_color();
    o.unset = {"ULK_SESSION_ID", "QIV_AGENT_ID", "QIV_API_TOKEN", "QIV_RC_DEBUG_KEYS"};
    if (!in.empty()) o.stdin_data = in;
    return home.run_qiv(args, o);
  }
  // The command a tmux window runs: qiv on this home, then its exit status.
  std::string in_window(const std::string& args) const {
    return "env -u ULK_SESSION_ID -u QIV_AGENT_ID QIV_HOME=" + home.path().string() + " " + qiv_binary() + " " + args +
           "; echo EXIT=$?; sleep 60";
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
  void start(const std::string& adapter_name, const std::string& id) {
    auto r = q({"endpoint", "run", "--adapter", adapter_name, "--id", id, "--start"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "ENDPOINT_RUN_STARTED:" + id + " (attach with qiv rc " + id + ")")) << r.err;
  }
};

TEST_F(Rc, AttachTypeSeeTheEchoAndDetachWithTheKeys) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  adapter("echoer", "echo harness-up {id}; exec cat");
  perch("w1");
  start("echoer", "w1");
  Tmux t;
  t.open(in_window("rc w1"));
  ASSERT_TRUE(t.wait_for(0, "harness-up w1")) << t.screen(0);
  EXPECT_TRUE(eventually([&] { return contains(info("w1"), "\"driven_by\""); })) << info("w1");
  t.keys(0, {"hello rc", "Enter"});
  // The PTY's own echo, then cat's copy.
  ASSERT_TRUE(eventually([&] { return count(t.screen(0), "hello rc") >= 2; })) << t.screen(0);
  t.keys(0, {"C-b", "d"});
  ASSERT_TRUE(t.wait_for(0, "[detached — 'w1' still running]")) << t.screen(0);
  EXPECT_TRUE(t.wait_for(0, "EXIT=0")) << t.screen(0);
  // Nobody drives it any more, and it still runs: a second attach sees it.
  EXPECT_TRUE(eventually([&] { return !contains(info("w1"), "\"driven_by\""); })) << info("w1");
  t.open(in_window("rc w1"));
  EXPECT_TRUE(t.wait_for(1, "hello rc")) << t.screen(1);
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
  // The viewer detaches only when the session or the stream ends; its keys stay local.
  t.keys(0, {"C-b", "d"});
  EXPECT_FALSE(contains(t.screen(0), "[detached"));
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
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(second.out.starts_with("'w1' is controlled by ")) << second.out;
  EXPECT_TRUE(contains(second.out, "  qiv rc w1 --view   to watch read-only\n")) << second.out;
  EXPECT_TRUE(contains(second.out, "  qiv rc w1 --take   to take control (kicks ")) << second.out;
  t.open(in_window("rc w1 --take"));
  ASSERT_TRUE(t.wait_for(0, "[displaced — 'w1' was taken over by ")) << t.screen(0);
  EXPECT_TRUE(t.wait_for(0, "EXIT=0")) << t.screen(0);
  // The taker drives now.
  t.keys(1, {"after-take", "Enter"});
  EXPECT_TRUE(eventually([&] { return count(t.screen(1), "after-take") >= 2; })) << t.screen(1);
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

TEST_F(Rc, EndpointRunAttachesByDefault) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  adapter("echoer", "echo harness-up {id}; exec cat");
  Tmux t;
  t.open(in_window("endpoint run --adapter echoer --id w3"));
  ASSERT_TRUE(t.wait_for(0, "harness-up w3")) << t.screen(0);
  t.keys(0, {"typed-here", "Enter"});
  ASSERT_TRUE(eventually([&] { return count(t.screen(0), "typed-here") >= 2; })) << t.screen(0);
  t.keys(0, {"C-b", "d"});
  ASSERT_TRUE(t.wait_for(0, "[detached — 'w3' still running]")) << t.screen(0);
  // A second run finds it running and does not bring it up twice.
  auto r = q({"endpoint", "run", "--adapter", "echoer", "--id", "w3", "--start"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(contains(r.err, "ENDPOINT_RUN_LIVE:w3 (already running — attach with qiv rc w3)")) << r.err;
}

TEST_F(Rc, ATerminatingSignalPutsTheTerminalBack) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  adapter("echoer", "echo harness-up {id}; exec cat");
  start("echoer", "w6");
  Tmux t;
  t.open("sh -c 'echo RCPID=$$; exec env QIV_HOME=" + home.path().string() + " " + qiv_binary() +
         " rc w6'; echo EXIT=$?; stty -a | tr ' ;' '\\n\\n' | grep -x -- '-*echo' | sed 's/^/MODE=/'; sleep 60");
  ASSERT_TRUE(t.wait_for(0, "harness-up w6")) << t.screen(0);
  std::smatch m;
  const std::string screen = t.screen(0);
  ASSERT_TRUE(std::regex_search(screen, m, std::regex("RCPID=([0-9]+)"))) << screen;
  ASSERT_EQ(::kill(std::stoi(m[1]), SIGTERM), 0);
  ASSERT_TRUE(t.wait_for(0, "EXIT=143")) << t.screen(0);
  // Echo is on again: raw mode was left before the process died of the signal.
  EXPECT_TRUE(t.wait_for(0, "MODE=echo")) << t.screen(0);
  EXPECT_FALSE(contains(t.screen(0), "MODE=-echo")) << t.screen(0);
}

TEST_F(Rc, KeysFromAPipeAndTheDetachKeys) {
  adapter("echoer", "echo harness-up {id}; exec cat");
  start("echoer", "w4");
  // "piped", then Ctrl+B d: detached, the session still running.
  auto r = q({"rc", "w4"}, "piped\n\x02" "d");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "[detached — 'w4' still running]\n")) << r.out;
  // The end of the input detaches too.
  auto eof = q({"rc", "w4"}, "x");
  EXPECT_EQ(eof.exit_code, 0) << eof.err;
  EXPECT_TRUE(contains(eof.out, "[detached — 'w4' still running]\n")) << eof.out;
}

TEST_F(Rc, RefusalsAndTheOfflineShortCut) {
  adapter("echoer", "exec cat");
  auto none = q({"rc", "nobody"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_TRUE(contains(none.err, "RC_FAIL:nobody: no live session for endpoint 'nobody'\n")) << none.err;

  perch("sleepy", "offline");
  auto off = q({"rc", "sleepy", "--view"});
  EXPECT_EQ(off.exit_code, 0) << off.err;
  EXPECT_EQ(off.out,
            "Endpoint 'sleepy' is offline — nothing to attach to.\n"
            "  qiv endpoint run --adapter <adapter> --id sleepy   to start it\n");

  auto one = q({"endpoint", "run", "--adapter", "echoer"});
  EXPECT_EQ(one.exit_code, 2);
  EXPECT_TRUE(one.err.starts_with("USAGE: endpoint run needs both --adapter")) << one.err;
  auto qualified = q({"endpoint", "run", "--adapter", "echoer", "--id", "w@other"});
  EXPECT_EQ(qualified.exit_code, 1);
  EXPECT_TRUE(qualified.err.starts_with("LOCAL_ONLY: ")) << qualified.err;
  auto bad = q({"endpoint", "run", "--adapter", "echoer", "--id", "a b"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_TRUE(bad.err.starts_with("ENDPOINT_RUN_FAIL:a b: ")) << bad.err;
  auto ghost = q({"endpoint", "run", "--adapter", "ghost", "--id", "w5", "--start"});
  EXPECT_EQ(ghost.exit_code, 1);
  EXPECT_TRUE(ghost.err.starts_with("ENDPOINT_RUN_FAIL:w5: adapter 'ghost': ")) << ghost.err;
}

}  // namespace
}  // namespace qiv::testing
