/*
 * Checks how the session roles of an adapter manifest are found, turned into commands and started.
 * A test fills a Session, builds a SessionRuntime from it, with an adapter directory where program
 * lookup matters, and names a role together with its substitution keys. Lookup and command
 * building are tested without starting a process. The run calls then wait for output within a time
 * limit, while the spawn calls start a detached process and return its pid, with or without a
 * handle. These tests start real programs, read /proc and change the test's own environment around
 * a call.
 */
#include "runtime/roles.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testutil.h"

namespace qiv::runtime {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using manifest::Session;
using manifest::SessionRole;

// The working directory, environment and guard fields stay at their defaults until a test sets
// them.
SessionRole role(std::string command) {
  SessionRole r;
  r.command = std::move(command);
  return r;
}

// Waits until the file exists (a detached child writes it whole, in its own time).
std::string await_file(const fs::path& p) {
  std::error_code ec;
  // Waits at most 1000 times 10 ms, about ten seconds. The error_code overload keeps a failed
  // check from throwing.
  for (int i = 0; i < 1000 && !fs::exists(p, ec); ++i) std::this_thread::sleep_for(10ms);
  return testing::read_file(p);
}

// A process started detached is never our child: it cannot become our zombie, and
// whoever adopted it reaps it.
void expect_not_our_child(pid_t pid) {
  // waitpid sets errno only when it fails, so an old value must be cleared first. ECHILD says that
  // the pid is no child of ours, and WNOHANG keeps the call from blocking if it is one.
  errno = 0;
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  std::error_code ec;
  fs::path stat = fs::path("/proc") / std::to_string(pid) / "stat";
  // Once the process has been reaped there is no parent left to compare.
  if (!fs::exists(stat, ec)) return;
  std::string text = testing::read_file(stat);
  // The program name stands in parentheses and may itself hold spaces or parentheses, so the
  // fields are counted from the last one. In "12 (a b) S 1", skipping two characters leaves "S 1":
  // the state, then the parent pid.
  size_t close = text.rfind(')');
  ASSERT_NE(close, std::string::npos);
  std::istringstream fields(text.substr(close + 2));
  std::string state, ppid;
  fields >> state >> ppid;
  if (!ppid.empty()) {
    EXPECT_NE(ppid, std::to_string(::getpid()));
  }
}

TEST(RoleTable, DeclaredRolesOnly) {
  Session s;
  s.self_ = role("self-cmd");
  s.notif = role("notif-cmd");
  SessionRuntime rt(s);
  EXPECT_EQ(role_table(rt, "self").value()->command, "self-cmd");
  EXPECT_EQ(role_table(rt, "notif").value()->command, "notif-cmd");
  // Role names must match exactly, case included. "self_" is only the C++ member that holds the
  // role "self".
  for (const char* name : {"resume", "Notif", "self_", "", "commune_dir"}) {
    auto r = role_table(rt, name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().message(), std::string("manifest declares no [session.") + name + "] role");
  }
}

TEST(RoleCommand, WordsCwdAndEnvironment) {
  testing::TempDir dir;
  // The quoted {id} is replaced by "ep 1" and must stay one argument despite its space.
  SessionRole r = role("bin/tool --id \"{id}\" {rest}");
  r.cwd = "{home}/work";
  r.env_remove = {"A", "B"};
  r.recursion_guard_env = "QIV_GUARD";
  fs::create_directories(dir.path() / "bin");
  // The empty file only has to exist for argv[0] to become a full path; nothing is run here. The
  // runtime without an adapter directory below keeps "bin/tool" as written.
  testing::write_file(dir.path() / "bin/tool", "");
  SessionRuntime rt(Session{}, dir.path());
  const Keys keys{{"id", "ep 1"}, {"rest", "x"}, {"home", "/h"}};
  auto prepared = role_command(rt, r, keys);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
  const process::Command& c = prepared->command;
  EXPECT_EQ(c.argv, (std::vector<std::string>{(dir.path() / "bin/tool").string(), "--id", "ep 1", "x"}));
  EXPECT_EQ(c.cwd, fs::path("/h/work"));
  ASSERT_EQ(c.env.size(), 3u);
  EXPECT_EQ(c.env[0].name, "A");
  // An entry without a value means that the variable is removed from the child's environment. The
  // guard variable comes after the removals and is set to "1".
  EXPECT_EQ(c.env[0].value, std::nullopt);
  EXPECT_EQ(c.env[1].name, "B");
  EXPECT_EQ(c.env[2].name, "QIV_GUARD");
  EXPECT_EQ(c.env[2].value, "1");
  EXPECT_EQ(prepared->creation_flags, 0x08000000u);

  SessionRuntime plain(Session{});
  EXPECT_EQ(role_command(plain, r, keys).value().command.argv[0], "bin/tool");  // as written

  // The working directory goes through the same substitution, so a key used only there is required
  // as well.
  auto no_cwd_key = role_command(rt, r, Keys{{"id", "1"}, {"rest", "x"}});
  ASSERT_FALSE(no_cwd_key.has_value());
  EXPECT_EQ(no_cwd_key.error().message(), "no value for substitution key {home} in command: {home}/work");

  // A template of blanks splits into no words, which leaves no program to start.
  auto empty = role_command(rt, role(" "), keys);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind, RuntimeError::Kind::EmptyCommand);
}

TEST(RunRole, EchoWithInputEnvironmentAndCwd) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "ep 1");
  Session s;
  // The script prints one line for each thing under test: the working directory, "gone" if the
  // variable was removed, and the guard value with the id. Then cat copies the input.
  SessionRole echo = role("sh -c \"pwd; printenv QIV_RT_DROP || echo gone; echo $QIV_RT_GUARD {id}; cat\"");
  echo.cwd = dir.str() + "/{id}";
  echo.env_remove = {"QIV_RT_DROP"};
  echo.recursion_guard_env = "QIV_RT_GUARD";
  s.echo_commune = echo;
  ::setenv("QIV_RT_DROP", "present", 1);
  const SessionRuntime rt(s);
  const RoleRunner& runner = rt;
  auto out = runner.run_role("echo_commune", Keys{{"id", "ep 1"}}, 30s, "the echo text\n");
  ::unsetenv("QIV_RT_DROP");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->stdout_text, (dir.path() / "ep 1").string() + "\ngone\n1 ep 1\nthe echo text\n");
  EXPECT_TRUE(output_succeeded(*out));

  auto no_input = runner.run("echo_commune", Keys{{"id", "ep 1"}}, 30s);
  ASSERT_TRUE(no_input.has_value());
  // Without input cat meets the end of its stream at once, so the output stops after the third
  // line and the call does not hang.
  EXPECT_EQ(no_input->stdout_text, (dir.path() / "ep 1").string() + "\ngone\n1 ep 1\n");
}

TEST(RunRole, TimeoutTextIsTheUnsplitTemplate) {
  Session s;
  // The three spaces and the quotes come back in the timeout message, which shows the template
  // after substitution but before splitting.
  s.signoff = role("sleep   \"{t}\"");
  SessionRuntime rt(s);
  auto r = rt.run("signoff", Keys{{"t", "5"}}, 300ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "bounded invocation timed out after 300ms (killed): sleep   \"5\"");
  EXPECT_EQ(rt.run("notif", {}, 1s).error().kind, RuntimeError::Kind::UnknownRole);
}

TEST(RunRole, ProgramResolvedInTheAdapterDirectory) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "bin");
  // The role names bin/tool while only bin/tool.exe exists, so the lookup has to try that ending
  // too.
  testing::write_file(dir.path() / "bin/tool.exe", "#!/bin/sh\necho from tool \"$1\"\n");
  ::chmod((dir.path() / "bin/tool.exe").c_str(), 0755);
  fs::create_directories(dir.path() / "elsewhere");
  Session s;
  SessionRole r = role("bin/tool {v}");
  r.cwd = (dir.path() / "elsewhere").string();  // the program is found whatever the cwd
  s.self_ = r;
  SessionRuntime rt(s, dir.path());
  auto out = rt.run("self", Keys{{"v", "a b"}}, 10s);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // The script prints just its first argument, so seeing "a b" proves that the unquoted {v} was
  // filled in after the template had been split into words.
  EXPECT_EQ(out->stdout_text, "from tool a b\n");
}

TEST(SpawnRole, DetachedWithNullStreamsAndNoZombie) {
  testing::TempDir dir;
  const fs::path log = dir.path() / "log";
  Session s;
  // Reports its standard streams and its argument, then stays.
  s.notif = role("sh -c \"{script}\" notif {notif_body}");
  SessionRuntime rt(s);
  // $$ stays the pid of the main shell even inside $(...), so the links show its own streams and
  // not the pipes of the substitution. The mv makes the log appear complete, and exec keeps the
  // pid, so the later kill hits the sleeping process itself.
  const std::string script =
      "s=\"$(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2)\"; "
      "echo \"$s $1\" > \"$LOG.part\"; mv \"$LOG.part\" \"$LOG\"; "
      "exec sleep 30";
  ::setenv("LOG", log.c_str(), 1);
  auto spawned = rt.spawn_role("notif", Keys{{"script", script}, {"notif_body", "hello; $(reboot)"}});
  ::unsetenv("LOG");
  ASSERT_TRUE(spawned.has_value()) << spawned.error().message();
  // The body arrives as a plain argument, so the shell does not run the $(reboot) in it.
  EXPECT_EQ(await_file(log), "/dev/null /dev/null /dev/null hello; $(reboot)\n");
  EXPECT_TRUE(spawned->handle.running());
  EXPECT_EQ(spawned->handle.pid(), static_cast<pid_t>(spawned->pid));
  // The process has its own group, so a signal sent to the test's group, such as Ctrl-C in a
  // terminal, does not reach it.
  EXPECT_NE(::getpgid(static_cast<pid_t>(spawned->pid)), ::getpgid(0));

  // Ends the process here, as it would otherwise sleep on for up to 30 seconds after the test.
  ASSERT_TRUE(spawned->handle.kill(SIGKILL).has_value());
  EXPECT_TRUE(spawned->handle.wait_exit(30s));
  expect_not_our_child(static_cast<pid_t>(spawned->pid));
}

TEST(SpawnRole, QuickExitLeavesNoZombieAndAHandleThatSaysSo) {
  Session s;
  s.notif = role("true");
  SessionRuntime rt(s);
  auto spawned = rt.spawn_role("notif", {});
  ASSERT_TRUE(spawned.has_value()) << spawned.error().message();
  // The process may be gone before this call, and the wait must report its exit all the same.
  EXPECT_TRUE(spawned->handle.wait_exit(30s));
  EXPECT_FALSE(spawned->handle.running());
  expect_not_our_child(static_cast<pid_t>(spawned->pid));

  auto pid = rt.spawn("notif", {});
  ASSERT_TRUE(pid.has_value());
  EXPECT_GT(*pid, 0u);
}

TEST(SpawnRole, Failures) {
  Session s;
  s.notif = role("qiv-no-such-program-anywhere {notif_id}");
  SessionRuntime rt(s);
  // A program that cannot be found is reported by the spawn call itself, although the process
  // would run detached.
  auto absent = rt.spawn("notif", Keys{{"notif_id", "1"}});
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().message(), "failed to spawn session: No such file or directory (os error 2)");
  // The same role without its key reports the missing key instead, so substitution comes before
  // the attempt to start the program.
  EXPECT_EQ(rt.spawn("notif", {}).error().kind, RuntimeError::Kind::MissingKey);
  EXPECT_EQ(rt.spawn("self", {}).error().message(), "manifest declares no [session.self] role");

  std::unique_ptr<RoleRunner> runner = std::make_unique<SessionRuntime>(s);
  EXPECT_EQ(runner->spawn_role("psyche_init", {}).error().kind, RuntimeError::Kind::UnknownRole);
}

}  // namespace
}  // namespace qiv::runtime
