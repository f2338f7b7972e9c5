/*
 * Tests how the daemon is started in the background and how a caller learns that it is up. The
 * first tests cover the text handed to Windows: quoted arguments, a cmd.exe line carrying the
 * environment, a PowerShell script around it and the parsing of its output. The ladder tests try
 * launch methods in turn through an injected runner, so no process is started. The last ones cover
 * waiting for the daemon, the service manager on Linux and the ping that decides whether a daemon
 * is up.
 */
#include "daemon/local/launch.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <thread>

#include "daemon/local/daemon_start.h"
#include "daemon/local/transport.h"
#include "daemon/local/transport_names.h"
#include "platform/base64.h"
#include "testutil.h"

namespace qiv::daemon {
namespace {

TEST(QuoteArg, WindowsConvention) {
  struct Case {
    std::string arg, want;
  } cases[] = {
      {"", "\"\""},
      {"plain", "plain"},
      {"C:\\a\\b", "C:\\a\\b"},
      {"with space", "\"with space\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir with space\\", "\"C:\\dir with space\\\\\""},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
      {"a\\b c", "\"a\\b c\""},
  };
  // Backslashes are doubled only where a double quote follows, including the closing one. In the
  // case with two backslashes before a quote they become four, and a fifth escapes the quote
  // itself; in a\b c the single backslash stays as it is. An empty argument becomes a pair of
  // quotes, since otherwise it would vanish from the command line.
  for (const auto& c : cases) {
    std::string out;
    quote_arg(out, c.arg);
    EXPECT_EQ(out, c.want) << c.arg;
  }
  EXPECT_EQ(command_line("C:\\q q\\qiv.exe", detached_daemon_args()), "\"C:\\q q\\qiv.exe\" daemon run --detached");
}

TEST(StartCommandLine, CarriesOnlyQuoteFreeQivVariables) {
  // Three entries are dropped: QIV_BAD because the quote in its value would end the quoted set
  // text early, qiv_lower because the prefix is matched by case, and PATH because it lacks the
  // prefix.
  EnvList env{{"QIV_HOME", "C:\\h"}, {"QIV_BAD", "a\"b"}, {"qiv_lower", "x"}, {"PATH", "p"}, {"QIV_X", "1"}};
  EXPECT_EQ(start_command_line("C:\\qiv.exe", {"daemon", "run"}, env),
            "cmd.exe /c set \"QIV_HOME=C:\\h\" & set \"QIV_X=1\" & start \"\" /b C:\\qiv.exe daemon run");
}

TEST(WmiScript, OneLineWithTheCommandLineInPlace) {
  // The command line ends up inside a single-quoted PowerShell string, where two single quotes
  // stand for one. wmi_script inserts it as given, so the doubling has to come first.
  std::string cmd = double_single_quotes("cmd.exe /c start \"\" /b C:\\it's\\qiv.exe");
  EXPECT_EQ(cmd, "cmd.exe /c start \"\" /b C:\\it''s\\qiv.exe");
  std::string script = wmi_script(cmd);
  EXPECT_EQ(script,
            "$ProgressPreference='SilentlyContinue'; $si = New-CimInstance -ClassName Win32_ProcessStartup "
            "-ClientOnly -Property @{CreateFlags=[uint32]8; ShowWindow=[uint16]0}; $r = Invoke-CimMethod "
            "-ClassName Win32_Process -MethodName Create -Arguments @{CommandLine='" +
                cmd + "'; ProcessStartupInformation=$si}; Write-Output \"$($r.ReturnValue) $($r.ProcessId)\"");
  // UTF-16LE: every ASCII character is followed by a zero byte; é is one unit.
  EXPECT_EQ(base64::decode(encode_powershell("Aé")).value(), std::string("A\0\xe9\0", 4));
  auto argv = powershell_argv("QQA=");
  ASSERT_EQ(argv.size(), 5u);
  EXPECT_EQ(argv[3], "-EncodedCommand");
}

TEST(WmiOutput, ReadsReturnValueAndPid) {
  struct Case {
    std::optional<int> code;
    std::string out, err;
    std::optional<uint32_t> pid;
    std::string error;
  } cases[] = {
      {0, "0 4242\r\n", "", 4242, ""},
      {0, "0", "", std::nullopt, "WMI launch: ReturnValue=0 but no ProcessId parsed"},
      {0, "0 x", "", std::nullopt, "WMI launch: ReturnValue=0 but no ProcessId parsed"},
      {0, "", "", std::nullopt, "WMI launch: unparseable result \"\""},
      {0, "oops\n", "", std::nullopt, "WMI launch: unparseable result \"oops\\n\""},
      {0, "9 0", "", std::nullopt, "WMI launch: Win32_Process.Create ReturnValue=9"},
      {1, "", "  denied \n", std::nullopt, "WMI launch: powershell exited Some(1): denied"},
  };
  // The output is a return value followed by a process id. The last case has empty output but
  // reports the exit code, so a failed powershell is noticed before its output is parsed; its
  // error text is trimmed of surrounding blanks.
  for (const auto& c : cases) {
    auto r = parse_wmi_output(c.code, c.out, c.err);
    if (c.pid) {
      ASSERT_TRUE(r) << c.out;
      EXPECT_EQ(*r, *c.pid);
    } else {
      ASSERT_FALSE(r) << c.out;
      EXPECT_EQ(r.error().message, c.error);
      EXPECT_EQ(r.error().kind, IoKind::Other);
    }
  }
}

TEST(Ladder, ForcingValues) {
  EXPECT_EQ(choose_ladder(std::nullopt), default_ladder);
  EXPECT_EQ(choose_ladder("SCHTASKS"), default_ladder);
  EXPECT_EQ(choose_ladder(" schtasks"), default_ladder);
  // Forcing keeps the ladder's length of four and fills each rung with the same method. The name
  // must match exactly: another case or a leading blank gives the default ladder.
  Ladder st{LaunchRung::Schtasks, LaunchRung::Schtasks, LaunchRung::Schtasks, LaunchRung::Schtasks};
  EXPECT_EQ(choose_ladder("schtasks"), st);
  EXPECT_EQ(launch_task_name(77), "qiv-daemon-launch-77");
}

TEST(Ladder, FirstSuccessWinsAndIsReported) {
  qiv::testing::TempDir dir;
  auto marker = (dir.path() / "rung").string();
  std::vector<LaunchRung> tried;
  // Fails for every rung but InJob, which makes the ladder walk down to it. Four recorded tries
  // then show that InJob is the last rung.
  auto runner = [&](LaunchRung r, std::string_view, const std::vector<std::string>&) -> IoResult<uint32_t> {
    tried.push_back(r);
    if (r == LaunchRung::InJob) return 99u;
    return io_fail(IoKind::Other, fmt::format("{} failed", rung_label(r)));
  };
  std::string err;
  auto pid = launch_via_ladder("qiv", {}, std::nullopt, marker, runner, err);
  ASSERT_TRUE(pid);
  EXPECT_EQ(*pid, 99u);
  EXPECT_EQ(tried.size(), 4u);
  EXPECT_EQ(err,
            "DAEMON_LAUNCH_VIA_IN_JOB: pid 99\nDETACH_IN_JOB: daemon launched IN the terminal's Job Object (may be "
            "reaped if the launching terminal/tab closes)\n");
  EXPECT_EQ(qiv::testing::read_file(marker), "IN_JOB");

  tried.clear();
  err.clear();
  // With all four tries failing, the runner's error is returned and nothing is written to the
  // launch report.
  auto forced = launch_via_ladder("qiv", {}, "schtasks", std::nullopt, runner, err);
  ASSERT_FALSE(forced);
  EXPECT_EQ(forced.error().message, "SCHTASKS failed");
  EXPECT_EQ(tried, std::vector<LaunchRung>(4, LaunchRung::Schtasks));
  EXPECT_EQ(err, "");
}

TEST(WaitUntilUp, PingsExactlyTwoHundredTimesThenGivesUp) {
  int pings = 0, sleeps = 0;
  // The comma operator counts the ping and then answers no. With 200 pings and 25 ms after each,
  // the window is five seconds of sleeping.
  auto r = wait_until_up([&] { return ++pings, false; }, [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d.count(), 25);
    ++sleeps;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::TimedOut);
  EXPECT_EQ(r.error().message, "daemon did not come up within the start window");
  EXPECT_EQ(pings, 200);
  EXPECT_EQ(sleeps, 200);
}

TEST(WaitUntilUp, AnAnswerAtTheLastPingCounts) {
  int pings = 0;
  EXPECT_TRUE(wait_until_up([&] { return ++pings == 200; }, [](std::chrono::milliseconds) {}));
  EXPECT_EQ(pings, 200);
  pings = 0;
  // An answer to the first ping must return without sleeping at all, so the sleep function fails
  // the test if it is called.
  EXPECT_TRUE(wait_until_up([&] { return ++pings == 1; }, [](std::chrono::milliseconds) { FAIL(); }));
}

TEST(ServiceLayer, NothingIsRegisteredOnLinux) {
  auto m = service_manager();
  EXPECT_FALSE(m->installed());
  EXPECT_FALSE(m->active());
  EXPECT_EQ(m->kind(), "manual");
  EXPECT_FALSE(m->start());
  EXPECT_FALSE(m->logon_task());
}

TEST(IsUp, NothingListeningOrAWedgedListenerIsDown) {
  qiv::testing::TempDir dir;
  const std::string name = seed_socket_name(dir.str());
  EXPECT_FALSE(is_up(name));
  // Accepts, takes the hello and the ping, never answers: the ping gives up.
  auto listener = transport::bind(name);
  ASSERT_TRUE(listener);
  std::thread t([&] {
    auto s = listener->accept();
    if (!s) return;
    char buf[256];
    // Keeps reading until the client hangs up; a read error counts as 0 bytes and ends the loop as
    // well.
    while (s->read_some(buf, sizeof buf).value_or(0) > 0) {
    }
  });
  EXPECT_FALSE(is_up(name));
  ::shutdown(listener->fd(), SHUT_RDWR);
  // The shutdown above ends an accept that is still waiting, so this join cannot hang even if
  // is_up never connected.
  t.join();
}

}  // namespace
}  // namespace qiv::daemon
