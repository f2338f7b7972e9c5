// The command line's front door through the real binary: help, version, how-to, refusals.
#include <gtest/gtest.h>

#include "testutil.h"

namespace qiv::testing {
namespace {

// Each run whose text is compared exactly goes through this. ColourIsForcedOrNot builds its own
// options instead, since the colour variables are what it varies.
RunOptions plain() { return no_color(); }

TEST(Cli, RootHelpGroupsCommands) {
  TempHome home;
  auto r = home.run_qiv({"--help"}, plain());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("qiv — a harness-independent core for an agent ecosystem:")) << r.out;
  // One search string covers the usage line, the heading and the first entry, so it also pins
  // their order and the blank lines between them. Text slipped in between fails the test even if
  // each part is still printed.
  EXPECT_NE(r.out.find("\n\nUsage: qiv [COMMAND]\n\nUser commands:\n  adapter   Adapter registration"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nAgent commands:\n  api       Harness-contract inbound surface (hook entry points)\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("  how-to    Task-oriented instructions for agents: how-to <topic>\n"), std::string::npos);
  // Matching the end of the page means nothing may follow the options, so a footer added to the
  // root help has to be added here too.
  EXPECT_TRUE(r.out.ends_with("\nOptions:\n  -h, --help     Print help\n  -V, --version  Print version\n"));
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  // `help` and a bare run off a terminal print the same page.
  EXPECT_EQ(home.run_qiv({"help"}, plain()).out, r.out);
  auto bare = home.run_qiv({}, plain());
  EXPECT_EQ(bare.exit_code, 0);
  EXPECT_EQ(bare.out, r.out);
}

TEST(Cli, ColourIsForcedOrNot) {
  TempHome home;
  RunOptions forced;
  forced.env["CLICOLOR_FORCE"] = "1";
  // Both variables are set so that they contradict each other: the escapes expected below show
  // that CLICOLOR_FORCE wins over NO_COLOR, even though the output is captured rather than shown
  // on a terminal.
  forced.env["NO_COLOR"] = "1";
  auto r = home.run_qiv({"how-to"}, forced);
  EXPECT_EQ(r.exit_code, 0);
  // The sequence ESC[36m turns the foreground cyan and ESC[39m puts back only the default
  // foreground, so a full reset (ESC[0m) in its place would fail here.
  EXPECT_TRUE(r.out.starts_with("Topics (\x1b[36mqiv how-to <topic>\x1b[39m):\n")) << r.out;
  auto help = home.run_qiv({"help", "how-to"}, forced);
  EXPECT_NE(help.out.find("\x1b[36mhow-to <topic>\x1b[39m"), std::string::npos) << help.out;
  RunOptions off;
  // With all three variables removed from the environment, whatever the caller's shell had set
  // can't decide the result.
  off.unset = {"NO_COLOR", "CLICOLOR", "CLICOLOR_FORCE"};
  EXPECT_EQ(home.run_qiv({"how-to"}, off).out.find('\x1b'), std::string::npos);  // a pipe is no terminal
}

TEST(Cli, Version) {
  TempHome home;
  for (const char* flag : {"-V", "--version"}) {
    auto r = home.run_qiv({flag}, plain());
    EXPECT_EQ(r.exit_code, 0);
    // The whole output is compared, so this literal has to change together with the program's
    // version.
    EXPECT_EQ(r.out, "qiv 0.13.0\n");
  }
  // The target "x" is given so that a missing argument can't be the cause of the refusal. The
  // version flag belongs to the root command alone: after `ring` it is a usage error, with exit
  // code 2 and nothing on stdout.
  auto sub = home.run_qiv({"ring", "x", "-V"}, plain());
  EXPECT_EQ(sub.exit_code, 2);
  EXPECT_EQ(sub.out, "");
}

TEST(Cli, CommandHelp) {
  TempHome home;
  auto r = home.run_qiv({"help", "ring"}, plain());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, home.run_qiv({"ring", "--help"}, plain()).out);
  EXPECT_TRUE(r.out.starts_with("Send and block for a reply (body read from stdin).\n\n"
                                "The reply body is printed to stdout; gives up after --timeout seconds.\n"));
  auto rc = home.run_qiv({"rc", "--help"}, plain());
  EXPECT_NE(rc.out.find("Detach with the ctrl-b prefix then d (ctrl-b ctrl-b sends a literal ctrl-b)"),
            std::string::npos)
      << rc.out;
  auto short_help = home.run_qiv({"rc", "-h"}, plain());
  // With -h the usage line follows the summary at once, whereas the --help page of `ring` above
  // has a further paragraph after its summary.
  EXPECT_TRUE(short_help.out.starts_with("Attach a local terminal to a broker-held endpoint PTY\n\nUsage: qiv rc"));
}

TEST(Cli, HowTo) {
  TempHome home;
  auto list = home.run_qiv({"how-to"}, plain());
  EXPECT_EQ(list.exit_code, 0);
  EXPECT_TRUE(list.out.starts_with("Topics (qiv how-to <topic>):\n  ready   receive messages"));
  EXPECT_EQ(list.err, "");
  // The topics are listed by hand, so a new one is not covered until it is added here.
  for (const char* topic : {"ready", "send", "subnet", "live"}) {
    auto r = home.run_qiv({"how-to", topic}, plain());
    EXPECT_EQ(r.exit_code, 0) << topic;
    EXPECT_TRUE(r.out.starts_with(std::string("how-to: ") + topic + " — ")) << r.out;
    EXPECT_EQ(r.out.find('`'), std::string::npos) << topic;
  }
  // A send that may still arrive says what to do before sending it again.
  EXPECT_NE(home.run_qiv({"how-to", "send"}, plain()).out.find("Check with the recipient first"), std::string::npos);
  auto bad = home.run_qiv({"how-to", "nonsense"}, plain());
  // An unknown topic counts as a usage error: the list of topics goes to stderr and stdout stays
  // empty, so a caller that captures stdout never takes the list for instructions.
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_TRUE(bad.err.starts_with("NO_SUCH_TOPIC:nonsense — topics:\n  ready   ")) << bad.err;
  EXPECT_EQ(bad.err.find('`'), std::string::npos);
  // Topic names are case-sensitive: "ready" succeeds in the loop above, "Ready" is refused.
  EXPECT_EQ(home.run_qiv({"how-to", "Ready"}, plain()).exit_code, 2);
}

TEST(Cli, UsageRefusals) {
  TempHome home;
  // Each case pairs the arguments with the error text expected for them. The byte \xff can't occur
  // in valid UTF-8, so that case reaches the encoding check. A bare `grant` is answered with its
  // help page instead of an "error:" line.
  const UsageCase cases[] = {
      {{"bogus"}, "error: unrecognized subcommand 'bogus'\n"},
      {{"list"}, "error: unrecognized subcommand 'list'\n\n  tip: 'list' moved: use 'qiv endpoint list'\n"},
      {{"pair", "show-totp"}, "error: unrecognized subcommand 'pair'\n"},
      {{"ring", "x", "--timeout", "abc"}, "error: invalid value 'abc' for '--timeout <TIMEOUT>'"},
      {{"rc", "x", "--view", "--take"}, "error: the argument '--view' cannot be used with '--take'\n"},
      {{"ring"}, "error: the following required arguments were not provided:\n  <TARGET>\n"},
      {{"send", "\xff"}, "error: invalid UTF-8 was detected in one or more arguments\n"},
      {{"grant"}, "Consent grant store: gated capabilities held on this node\n\nUsage: qiv grant <COMMAND>\n"},
      {{"grant", "add", "spawn-shell"}, "error: the following required arguments were not provided:\n  <AGENT>\n"},
  };
  home.expect_usage_errors({std::begin(cases), std::end(cases)});
}

// Attaching to an endpoint nobody runs is a plain failure after the daemon came up.
TEST(Cli, RcToAnEndpointWithoutASessionFailsPlainly) {
  TempHome home;
  auto r = home.run_qiv({"rc", "planner"}, plain());
  // Exit code 1 sets a failure at run time apart from the usage errors above, which exit with 2.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // The message is searched for within stderr, not compared with all of it, so lines about the
  // daemon's start may stand beside it.
  EXPECT_NE(r.err.find("RC_FAIL:planner: no live session for endpoint 'planner'\n"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace qiv::testing
