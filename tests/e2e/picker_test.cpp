// The bare `qiv` on a real terminal: the picker opens, lists this node's perches, writes
// a shortcut from the confirm screen and ends on escape.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "store/info.h"
#include "testutil.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;

class PickerTerminal {
 public:
  PickerTerminal(const fs::path& home, const fs::path& cwd, const char* term = "xterm") {
    struct winsize ws{};
    ws.ws_row = 30;
    ws.ws_col = 100;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      ::setenv("QIV_HOME", home.c_str(), 1);
      ::setenv("TERM", term, 1);
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      const std::string bin = testing::qiv_binary();
      ::execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~PickerTerminal() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }

  // Reads the screen's output until it has shown `text` since the last call; false when
  // the program ends or stays silent for ten seconds first.
  bool wait_for(std::string_view text) {
    while (seen_.find(text) == std::string::npos) {
      struct pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return false;
      char buf[4096];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return false;
      seen_.append(buf, size_t(n));
    }
    seen_.erase(0, seen_.find(text) + text.size());
    return true;
  }
  void send(std::string_view bytes) { ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  int wait_exit() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string seen_;
};

TEST(PickerE2E, ListsPerchesWritesAShortcutAndCancels) {
  testing::TempHome home;
  testing::TempDir project;
  const fs::path perch = home.path() / "ulkery" / "cold-one";
  fs::create_directories(perch);
  auto record = info::InfoJson::make("cold-one", "2026-06-14T10:00:00Z", 999999, "s1", "offline");
  record.adapter = "claude-qiv";
  ASSERT_TRUE(info::write_info(perch, record));

  PickerTerminal term(home.path(), project.path());
  ASSERT_TRUE(term.wait_for("Available endpoints:"));
  term.send("\x1bOC");  // right (keypad mode): the Local category
  ASSERT_TRUE(term.wait_for("cold-one"));
  term.send("\r");
  ASSERT_TRUE(term.wait_for("Start now"));
  term.send("s");
  ASSERT_TRUE(term.wait_for("created"));
  // A shell script that runs as it stands: a stand-in qiv first on PATH shows the
  // command line it would run, the script's own arguments added.
  const fs::path launcher = project.path() / "qiv-cold-one";
  ASSERT_TRUE(term.wait_for(launcher.string()));
  testing::write_file(project.path() / "qiv", "#!/bin/sh\necho \"qiv $*\"\n");
  fs::permissions(project.path() / "qiv", fs::perms::owner_all);
  testing::RunOptions o;
  o.env["PATH"] = project.path().string() + ":/usr/bin:/bin";
  auto ran = testing::run({launcher.string(), "--view"}, o);
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_EQ(ran.out, "qiv endpoint run --adapter claude-qiv --id cold-one --create --view\n");
  term.send("\x1b");
  ASSERT_TRUE(term.wait_for("esc back"));
  term.send("\x1b");
  ASSERT_TRUE(term.wait_for("What kind of endpoint?"));
  term.send("\x1b");
  EXPECT_EQ(term.wait_exit(), 0);
}

// "Start now" on an offline endpoint brings it up under the broker and attaches this
// terminal to it; the detach keys leave it running.
TEST(PickerE2E, StartNowBringsTheEndpointUpAndAttaches) {
  testing::TempHome home;
  testing::TempDir project;
  const fs::path src = project.path() / "echoer";
  fs::create_directories(src);
  testing::write_file(src / "manifest.toml",
                      "[adapter]\nname = \"echoer\"\nkind = \"harness\"\nversion = \"1\"\nmin_qiv_core_version = \"0\"\n"
                      "[session.self]\ncommand = \"sh -c \\\"echo harness-up {id}; exec cat\\\"\"\n");
  ASSERT_EQ(home.run_qiv({"adapter", "add", src.string()}).exit_code, 0);
  const fs::path perch = home.path() / "ulkery" / "cold-one";
  fs::create_directories(perch);
  auto record = info::InfoJson::make("cold-one", "2026-06-14T10:00:00Z", 999999, "s1", "offline");
  record.adapter = "echoer";
  record.status = "offline";
  ASSERT_TRUE(info::write_info(perch, record));

  PickerTerminal term(home.path(), project.path());
  ASSERT_TRUE(term.wait_for("Available endpoints:"));
  term.send("\x1bOC");
  ASSERT_TRUE(term.wait_for("cold-one"));
  term.send("\r");
  ASSERT_TRUE(term.wait_for("Start now"));
  term.send("\r");
  ASSERT_TRUE(term.wait_for("harness-up cold-one"));
  term.send("typed-in-picker\r");
  ASSERT_TRUE(term.wait_for("typed-in-picker"));
  term.send("\x02" "d");
  ASSERT_TRUE(term.wait_for("[detached — 'cold-one' still running]"));
  EXPECT_EQ(term.wait_exit(), 0);
  auto again = home.run_qiv({"endpoint", "run", "--adapter", "echoer", "--id", "cold-one", "--start"});
  EXPECT_NE(again.err.find("ENDPOINT_RUN_LIVE:cold-one"), std::string::npos) << again.err;
}

// The Subnet tab lists the endpoints a member subnet's registry holds on other nodes,
// grouped under their subnet, with what the node advertised for them.
TEST(PickerE2E, TheSubnetTabListsEndpointsOfOtherNodes) {
  testing::TempHome home;
  testing::TempDir project;
  fs::create_directories(home.path() / "identity" / "registry");
  testing::write_file(home.path() / "identity" / "subnet.json",
                      R"({"subnets":[{"name":"lab","seed_hex":"00112233445566778899aabbccddeeff00112233",)"
                      R"("epoch":1,"created":"1"}]})");
  testing::write_file(home.path() / "identity" / "registry" / "lab.json",
                      R"({"by_id":{"far-bob":[{"node":")" + std::string(64, '7') +
                          R"(","status":"Active","epoch":1,"node_label":"beta","resources":"far \u001b[2Jblurb",)"
                          R"("endpoint_type":"live_agent"}]}})");
  PickerTerminal term(home.path(), project.path());
  ASSERT_TRUE(term.wait_for("Available endpoints:"));
  term.send("\x1bOC");  // right: the Local category
  ASSERT_TRUE(term.wait_for("Local node"));
  term.send("\x1bOC");  // right: the Subnet category
  ASSERT_TRUE(term.wait_for("sub:lab"));
  ASSERT_TRUE(term.wait_for("far-bob"));
  // The peer's blurb reaches the screen without its control bytes.
  ASSERT_TRUE(term.wait_for("far [2Jblurb"));
  term.send("\x1b");
  ASSERT_TRUE(term.wait_for("What kind of endpoint?"));
  term.send("\x1b");
  EXPECT_EQ(term.wait_exit(), 0);
}

// The picker in a tmux pane of its own (a private server, no configuration), its TERM
// given by the test: tmux sends the keys in its own forms, whatever that TERM describes.
class TmuxPicker {
 public:
  TmuxPicker(const fs::path& home, const fs::path& cwd, std::string_view term, int cols)
      : sock_((dir_.path() / "tmux.sock").string()), status_(dir_.path() / "status") {
    const std::string cmd = fmt::format("env QIV_HOME='{}' TERM={} '{}'; echo $? > '{}'", home.string(), term,
                                        testing::qiv_binary(), status_.string());
    started_ = tmux({"new-session", "-d", "-s", "p", "-x", std::to_string(cols), "-y", "30", "-c", cwd.string(), cmd})
                   .exit_code == 0;
  }
  ~TmuxPicker() { (void)tmux({"kill-server"}); }

  bool started() const { return started_; }
  void keys(const std::vector<std::string>& names) {
    std::vector<std::string> args{"send-keys", "-t", "p"};
    args.insert(args.end(), names.begin(), names.end());
    ASSERT_EQ(tmux(args).exit_code, 0);
  }
  std::string screen() { return tmux({"capture-pane", "-p", "-t", "p"}).out; }
  // True once the pane shows `text`, within ten seconds.
  bool shows(std::string_view text) {
    for (int i = 0; i < 200; ++i) {
      if (screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // The picker's exit status once it ended; -1 when it did not within ten seconds.
  int exit_status() {
    for (int i = 0; i < 200; ++i) {
      if (fs::exists(status_)) {
        auto text = testing::read_file(status_);
        if (!text.empty() && text.back() == '\n') return std::stoi(text);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

 private:
  testing::RunResult tmux(std::vector<std::string> args) const {
    args.insert(args.begin(), {"tmux", "-f", "/dev/null", "-S", sock_});
    return testing::run(args);
  }
  testing::TempDir dir_;
  std::string sock_;
  fs::path status_;
  bool started_ = false;
};

void make_offline_perch(const fs::path& home, const std::string& id, const std::string& adapter) {
  const fs::path perch = home / "ulkery" / id;
  fs::create_directories(perch);
  auto record = info::InfoJson::make(id, "2026-06-14T10:00:00Z", 999999, "s1", "offline");
  record.adapter = adapter;
  ASSERT_TRUE(info::write_info(perch, record));
}

// vt100 names neither Home nor End, so they reach the picker as an Esc and bytes: read as
// the keys they are, they move the cursor, and only an Esc on its own goes back. Each
// screen names its own keys.
TEST(PickerE2E, HomeAndEndUnderATermThatDoesNotMatchTheTerminal) {
  if (testing::run({"tmux", "-V"}).exit_code != 0) GTEST_SKIP() << "tmux is not installed";
  testing::TempHome home;
  testing::TempDir project;
  make_offline_perch(home.path(), "alpha", "adapter-a");
  make_offline_perch(home.path(), "mid", "adapter-m");
  make_offline_perch(home.path(), "zeta", "adapter-z");
  // A checkout: the first tab is named by its project identity, as the rest of the
  // system names the project.
  ASSERT_EQ(testing::run({"git", "-C", project.path().string(), "init", "-q"}).exit_code, 0);
  ASSERT_EQ(testing::run({"git", "-C", project.path().string(), "remote", "add", "origin",
                          "https://example.org/Acme/Widgets.git"})
                .exit_code,
            0);
  TmuxPicker pane(home.path(), project.path(), "vt100", 100);
  ASSERT_TRUE(pane.started());
  ASSERT_TRUE(pane.shows("Available endpoints:")) << pane.screen();
  EXPECT_TRUE(pane.shows("[ example-org-acme-widgets project | Local node | Subnet ]")) << pane.screen();
  pane.keys({"Right"});
  ASSERT_TRUE(pane.shows("harness: adapter-a")) << pane.screen();
  pane.keys({"End"});
  ASSERT_TRUE(pane.shows("harness: adapter-z")) << pane.screen();
  pane.keys({"Home"});
  ASSERT_TRUE(pane.shows("harness: adapter-a")) << pane.screen();
  pane.keys({"Down", "End", "Up"});
  ASSERT_TRUE(pane.shows("harness: adapter-m")) << pane.screen();
  EXPECT_EQ(pane.screen().find("What kind of endpoint?"), std::string::npos) << pane.screen();
  // The same keys in the other forms terminals send.
  pane.keys({"-l", "\x1b[F"});
  ASSERT_TRUE(pane.shows("harness: adapter-z")) << pane.screen();
  pane.keys({"-l", "\x1bOH"});
  ASSERT_TRUE(pane.shows("harness: adapter-a")) << pane.screen();
  pane.keys({"-l", "\x1b[8~"});
  ASSERT_TRUE(pane.shows("harness: adapter-z")) << pane.screen();
  EXPECT_EQ(pane.screen().find("What kind of endpoint?"), std::string::npos) << pane.screen();

  pane.keys({"Escape"});
  ASSERT_TRUE(pane.shows("What kind of endpoint?")) << pane.screen();
  ASSERT_TRUE(pane.shows("enter choose")) << pane.screen();
  ASSERT_TRUE(pane.shows("esc quit")) << pane.screen();
  pane.keys({"Enter"});
  ASSERT_TRUE(pane.shows("Choose your harness adapter")) << pane.screen();
  ASSERT_TRUE(pane.shows("enter choose")) << pane.screen();
  EXPECT_EQ(pane.screen().find("/ filter"), std::string::npos) << pane.screen();
  pane.keys({"Escape"});
  ASSERT_TRUE(pane.shows("esc quit")) << pane.screen();
  pane.keys({"Escape"});
  EXPECT_EQ(pane.exit_status(), 0);
}

// A terminal whose description cannot place the cursor (Emacs's shell says dumb) would
// get the screens run together on one line: it gets the help, as a pipe does.
TEST(PickerE2E, ATerminalThatCannotPlaceTheCursorGetsTheHelp) {
  testing::TempHome home;
  testing::TempDir project;
  PickerTerminal term(home.path(), project.path(), "dumb");
  EXPECT_TRUE(term.wait_for("Usage: qiv [COMMAND]"));
  EXPECT_EQ(term.wait_exit(), 0);
}

TEST(PickerE2E, WithoutATerminalBareQivShowsHelp) {
  testing::TempHome home;
  auto r = home.run_qiv({}, testing::no_color());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Usage"), std::string::npos);
}

}  // namespace
}  // namespace qiv
