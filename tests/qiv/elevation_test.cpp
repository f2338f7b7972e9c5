/*
 * Checks how a privileged command is gated and how it would be started again with more rights. An
 * elevation level first decides between going ahead and a refusal line; plan then turns platform,
 * level and a few facts about the session into a method, and relaunch_argv turns the method into
 * an argument vector where there is one. The quoting tests cover text that is read by a person or
 * split again by Windows. Tests that change the uid or the override do so in forked children, and
 * environment changes are undone at scope end.
 */
#include "qiv/subnet/elevation.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "testutil.h"

namespace qiv::elevation {
namespace {

using E = Elevation;
using M = ElevationMethod;
using P = ElevationPlatform;

// Unknown is handled like NotElevated throughout, so a failed or missing detection closes the
// gate. For the refusal functions an empty optional means go ahead.
TEST(Elevation, OnlyAConfirmedLevelPassesTheGate) {
  EXPECT_EQ(show_code_gate(E::Elevated), ShowCodeGate::Show);
  EXPECT_EQ(show_code_gate(E::NotElevated), ShowCodeGate::Fallback);
  EXPECT_EQ(show_code_gate(E::Unknown), ShowCodeGate::Fallback);
  EXPECT_EQ(level_for_euid(0), E::Elevated);
  EXPECT_EQ(level_for_euid(65534), E::NotElevated);

  for (E level : {E::NotElevated, E::Unknown}) {
    EXPECT_EQ(join_elevation_refusal(level),
              "ELEVATION_REQUIRED: joining a subnet enrolls this machine into its trust fabric — re-run elevated "
              "(run as administrator / root)");
    EXPECT_EQ(trust_mutation_refusal(level, "leaving"),
              "ELEVATION_REQUIRED: leaving mutates this machine's trust material — re-run elevated (run as "
              "administrator / root)");
  }
  EXPECT_EQ(join_elevation_refusal(E::Elevated), std::nullopt);
  EXPECT_EQ(trust_mutation_refusal(E::Elevated, "pruning"), std::nullopt);
}

// The fallback for showing a code does more than refuse: it points to the authenticator app, which
// already holds the seed. Just its opening, that hint and its ending are pinned here, while the
// create refusal is compared in full.
TEST(Elevation, RefusalLinesNameTheSubnet) {
  std::string code = show_code_fallback("home");
  EXPECT_TRUE(code.starts_with("ELEVATION_REQUIRED: showing the code for subnet 'home' off this node"));
  EXPECT_NE(code.find("authenticator app"), std::string::npos);
  EXPECT_TRUE(code.ends_with("the seed was provisioned there at pairing."));
  EXPECT_EQ(create_refusal("lab"),
            "ELEVATION_REQUIRED: creating subnet 'lab' reveals its joining secret — re-run elevated (run as "
            "administrator / root)");
}

// The effective uid decides: root is elevated, an unprivileged uid is not, and the
// override lifts any process. Each road runs in a child so the override and the uid
// change stay there.
TEST(Elevation, CurrentFollowsTheEffectiveUidAndTheOverride) {
  // The child reports through its exit status, 0 for true. It leaves with _exit so that it does
  // not run the test program's exit handlers or flush its copied buffers. A child killed by a
  // signal counts as false.
  auto in_child = [](auto body) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body() ? 0 : 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  // The expected level is derived from the running uid, so this check holds for root and for
  // ordinary users.
  EXPECT_TRUE(in_child([] { return current() == level_for_euid(::geteuid()); }));
  EXPECT_TRUE(in_child([] {
    set_override();
    return override_set() && current() == E::Elevated;
  }));
  // The checks above run as any user; those below rely on starting as root, so the skip has to
  // stand between them.
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to another uid needs root";
  EXPECT_TRUE(in_child([] { return current() == E::Elevated; }));
  // Real, effective and saved uid are all dropped together, which leaves the child no way back to
  // root.
  EXPECT_TRUE(in_child([] { return ::setresuid(65534, 65534, 65534) == 0 && current() == E::NotElevated; }));
  // The override is set after the drop and still wins over uid 65534.
  EXPECT_TRUE(in_child([] {
    if (::setresuid(65534, 65534, 65534) != 0) return false;
    set_override();
    return current() == E::Elevated;
  }));
}

// The four low bits of the counter become the four facts, so 0 to 15 covers every combination. For
// example, 5 sets bits 1 and 4, which means interactive and pkexec are true while desktop and
// terminal are false.
TEST(ElevationPlan, ElevatedIsAlreadyElevatedEverywhere) {
  for (P platform : {P::Windows, P::Unix, P::Other})
    for (int bits = 0; bits < 16; ++bits)
      EXPECT_EQ(plan(platform, E::Elevated, bits & 1, bits & 2, bits & 4, bits & 8), M::AlreadyElevated)
          << static_cast<int>(platform) << " " << bits;
}

TEST(ElevationPlan, MethodByPlatformAndFacts) {
  struct Case {
    P platform;
    bool interactive, desktop, pkexec, terminal;
    M want;
  };
  // On Unix an interactive session gets sudo in place, even when every other road is open. Without
  // one, a desktop is required before pkexec is chosen, then a terminal emulator; a machine with
  // both programs but no desktop gets the printed hint. On Windows the interactive flag decides
  // between the UAC window and the hint.
  const Case cases[] = {
      {P::Windows, false, true, true, true, M::PrintHint},
      {P::Windows, true, false, false, false, M::UacWindow},
      {P::Other, true, true, true, true, M::PrintHint},
      {P::Unix, true, false, false, false, M::InlineSudo},
      {P::Unix, true, true, true, true, M::InlineSudo},
      {P::Unix, false, true, true, true, M::Pkexec},
      {P::Unix, false, true, false, true, M::TerminalEmulator},
      {P::Unix, false, true, false, false, M::PrintHint},
      {P::Unix, false, false, true, true, M::PrintHint},
  };
  // Each row must give the same method for both levels, so Unknown is planned for as if it were
  // not elevated.
  for (const auto& c : cases)
    for (E level : {E::NotElevated, E::Unknown})
      EXPECT_EQ(plan(c.platform, level, c.interactive, c.desktop, c.pkexec, c.terminal), c.want)
          << static_cast<int>(c.platform) << c.interactive << c.desktop << c.pkexec << c.terminal;
}

TEST(ElevationPlan, ArgumentVectorsCarryEachArgumentWhole) {
  // The last argument is full of shell syntax on purpose. It must arrive as one untouched element,
  // and the vectors must contain neither sh nor -c, since a shell would split it at the semicolon.
  const Argv args{"subnet", "create", "x; rm -rf ~ #"};
  for (const Argv& argv :
       {sudo_argv("/abs/qiv", args), pkexec_argv("/abs/qiv", args), terminal_argv("xterm", "/abs/qiv", args)}) {
    EXPECT_EQ(argv.back(), "x; rm -rf ~ #");
    EXPECT_EQ(std::count(argv.begin(), argv.end(), "sh"), 0);
    EXPECT_EQ(std::count(argv.begin(), argv.end(), "-c"), 0);
  }
  const Argv home{"subnet", "create", "home fleet"};
  EXPECT_EQ(sudo_argv("/usr/local/bin/qiv", home),
            (Argv{"sudo", "/usr/local/bin/qiv", "subnet", "create", "home fleet"}));
  EXPECT_EQ(pkexec_argv("/usr/local/bin/qiv", home),
            (Argv{"pkexec", "/usr/local/bin/qiv", "subnet", "create", "home fleet"}));
  EXPECT_EQ(terminal_argv("x-terminal-emulator", "/usr/local/bin/qiv", home),
            (Argv{"x-terminal-emulator", "-e", "sudo", "/usr/local/bin/qiv", "subnet", "create", "home fleet"}));
  // Unlike the vectors, the hint is a line to be typed into a shell, so the argument with a space
  // needs quotes here.
  EXPECT_EQ(print_hint(P::Unix, "/usr/local/bin/qiv", home), "sudo /usr/local/bin/qiv subnet create 'home fleet'");
  EXPECT_EQ(print_hint(P::Other, "/q", {}), "sudo /q");
}

// The other three methods have no argument vector: nothing needs starting, or the method does not
// go through one.
TEST(ElevationPlan, RelaunchArgvOnlyForMethodsThatStartSomething) {
  PlanInputs in;
  in.terminal = "/usr/bin/x-terminal-emulator";
  const Argv args{"subnet", "show-code"};
  EXPECT_EQ(relaunch_argv(M::InlineSudo, in, "/q", args), sudo_argv("/q", args));
  EXPECT_EQ(relaunch_argv(M::Pkexec, in, "/q", args), pkexec_argv("/q", args));
  EXPECT_EQ(relaunch_argv(M::TerminalEmulator, in, "/q", args), terminal_argv(in.terminal, "/q", args));
  for (M m : {M::AlreadyElevated, M::UacWindow, M::PrintHint}) EXPECT_EQ(relaunch_argv(m, in, "/q", args), std::nullopt);
  // The method alone is not enough; without a terminal program in the inputs there is nothing to
  // launch.
  EXPECT_EQ(relaunch_argv(M::TerminalEmulator, PlanInputs{}, "/q", args), std::nullopt);
}

// Sets environment variables for one scope and puts the old values back.
class EnvScope {
 public:
  // A null value unsets the variable. The old value is copied into a string before the change,
  // because the pointer from getenv may not survive setenv. An unset variable is saved as an empty
  // optional, which keeps it apart from one set to an empty string.
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Restores in reverse order because a name may be set more than once. WAYLAND_DISPLAY is set
  // twice in the test below: its second entry holds the empty string and its first the original
  // value, so the first must be written back last.
  ~EnvScope() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// PATH is narrowed to one temporary directory, so programs installed on the host cannot affect the
// result.
TEST(ElevationPlan, DetectsTheDesktopAndTheProgramsOnPath) {
  testing::TempDir bin;
  namespace fs = std::filesystem;
  // The execute permission is added separately, since a lookup for programs should find only files
  // that can be run.
  auto program = [&](const char* name) {
    testing::write_file(bin.path() / name, "#!/bin/sh\n");
    fs::permissions(bin.path() / name, fs::perms::owner_all);
  };
  // Declared after bin and therefore destroyed before it, so PATH is restored while the directory
  // still exists.
  EnvScope env;
  env.set("PATH", bin.str().c_str());
  env.set("DISPLAY", nullptr);
  // An empty value must count as no desktop, the same as an unset one.
  env.set("WAYLAND_DISPLAY", "");
  PlanInputs none = detect_plan_inputs();
  EXPECT_FALSE(none.desktop);
  EXPECT_FALSE(none.has_pkexec);
  EXPECT_FALSE(none.has_terminal);
  EXPECT_EQ(none.terminal, "");

  program("pkexec");
  program("x-terminal-emulator");
  // One of the two display variables is enough; DISPLAY stays unset.
  env.set("WAYLAND_DISPLAY", "wayland-0");
  PlanInputs all = detect_plan_inputs();
  EXPECT_TRUE(all.desktop);
  EXPECT_TRUE(all.has_pkexec);
  EXPECT_TRUE(all.has_terminal);
  EXPECT_EQ(all.terminal, (bin.path() / "x-terminal-emulator").string());
}

TEST(ElevationQuote, WindowsCommandLine) {
  struct Case {
    std::string arg, want;
  };
  // Quotes are added only for an empty argument, whitespace or an embedded quote. Backslashes
  // matter only before a quote: the trailing one in the dir path stays single, but in the my dir
  // path it is doubled so that it does not escape the closing quote. In the last row two
  // backslashes before a quote become four, plus one to escape the quote, five in all.
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"home fleet", "\"home fleet\""},
      {"tab\there", "\"tab\there\""},
      {"a\" & calc.exe", "\"a\\\" & calc.exe\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_quote(c.arg), c.want) << c.arg;
  EXPECT_EQ(uac_parameters({"subnet", "create", "home fleet"}), "subnet create \"home fleet\"");
  // The embedded quote is escaped, so the ampersand stays inside the one quoted argument.
  std::string crafted = uac_parameters({"a\" & calc.exe"});
  EXPECT_EQ(crafted, "\"a\\\" & calc.exe\"");
  EXPECT_EQ(crafted.find("cmd /c"), std::string::npos);
}

TEST(ElevationQuote, DisplayForAPerson) {
  struct Case {
    std::string arg, want;
  };
  // An argument made of letters, digits and the listed punctuation stays bare; others get single
  // quotes, within which a shell expands nothing. A single quote cannot appear inside such a pair,
  // so "it's" closes the quotes, adds an escaped quote and opens them again. Backslashes also call
  // for quotes.
  const Case cases[] = {
      {"subnet", "subnet"},
      {"/usr/local/bin/qiv", "/usr/local/bin/qiv"},
      {"a-b_c.d:e@f=g+h,i", "a-b_c.d:e@f=g+h,i"},
      {"", "''"},
      {"home fleet", "'home fleet'"},
      {"it's", "'it'\\''s'"},
      {"$(id)", "'$(id)'"},
      {"C:\\Users\\me\\qiv.exe", "'C:\\Users\\me\\qiv.exe'"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_quote(c.arg), c.want) << c.arg;
  // The Windows hint has no sudo and puts the command on a second, indented line.
  std::string hint = print_hint(P::Windows, "C:\\Users\\me\\qiv.exe", {"subnet", "create"});
  EXPECT_EQ(hint, "run as administrator:\n  'C:\\Users\\me\\qiv.exe' subnet create");
}

}  // namespace
}  // namespace qiv::elevation
