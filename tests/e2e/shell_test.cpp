/*
 * Drives shells end to end through the real qiv binary and a helper program, each command run as
 * its own process on a temporary home. A test either launches a script through a registered
 * adapter or writes an instance's files by hand, then checks exit codes, exact output and the
 * files under ulkery/alice/shells. The parked link token ties the steps together: binding,
 * stamping, opening and draining frames all go by it. Each test starts the daemon right after
 * creating its ShellHome, whose destructor stops it. State that another process reaches in its own
 * time is polled for; results of a finished command are mostly checked directly.
 */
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

// Tries up to 400 times with 25 ms between, so about 10 s plus the time cond itself takes. The
// condition may run many times and must be harmless to repeat; the last call covers a change
// during the final sleep.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 400; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return cond();
}

// Keeps the caller's environment out of the child: under sudo or pkexec the suite would otherwise
// pass on ids that qiv acts on.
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
  // A destructor's body runs before the members are destroyed, so the daemon stops while its home
  // directory still exists.
  ~ShellHome() { home.run_qiv({"daemon", "stop"}, plain()); }
  // Takes args by value because the helper's path is inserted in front. QIV_HOME is set by hand
  // here, as this does not go through run_qiv.
  RunResult host(std::vector<std::string> args) const {
    args.insert(args.begin(), QIV_E2E_SHELLHOST);
    RunOptions o = plain();
    o.env["QIV_HOME"] = home.path().string();
    return run(args, o);
  }
  // Returns the raw JSON text; tests search it for a status with its quotes, which matches a whole
  // value.
  std::string info(const std::string& instance) const {
    return read_file(home.path() / "ulkery" / "alice" / "shells" / instance / "info.json");
  }
};

// A stdin shell adapter whose program binds with `qiv api bind-shell` and its token,
// then checks every line it reads with that token and keeps the frames it opened (or
// "BAD"), and ends after the close frame as a well-behaved shell does. The close grace is
// long enough for a loaded machine to open that frame first; a shell that ends sooner
// does not wait it out.
void write_adapter(const ShellHome& h) {
  fs::path script = h.work.path() / "shell.sh";
  fs::path got = h.work.path() / "frames";
  // The manifest launches this as "/bin/sh script --link token", so $1 is --link and $2 the token.
  // IFS= and -r keep each line unchanged; trimmed blanks or eaten backslashes would spoil the
  // stamped line that open has to verify.
  write_file(script, "H=" + std::string(QIV_E2E_SHELLHOST) + "\nT=$2\n\"" + qiv_binary() +
                         "\" api bind-shell --link \"$T\" > " + (h.work.path() / "bind").string() + " 2>&1\n" +
                         "while IFS= read -r l; do \"$H\" open \"$T\" \"$l\" >> " + got.string() +
                         " || echo BAD >> " + got.string() + "; case \"$l\" in *shell_close*) exit 0;; esac; done\n");
  fs::create_directories(h.work.path() / "adapter");
  // The stdin receipt makes delivery write to the program's standard input, and the pre_close text
  // comes back as the body of the shell_close frame.
  write_file(h.work.path() / "adapter" / "manifest.toml",
             "[adapter]\nname = \"mock\"\nkind = \"shell\"\nversion = \"1\"\nmin_qiv_core_version = \"0.1\"\n\n"
             "[shell]\nspawn = \"/bin/sh " + script.string() +
                 " --link {link_token}\"\ncommand_receipt = \"stdin\"\npre_close = \"bye\"\nclose_timeout_ms = 5000\n");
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
  // The helper prints "<instance> <pid>". The pid stays a string so it can be compared with the
  // whole pid file.
  std::istringstream(spawned.out) >> instance >> pid;
  EXPECT_EQ(instance, "mock-0");
  EXPECT_EQ(read_file(h.home.path() / "ulkery" / "alice" / "shells" / instance / "shell.pid"), pid);
  // The shell creates the redirect target before qiv writes to it, so the file may be seen empty;
  // a final newline shows that the line is complete.
  ASSERT_TRUE(eventually([&] { return read_file(h.work.path() / "bind").ends_with("\n"); })) << h.info(instance);
  EXPECT_EQ(read_file(h.work.path() / "bind"), "BOUND_SHELL:" + instance + " owner=alice status=online\n");
  EXPECT_NE(h.info(instance).find("\"online\""), std::string::npos) << h.info(instance);

  // One plain text, one with markup characters and one with a line break.
  for (std::string text : {"one", "two <&> \"three\"", "multi\nline"})
    ASSERT_EQ(h.host({"text", "alice", instance, text}).exit_code, 0);
  auto delivered = h.host({"deliver", "alice", instance});
  ASSERT_EQ(delivered.exit_code, 0) << delivered.err;
  EXPECT_EQ(delivered.out, "3\n");

  // The script reads one frame per line, so a break inside a text must arrive as <br> and markup
  // characters as entities.
  std::string want = "<EVENT type=\"shell_text\" from=\"alice\">one</EVENT>\n"
                     "<EVENT type=\"shell_text\" from=\"alice\">two &lt;&amp;&gt; &quot;three&quot;</EVENT>\n"
                     "<EVENT type=\"shell_text\" from=\"alice\">multi<br>line</EVENT>\n";
  fs::path got = h.work.path() / "frames";
  // Waits for the length, not for equality, so wrong content of that length ends the wait and
  // shows up in the comparison below.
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
  // Signal 0 delivers nothing and only tests whether the pid exists. A zombie still counts as
  // existing, so the program must have been reaped too.
  EXPECT_EQ(::kill(std::stoi(pid), 0), -1) << "the program is gone";
}

// The instance is made by hand with a token but no process: stamping and spooling need only the
// token, while delivery needs a live session.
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

// An offline instance of alice's with its link token parked, as a launch leaves it.
void park(const ShellHome& h, const std::string& instance, const std::string& adapter, const std::string& token) {
  fs::path dir = h.home.path() / "ulkery" / "alice" / "shells" / instance;
  fs::create_directories(dir);
  write_file(h.home.path() / "ulkery" / "alice" / "info.json", "{}");
  write_file(dir / "info.json",
             R"({"type":"Shell","owner":"alice","adapter_name":")" + adapter + R"(","status":"offline"})");
  // The newline is not part of the token: the tests bind with the bare string.
  write_file(dir / "link.token", token + "\n");
}

const std::string kToken = "0123456789abcdef0123456789abcdef";
const std::string kSiblingToken = "fedcba9876543210fedcba9876543210";
// No test parks this one, so it must match no instance.
const std::string kNobodys = "00000000000000000000000000000000";

TEST(ShellBinding, OnlyTheParkedTokenBindsAndABindCanBeRepeated) {
  ShellHome h;
  ASSERT_EQ(h.home.run_qiv({"daemon", "start"}, plain()).exit_code, 0);
  park(h, "mock-shell-0", "mock-shell", kToken);

  for (const std::string& token : {kNobodys, std::string()}) {
    auto r = h.home.run_qiv({"api", "bind-shell", "--link", token}, plain());
    EXPECT_EQ(r.exit_code, 1) << token;
    EXPECT_EQ(r.err, "BIND_SHELL_REFUSED: no instance holds this link token\n") << token;
    EXPECT_NE(h.info("mock-shell-0").find("\"offline\""), std::string::npos) << h.info("mock-shell-0");
  }
  // The second round binds an instance that is already online and must give the same answer.
  for (int i = 0; i < 2; ++i) {
    auto r = h.home.run_qiv({"api", "bind-shell", "--link", kToken}, plain());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "BOUND_SHELL:mock-shell-0 owner=alice status=online\n");
    EXPECT_EQ(r.out, "");
    EXPECT_NE(h.info("mock-shell-0").find("\"online\""), std::string::npos) << h.info("mock-shell-0");
  }
}

// Nothing is spawned here: the instance is parked under the registered adapter's name, and the
// bind alone has to open the tunnel its manifest declares.
TEST(ShellBinding, ADeclaredTunnelOpensAtBindInTheDaemonsHub) {
  ShellHome h;
  ASSERT_EQ(h.home.run_qiv({"daemon", "start"}, plain()).exit_code, 0);
  fs::create_directories(h.work.path() / "adapter");
  write_file(h.work.path() / "adapter" / "manifest.toml",
             "[adapter]\nname = \"tunnelled\"\nkind = \"shell\"\nversion = \"1\"\nmin_qiv_core_version = \"0.1\"\n\n"
             "[shell]\nspawn = \"/bin/true {link_token}\"\ncommand_receipt = \"relay\"\n\n"
             "[shell.tunnel]\nenable = true\n");
  auto reg = h.host({"register", (h.work.path() / "adapter").string()});
  ASSERT_EQ(reg.exit_code, 0) << reg.err;
  park(h, "tunnelled-0", "tunnelled", kToken);

  auto r = h.home.run_qiv({"api", "bind-shell", "--link", kToken}, plain());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err,
            "BOUND_SHELL:tunnelled-0 owner=alice status=online\n"
            "SHELL_TUNNEL_OPEN:tunnelled-0\n");
  EXPECT_NE(h.info("tunnelled-0").find("\"online\""), std::string::npos);

  // The hub lives in the daemon: a bind after a stop starts it again and the tunnel
  // opens there anew.
  ASSERT_EQ(h.home.run_qiv({"daemon", "stop"}, plain()).exit_code, 0);
  auto again = h.home.run_qiv({"api", "bind-shell", "--link", kToken}, plain());
  EXPECT_EQ(again.exit_code, 0) << again.err;
  // Only the end is compared, which leaves room for lines printed while the daemon starts.
  EXPECT_TRUE(again.err.ends_with("SHELL_TUNNEL_OPEN:tunnelled-0\n")) << again.err;
}

TEST(ShellBinding, TheRelayDrainPrintsEachFrameOnceAndOnlyForItsOwnToken) {
  ShellHome h;
  ASSERT_EQ(h.home.run_qiv({"daemon", "start"}, plain()).exit_code, 0);
  park(h, "mock-shell-0", "mock-shell", kToken);
  park(h, "mock-shell-1", "mock-shell", kSiblingToken);
  // Always asks for mock-shell-0 and varies only the token, so the sibling's valid token tests
  // ownership.
  auto poll = [&](const std::string& token) {
    return h.home.run_qiv({"api", "poll", "mock-shell-0", "--link", token}, plain());
  };

  auto empty = poll(kToken);
  EXPECT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "");

  const std::vector<std::string> texts{"one", "two", "three"};
  for (const auto& text : texts) ASSERT_EQ(h.host({"text", "alice", "mock-shell-0", text}).exit_code, 0);
  struct Refusal {
    std::string token, line;
  };
  // The refusals come while three frames are waiting: they must print none of them, and the full
  // drain afterwards shows that they used none up.
  for (const auto& c : {Refusal{kNobodys, "AUTH_REFUSED:mock-shell-0: no instance holds this link token\n"},
                        Refusal{kSiblingToken, "AUTH_REFUSED:mock-shell-0: the link token belongs to mock-shell-1\n"}}) {
    auto r = poll(c.token);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.line);
    EXPECT_EQ(r.out, "");
  }

  auto drained = poll(kToken);
  EXPECT_EQ(drained.exit_code, 0) << drained.err;
  EXPECT_EQ(drained.err, "");
  std::istringstream lines(drained.out);
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  // Must stop the test on a mismatch, since the loop below indexes texts by the position in got.
  ASSERT_EQ(got.size(), 3u) << drained.out;
  // The helper prints a frame only if its MAC verifies, so this checks stamp, content and order
  // together.
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_EQ(h.host({"open", kToken, got[i]}).out, "<EVENT type=\"shell_text\" from=\"alice\">" + texts[i] + "</EVENT>\n");
  EXPECT_EQ(poll(kToken).out, "") << "every row is drained once";
}

// Suspending an owner closes its running shells through the shell host.
TEST(ShellHosting, SuspendingTheOwnerClosesItsShells) {
  ShellHome h;
  ASSERT_EQ(h.home.run_qiv({"daemon", "start"}, plain()).exit_code, 0);
  write_adapter(h);
  ASSERT_EQ(h.host({"register", (h.work.path() / "adapter").string()}).exit_code, 0);
  fs::create_directories(h.home.path() / "ulkery" / "alice");
  // Describes alice as a live agent, unlike the empty record in the spawn test, because she is
  // suspended below.
  write_file(h.home.path() / "ulkery" / "alice" / "info.json",
             R"({"id":"alice","started":"1","pid":1,"session_id":"","state":"live_agent"})");
  auto spawned = h.host({"spawn", "alice", "mock"});
  ASSERT_EQ(spawned.exit_code, 0) << spawned.err;
  std::string instance, pid;
  std::istringstream(spawned.out) >> instance >> pid;
  // Suspending before the bind would not exercise the closing of a shell that is online.
  ASSERT_TRUE(eventually([&] { return h.info(instance).find("\"online\"") != std::string::npos; })) << h.info(instance);

  auto suspended = h.home.run_qiv({"endpoint", "suspend", "alice"}, plain());
  ASSERT_EQ(suspended.exit_code, 0) << suspended.err;
  EXPECT_EQ(suspended.err.find("SHELL_CASCADE_WARN"), std::string::npos) << suspended.err;
  EXPECT_NE(h.info(instance).find("\"offline\""), std::string::npos) << h.info(instance);
  EXPECT_FALSE(fs::exists(h.home.path() / "ulkery" / "alice" / "shells" / instance / "link.token"));
  // Polled, unlike after the direct close above, so the pid may take a moment to disappear once
  // suspend has returned.
  EXPECT_TRUE(eventually([&] { return ::kill(std::stoi(pid), 0) == -1; })) << "the program is gone";
}

}  // namespace
}  // namespace qiv::testing
