#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include "testutil.h"

namespace qiv::testing {
namespace {

namespace fs = std::filesystem;

bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 400; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return cond();
}

RunOptions plain() {
  RunOptions o;
  o.unset = {"SUDO_UID", "SUDO_GID", "PKEXEC_UID", "QIV_FORCE_LAUNCH_RUNG", "QIV_LAUNCH_RUNG_MARKER"};
  return o;
}

// A home root with a running daemon (stopped at the end) and the shell host's
// operations run as their own processes on it.
struct ShellHome {
  TempHome home;
  TempDir work;
  ~ShellHome() { home.run_qiv({"daemon", "stop"}, plain()); }
  RunResult host(std::vector<std::string> args) const {
    args.insert(args.begin(), QIV_E2E_SHELLHOST);
    RunOptions o = plain();
    o.env["QIV_HOME"] = home.path().string();
    return run(args, o);
  }
  std::string info(const std::string& instance) const {
    return read_file(home.path() / "ulkery" / "alice" / "shells" / instance / "info.json");
  }
};

// A stdin shell adapter whose program binds with its token, then checks every line it
// reads with that token and keeps the frames it opened (or "BAD").
void write_adapter(const ShellHome& h) {
  fs::path script = h.work.path() / "shell.sh";
  fs::path got = h.work.path() / "frames";
  write_file(script, "H=" + std::string(QIV_E2E_SHELLHOST) + "\nT=$2\n\"$H\" bind \"$T\" > " +
                         (h.work.path() / "bind").string() + " 2>&1\n" +
                         "while IFS= read -r l; do \"$H\" open \"$T\" \"$l\" >> " + got.string() +
                         " || echo BAD >> " + got.string() + "; done\n");
  fs::create_directories(h.work.path() / "adapter");
  write_file(h.work.path() / "adapter" / "manifest.toml",
             "[adapter]\nname = \"mock\"\nkind = \"shell\"\nversion = \"1\"\nmin_qiv_core_version = \"0.1\"\n\n"
             "[shell]\nspawn = \"/bin/sh " + script.string() +
                 " --link {link_token}\"\ncommand_receipt = \"stdin\"\npre_close = \"bye\"\nclose_timeout_ms = 100\n");
}

TEST(ShellHosting, AStdinShellIsSpawnedBoundAndFedFramesThroughTheDaemon) {
  ShellHome h;
  ASSERT_EQ(h.home.run_qiv({"daemon", "start"}, plain()).exit_code, 0);
  write_adapter(h);
  auto reg = h.host({"register", (h.work.path() / "adapter").string()});
  ASSERT_EQ(reg.exit_code, 0) << reg.err;
  fs::create_directories(h.home.path() / "ulkery" / "alice");
  write_file(h.home.path() / "ulkery" / "alice" / "info.json", "{}");

  auto spawned = h.host({"spawn", "alice", "mock"});
  ASSERT_EQ(spawned.exit_code, 0) << spawned.err;
  std::string instance, pid;
  std::istringstream(spawned.out) >> instance >> pid;
  EXPECT_EQ(instance, "mock-0");
  EXPECT_EQ(read_file(h.home.path() / "ulkery" / "alice" / "shells" / instance / "shell.pid"), pid);
  ASSERT_TRUE(eventually([&] { return read_file(h.work.path() / "bind").ends_with("\n"); })) << h.info(instance);
  EXPECT_EQ(read_file(h.work.path() / "bind"), "alice " + instance + "\n");
  EXPECT_NE(h.info(instance).find("\"online\""), std::string::npos) << h.info(instance);

  for (std::string text : {"one", "two <&> \"three\"", "multi\nline"})
    ASSERT_EQ(h.host({"text", "alice", instance, text}).exit_code, 0);
  auto delivered = h.host({"deliver", "alice", instance});
  ASSERT_EQ(delivered.exit_code, 0) << delivered.err;
  EXPECT_EQ(delivered.out, "3\n");

  std::string want = "<EVENT type=\"shell_text\" from=\"alice\">one</EVENT>\n"
                     "<EVENT type=\"shell_text\" from=\"alice\">two &lt;&amp;&gt; &quot;three&quot;</EVENT>\n"
                     "<EVENT type=\"shell_text\" from=\"alice\">multi<br>line</EVENT>\n";
  fs::path got = h.work.path() / "frames";
  ASSERT_TRUE(eventually([&] { return read_file(got).size() >= want.size(); })) << read_file(got);
  EXPECT_EQ(read_file(got), want);
  EXPECT_EQ(h.host({"deliver", "alice", instance}).out, "0\n") << "every row was acknowledged once";

  // The close writes its frame into the shell first, then ends it and retires the token.
  auto closed = h.host({"close", "alice", instance});
  ASSERT_EQ(closed.exit_code, 0) << closed.err;
  EXPECT_EQ(closed.out, "kept\n");
  EXPECT_NE(h.info(instance).find("\"offline\""), std::string::npos);
  EXPECT_FALSE(fs::exists(h.home.path() / "ulkery" / "alice" / "shells" / instance / "link.token"));
  EXPECT_FALSE(fs::exists(h.home.path() / "ulkery" / "alice" / "shells" / instance / "shell.pid"));
  ASSERT_TRUE(eventually([&] { return read_file(got).find("shell_close") != std::string::npos; }));
  EXPECT_EQ(read_file(got), want + "<EVENT type=\"shell_close\" from=\"alice\">bye</EVENT>\n");
  EXPECT_EQ(::kill(std::stoi(pid), 0), -1) << "the program is gone";
}

TEST(ShellHosting, DeliveryToAShellThatIsNotRunningLeavesTheFramesSpooled) {
  ShellHome h;
  ASSERT_EQ(h.home.run_qiv({"daemon", "start"}, plain()).exit_code, 0);
  fs::path dir = h.home.path() / "ulkery" / "alice" / "shells" / "mock-0";
  fs::create_directories(dir);
  write_file(dir / "info.json", R"({"type":"Shell","owner":"alice","adapter_name":"mock","status":"offline"})");
  write_file(dir / "link.token", "0123456789abcdef0123456789abcdef");
  ASSERT_EQ(h.host({"text", "alice", "mock-0", "hello"}).exit_code, 0);
  auto r = h.host({"deliver", "alice", "mock-0"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "FAIL: no broker session for alice/shells/mock-0 (shell offline?)\n");
}

}  // namespace
}  // namespace qiv::testing
