/*
 * Drives the qiv daemon command line from words to parsed records, checking defaults, refused
 * input and help text. The small helpers put the program name in front, run parse_cli and pick the
 * daemon action out of the result, so each parsing test states just the words a user would type.
 * The help test skips parsing and walks the command tree from its root.
 */
#include "qiv/daemon_tree.h"

#include <gtest/gtest.h>

#include "qiv/cli/help.h"
#include "qiv/tree.h"

namespace qiv::cli {
namespace {

std::expected<Cli, Stop> parse_words(std::vector<std::string> words) {
  words.insert(words.begin(), "qiv");
  return parse_cli(words);
}

// An empty result means that daemon was given without a subcommand. A failed parse returns empty
// as well, but the EXPECT has then already failed the test.
std::optional<DaemonCmd> action_of(std::vector<std::string> words) {
  auto cli = parse_words(std::move(words));
  EXPECT_TRUE(cli);
  if (!cli) return std::nullopt;
  return std::get<Daemon>(*cli->cmd).action;
}

TEST(DaemonTree, Records) {
  EXPECT_FALSE(action_of({"daemon"}));
  EXPECT_FALSE(std::get<DaemonRun>(*action_of({"daemon", "run"})).detached);
  EXPECT_TRUE(std::get<DaemonRun>(*action_of({"daemon", "run", "--detached"})).detached);
  EXPECT_TRUE(std::holds_alternative<DaemonStart>(*action_of({"daemon", "start"})));
  EXPECT_TRUE(std::holds_alternative<DaemonStop>(*action_of({"daemon", "stop"})));
  EXPECT_TRUE(std::holds_alternative<DaemonStatus>(*action_of({"daemon", "status"})));
  // With no flags the brain record falls back to generation 0 and reason cold.
  auto cold = std::get<DaemonBrain>(*action_of({"daemon", "brain"}));
  EXPECT_EQ(cold.generation, 0u);
  EXPECT_EQ(cold.start_reason, "cold");
  auto upd = std::get<DaemonBrain>(*action_of({"daemon", "brain", "--generation", "4", "--start-reason", "update"}));
  EXPECT_EQ(upd.generation, 4u);
  EXPECT_EQ(upd.start_reason, "update");
}

// Negative and non-numeric generations, a repeated flag and an unknown subcommand all stop the
// parse with exit code 2.
TEST(DaemonTree, Refusals) {
  for (auto words : std::vector<std::vector<std::string>>{{"daemon", "brain", "--generation", "-1"},
                                                          {"daemon", "brain", "--generation", "x"},
                                                          {"daemon", "run", "--detached", "--detached"},
                                                          {"daemon", "frob"}}) {
    auto cli = parse_words(words);
    ASSERT_FALSE(cli) << words.back();
    EXPECT_EQ(cli.error().exit_code(), 2);
  }
}

TEST(DaemonTree, HelpHidesTheBrainAndTheDetachedFlag) {
  const Command* root = &root_command();
  const Command* daemon = root->find("daemon");
  ASSERT_TRUE(daemon);
  std::string help = help_text({root, daemon}, true, 200);
  for (auto name : {"run", "start", "stop", "status"}) EXPECT_NE(help.find(name), std::string::npos) << name;
  EXPECT_EQ(help.find("brain"), std::string::npos);
  // The flag still parses, as Records shows; it is just left out of the help.
  std::string run = help_text({root, daemon, daemon->find("run")}, true, 200);
  EXPECT_EQ(run.find("--detached"), std::string::npos);
}

TEST(DaemonTree, StartReasonIsReadLeniently) {
  EXPECT_EQ(brain_start_reason("crash"), "crash");
  EXPECT_EQ(brain_start_reason("update"), "update");
  EXPECT_EQ(brain_start_reason("Crash"), "cold");
  EXPECT_EQ(brain_start_reason(""), "cold");
}

}  // namespace
}  // namespace qiv::cli
