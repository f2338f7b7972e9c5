#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "platform/duration.h"
#include "platform/utf8.h"
#include "testutil.h"

namespace qiv::process {
namespace {

using namespace std::chrono_literals;

Command sh(std::string script) { return Command{.argv = {"sh", "-c", std::move(script)}}; }

Output run_ok(Command cmd, std::optional<std::string_view> input = {},
              std::optional<std::chrono::nanoseconds> limit = 60s) {
  auto out = run(std::move(cmd), input, limit);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message);
  return out ? *out : Output{};
}

// Field n (1-based) of /proc/<pid>/stat, after the command name.
std::string stat_field(pid_t pid, int n) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string f;
  for (int i = 3; i <= n && rest >> f; ++i) {
  }
  return f;
}

// Waits for something another process does, with a bound far beyond any normal delay.
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 3000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Run, CapturesBothOutputsAndTheExitCode) {
  auto o = run_ok(sh("printf out; printf err >&2; exit 3"));
  EXPECT_EQ(o.out, "out");
  EXPECT_EQ(o.err, "err");
  EXPECT_EQ(o.status.code, 3);
  EXPECT_FALSE(o.status.success());
  EXPECT_FALSE(o.timed_out);
}

TEST(Run, StandardInputCases) {
  struct Case {
    std::optional<std::string> input;
    std::string expect;
  };
  std::string big(4 << 20, 'x');  // far beyond a pipe's buffer in both directions
  for (const Case& c : {Case{std::nullopt, ""}, Case{"", ""}, Case{"hello\n", "hello\n"}, Case{big, big}}) {
    auto o = run_ok(Command{.argv = {"cat"}}, c.input ? std::optional<std::string_view>(*c.input) : std::nullopt);
    EXPECT_EQ(o.out.size(), c.expect.size());
    EXPECT_TRUE(o.out == c.expect);
    EXPECT_TRUE(o.status.success());
  }
}

TEST(Run, BothOutputsLargeAtOnce) {
  // A child that fills stderr while we would otherwise wait on stdout must not stall.
  auto o = run_ok(sh("head -c 1000000 /dev/zero >&2; head -c 1000000 /dev/zero"));
  EXPECT_EQ(o.err.size(), 1000000u);
  EXPECT_EQ(o.out.size(), 1000000u);
}

TEST(Run, ConcurrentRunsKeepTheirStreamsApart) {
  // Each run's pipe ends must reach only its own child, or a run would wait on an end
  // that another child still holds.
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&results, i] {
      std::string input(256 * 1024 + i, static_cast<char>('a' + i));
      auto o = run(Command{.argv = {"cat"}}, input, 60s);
      if (o) results[i] = o->out;
    });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < results.size(); ++i)
    EXPECT_TRUE(results[i] == std::string(256 * 1024 + i, static_cast<char>('a' + i))) << i;
}

TEST(Run, InputTheChildDoesNotReadIsDropped) {
  std::string big(1 << 20, 'y');
  auto o = run_ok(sh("exec 0<&-; echo done"), big);
  EXPECT_EQ(o.out, "done\n");
  EXPECT_TRUE(o.status.success());
}

TEST(Run, EnvironmentChangesApplyInOrder) {
  ::setenv("QIV_PROCESS_TEST_DROP", "present", 1);
  Command c = sh("echo \"$QIV_A|${QIV_PROCESS_TEST_DROP-gone}|$QIV_B\"");
  c.set_env("QIV_A", "1").unset_env("QIV_PROCESS_TEST_DROP").set_env("QIV_B", "first").set_env("QIV_B", "second");
  EXPECT_EQ(run_ok(c).out, "1|gone|second\n");

  Command clean = Command{.argv = {"/usr/bin/env"}, .clear_env = true};
  clean.set_env("ONLY", "this");
  EXPECT_EQ(run_ok(clean).out, "ONLY=this\n");
  ::unsetenv("QIV_PROCESS_TEST_DROP");
}

TEST(Run, WorkingDirectory) {
  testing::TempDir dir;
  Command c{.argv = {"pwd"}, .cwd = dir.path()};
  EXPECT_EQ(run_ok(c).out, dir.str() + "\n");
}

TEST(Run, StartFailuresComeBackAsErrors) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "plain", "not a program");
  struct Case {
    Command cmd;
    IoKind kind;
  };
  std::vector<Case> cases = {
      {Command{.argv = {"qiv-no-such-program-anywhere"}}, IoKind::NotFound},
      {Command{.argv = {(dir.path() / "missing").string()}}, IoKind::NotFound},
      {Command{.argv = {(dir.path() / "plain").string()}}, IoKind::PermissionDenied},
      {Command{.argv = {"true"}, .cwd = dir.path() / "missing"}, IoKind::NotFound},
      {Command{}, IoKind::InvalidInput},
  };
  for (const Case& c : cases) {
    auto o = run(c.cmd, std::nullopt, 10s);
    ASSERT_FALSE(o.has_value());
    EXPECT_EQ(o.error().kind, c.kind) << o.error().message;
  }
  auto missing = run(cases[0].cmd, std::nullopt, 10s);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

TEST(Run, TimeOutKillsAndReapsTheChild) {
  auto o = run_ok(sh("echo $$; exec sleep 60"), std::nullopt, 300ms);
  EXPECT_TRUE(o.timed_out);
  EXPECT_EQ(o.status.signal, SIGKILL);
  EXPECT_EQ(o.status.code, std::nullopt);
  ASSERT_FALSE(o.out.empty());
  pid_t pid = std::stoi(o.out);
  EXPECT_FALSE(process_exists(pid));
}

TEST(Run, TimeOutHoldsAgainstAChildThatNeverStopsWriting) {
  auto o = run_ok(Command{.argv = {"yes"}}, std::nullopt, 300ms);
  EXPECT_TRUE(o.timed_out);
  EXPECT_FALSE(o.out.empty());
}

TEST(Run, ExitBySignal) {
  auto o = run_ok(sh("kill -TERM $$"));
  EXPECT_EQ(o.status.signal, SIGTERM);
  EXPECT_EQ(o.status.code, std::nullopt);
  EXPECT_EQ(o.status.shell_code(), 128 + SIGTERM);
}

TEST(Run, DescriptorsDoNotLeakIntoTheChild) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, 57), 57);
  ::close(fd);
  auto o = run_ok(sh("ls /proc/self/fd"));
  ::close(57);
  std::istringstream lines(o.out);
  std::string line;
  while (std::getline(lines, line)) EXPECT_NE(line, "57");
}

TEST(Run, ExitedChildWithADescendantHoldingTheOutputEndsAtTheLimit) {
  // The descendant keeps stdout open; the run still ends, with the child's status.
  auto o = run_ok(sh("sleep 60 & echo $!"), std::nullopt, 500ms);
  EXPECT_FALSE(o.timed_out);
  EXPECT_EQ(o.status.code, 0);
  ASSERT_FALSE(o.out.empty());
  EXPECT_EQ(o.out.back(), '\n');
  ::kill(std::stoi(o.out), SIGKILL);
}

TEST(Child, PipesAndWait) {
  auto c = Child::spawn(Command{.argv = {"tr", "a-z", "A-Z"}, .in = Stdio::pipe(), .out = Stdio::pipe()});
  ASSERT_TRUE(c.has_value()) << c.error().message;
  ASSERT_TRUE(fd_write_all(c->stdin_pipe().get(), "shout", 5).has_value());
  c->stdin_pipe().reset();
  char buf[5];
  ASSERT_TRUE(fd_read_exact(c->stdout_pipe().get(), buf, 5).has_value());
  EXPECT_EQ(std::string_view(buf, 5), "SHOUT");
  auto st = c->wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->success());
  auto again = c->try_wait();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->value().code, 0);
}

TEST(Child, DroppingKillsAndReaps) {
  pid_t pid;
  {
    auto c = Child::spawn(Command{.argv = {"sleep", "60"}});
    ASSERT_TRUE(c.has_value());
    pid = c->pid();
    auto st = c->try_wait();
    ASSERT_TRUE(st.has_value());
    EXPECT_FALSE(st->has_value());
    EXPECT_TRUE(process_exists(pid));
  }
  EXPECT_FALSE(process_exists(pid));
}

TEST(Child, KillReachesTheWholeGroup) {
  auto c = Child::spawn(Command{.argv = {"sh", "-c", "sleep 60 & echo $!; wait"}, .out = Stdio::pipe(),
                                .new_process_group = true});
  ASSERT_TRUE(c.has_value());
  std::string line;
  char ch;
  while (fd_read_exact(c->stdout_pipe().get(), &ch, 1) && ch != '\n') line += ch;
  pid_t grandchild = std::stoi(line);
  EXPECT_EQ(stat_field(grandchild, 5), std::to_string(c->pid()));  // its process group
  ASSERT_TRUE(c->kill(SIGKILL).has_value());
  auto st = c->wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->signal, SIGKILL);
  // The grandchild is not ours to reap; once killed it is gone or a zombie awaiting init.
  EXPECT_TRUE(eventually([&] { return !process_exists(grandchild) || stat_field(grandchild, 3) == "Z"; }));
}

TEST(Child, SessionWithATerminalOfItsOwn) {
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(master);
  ASSERT_EQ(::grantpt(master.get()), 0);
  ASSERT_EQ(::unlockpt(master.get()), 0);
  std::string slave_name = ::ptsname(master.get());
  Fd slave(::open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(slave);
  // The shell reports its terminal, that it leads its session, and that it holds the
  // terminal's foreground group; `read` proves input arrives through the terminal.
  Command c{.argv = {"sh", "-c", "read x; set -- $(ps -o sid=,tpgid= -p $$); echo \"$(tty) $x $1 $2\""},
            .in = Stdio::dup_of(slave.get()), .out = Stdio::dup_of(slave.get()), .err = Stdio::dup_of(slave.get()),
            .new_session = true, .controlling_terminal = true};
  auto child = Child::spawn(c);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  slave.reset();
  ASSERT_TRUE(fd_write_all(master.get(), "ping\n", 5).has_value());
  std::string seen;
  char buf[256];
  while (seen.find(" ping ") == std::string::npos || seen.back() != '\n') {
    auto n = fd_read_some(master.get(), buf, sizeof buf);
    if (!n || *n == 0) break;
    seen.append(buf, *n);
  }
  std::string pid = std::to_string(child->pid());
  EXPECT_NE(seen.find(slave_name + " ping " + pid + " " + pid), std::string::npos) << seen;
  EXPECT_TRUE(child->wait().value().success());

  auto refused = Child::spawn(Command{.argv = {"true"}, .controlling_terminal = true});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, IoKind::InvalidInput);
}

TEST(Detached, RunsInItsOwnSessionAndIsNoChildOfOurs) {
  testing::TempDir dir;
  auto log = dir.path() / "log";
  auto pid = spawn_detached(Command{.argv = {"sh", "-c", "echo hi; exec sleep 60"}, .out = Stdio::append_to(log)});
  ASSERT_TRUE(pid.has_value()) << pid.error().message;
  EXPECT_TRUE(process_exists(*pid));
  EXPECT_NE(stat_field(*pid, 4), std::to_string(::getpid()));  // parent
  EXPECT_NE(stat_field(*pid, 6), std::to_string(::getsid(0)));  // session
  EXPECT_EQ(stat_field(*pid, 7), "0");                          // no controlling terminal
  EXPECT_TRUE(eventually([&] { return !testing::read_file(log).empty(); }));
  EXPECT_EQ(testing::read_file(log), "hi\n");
  EXPECT_NE(stat_field(*pid, 6), std::to_string(*pid));  // no session leader either
  ::kill(*pid, SIGKILL);
}

// The started program begins as a fresh one would: no signal blocked or ignored because
// its starter had them so, whatever the starter's own handlers.
TEST(Detached, StartsWithNoSignalBlockedOrIgnored) {
  struct sigaction ignore {}, old_usr2 {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR2, &ignore, &old_usr2);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  auto pid = spawn_detached(Command{.argv = {"sleep", "60"}});
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR2, &old_usr2, nullptr);
  ASSERT_TRUE(pid.has_value()) << pid.error().message;
  auto field = [&](std::string_view key) {
    std::string value;
    EXPECT_TRUE(eventually([&] {
      const std::string status = testing::read_file("/proc/" + std::to_string(*pid) + "/status");
      // Read once the program runs, not while the starter's image is still there.
      if (status.find("Name:\tsleep") == std::string::npos) return false;
      const auto at = status.find(std::string(key) + ":\t");
      if (at == std::string::npos) return false;
      value = status.substr(at + key.size() + 2, 16);
      return true;
    }));
    return value;
  };
  // The masks in hexadecimal, signal n at bit n - 1. (Whatever this test's own starter
  // ignores among the C library's internal signals is no part of it.)
  auto has = [](const std::string& mask, int sig) { return (std::stoull(mask, nullptr, 16) >> (sig - 1)) & 1; };
  EXPECT_FALSE(has(field("SigBlk"), SIGUSR1));
  EXPECT_FALSE(has(field("SigIgn"), SIGUSR2));
  EXPECT_EQ(field("SigBlk"), "0000000000000000");
  ::kill(*pid, SIGKILL);
}

TEST(Detached, FailuresAndRefusals) {
  auto missing = spawn_detached(Command{.argv = {"qiv-no-such-program-anywhere"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, IoKind::NotFound);

  testing::TempDir dir;
  auto bad_cwd = spawn_detached(Command{.argv = {"true"}, .cwd = dir.path() / "missing"});
  ASSERT_FALSE(bad_cwd.has_value());
  EXPECT_EQ(bad_cwd.error().kind, IoKind::NotFound);

  for (const Command& c : {Command{.argv = {"true"}, .out = Stdio::pipe()},
                           Command{.argv = {"true"}, .new_session = true}}) {
    auto refused = spawn_detached(c);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, IoKind::InvalidInput);
  }
}

// A signal mask of the process's status ("SigBlk", "SigIgn"): signal n at bit n - 1.
// (Whatever this test's own starter ignores among the C library's internal signals is
// no part of what these tests look at.)
uint64_t status_mask(pid_t pid, std::string_view key) {
  const std::string status = testing::read_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find(std::string(key) + ":\t");
  return at == std::string::npos ? ~0ull : std::stoull(status.substr(at + key.size() + 2, 16), nullptr, 16);
}
bool signal_in(uint64_t mask, int sig) { return (mask >> (sig - 1)) & 1; }

// What a start through one clone leaves: a child of ours that leads a session of its
// own, with no terminal, its output where the command sends it, and no signal blocked or
// ignored because this process had them so.
TEST(NewSession, OneCloneStartsALeaderOfItsOwnSessionWithNoTerminal) {
  testing::TempDir dir;
  const auto log = dir.path() / "log";
  struct sigaction ignore {}, old_usr2 {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR2, &ignore, &old_usr2);
  auto pid = spawn_in_new_session(Command{.argv = {"sh", "-c", "echo hi; exec sleep 60"}, .out = Stdio::append_to(log)});
  ::sigaction(SIGUSR2, &old_usr2, nullptr);
  ASSERT_TRUE(pid.has_value()) << pid.error().message;
  EXPECT_EQ(stat_field(*pid, 4), std::to_string(::getpid()));  // ours until we exit
  EXPECT_EQ(stat_field(*pid, 6), std::to_string(*pid));        // leads its session
  EXPECT_EQ(stat_field(*pid, 7), "0");                         // no controlling terminal
  EXPECT_TRUE(eventually([&] { return testing::read_file(log) == "hi\n"; }));
  EXPECT_FALSE(signal_in(status_mask(*pid, "SigIgn"), SIGUSR2));
  ::kill(*pid, SIGKILL);
  int ws = 0;
  EXPECT_EQ(::waitpid(*pid, &ws, 0), *pid);

  auto missing = spawn_in_new_session(Command{.argv = {"qiv-no-such-program-anywhere"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, IoKind::NotFound);
  auto piped = spawn_in_new_session(Command{.argv = {"true"}, .out = Stdio::pipe()});
  ASSERT_FALSE(piped.has_value());
  EXPECT_EQ(piped.error().kind, IoKind::InvalidInput);
}

// A fork that does the command's work in this program: named as the command, in a
// session of its own, with the three streams alone, its environment changed as asked and
// every signal at its default, unblocked.
// A second thread could hold a lock the fork would keep taken for good: then the child
// execs the program instead of running the work.
TEST(NewSession, ACallerWithASecondThreadGetsTheProgramExecdInstead) {
  testing::TempDir dir;
  const auto log = dir.path() / "log";
  std::promise<void> done;
  std::thread other([f = done.get_future()]() mutable { f.wait(); });
  Command cmd{.argv = {"/bin/sh", "-c", "echo exec"}, .out = Stdio::append_to(log)};
  auto pid = fork_in_new_session(cmd, [] {
    (void)!::write(1, "forked\n", 7);
    return 0;
  });
  done.set_value();
  other.join();
  ASSERT_TRUE(pid.has_value()) << pid.error().message;
  int ws = 0;
  EXPECT_EQ(::waitpid(*pid, &ws, 0), *pid);
  EXPECT_EQ(testing::read_file(log), "exec\n");
}

TEST(NewSession, AForkDoesTheWorkUnderTheCommandsNameAsAFreshStartWould) {
  testing::TempDir dir;
  const auto log = dir.path() / "log";
  Fd stray(::open("/dev/null", O_RDONLY));  // no close-on-exec: must not reach the child
  ASSERT_TRUE(stray);
  struct sigaction ignore {}, old_usr2 {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR2, &ignore, &old_usr2);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  Command cmd{.argv = {"/no/such/program", "daemon", "run", "--detached"},
              .cwd = dir.path(),
              .env = {{"QIV_TEST_FORKED", "yes"}},
              .out = Stdio::append_to(log)};
  auto pid = fork_in_new_session(cmd, [] {
    const char* v = std::getenv("QIV_TEST_FORKED");
    const std::string line = std::string("forked ") + (v ? v : "-") + "\n";
    (void)!::write(1, line.data(), line.size());
    for (;;) ::pause();
    return 0;
  });
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR2, &old_usr2, nullptr);
  ASSERT_TRUE(pid.has_value()) << pid.error().message;
  const std::string proc = "/proc/" + std::to_string(*pid);
  EXPECT_TRUE(eventually([&] { return testing::read_file(log) == "forked yes\n"; })) << testing::read_file(log);
  EXPECT_EQ(testing::read_file(proc + "/cmdline"), std::string("/no/such/program\0daemon\0run\0--detached\0", 39));
  EXPECT_EQ(stat_field(*pid, 6), std::to_string(*pid));
  EXPECT_EQ(stat_field(*pid, 7), "0");
  std::error_code ec;
  EXPECT_EQ(std::filesystem::read_symlink(proc + "/cwd", ec), dir.path());
  std::vector<std::string> fds;
  for (const auto& e : std::filesystem::directory_iterator(proc + "/fd", ec)) fds.push_back(e.path().filename());
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(status_mask(*pid, "SigBlk"), 0u);
  EXPECT_FALSE(signal_in(status_mask(*pid, "SigIgn"), SIGUSR2));
  ::kill(*pid, SIGKILL);
  int ws = 0;
  EXPECT_EQ(::waitpid(*pid, &ws, 0), *pid);

  auto as_other = fork_in_new_session(Command{.argv = {"true"}, .clear_env = true}, [] { return 0; });
  ASSERT_FALSE(as_other.has_value());
  EXPECT_EQ(as_other.error().kind, IoKind::InvalidInput);
}

TEST(Detached, HandleFollowsTheStartedProcess) {
  auto handle = spawn_detached_handle(Command{.argv = {"sleep", "60"}});
  ASSERT_TRUE(handle.has_value()) << handle.error().message;
  EXPECT_TRUE(handle->running());
  EXPECT_FALSE(handle->wait_exit(std::chrono::milliseconds(1)));
  ASSERT_TRUE(handle->kill(SIGKILL).has_value());
  EXPECT_TRUE(handle->wait_exit(std::chrono::seconds(30)));
  EXPECT_FALSE(handle->running());
  EXPECT_TRUE(handle->kill(SIGKILL).has_value());  // gone: nothing to signal, no failure

  auto missing = spawn_detached_handle(Command{.argv = {"qiv-no-such-program-anywhere"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, IoKind::NotFound);
}

TEST(Communicate, CollectsAChildStartedElsewhere) {
  auto child = Child::spawn(Command{.argv = {"sh", "-c", "cat; echo done >&2"},
                                    .in = Stdio::pipe(), .out = Stdio::pipe(), .err = Stdio::pipe()});
  ASSERT_TRUE(child.has_value());
  auto out = communicate(*child, "fed", std::chrono::seconds(30));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->out, "fed");
  EXPECT_EQ(out->err, "done\n");
  EXPECT_TRUE(out->status.success());
}

TEST(DurationDebug, Forms) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string text;
  };
  for (const Case& c : {Case{30s, "30s"}, Case{10s, "10s"}, Case{1500ms, "1.5s"}, Case{250ms, "250ms"},
                        Case{1s + 1ns, "1.000000001s"}, Case{0ns, "0ns"}, Case{1500ns, "1.5µs"},
                        Case{999ns, "999ns"}, Case{1050us, "1.05ms"}})
    EXPECT_EQ(duration_debug(c.d), c.text);
}

TEST(Utf8Text, LossyAndTrim) {
  EXPECT_EQ(utf8::lossy("ok"), "ok");
  EXPECT_EQ(utf8::lossy("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8::trim("  \t a b \n"), "a b");
  EXPECT_EQ(utf8::trim("\xE3\x80\x80x\xC2\xA0"), "x");  // ideographic space, no-break space
  EXPECT_EQ(utf8::trim(" \n "), "");
  EXPECT_EQ(utf8::trim(""), "");
}

}  // namespace
}  // namespace qiv::process
