// The parser engine over a small tree of its own, for the forms the root tree does not use.
#include <gtest/gtest.h>

#include "qiv/cli/command.h"
#include "qiv/cli/help.h"
#include "qiv/cli/parse.h"
#include "qiv/cli/suggest.h"
#include "qiv/howto/helpfmt.h"

namespace qiv::cli {
namespace {

// Built once, on the first call, and kept for the whole run, so the pointers handed to help_text
// and the command paths in a Stop stay valid. The help subcommand that the tests look up is not
// declared here; the engine supplies it.
const Command& tree() {
  static const Command root = build(Command{
      .name = "t",
      .about = "Test tree",
      .subcommand_required = true,
      .args = {{.id = "adapter", .long_name = "adapter", .value_name = "ADAPTER", .help = "Group option"}},
      .subcommands =
          {
              Command{.name = "cmd",
                      .about = "Rest of the line",
                      .args = {{.id = "ref", .value_name = "REF", .required = true},
                               {.id = "op", .value_name = "OP", .arity = Arity::Rest, .help = "The op"},
                               {.id = "owner", .long_name = "owner", .value_name = "OWNER"}}},
              Command{.name = "revoke",
                      .about = "One or more",
                      .args = {{.id = "nodes", .value_name = "NODES", .arity = Arity::OneOrMore, .required = true},
                               {.id = "force", .long_name = "force", .kind = Kind::Flag}}},
              Command{.name = "state",
                      .about = "Choices and numbers",
                      .args = {{.id = "state", .value_name = "STATE", .required = true, .choices = {"busy", "idle"}},
                               {.id = "pid", .long_name = "pid", .value_name = "PID", .kind = Kind::U32},
                               {.id = "detached", .long_name = "detached", .kind = Kind::Flag, .hidden = true},
                               {.id = "path", .long_name = "path", .value_name = "PATH", .kind = Kind::Path},
                               {.id = "start", .long_name = "start", .kind = Kind::Flag, .conflicts = {"attach"}},
                               {.id = "attach", .long_name = "attach", .kind = Kind::Flag},
                               {.id = "reason",
                                .long_name = "reason",
                                .value_name = "REASON",
                                .default_value = "cold",
                                .help = "Why: the long explanation that has to wrap because it is longer than "
                                        "the row, with `a code\nspan` across"}}},
              Command{.name = "view", .about = "Optional family", .subcommands = {Command{.name = "deep", .about = "Deeper"}}},
              Command{.name = "secret", .hidden = true},
          },
  });
  return root;
}

// Puts the program name in front, as argv[0] would be, so the tests list just what follows it. The
// vector is taken by value, so the insert stays local.
std::expected<Matches, Stop> p(std::vector<std::string> words) {
  words.insert(words.begin(), "t");
  return parse(tree(), words);
}

// Dereferences both the parse result and the subcommand pointer unchecked. A test must first
// assert that the parse succeeded and must know that a subcommand was given: a bare "view" parses
// too, yet has a null pointer one level down.
const Matches& sub(const std::expected<Matches, Stop>& m) { return *m->subcommand(); }

TEST(Engine, RestTakesEverythingAfterItsFirstWordButTheCommandsOwnOptions) {
  // Dashed words go to the rest; an option of the command, not yet given, is still that
  // option wherever it stands; after "--" it is a word like any other.
  auto m = p({"cmd", "r", "move", "--owner", "o", "-1", "--owner", "x"});
  ASSERT_TRUE(m) << m.error().message;
  // Here "r" fills ref and "move" opens the rest. The first --owner is still unused, so it takes
  // "o"; "-1" is kept as a word; the second --owner finds its option already given and joins the
  // rest together with "x".
  EXPECT_EQ(*sub(m).texts("op"), (std::vector<std::string>{"move", "-1", "--owner", "x"}));
  EXPECT_EQ(sub(m).optional_text("owner"), "o");
  auto escaped = p({"cmd", "r", "move", "--", "--owner", "o"});
  ASSERT_TRUE(escaped) << escaped.error().message;
  // The "--" itself is dropped from the collected words, and owner stays unset because its name
  // came after it.
  EXPECT_EQ(*sub(escaped).texts("op"), (std::vector<std::string>{"move", "--owner", "o"}));
  EXPECT_FALSE(sub(escaped).optional_text("owner"));
  auto owned = p({"cmd", "--owner", "o", "r", "move", "north", "3"});
  ASSERT_TRUE(owned);
  EXPECT_EQ(sub(owned).optional_text("owner"), "o");
  EXPECT_EQ(*sub(owned).texts("op"), (std::vector<std::string>{"move", "north", "3"}));
  auto empty = p({"cmd", "r"});
  ASSERT_TRUE(empty);
  // A rest argument with no words is present with an empty list, so dereferencing texts is valid
  // here. The ref before it has no such leniency, as the next parse shows.
  EXPECT_TRUE(sub(empty).texts("op")->empty());
  EXPECT_FALSE(p({"cmd"}));
}

TEST(Engine, OneOrMoreKeepsOrder) {
  auto m = p({"revoke", "a", "--force", "b", "c"});
  ASSERT_TRUE(m);
  // The flag between "a" and "b" does not close the list; the later words go on filling it.
  EXPECT_EQ(*sub(m).texts("nodes"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(*sub(m).flag("force"));
  auto none = p({"revoke"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "the following required arguments were not provided:\n  <NODES>...");
}

TEST(Engine, ValuesAreChecked) {
  // 4294967295 is the largest 32-bit unsigned value and must pass; one more must fail with the
  // allowed range in the message, not wrap round to 0.
  EXPECT_TRUE(p({"state", "busy", "--pid", "4294967295"}));
  auto big = p({"state", "busy", "--pid", "4294967296"});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "invalid value '4294967296' for '--pid <PID>': 4294967296 is not in 0..=4294967295");
  auto side = p({"state", "sideways"});
  ASSERT_FALSE(side);
  EXPECT_EQ(side.error().message, "invalid value 'sideways' for '<STATE>'");
  EXPECT_EQ(side.error().tips.front(), "[possible values: busy, idle]");
  auto near = p({"state", "idel"});
  ASSERT_FALSE(near);
  // The list of possible values comes first among the tips and the near miss after it, hence front
  // above and back here. "idel" is "idle" with its last two letters swapped.
  EXPECT_EQ(near.error().tips.back(), "tip: a similar value exists: 'idle'");
  // A path is taken unchanged, bytes and all; text must be UTF-8.
  auto path = p({"state", "idle", "--path", "/tmp/\xff"});
  ASSERT_TRUE(path);
  EXPECT_EQ(sub(path).optional_text("path"), "/tmp/\xff");
  EXPECT_FALSE(p({"state", "idle", "--adapter", "\xff"}));
  // Here --adapter stands where the group accepts it, so the refusal is due to the value: the byte
  // 0xff cannot occur in valid UTF-8.
  EXPECT_FALSE(p({"--adapter", "\xff", "state", "idle"}));
}

TEST(Engine, DefaultsHiddenAndConflicts) {
  auto m = p({"state", "idle", "--detached"});
  ASSERT_TRUE(m);
  EXPECT_EQ(*sub(m).text("reason"), "cold");
  EXPECT_TRUE(*sub(m).flag("detached"));
  // A flag that was not given reads as false and is no error, whereas a valued option without a
  // default, such as pid, is absent altogether.
  EXPECT_FALSE(*sub(m).flag("start"));
  EXPECT_FALSE(sub(m).has("pid"));
  // Declared on one side, refused from both.
  EXPECT_FALSE(p({"state", "idle", "--start", "--attach"}));
  EXPECT_FALSE(p({"state", "idle", "--attach", "--start"}));
  std::string help = help_text({&tree(), tree().find("state")}, false, 100);
  EXPECT_EQ(help.find("detached"), std::string::npos);
  EXPECT_NE(help.find("[default: cold]"), std::string::npos);
  EXPECT_NE(help.find("[possible values: busy, idle]"), std::string::npos);
}

TEST(Engine, SubcommandRules) {
  // Group options stand before the subcommand only.
  auto m = p({"--adapter", "mock", "state", "idle"});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->optional_text("adapter"), "mock");
  EXPECT_FALSE(p({"state", "idle", "--adapter", "mock"}));
  // Nothing at all after a required-subcommand verb: its help, as a usage error.
  auto bare = p({});
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().kind, Stop::Kind::Help);
  // Help shown because a required subcommand is missing exits with 2; help that was asked for
  // exits with 0, as the "help view deep" case below checks.
  EXPECT_EQ(bare.error().exit_code(), 2);
  // Options but no subcommand: a plain usage error.
  auto opts = p({"--adapter", "m"});
  ASSERT_FALSE(opts);
  EXPECT_EQ(opts.error().kind, Stop::Kind::Error);
  EXPECT_EQ(opts.error().message, "'t' requires a subcommand but one was not provided");
  // An optional family parses bare.
  auto view = p({"view"});
  ASSERT_TRUE(view);
  EXPECT_EQ(sub(view).subcommand(), nullptr);
  EXPECT_EQ(sub(view).name, "view");
  EXPECT_TRUE(p({"view", "deep"}));
  // Subcommand names must match whole: "deep" being a prefix of "deeper" is not enough.
  EXPECT_FALSE(p({"view", "deeper"}));
  // Hidden commands parse and are never listed.
  EXPECT_TRUE(p({"secret"}));
  std::string help = help_text({&tree()}, true, 100);
  EXPECT_EQ(help.find("secret"), std::string::npos);
  EXPECT_NE(help.find("  help    Print this message or the help of the given subcommand(s)\n"), std::string::npos) << help;
  EXPECT_NE(help.find("Usage: t [OPTIONS] <COMMAND>\n"), std::string::npos) << help;
  // `help` walks any depth.
  auto deep = p({"help", "view", "deep"});
  // A help request comes back as the error side of the result even though nothing went wrong, so
  // the parse counts as not succeeded.
  ASSERT_FALSE(deep);
  EXPECT_EQ(command_path(deep.error().path), "t view deep");
  EXPECT_EQ(deep.error().exit_code(), 0);
  auto help_help = help_text({&tree(), tree().find("help")}, true, 100);
  EXPECT_NE(help_help.find("Usage: t help [COMMAND]...\n"), std::string::npos) << help_help;
}

TEST(Engine, RecordBuildingFallbacks) {
  // A hand-made Matches without values stands for a parse that lacks a field. The accessors must
  // answer with an error naming the bare id, underscore included, and not with the <NAME> form the
  // parser prints.
  Matches m;
  m.name = "x";
  EXPECT_EQ(m.text("timeout").error().message, "the following required argument was not provided: timeout");
  EXPECT_EQ(m.flag("user_msg").error().message, "the following required argument was not provided: user_msg");
  EXPECT_EQ(missing_subcommand().message, "a subcommand is required but one was not provided");
  EXPECT_EQ(unknown_subcommand("zap").message, "the subcommand 'zap' wasn't recognized");
}

TEST(Engine, WrapIndentsContinuationsSoSpansStayWhole) {
  // A width of 60 forces the long help of "reason" to wrap; markup is rendered on the wrapped text
  // afterwards, so a span may have a line break inside it.
  std::string raw = help_text({&tree(), tree().find("state")}, false, 60);
  // The wrapped row's later lines begin with the row's indentation.
  size_t at = raw.find("Why:");
  ASSERT_NE(at, std::string::npos);
  size_t nl = raw.find('\n', at);
  EXPECT_EQ(raw.substr(nl + 1, 4), "    ");
  std::string colored = helpfmt::render_markup(raw, true);
  // The escape sequence sets cyan. With the newline directly after "a code", the span is shown to
  // run on over the line end and not to be closed or lost there.
  EXPECT_NE(colored.find("\x1b[36ma code\n"), std::string::npos) << colored;
  EXPECT_EQ(helpfmt::render_markup(raw, false).find('`'), std::string::npos);
}

TEST(Suggest, EditDistance) {
  EXPECT_EQ(edit_distance("ring", "ring"), 0u);
  // A swap of two neighbouring letters costs one edit; plain Levenshtein distance would count two.
  EXPECT_EQ(edit_distance("rign", "ring"), 1u);
  EXPECT_EQ(edit_distance("snd", "send"), 1u);
  // The accented letter takes two bytes in UTF-8 but counts as one edit, so the distance is
  // measured in characters.
  EXPECT_EQ(edit_distance("héllo", "hello"), 1u);
  EXPECT_EQ(similar_names("rign", {"send", "ring", "ready"}), (std::vector<std::string>{"ring"}));
  EXPECT_EQ(similar_names("endpiont", {"endpoint", "adapter"}), (std::vector<std::string>{"endpoint"}));
  EXPECT_TRUE(similar_names("list", {"send", "ring", "ready", "shell"}).empty());
  // "ring" is one insertion away from "rin", while "rc" needs two edits on a word of three letters
  // and is not offered.
  EXPECT_EQ(similar_names("rin", {"ring", "rc"}), (std::vector<std::string>{"ring"}));
}

}  // namespace
}  // namespace qiv::cli
