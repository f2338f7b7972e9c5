// The family trees through the real binary: refusals end with the parser's usage error or the
// family's help and exit status 2; a command line that parses but has no handler yet fails
// plainly, naming the whole command.
#include <gtest/gtest.h>

#include "testutil.h"

namespace qiv::testing {
namespace {

// Each test builds its own TempHome and runs command lines through it, so no test relies on state
// left by another. The runs made directly here take their options from plain(), which turns color
// off so that the output can be compared with literal text. Short messages are compared whole,
// while the help texts are matched only in part, which leaves the rest of them free to change.
RunOptions plain() { return no_color(); }

TEST(Families, RefusalsAreUsageErrors) {
  TempHome home;
  // Rows that stop at a family name expect that family's help; the rows with a verb expect an
  // error about their arguments.
  const UsageCase cases[] = {
      {{"shell"}, "Shell instances: mint, list, drive, tear down owned surfaces\n\nUsage: qiv shell <COMMAND>\n"},
      {{"endpoint", "access"},
       "Endpoint access whitelist for unsolicited off-node inbound\n\nUsage: qiv endpoint access <COMMAND>\n"},
      {{"update"}, "Self-update operations\n\nUsage: qiv update <COMMAND>\n"},
      {{"endpoint", "fork", "a", "b"},
       "error: the following required arguments were not provided:\n  --subnet <SUBNET>\n\n"
       "Usage: qiv endpoint fork [OPTIONS] --subnet <SUBNET> <SRC> <NEW_ID>\n"},
      {{"endpoint", "run", "--start", "--attach"}, "error: the argument '--start' cannot be used with '--attach'\n"},
      {{"shell", "drive", "pad", "x=0.7"}, "error: the following required arguments were not provided:\n  --type <DRIVE_TYPE>\n"},
      {{"subnet", "status", "--subnet", "home"}, "error: unexpected argument '--subnet' found\n"},
      {{"daemon", "brain", "--generation", "x"}, "error: invalid value 'x' for '--generation <GENERATION>'"},
      {{"endpoint", "list", "--local"}, "error: unexpected argument '--local' found\n"},
  };
  home.expect_usage_errors({std::begin(cases), std::end(cases)});
}

TEST(Families, HelpListsTheVerbs) {
  TempHome home;
  auto r = home.run_qiv({"help", "daemon"}, plain());
  EXPECT_EQ(r.exit_code, 0);
  // Matching from the heading straight into "run" also pins it as the first verb listed.
  EXPECT_NE(r.out.find("\nCommands:\n  run     "), std::string::npos) << r.out;
  // The parser knows this verb, since the table above expects its --generation value to be
  // checked, yet the help must not show it.
  EXPECT_EQ(r.out.find("brain"), std::string::npos);
  auto shell = home.run_qiv({"shell", "--help"}, plain());
  EXPECT_EQ(shell.exit_code, 0);
  EXPECT_TRUE(shell.out.starts_with("Shell instances: mint, list, drive, tear down owned surfaces.\n\nThe driven "
                                    "surfaces this agent owns. spawn MINTS a new instance identity (<adapter>-<n>)"))
      << shell.out;
}

TEST(Families, AdapterUpdateWithNothingToUpdateSaysSo) {
  TempHome home;
  auto r = home.run_qiv({"adapter", "update"}, plain());
  // Without a name, having nothing to update counts as success; naming an adapter that is not
  // registered, as below, exits with 1.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "no gh_release adapters registered\n");
  auto named = home.run_qiv({"adapter", "update", "ghost"}, plain());
  EXPECT_EQ(named.exit_code, 1);
  EXPECT_EQ(named.err,
            "ADAPTER_UPDATE_SKIP:ghost: not a registered gh_release adapter (no [update] avenue = \"gh_release\")\n");
  // This line is complete, so it gets as far as looking up the instance and exits with 1, not the
  // 2 of a usage error.
  auto cmd = home.run_qiv({"shell", "cmd", "--owner", "o", "pad", "move"}, plain());
  EXPECT_EQ(cmd.exit_code, 1);
  EXPECT_EQ(cmd.err, "NO_SHELL:pad: no such instance for o\n");
}

TEST(Families, ShellRefusesIncompleteActionsOfAKnownOwner) {
  TempHome home;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The first row lacks the op, the second both the text and --file.
  const Case cases[] = {
      {{"shell", "cmd", "--owner", "o", "pad"}, "USAGE: shell cmd <ref> <op> [args…]\n"},
      {{"shell", "send", "pad", "--owner", "o"}, "USAGE: shell send <ref> [text] [--file <path>]\n"},
  };
  for (const auto& c : cases) {
    auto r = home.run_qiv(c.args, plain());
    // The expected text is printed to tell which row failed, as the loop goes on after a failure.
    EXPECT_EQ(r.exit_code, 2) << c.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace qiv::testing
