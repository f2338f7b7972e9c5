/*
 * Drives the command-line parser and its help pages the way a user would: words go through
 * parse_cli and come back either as a typed command record or as a Stop, which stop_text renders
 * for the terminal. The tests pin which lines are accepted, which are refused and with what
 * wording, what lands in the records, and the exact layout of help at 100 columns. Some help tests
 * also read the command tree directly through root_command(), so renaming, reordering or rewording
 * a command shows up here as a failure. The last test needs no parsing and checks a plain
 * two-input decision.
 */
#include "qiv/tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/utf8.h"
#include "qiv/cli/help.h"
#include "qiv/dispatch.h"
#include "qiv/howto/helpfmt.h"

namespace qiv::cli {
namespace {

// Takes the words by value because it puts "qiv" in front, where the program's own name stands on
// a real command line. So {"ring", "x"} is parsed as `qiv ring x`, and {"qiv"} as `qiv qiv`, which
// selects the hidden subcommand of that name.
std::expected<Cli, Stop> parse_words(std::vector<std::string> words) {
  words.insert(words.begin(), "qiv");
  return parse_cli(words);
}

// Labels a failing row in the tables below. The space goes before a word, and only once there is
// text, so an empty list gives "" with no stray separator.
std::string joined(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) s += (s.empty() ? "" : " ") + w;
  return s;
}

TEST(RootTree, AcceptsTheTopLevelCommands) {
  // These lines only have to parse. `send` with no target and `rc` with neither flag pass, so the
  // parser itself demands neither. A how-to topic may be written "Ready", while a command name in
  // the wrong case is refused in the next test. After `--`, "-planner" is a target and not an
  // option, and a lone "-" is an ordinary value for --from.
  const std::vector<std::vector<std::string>> ok = {
      {},
      {"whoami"},
      {"ring", "planner"},
      {"ring", "planner", "--timeout", "5"},
      {"send", "planner", "--from", "builder"},
      {"send", "planner", "--deferred"},
      {"send", "planner", "--user-msg"},
      {"send", "planner"},
      {"send", "--reply-to", "builder"},
      {"send"},
      {"ready", "planner"},
      {"ready", "planner", "--once"},
      {"ready", "planner", "--subnet=home"},
      {"how-to"},
      {"how-to", "ready"},
      {"how-to", "Ready"},
      {"rc", "planner", "--view"},
      {"rc", "planner", "--take"},
      {"rc", "planner"},
      {"qiv"},
      {"ring", "--", "-planner"},
      {"send", "planner", "--from", "-"},
  };
  for (const auto& words : ok) {
    auto r = parse_words(words);
    // error() may be called only when the result holds no value, so r is tested before its text is
    // asked for.
    EXPECT_TRUE(r.has_value()) << joined(words) << "\n" << (r ? "" : stop_text(r.error(), false, 100));
  }
}

// One refused line and how its message must begin. A prefix is enough because some messages go on,
// for example with "but none was supplied" after the part given here.
struct Refusal {
  std::vector<std::string> words;
  std::string message_start;  // the error's first words ("" for a help shown as an error)
};

TEST(RootTree, RefusesAsUsageErrors) {
  // Edges worth knowing: 18446744073709551616 is 2^64, one past the largest 64-bit value, so it
  // gets the range message and not the digit one. "-5" looks like an option, so --timeout is
  // reported as lacking a value. In a conflict the flag typed first is named first. Command names
  // match whole and by case, so "rin" and "Send" are unknown. "\xc3\x28" is bad UTF-8 because 0xC3
  // needs a continuation byte and 0x28 is not one. The rows with "" are command groups given
  // without a subcommand.
  const std::vector<Refusal> refused = {
      {{"bogus"}, "unrecognized subcommand 'bogus'"},
      {{"ring"}, "the following required arguments were not provided:\n  <TARGET>"},
      {{"ready"}, "the following required arguments were not provided:\n  <ID>"},
      {{"rc"}, "the following required arguments were not provided:\n  <ID>"},
      {{"list"}, "unrecognized subcommand 'list'"},
      {{"stop", "planner"}, "unrecognized subcommand 'stop'"},
      {{"fork", "a", "b", "--subnet", "s"}, "unrecognized subcommand 'fork'"},
      {{"suspend", "planner"}, "unrecognized subcommand 'suspend'"},
      {{"wake", "planner"}, "unrecognized subcommand 'wake'"},
      {{"shutdown"}, "unrecognized subcommand 'shutdown'"},
      {{"rename", "a", "b"}, "unrecognized subcommand 'rename'"},
      {{"digest", "planner"}, "unrecognized subcommand 'digest'"},
      {{"access", "list"}, "unrecognized subcommand 'access'"},
      {{"resources", "show"}, "unrecognized subcommand 'resources'"},
      {{"notify", "body"}, "unrecognized subcommand 'notify'"},
      {{"poll", "planner"}, "unrecognized subcommand 'poll'"},
      {{"pair"}, "unrecognized subcommand 'pair'"},
      {{"pair", "show-totp"}, "unrecognized subcommand 'pair'"},
      {{"Send", "x"}, "unrecognized subcommand 'Send'"},
      {{"rin", "x"}, "unrecognized subcommand 'rin'"},
      {{"rc", "planner", "--view", "--take"}, "the argument '--view' cannot be used with '--take'"},
      {{"rc", "planner", "--take", "--view"}, "the argument '--take' cannot be used with '--view'"},
      {{"ring", "x", "--timeout", "abc"},
       "invalid value 'abc' for '--timeout <TIMEOUT>': invalid digit found in string"},
      {{"ring", "x", "--timeout", "-5"}, "a value is required for '--timeout <TIMEOUT>'"},
      {{"ring", "x", "--timeout", "18446744073709551616"},
       "invalid value '18446744073709551616' for '--timeout <TIMEOUT>': 18446744073709551616 is not in "
       "0..=18446744073709551615"},
      {{"ring", "x", "--timeout="}, "invalid value '' for '--timeout <TIMEOUT>': cannot parse integer"},
      {{"ring", "x", "y"}, "unexpected argument 'y' found"},
      {{"whoami", "x"}, "unexpected argument 'x' found"},
      {{"send", "x", "--bogus"}, "unexpected argument '--bogus' found"},
      {{"send", "x", "-q"}, "unexpected argument '-q' found"},
      {{"send", "x", "--from", "a", "--from", "b"}, "the argument '--from <FROM>' cannot be used multiple times"},
      {{"send", "x", "--deferred=yes"}, "unexpected value 'yes' for '--deferred' found"},
      {{"send", "x", "--from"}, "a value is required for '--from <FROM>' but none was supplied"},
      {{"ring", "x", "-V"}, "unexpected argument '-V' found"},
      {{"ring", "x", "--version"}, "unexpected argument '--version' found"},
      {{"send", "\xff"}, "invalid UTF-8 was detected in one or more arguments"},
      {{"\xc3\x28"}, "invalid UTF-8 was detected in one or more arguments"},
      {{"qiv", "x"}, "unexpected argument 'x' found"},
      {{"help", "bogus"}, "unrecognized subcommand 'bogus'"},
      {{"grant"}, ""},
      {{"adapter"}, ""},
      {{"shell"}, ""},
      {{"notif"}, ""},
      {{"update"}, ""},
      {{"api"}, ""},
  };
  for (const auto& r : refused) {
    auto p = parse_words(r.words);
    // ASSERT and not EXPECT: error() is read next and needs a refusal, so a line that is wrongly
    // accepted ends the test here.
    ASSERT_FALSE(p.has_value()) << joined(r.words);
    const Stop& s = p.error();
    // Exit code 2 and stderr are what set a refusal apart from help that was asked for, which
    // exits with 0 in HelpAndVersionStops.
    EXPECT_EQ(s.exit_code(), 2) << joined(r.words);
    EXPECT_TRUE(s.to_stderr());
    // Any message starts with "", so an empty prefix could check nothing. It selects another check
    // instead: the stop must be a help page flagged as an error.
    if (r.message_start.empty()) {
      EXPECT_EQ(s.kind, Stop::Kind::Help) << joined(r.words);
      EXPECT_TRUE(s.as_error);
    } else {
      EXPECT_EQ(s.kind, Stop::Kind::Error) << joined(r.words);
      EXPECT_TRUE(s.message.starts_with(r.message_start)) << joined(r.words) << ": " << s.message;
    }
  }
}

// Checks the values that reach each record. std::get throws when the variant holds another
// alternative, so every access also proves that the words chose the right command.
TEST(RootTree, TypedRecords) {
  auto ring = parse_words({"ring", "planner"});
  ASSERT_TRUE(ring);
  // No --timeout was given, so this is the default. The help page of `ring` prints the same 60,
  // and LongAndShortAbout pins it there.
  EXPECT_EQ(std::get<Ring>(*ring->cmd).timeout, 60u);
  EXPECT_EQ(std::get<Ring>(*ring->cmd).target, "planner");
  auto ring5 = parse_words({"ring", "planner", "--timeout", "5", "--from", "me"});
  EXPECT_EQ(std::get<Ring>(*ring5->cmd).timeout, 5u);
  EXPECT_EQ(std::get<Ring>(*ring5->cmd).from, "me");

  auto reply = parse_words({"send", "--reply-to", "builder"});
  // A reference into `reply`, which therefore has to stay alive for the checks below. "builder"
  // was taken as the value of --reply-to, so no word is left to be the target.
  const auto& send = std::get<Send>(*reply->cmd);
  EXPECT_FALSE(send.target);
  EXPECT_EQ(send.reply_to, "builder");
  EXPECT_FALSE(send.deferred);
  EXPECT_TRUE(std::get<Send>(*parse_words({"send", "p", "--deferred"})->cmd).deferred);
  EXPECT_TRUE(std::get<Send>(*parse_words({"send", "p", "--user-msg"})->cmd).user_msg);

  EXPECT_FALSE(std::get<Ready>(*parse_words({"ready", "planner"})->cmd).once);
  EXPECT_TRUE(std::get<Ready>(*parse_words({"ready", "planner", "--once"})->cmd).once);
  EXPECT_EQ(std::get<Ready>(*parse_words({"ready", "p", "--subnet=home"})->cmd).subnet, "home");

  // Copied out of the variant, since the parse result is a temporary that is gone at the end of
  // this statement; a reference would dangle.
  auto rc = std::get<Rc>(*parse_words({"rc", "planner", "--view"})->cmd);
  EXPECT_TRUE(rc.view);
  EXPECT_FALSE(rc.take);

  // An empty command line is a successful parse that holds no command, not a refusal.
  EXPECT_FALSE(parse_words({})->cmd);
  EXPECT_TRUE(std::holds_alternative<Whoami>(*parse_words({"whoami"})->cmd));
  EXPECT_TRUE(std::holds_alternative<Qiv>(*parse_words({"qiv"})->cmd));
  EXPECT_FALSE(std::get<HowTo>(*parse_words({"how-to"})->cmd).topic);
  EXPECT_EQ(std::get<HowTo>(*parse_words({"how-to", "live"})->cmd).topic, "live");
  EXPECT_EQ(std::get<Ring>(*parse_words({"ring", "--", "-x"})->cmd).target, "-x");
  EXPECT_EQ(command_name(*parse_words({"how-to"})->cmd), "how-to");
  EXPECT_EQ(command_name(*parse_words({"rc", "x"})->cmd), "rc");
  // Built by hand, with no parsing: the name follows from the alternative held in the variant
  // alone.
  EXPECT_EQ(command_name(Cmd{Qiv{}}), "qiv");
  EXPECT_EQ(command_name(Cmd{Daemon{}}), "daemon");
}

// Help and version also come back through the error side of parse_cli, but with exit code 0
// because the user asked for them.
TEST(RootTree, HelpAndVersionStops) {
  struct Case {
    std::vector<std::string> words;
    Stop::Kind kind;
    bool long_help;
    std::string command;
  };
  // `--help` and the `help` command ask for the long page, `-h` for the short one. `help ring`
  // stops with the path of `ring`, not of `help`. In the `--help --bogus` row help wins, as
  // parsing stops before the unknown option is reached. Version rows leave long_help false.
  const Case cases[] = {
      {{"--help"}, Stop::Kind::Help, true, "qiv"},
      {{"-h"}, Stop::Kind::Help, false, "qiv"},
      {{"help"}, Stop::Kind::Help, true, "qiv"},
      {{"help", "ring"}, Stop::Kind::Help, true, "qiv ring"},
      {{"help", "grant"}, Stop::Kind::Help, true, "qiv grant"},
      {{"help", "help"}, Stop::Kind::Help, true, "qiv help"},
      {{"ring", "-h"}, Stop::Kind::Help, false, "qiv ring"},
      {{"ring", "--help"}, Stop::Kind::Help, true, "qiv ring"},
      {{"ring", "x", "--help", "--bogus"}, Stop::Kind::Help, true, "qiv ring"},
      {{"grant", "--help"}, Stop::Kind::Help, true, "qiv grant"},
      {{"--version"}, Stop::Kind::Version, false, "qiv"},
      {{"-V"}, Stop::Kind::Version, false, "qiv"},
  };
  for (const auto& c : cases) {
    auto p = parse_words(c.words);
    ASSERT_FALSE(p) << joined(c.words);
    EXPECT_EQ(p.error().kind, c.kind) << joined(c.words);
    EXPECT_EQ(p.error().exit_code(), 0) << joined(c.words);
    EXPECT_EQ(p.error().long_help, c.long_help) << joined(c.words);
    EXPECT_EQ(command_path(p.error().path), c.command) << joined(c.words);
  }
  // The text is the same plain line even with true as the second argument, where the golden test
  // without colour passes false. The number has to be updated along with the program's version.
  EXPECT_EQ(stop_text(parse_words({"-V"}).error(), true, 100), "qiv 0.13.0\n");
}

// Two kinds of tip: a near miss such as "rign" is offered the closest existing name, while a
// removed command such as "poll" is told its replacement.
TEST(RootTree, ErrorTextCarriesTipsAndUsage) {
  EXPECT_EQ(stop_text(parse_words({"rign", "x"}).error(), false, 100),
            "error: unrecognized subcommand 'rign'\n\n"
            "  tip: a similar subcommand exists: 'ring'\n\n"
            "Usage: qiv [COMMAND]\n\n"
            "For more information, try '--help'.\n");
  EXPECT_EQ(stop_text(parse_words({"poll", "x"}).error(), false, 100),
            "error: unrecognized subcommand 'poll'\n\n"
            "  tip: 'poll' was removed: use 'qiv ready --once'\n\n"
            "Usage: qiv [COMMAND]\n\n"
            "For more information, try '--help'.\n");
  // Only the tip and the usage line are checked. The usage is that of `ring`, where parsing
  // failed, and not the root's as in the two cases above.
  std::string timeout = stop_text(parse_words({"ring", "x", "--timout", "3"}).error(), false, 100);
  EXPECT_NE(timeout.find("tip: a similar argument exists: '--timeout'"), std::string::npos) << timeout;
  EXPECT_NE(timeout.find("Usage: qiv ring [OPTIONS] <TARGET>\n"), std::string::npos) << timeout;
}

// Compares the whole page, so spacing counts as well as words. Rows are alphabetical within each
// group, and descriptions start after 2 + 8 + 2 columns, 8 being the length of "endpoint", the
// longest name.
TEST(RootHelp, GoldenWithoutColour) {
  const Command& root = root_command();
  std::string help = stop_text(parse_words({"--help"}).error(), false, 100);
  // The description is taken from the tree and not repeated, so this comparison is about layout;
  // its opening words are checked separately below.
  std::string expected = std::string(root.about) +
                         "\n\n"
                         "Usage: qiv [COMMAND]\n"
                         "\n"
                         "User commands:\n"
                         "  adapter   Adapter registration: what this node can drive/launch\n"
                         "  daemon    The per-machine daemon: run, stop, or read node status\n"
                         "  grant     Consent grant store: gated capabilities held on this node\n"
                         "  help      Print this message or the help of the given subcommand(s)\n"
                         "  notif     Inspect and acknowledge notifications\n"
                         "  rc        Attach a local terminal to a broker-held endpoint PTY\n"
                         "  subnet    Subnet membership: status, create, show-code\n"
                         "  update    Self-update operations\n"
                         "\n"
                         "Agent commands:\n"
                         "  api       Harness-contract inbound surface (hook entry points)\n"
                         "  endpoint  Endpoint operations: list, lifecycle, fork, digest, access\n"
                         "  how-to    Task-oriented instructions for agents: how-to <topic>\n"
                         "  ready     Become reachable: register the perch and listen (blocks)\n"
                         "  ring      Send and block for a reply (body read from stdin)\n"
                         "  send      Send a message (body read from stdin); fire-and-forget\n"
                         "  shell     Shell instances: mint, list, drive, tear down owned surfaces\n"
                         "  whoami    Print this session's own perch id\n"
                         "\n"
                         "Options:\n"
                         "  -h, --help     Print help\n"
                         "  -V, --version  Print version\n";
  EXPECT_EQ(help, expected);
  EXPECT_TRUE(root.about.starts_with(
      "qiv — a harness-independent core for an agent ecosystem: inter-agent messaging, live-agent "
      "lifecycle, terminal hosting, P2P networking, seamless self-update. Docs: "));
  // -h and --help are the same page on the root: it has no long about.
  EXPECT_EQ(stop_text(parse_words({"-h"}).error(), false, 100), expected);
  EXPECT_EQ(stop_text(parse_words({"help"}).error(), false, 100), expected);
}

TEST(RootHelp, TreeInvariants) {
  const Command& root = root_command();
  // The order in the tree itself, which differs from the alphabetical order on the help page and
  // includes the hidden `qiv`.
  const std::vector<std::string_view> order = {"send",    "ring",  "ready", "whoami", "subnet", "how-to",
                                               "endpoint", "rc",   "grant", "adapter", "shell",  "notif",
                                               "update",  "api",   "daemon", "qiv",    "help"};
  // The loop below indexes the tree by the length of `order`, so a difference in size has to end
  // the test first.
  ASSERT_EQ(root.subcommands.size(), order.size());
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(root.subcommands[i].name, order[i]);
  // Catches a command that was renamed or dropped in the tree but is still listed as an agent
  // command.
  for (auto name : AGENT_COMMANDS) EXPECT_NE(root.find(name), nullptr) << name;
  for (const auto& c : root.subcommands) {
    // A hidden command has no row on the page, so the limits on a row do not apply to it.
    if (c.hidden) continue;
    EXPECT_EQ(c.about.find('\n'), std::string_view::npos) << c.name;
    // Indent, name column and gap take 12 columns, which leaves 68 for the description in an
    // 80-column row. size() counts bytes, so a non-ASCII character uses up more than one. The 8
    // must grow if a longer command name is added.
    EXPECT_LE(2 + 8 + 2 + c.about.size(), 80u) << c.name;
    EXPECT_FALSE(c.about.ends_with(".")) << c.name;
  }
  // The template still has its placeholders in braces, but the group headings and their rows are
  // already written out in it, so the grouping can be checked before any page is rendered.
  std::string tmpl = help_template(root);
  EXPECT_NE(tmpl.find("User commands:\n"), std::string::npos);
  EXPECT_NE(tmpl.find("Agent commands:\n"), std::string::npos);
  EXPECT_EQ(tmpl.find("  qiv "), std::string::npos);  // the hidden command is in neither group
  EXPECT_TRUE(tmpl.starts_with("{before-help}{about-with-newline}\n{usage-heading} {usage}\n\nUser commands:\n"));
  EXPECT_TRUE(tmpl.ends_with("\nOptions:\n{options}{after-help}"));
}

// The long page opens with a full sentence and a second paragraph; the short one opens with the
// line used in the root's list, without the full stop.
TEST(CommandHelp, LongAndShortAbout) {
  std::string long_help = stop_text(parse_words({"help", "ring"}).error(), false, 100);
  EXPECT_EQ(long_help,
            "Send and block for a reply (body read from stdin).\n\n"
            "The reply body is printed to stdout; gives up after --timeout seconds.\n\n"
            "Usage: qiv ring [OPTIONS] <TARGET>\n\n"
            "Arguments:\n"
            "  <TARGET>  Target perch id\n\n"
            "Options:\n"
            "      --from <FROM>        Sender id (auto-detected from session if omitted)\n"
            "      --timeout <TIMEOUT>  Seconds to wait for a reply before giving up [default: 60]\n"
            "  -h, --help               Print help (see a summary with '-h')\n");
  // Both ways of asking for the long page must give identical text.
  EXPECT_EQ(stop_text(parse_words({"ring", "--help"}).error(), false, 100), long_help);
  std::string short_help = stop_text(parse_words({"ring", "-h"}).error(), false, 100);
  EXPECT_TRUE(short_help.starts_with("Send and block for a reply (body read from stdin)\n\nUsage:"));
  // The -h row points to the other form: the short page names --help, the long page names -h.
  EXPECT_NE(short_help.find("Print help (see more with '--help')"), std::string::npos);
  // send has no second paragraph: its long help is its about text.
  EXPECT_TRUE(stop_text(parse_words({"send", "--help"}).error(), false, 100)
                  .starts_with("Send a message (body read from stdin); fire-and-forget\n\nUsage: qiv send [OPTIONS] [TARGET]\n"));
}

TEST(CommandHelp, WrappedRowsKeepSpansIntact) {
  // The --user-msg help wraps at 100 columns with a code span on the way; wrapped lines are
  // indented, so rendering strips every marker and styles the spans whole.
  std::string raw = help_text({&root_command(), root_command().find("send")}, true, 100);
  for (size_t start = 0; start < raw.size();) {
    size_t end = raw.find('\n', start);
    // Measured with utf8::length and not in bytes, so a multi-byte character does not count
    // several times. The markers are still in the line and count towards the 100.
    EXPECT_LE(utf8::length(std::string_view(raw).substr(start, end - start)), 100u);
    start = end + 1;
  }
  // A marker that lost its partner at a line break would survive rendering and be found here.
  std::string plain = helpfmt::render_markup(raw, false);
  EXPECT_EQ(plain.find('`'), std::string::npos) << plain;
}

// All four combinations: the picker needs both inputs true, and everything else falls back to
// help.
TEST(Dispatch, BareRoute) {
  EXPECT_EQ(bare_route(true, true), BareRoute::Picker);
  EXPECT_EQ(bare_route(true, false), BareRoute::Help);
  EXPECT_EQ(bare_route(false, true), BareRoute::Help);
  EXPECT_EQ(bare_route(false, false), BareRoute::Help);
}

}  // namespace
}  // namespace qiv::cli
