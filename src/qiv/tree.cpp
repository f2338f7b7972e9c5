/*
 * Declares the command tree of the `qiv` program and turns a parsed command line into a typed Cli
 * value. Each top-level command has a function that returns its declaration; kTopLevel joins them
 * into a root, and build prepares it for parse. The Matches that come back go through cli_record
 * and cmd_record, which read arguments by their id strings. parse_cli first tries a root holding
 * one command and falls back to the whole tree from root_command. The order of kTopLevel and of
 * the Cmd variants must agree, since names are looked up by variant index.
 */
#include "qiv/tree.h"

#include <algorithm>
#include <array>
#include <optional>
#include <type_traits>

#include "qiv/cli/help.h"
#include "platform/utf8.h"

#ifndef QIV_VERSION
// Used only when the build does not define a version of its own.
#define QIV_VERSION "0.13.0"
#endif
#ifndef QIV_DOCS_URL
// Has to be a string literal, also when the build supplies it: declared_root_alone joins it to the
// about text by placing the literals side by side.
#define QIV_DOCS_URL "https://qiv.dev/docs"
#endif

namespace qiv::cli {
namespace {

// The `.id` strings are the keys cmd_record reads, and the compiler does not tie the two together,
// so a renamed id has to change in both places. They can differ from the option as typed: id
// reply_to is --reply-to. The target is not marked required because --reply-to can stand in for
// it; cmd_record passes both on as optionals without checking that one is present.
Command send_command() {
  return {
      .name = "send",
      .about = "Send a message (body read from stdin); fire-and-forget",
      .args =
          {
              {.id = "target",
               .value_name = "TARGET",
               .help = "Target perch id. May be omitted when --reply-to is given"},
              {.id = "from",
               .long_name = "from",
               .value_name = "FROM",
               .help = "Sender id carried structurally as the message `from` (auto-detected from "
                       "session if omitted)"},
              {.id = "reply_to",
               .long_name = "reply-to",
               .value_name = "REPLY_TO",
               .help = "Reply to this sender; sets the target and labels output REPLIED"},
              {.id = "deferred",
               .long_name = "deferred",
               .kind = Kind::Flag,
               .help = "Spool only (deferred / hook channel) — no live wake"},
              {.id = "user_msg",
               .long_name = "user-msg",
               .kind = Kind::Flag,
               .help = "Request the `user-msg` type (the user's authority). Honored only from a "
                       "user-backed origin (a Gateway endpoint, or the local user's own CLI); an "
                       "agent-family sender is re-stamped to plain `msg` (REQ-MSG-5)"},
              {.id = "file",
               .long_name = "file",
               .value_name = "FILE",
               .help = "Instead of a message: push FILE into the transfer directory of the target "
                       "<id>@<node> on its node (resumable: run it again after a failure)"},
              {.id = "fetch",
               .long_name = "fetch",
               .value_name = "PATH",
               .help = "Instead of a message: fetch PATH from the transfer directory of the target "
                       "<id>@<node> on its node"},
              {.id = "as",
               .long_name = "as",
               .value_name = "PATH",
               .help = "With --file: the path in the target's transfer directory (default: the "
                       "file's name); with --fetch: the local file to write (default: the fetched "
                       "file's name here)"},
          },
  };
}

// Unlike in send, the target is required here. The default timeout is declared as text and goes
// through the same U64 kind as a typed value, so cmd_record reads a number either way.
Command ring_command() {
  return {
      .name = "ring",
      .about = "Send and block for a reply (body read from stdin)",
      .long_about = "The reply body is printed to stdout; gives up after --timeout seconds.",
      .args =
          {
              {.id = "target", .value_name = "TARGET", .required = true, .help = "Target perch id"},
              {.id = "from",
               .long_name = "from",
               .value_name = "FROM",
               .help = "Sender id (auto-detected from session if omitted)"},
              {.id = "timeout",
               .long_name = "timeout",
               .value_name = "TIMEOUT",
               .kind = Kind::U64,
               .default_value = "60",
               .help = "Seconds to wait for a reply before giving up"},
          },
  };
}

// Only the id is required. Whether --subnet is needed depends on how many subnets the node has,
// which the declaration cannot know, so it stays optional and reaches the Ready record as such.
Command ready_command() {
  return {
      .name = "ready",
      .about = "Become reachable: register the perch and listen (blocks)",
      .long_about = "Drains the spooled backlog first; each received message prints to stdout. With "
                    "--once, runs a single drain+receive cycle and exits.",
      .args =
          {
              {.id = "id", .value_name = "ID", .required = true, .help = "This agent's perch id"},
              {.id = "once",
               .long_name = "once",
               .kind = Kind::Flag,
               .help = "Run a single drain+receive cycle, then exit (one-shot fallback for harnesses "
                       "that cannot host a long-running listener)"},
              {.id = "subnet",
               .long_name = "subnet",
               .value_name = "SUBNET",
               .help = "Home subnet for a NEW endpoint (required on a multi-subnet node — home is "
                       "assigned at creation, never guessed)"},
          },
  };
}

Command whoami_command() {
  return {
      .name = "whoami",
      .about = "Print this session's own perch id",
      .long_about = "Resolved from $ULK_SESSION_ID / $QIV_AGENT_ID.",
  };
}

// A missing topic is valid and arrives as an empty optional in HowTo, which is how the bare form
// is told apart from a request for one topic.
Command how_to_command_node() {
  return {
      .name = "how-to",
      .about = "Task-oriented instructions for agents: `how-to <topic>`",
      .long_about = "The binary's own usage guidance, written for an agent to read and follow. Bare "
                    "`how-to` lists the topics.",
      .args = {{.id = "topic",
                .value_name = "TOPIC",
                .help = "The topic to print (omit to list available topics)"}},
  };
}

// The conflict between watching and taking control is declared on the view flag and refers to the
// other argument by its id. cmd_record relies on that declaration and copies both flags without
// comparing them.
Command rc_command() {
  return {
      .name = "rc",
      .about = "Attach a local terminal to a broker-held endpoint PTY",
      .long_about = "Connects to an qiv-hosted session and drives it as a terminal. Local is the "
                    "degenerate single-node case of the cross-node attach (one pump, loopback peer). "
                    "Detach with the **ctrl-b** prefix then `d` (`ctrl-b ctrl-b` sends a literal "
                    "ctrl-b); detaching leaves the session running on the broker. `--view` watches "
                    "read-only. Setting `QIV_RC_DEBUG_KEYS` (to anything) logs every keystroke — passwords "
                    "included — as hex on standard error; it is off unless set, so never set it for a session "
                    "whose input is secret. A right click pastes the system clipboard, read with wl-paste (Wayland), "
                    "xclip or xsel (X11) or from tmux's paste buffer when run inside tmux; with none of them a "
                    "notice says so once.",
      .args =
          {
              {.id = "id",
               .value_name = "ID",
               .required = true,
               .help = "The endpoint id whose broker-held session to attach"},
              {.id = "view",
               .long_name = "view",
               .kind = Kind::Flag,
               .conflicts = {"take"},
               .help = "Read-only: render output, forward no input"},
              {.id = "take",
               .long_name = "take",
               .kind = Kind::Flag,
               .help = "Take control: kick the current controller (a loud notice to them) and drive "
                       "(REQ-KICK-1). Use on an endpoint another node controls"},
          },
  };
}

// The verbs that used to stand at the top level, with where each went.
std::vector<Moved> moved_verbs() {
  // Pairs an old word with the full message for it. None of these words may also stand in
  // kTopLevel. Since pruned_root finds no command for them, a line such as `qiv list` is parsed
  // over the whole tree, whose root carries this list.
  return {
      {"list", "'list' moved: use 'qiv endpoint list'"},
      {"stop", "'stop' moved: use 'qiv endpoint stop'"},
      {"fork", "'fork' moved: use 'qiv endpoint fork'"},
      {"suspend", "'suspend' moved: use 'qiv endpoint suspend'"},
      {"wake", "'wake' moved: use 'qiv endpoint wake'"},
      {"shutdown", "'shutdown' moved: use 'qiv endpoint shutdown'"},
      {"rename", "'rename' moved: use 'qiv endpoint rename'"},
      {"digest", "'digest' moved: use 'qiv endpoint digest'"},
      {"access", "'access' moved: use 'qiv endpoint access'"},
      {"resources",
       "'resources' moved: use 'qiv endpoint description' (one endpoint's blurb) or 'qiv endpoint "
       "list --detail' (every visible endpoint)"},
      {"notify", "'notify' moved: use 'qiv subnet notify'"},
      {"poll", "'poll' was removed: use 'qiv ready --once'"},
      {"pair",
       "'pair' was removed: pairing is 'qiv subnet create', 'qiv subnet join' and 'qiv subnet "
       "show-code'"},
  };
}

// For a family that cannot stand alone: `qiv grant` with nothing behind it becomes the
// missing-subcommand error. T has to be named by the caller because it appears only in the return
// type; F is deduced from the record function.
template <class T, class F>
Parsed<T> family_action(const Matches& m, F record) {
  const Matches* sub = m.subcommand();
  if (!sub) return std::unexpected(missing_subcommand());
  return record(*sub);
}

// For a family that may stand alone: a bare `qiv subnet` gives an empty optional and no error,
// leaving the choice of what to do to whoever handles the record. An error from the record
// function is passed on unchanged.
template <class T, class F>
Parsed<std::optional<T>> optional_action(const Matches& m, F record) {
  const Matches* sub = m.subcommand();
  if (!sub) return std::optional<T>();
  auto r = record(*sub);
  if (!r) return std::unexpected(r.error());
  return std::optional<T>(std::move(*r));
}

// Assigns the value of an expected, or returns its error from the enclosing function. The
// expression is evaluated once, and the do/while makes the macro a single statement that needs its
// semicolon. The preprocessor splits arguments at commas outside parentheses, so a call with two
// template arguments, as in f<A, B>(m), would have to be wrapped in parentheses. It is undefined
// again after cmd_record.
#define QIV_TRY(dst, expr)                                \
  do {                                                     \
    auto try_value_ = (expr);                              \
    if (!try_value_) return std::unexpected(try_value_.error()); \
    dst = std::move(*try_value_);                          \
  } while (0)

// Builds the record for one top-level command, choosing by the matched name. A command added to
// kTopLevel needs a branch here as well, or it parses and then ends in the unknown-subcommand
// error. The families subnet, endpoint and daemon accept a bare name; grant, adapter, shell, notif
// and update demand a subcommand.
Parsed<Cmd> cmd_record(const Matches& m) {
  const std::string& n = m.name;
  if (n == "send") {
    Send r;
    r.target = m.optional_text("target");
    r.from = m.optional_text("from");
    r.reply_to = m.optional_text("reply_to");
    QIV_TRY(r.deferred, m.flag("deferred"));
    QIV_TRY(r.user_msg, m.flag("user_msg"));
    r.file = m.optional_text("file");
    r.fetch = m.optional_text("fetch");
    r.as = m.optional_text("as");
    return r;
  }
  if (n == "ring") {
    Ring r;
    QIV_TRY(r.target, m.text("target"));
    r.from = m.optional_text("from");
    QIV_TRY(r.timeout, m.u64("timeout"));
    return r;
  }
  if (n == "ready") {
    Ready r;
    QIV_TRY(r.id, m.text("id"));
    QIV_TRY(r.once, m.flag("once"));
    r.subnet = m.optional_text("subnet");
    return r;
  }
  if (n == "whoami") return Whoami{};
  if (n == "subnet") {
    Subnet r;
    QIV_TRY(r.action, optional_action<SubnetCmd>(m, subnet_record));
    return r;
  }
  if (n == "how-to") return HowTo{m.optional_text("topic")};
  if (n == "endpoint") {
    Endpoint r;
    QIV_TRY(r.action, optional_action<EndpointCmd>(m, endpoint_record));
    return r;
  }
  if (n == "rc") {
    Rc r;
    QIV_TRY(r.id, m.text("id"));
    QIV_TRY(r.view, m.flag("view"));
    QIV_TRY(r.take, m.flag("take"));
    return r;
  }
  if (n == "grant") {
    Grant r;
    QIV_TRY(r.action, family_action<GrantCmd>(m, grant_record));
    return r;
  }
  if (n == "adapter") {
    Adapter r;
    QIV_TRY(r.action, family_action<AdapterCmd>(m, adapter_record));
    return r;
  }
  if (n == "shell") {
    Shell r;
    QIV_TRY(r.action, family_action<ShellCmd>(m, shell_record));
    return r;
  }
  if (n == "notif") {
    Notif r;
    QIV_TRY(r.action, family_action<NotifCmd>(m, notif_record));
    return r;
  }
  if (n == "update") {
    Update r;
    QIV_TRY(r.action, family_action<UpdateCmd>(m, update_record));
    return r;
  }
  if (n == "api") {
    Api r;
    // Hands over the matches of `api` itself and not those of a subcommand. The record therefore
    // has args and no action, and command_words gives just "api" for it.
    QIV_TRY(r.args, api_record(m));
    return r;
  }
  if (n == "daemon") {
    Daemon r;
    QIV_TRY(r.action, optional_action<DaemonCmd>(m, daemon_record));
    return r;
  }
  if (n == "qiv") return Qiv{};
  return std::unexpected(unknown_subcommand(n));
}

#undef QIV_TRY

}  // namespace

namespace {

// The root's subcommands in their declared order (the order of the Cmd variants).
using Declare = Command (*)();
// The position in this table is the index of the matching Cmd variant: send is 0 and daemon is 14.
// Inserting or moving a row without the same change in Cmd makes command_name return a wrong name
// without a compile error. The size is fixed by hand: too many rows do not compile, while a size
// larger than the list leaves a null function that declared_root would call.
constexpr std::array<std::pair<std::string_view, Declare>, 16> kTopLevel = {{
    {"send", send_command},
    {"ring", ring_command},
    {"ready", ready_command},
    {"whoami", whoami_command},
    {"subnet", subnet_command},
    {"how-to", how_to_command_node},
    {"endpoint", endpoint_command},
    {"rc", rc_command},
    {"grant", grant_command},
    {"adapter", adapter_command},
    {"shell", shell_command},
    {"notif", notif_command},
    {"update", update_command},
    {"api", api_command},
    {"daemon", daemon_command},
    {"qiv", [] { return Command{.name = "qiv", .hidden = true}; }},
}};

// The root without its subcommands.
Command declared_root_alone() {
  // Shared by the pruned and the whole root, so both have the same name, version and moved words.
  return {
      .name = "qiv",
      .about = "qiv — a harness-independent core for an agent ecosystem: inter-agent messaging, "
               "live-agent lifecycle, terminal hosting, P2P networking, seamless self-update. Docs: " QIV_DOCS_URL,
      .moved = moved_verbs(),
      .version = QIV_VERSION,
  };
}

// The root with only the top-level command `word`, when one has that name: enough to parse
// a command line that names it and parses cleanly, at a fraction of the whole tree's cost
// (every hook call is a fresh process that would otherwise build all of it).
const Command* pruned_root(std::string_view word) {
  // Built at most once per process and kept, because the returned pointer refers to it. It holds
  // the first command found: after a call for "send", a call for "ring" gets a null pointer and
  // parse_cli uses the whole tree. The kept tree is not replaced, so pointers given out earlier
  // stay valid.
  static std::optional<Command> pruned;
  if (pruned) return pruned->subcommands.front().name == word ? &*pruned : nullptr;
  for (const auto& [name, declare] : kTopLevel) {
    if (name != word) continue;
    Command root = declared_root_alone();
    root.subcommands.push_back(declare());
    pruned = build(std::move(root));
    return &*pruned;
  }
  return nullptr;
}

}  // namespace

// The whole tree as declared, before build has run on it; use root_command for the finished one.
// Each call runs all the declaring functions again.
Command declared_root() {
  Command root = declared_root_alone();
  for (const auto& [name, declare] : kTopLevel) root.subcommands.push_back(declare());
  return root;
}

// Goes through root_command and not the pruned tree, where the only command always has index 0.
// The returned view stays valid because that root lives until the program ends.
std::string_view command_name(const Cmd& cmd) {
  // The variants stand in the declared order of the root's subcommands.
  return root_command().subcommands.at(cmd.index()).name;
}

namespace {

// The variants of a family record stand in the declared order of its subcommands.
template <class... T>
const Command& chosen(const Command& family, const std::variant<T...>& action) {
  // `at` throws if the variant has more alternatives than the family has subcommands; a mere
  // difference in order goes unnoticed and gives the wrong name.
  return family.subcommands.at(action.index());
}

// Appends the name of the chosen subcommand with a space before it, then goes one level deeper
// where an endpoint action holds an action of its own. Access always has one, Description only
// sometimes. The type test is made at compile time, so the other families never instantiate the
// inner lookups. A new nested family needs its own line here.
template <class A>
void add_words(std::string& words, const Command& family, const A& action) {
  const Command& sub = chosen(family, action);
  words += " " + std::string(sub.name);
  if constexpr (std::is_same_v<A, EndpointCmd>) {
    if (const auto* access = std::get_if<endpoint_cmd::Access>(&action)) add_words(words, sub, access->action);
    if (const auto* d = std::get_if<endpoint_cmd::Description>(&action); d && d->action)
      add_words(words, sub, *d->action);
  }
}

}  // namespace

std::string command_words(const Cmd& cmd) {
  const Command& top = root_command().subcommands.at(cmd.index());
  std::string words(top.name);
  std::visit(
      [&](const auto& c) {
        // Sorts the records by shape at compile time: an optional action, a plain action variant,
        // or neither. A bare `qiv endpoint` gives "endpoint", the same with an access action gives
        // "endpoint access" and the word of that action, and a Ready record gives "ready".
        if constexpr (requires { c.action.has_value(); }) {
          if (c.action) add_words(words, top, *c.action);
        } else if constexpr (requires { c.action.index(); }) {
          add_words(words, top, c.action);
        }
      },
      cmd);
  return words;
}

// Builds the whole tree on first use and keeps it for the rest of the process. Callers may hold
// references and pointers into it, as parse_cli does in a Stop.
const Command& root_command() {
  static const Command root = [] {
    Command c = build(declared_root());
    // Computed from the local tree, since the static is still being initialised at this point; a
    // call to root_command from inside help_template would enter that initialisation again.
    c.help_template = help_template(c);
    return c;
  }();
  return root;
}

// Splits the visible commands into those listed in AGENT_COMMANDS and the rest, sorts each group
// by name and formats them as two lists. A command is a user command unless it is listed, so a new
// one shows up under "User commands" by default. Hidden ones appear in neither.
std::string help_template(const Command& root) {
  using Entry = std::pair<std::string, std::string>;
  std::vector<Entry> user, agent;
  for (const auto& c : root.subcommands) {
    if (c.hidden) continue;
    Entry e{std::string(c.name), std::string(c.about)};
    bool is_agent = std::find(AGENT_COMMANDS.begin(), AGENT_COMMANDS.end(), c.name) != AGENT_COMMANDS.end();
    (is_agent ? agent : user).push_back(std::move(e));
  }
  std::sort(user.begin(), user.end());
  std::sort(agent.begin(), agent.end());
  // One width for both groups, so that the descriptions start in the same column in both lists.
  size_t width = 0;
  for (const auto* group : {&user, &agent})
    for (const auto& e : *group) width = std::max(width, utf8::length(e.first));
  // The two groups are spliced in by hand: the template's own {fields} stay for the parser.
  return "{before-help}{about-with-newline}\n{usage-heading} {usage}\n\nUser commands:\n" +
         format_command_entries(width, user) + "\nAgent commands:\n" + format_command_entries(width, agent) +
         "\nOptions:\n{options}{after-help}";
}

// A command line without a subcommand is valid here and leaves cmd unset. Only an error from
// cmd_record is passed on.
Parsed<Cli> cli_record(const Matches& root) {
  Cli cli;
  if (const Matches* sub = root.subcommand()) {
    auto cmd = cmd_record(*sub);
    if (!cmd) return std::unexpected(cmd.error());
    cli.cmd = std::move(*cmd);
  }
  return cli;
}

std::expected<Cli, Stop> parse_cli(const std::vector<std::string>& argv) {
  // A line that names a top-level command and parses cleanly needs only that command's
  // subtree. Anything else (help, a version, an error, a suggestion) is parsed again over
  // the whole tree, so what it prints does not depend on this shortcut.
  if (argv.size() > 1)
    if (const Command* pruned = pruned_root(argv[1])) {
      // Three conditions must hold for the short path: the line parses, it names a subcommand and
      // its record can be built. If one fails, the result is dropped without a message and the
      // line is parsed again below. The pruned root has no help template and knows no sibling
      // commands, so text made from it would differ from that of the whole tree.
      if (auto m = parse(*pruned, argv))
        if (m->subcommand())
          if (auto cli = cli_record(*m)) return std::move(*cli);
    }
  const Command& root = root_command();
  auto m = parse(root, argv);
  if (!m) return std::unexpected(std::move(m.error()));
  auto cli = cli_record(*m);
  if (!cli) {
    // A line can parse and still fail to become a record, for example `qiv grant` if the parser
    // itself lets the bare family through. That error has only a message, so it is wrapped in a
    // Stop that points at the root.
    Stop s;
    s.path = {&root};
    s.message = cli.error().message;
    return std::unexpected(std::move(s));
  }
  return std::move(*cli);
}

}  // namespace qiv::cli
