// What `make install` puts in a prefix, the systemd user unit among it, and the exit statuses its restart policy
// (Restart=on-abnormal) relies on: no systemd runs here, so the daemon is started as the
// unit starts it (`qiv daemon run` in the foreground, NOTIFY_SOCKET set) and its ends
// are read as the manager would read them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "daemon/local/ready_notice.h"
#include "mesh_util.h"
#include "sanitizer_build.h"
#include "testutil.h"

namespace qiv::testing {
namespace {

namespace fs = std::filesystem;

// `qiv daemon run` of the home, started as the unit starts it, told to notify `ready`.
std::vector<std::string> unit_argv(const TempHome& home, const daemon::ReadyWait& ready) {
  return {"env",  "-u", "SUDO_UID", "-u", "SUDO_GID", "-u", "PKEXEC_UID", "QIV_HOME=" + home.path().string(),
          std::string(daemon::kNotifySocketEnv) + "=" + ready.notify_socket(), qiv_binary(), "daemon", "run"};
}

// How the manager sees a process end: its exit status, or -1 when a signal ended it
// (which Restart=on-abnormal restarts).
int unit_exit(Background& b) {
  int status = 0;
  if (b.pid <= 0 || ::waitpid(b.pid, &status, 0) != b.pid) return -2;
  b.pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `make install`: the programs, each within the footprint an installed program may
// take (a sanitizer build's are far larger), and the unit.
TEST(MakeInstall, ProgramsWithinTwelveMegabytesAndTheUserUnitWithItsPrefix) {
  TempDir prefix;
  auto installed = run({QIV_CMAKE, "--install", QIV_BUILD_DIR, "--prefix", prefix.path().string()});
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  for (const char* program : {"qiv", "qiv-dyn", "qiv-relay"}) {
    const fs::path p = prefix.path() / "bin" / program;
    ASSERT_TRUE(fs::is_regular_file(p)) << installed.out;
    if (!kSanitizerBuild) EXPECT_LE(fs::file_size(p), 12'000'000u) << program;
  }
  const fs::path unit = prefix.path() / "lib" / "systemd" / "user" / "qiv.service";
  ASSERT_TRUE(fs::is_regular_file(unit)) << installed.out;
  const std::string text = read_file(unit);
  EXPECT_TRUE(contains(text, "\nExecStart=" + (prefix.path() / "bin" / "qiv").string() + " daemon run\n")) << text;
  EXPECT_TRUE(contains(text, "\nType=notify\n")) << text;
  EXPECT_TRUE(contains(text, "\nRestart=on-abnormal\n")) << text;
  EXPECT_TRUE(contains(text, "\nWantedBy=default.target\n")) << text;
  EXPECT_FALSE(contains(text, "@QIV_UNIT_PREFIX@")) << text;
  if (::system("command -v systemd-analyze >/dev/null 2>&1") == 0) {
    // Checked by a user manager's rules; it needs a runtime directory of its own.
    TempDir runtime;
    fs::permissions(runtime.path(), fs::perms::owner_all);
    RunOptions o;
    o.env["XDG_RUNTIME_DIR"] = runtime.path().string();
    auto verified = run({"systemd-analyze", "--user", "verify", unit.string()}, o);
    EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
  }
}

// The TLS library's Kuznyechik cipher stays out of both programs (src/qiv/static/
// tls_cipher_out.cpp), its 192 KiB of tables a sixtieth of the footprint: should the library
// rename the functions its cipher table names, they would come back without a word. Its
// substitution table's first row is the mark.
TEST(MakeInstall, TheProgramsLeaveTheTlsLibrarysKuznyechikCipherOut) {
  const std::string pi{'\xfc', '\xee', '\xdd', '\x11', '\xcf', '\x6e', '\x31', '\x16',
                       '\xfb', '\xc4', '\xfa', '\xda', '\x23', '\xc5', '\x04', '\x4d'};
  for (const std::string& program : {qiv_binary(), qiv_binary() + "-dyn"}) {
    const std::string bytes = read_file(program);
    ASSERT_GT(bytes.size(), 1'000'000u) << program;
    EXPECT_FALSE(contains(bytes, pi)) << program;
  }
}

TEST(ServiceUnit, AStopEndsTheDaemonWithStatusZeroAndAServedHomeRefusesWithOne) {
  TempHome home;
  TempDir logs;
  auto ready = daemon::ReadyWait::open();
  ASSERT_TRUE(ready) << ready.error().message;

  // Started as the unit starts it, it says it serves; `qiv daemon stop` ends it with
  // status 0, which no restart policy restarts.
  {
    Background unit(unit_argv(home, *ready), logs.path() / "first");
    ASSERT_TRUE(ready->wait(std::chrono::seconds(20))) << unit.err();
    auto stopped = home.run_qiv({"daemon", "stop"});
    EXPECT_EQ(stopped.err, "DAEMON_STOPPED\n");
    EXPECT_EQ(unit_exit(unit), 0) << unit.err();
  }
  // So does the manager's own stop, a SIGTERM.
  {
    Background unit(unit_argv(home, *ready), logs.path() / "second");
    ASSERT_TRUE(ready->wait(std::chrono::seconds(20))) << unit.err();
    ASSERT_EQ(::kill(unit.pid, SIGTERM), 0);
    EXPECT_EQ(unit_exit(unit), 0) << unit.err();
  }
  // A unit started while a detached daemon serves the home refuses at once with status
  // 1, never having said it serves: not an abnormal end, so it is not retried.
  ASSERT_EQ(home.run_qiv({"daemon", "start"}).exit_code, 0);
  {
    Background unit(unit_argv(home, *ready), logs.path() / "third");
    EXPECT_EQ(unit_exit(unit), 1) << unit.err();
    EXPECT_TRUE(unit.err().starts_with("DAEMON_RUN_FAIL: a daemon already serves " + home.path().string()))
        << unit.err();
    EXPECT_FALSE(ready->wait(std::chrono::milliseconds(0)));
  }
  EXPECT_EQ(home.run_qiv({"daemon", "stop"}).err, "DAEMON_STOPPED\n");
}

}  // namespace
}  // namespace qiv::testing
