// The family trees: what every command line of each family parses to, what it is refused
// with, the listing order of the family help pages and the record-building fallbacks.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/utf8.h"
#include "qiv/cli/help.h"
#include "qiv/tree.h"

namespace qiv::cli {
namespace {

using Words = std::vector<std::string>;

// Serves as the label in failure messages, and in the refusal test also as the expected command
// path, so the separator has to be exactly one space.
std::string joined(const Words& words) {
  std::string s;
  for (const auto& w : words) s += (s.empty() ? "" : " ") + w;
  return s;
}

// Puts the program name in front as argv[0], so the case tables start at the family name. The name
// matters to the tests too: it begins the command paths and usage lines they compare.
std::expected<Cli, Stop> parse_words(Words words) {
  words.insert(words.begin(), "qiv");
  return parse_cli(words);
}

// Each case's words parse to the top-level command `Top` whose action equals the record.
template <class Top, class Action>
void expect_actions(const std::vector<std::pair<Words, Action>>& cases) {
  // The ASSERT macros below return from this function alone: a failure skips the rest of the table
  // but not the code after the call in the test. They also need the function to return void.
  for (const auto& [words, expected] : cases) {
    auto r = parse_words(words);
    // On failure the full text the user would have seen is printed next to the words, which tells
    // a refused row apart from one that parsed to the wrong record.
    ASSERT_TRUE(r) << joined(words) << "\n" << stop_text(r.error(), false, 100);
    // A successful parse may still carry no command, so the optional is checked before it is
    // dereferenced.
    ASSERT_TRUE(r->cmd) << joined(words);
    // get_if gives null when the words led to another top-level command, so a wrong family is
    // reported and does not throw.
    const Top* top = std::get_if<Top>(&*r->cmd);
    ASSERT_NE(top, nullptr) << joined(words);
    // Compares with the record's own equality, which covers the chosen action as well as its
    // fields. An option left out must therefore be std::nullopt in the table; an empty string
    // would not match it.
    EXPECT_TRUE(top->action == expected) << joined(words);
  }
}

TEST(GrantTree, Parses) {
  namespace g = grant_cmd;
  // Both template arguments are spelled out because neither can be deduced: Top appears in no
  // parameter, and a braced list gives no type for Action. The rows put --qualifier before and
  // after the positionals, and in its "=" form, and must give the same record.
  expect_actions<Grant, GrantCmd>({
      {{"grant", "add", "spawn-shell", "planner", "--qualifier", "OsNotify"},
       g::Add{"spawn-shell", "planner", "OsNotify"}},
      {{"grant", "add", "--qualifier=OsNotify", "spawn-shell", "planner"}, g::Add{"spawn-shell", "planner", "OsNotify"}},
      {{"grant", "add", "owner-shutdown", "planner"}, g::Add{"owner-shutdown", "planner", std::nullopt}},
      {{"grant", "revoke", "spawn-shell", "planner"}, g::Revoke{"spawn-shell", "planner", std::nullopt}},
      {{"grant", "revoke", "spawn-shell", "planner", "--qualifier", "q"}, g::Revoke{"spawn-shell", "planner", "q"}},
      {{"grant", "list"}, g::List{}},
      {{"grant", "list", "planner"}, g::List{"planner"}},
  });
}

TEST(NotifTree, Parses) {
  // The notification id keeps its colon and stays one string; nothing is split or checked at this
  // stage.
  expect_actions<Notif, NotifCmd>({
      {{"notif", "list", "--subnet", "home"}, notif_cmd::List{"home"}},
      {{"notif", "list"}, notif_cmd::List{}},
      {{"notif", "dismiss", "09ef831e:42"}, notif_cmd::Dismiss{"09ef831e:42"}},
  });
}

TEST(UpdateTree, Parses) {
  // Channel and tag are independent and both optional, so a bare fetch is valid. The fields are
  // filled by position, so swapping them in the record would break the first fetch row.
  expect_actions<Update, UpdateCmd>({
      {{"update", "apply"}, update_cmd::Apply{}},
      {{"update", "fetch", "--channel", "beta", "--tag", "v0.3.1"}, update_cmd::Fetch{"beta", "v0.3.1"}},
      {{"update", "fetch"}, update_cmd::Fetch{}},
      {{"update", "status"}, update_cmd::Status{}},
      {{"update", "status", "ab12"}, update_cmd::Status{"ab12"}},
  });
}

TEST(DaemonTree, Parses) {
  namespace d = daemon_cmd;
  // The action type is optional here: a bare "daemon" parses to std::nullopt, whereas grant,
  // notif, update, adapter and shell are refused without a subcommand. A bare brain gets its
  // defaults, generation 0 and reason "cold". 18446744073709551615 is the largest 64-bit unsigned
  // value; one more is refused in the table of usage errors.
  expect_actions<Daemon, std::optional<DaemonCmd>>({
      {{"daemon"}, std::nullopt},
      {{"daemon", "run"}, d::Run{false}},
      {{"daemon", "run", "--detached"}, d::Run{true}},
      {{"daemon", "start"}, d::Start{}},
      {{"daemon", "stop"}, d::Stop{}},
      {{"daemon", "status"}, d::Status{}},
      {{"daemon", "brain"}, d::Brain{0, "cold"}},
      {{"daemon", "brain", "--generation", "4", "--start-reason", "update"}, d::Brain{4, "update"}},
      {{"daemon", "brain", "--start-reason", "sideways"}, d::Brain{0, "sideways"}},  // kept as typed
      {{"daemon", "brain", "--generation", "18446744073709551615"}, d::Brain{18446744073709551615u, "cold"}},
  });
}

TEST(SubnetTree, Parses) {
  namespace s = subnet_cmd;
  // The nodes of a revoke keep the order typed, and the flag between two of them does not split
  // the list: "bb --force-rotate-seed aa" gives bb, aa. The join code is held as text, so the
  // leading zero of "012345" survives. The name is optional for status, show-code and join, but
  // create, leave, detach and attach insist on it.
  expect_actions<Subnet, std::optional<SubnetCmd>>({
      {{"subnet"}, std::nullopt},
      {{"subnet", "status"}, s::Status{}},
      {{"subnet", "status", "home"}, s::Status{"home", false}},
      {{"subnet", "status", "home", "--nodes"}, s::Status{"home", true}},
      {{"subnet", "create", "home"}, s::Create{"home"}},
      {{"subnet", "show-code"}, s::ShowCode{}},
      {{"subnet", "show-code", "home"}, s::ShowCode{"home"}},
      {{"subnet", "join"}, s::Join{}},
      {{"subnet", "join", "home"}, s::Join{"home", std::nullopt}},
      {{"subnet", "join", "home", "--code", "012345"}, s::Join{"home", "012345"}},
      {{"subnet", "detach", "home"}, s::Detach{"home", false}},
      {{"subnet", "attach", "home", "--save"}, s::Attach{"home", true}},
      {{"subnet", "leave", "home"}, s::Leave{"home"}},
      {{"subnet", "prune", "09ef831e"}, s::Prune{"09ef831e"}},
      {{"subnet", "revoke", "09ef831e"}, s::Revoke{{"09ef831e"}, false}},
      {{"subnet", "revoke", "aa", "bb", "--force-rotate-seed"}, s::Revoke{{"aa", "bb"}, true}},
      {{"subnet", "revoke", "bb", "--force-rotate-seed", "aa"}, s::Revoke{{"bb", "aa"}, true}},
      {{"subnet", "notify"}, s::Notify{}},
      {{"subnet", "notify", "build is green", "--target", "work", "--from", "planner"},
       s::Notify{"build is green", "work", "planner"}},
  });
}

TEST(EndpointTree, Parses) {
  namespace e = endpoint_cmd;
  // Ids such as "home:x@laptop" pass through as one string, so taking them apart is left to later
  // code. Access and Description each wrap a second level of verbs: a bare "description" is
  // accepted and holds none, while a bare "access" is refused. An empty description text is a
  // value like any other and differs from a missing one, which is a usage error. Run names its
  // fields because most rows set just a few of them.
  expect_actions<Endpoint, std::optional<EndpointCmd>>({
      {{"endpoint"}, std::nullopt},
      {{"endpoint", "list"}, e::List{}},
      {{"endpoint", "list", "--subnet", "home", "--detail"}, e::List{"home", true}},
      {{"endpoint", "run"}, e::Run{}},
      {{"endpoint", "run", "--adapter", "claude-qiv:work", "--id", "planner", "--resume", "s1", "--view"},
       e::Run{.adapter = "claude-qiv:work", .id = "planner", .resume = "s1", .view = true}},
      {{"endpoint", "run", "--adapter", "claude-qiv", "--id", "planner", "--create", "--start"},
       e::Run{.adapter = "claude-qiv", .id = "planner", .create = true, .start = true}},
      {{"endpoint", "run", "--attach"}, e::Run{.attach = true}},
      {{"endpoint", "fork", "a", "b", "--subnet", "work"}, e::Fork{"a", "b", "work", false}},
      {{"endpoint", "fork", "--subnet", "work", "a", "b", "--delete-source"}, e::Fork{"a", "b", "work", true}},
      {{"endpoint", "fork", "a", "--subnet=work", "b"}, e::Fork{"a", "b", "work", false}},
      {{"endpoint", "suspend", "x"}, e::Suspend{"x"}},
      {{"endpoint", "suspend", "x@laptop"}, e::Suspend{"x@laptop"}},
      {{"endpoint", "wake", "home:x@laptop"}, e::Wake{"home:x@laptop"}},
      {{"endpoint", "shutdown"}, e::Shutdown{}},
      {{"endpoint", "shutdown", "x"}, e::Shutdown{"x"}},
      {{"endpoint", "stop", "x"}, e::Stop{"x"}},
      {{"endpoint", "rename", "old", "new"}, e::Rename{"old", "new"}},
      {{"endpoint", "purge", "x"}, e::Purge{"x", false, false}},
      {{"endpoint", "purge", "x", "--yes", "--force"}, e::Purge{"x", true, true}},
      {{"endpoint", "digest", "x", "--follow", "--json"}, e::Digest{"x", true, true}},
      {{"endpoint", "digest", "x"}, e::Digest{"x", false, false}},
      {{"endpoint", "access", "allow", "e", "aa11"}, e::Access{access_cmd::Allow{"e", "aa11"}}},
      {{"endpoint", "access", "revoke", "e", "aa11"}, e::Access{access_cmd::Revoke{"e", "aa11"}}},
      {{"endpoint", "access", "open", "e"}, e::Access{access_cmd::Open{"e"}}},
      {{"endpoint", "access", "list"}, e::Access{access_cmd::List{}}},
      {{"endpoint", "access", "list", "e"}, e::Access{access_cmd::List{"e"}}},
      {{"endpoint", "description"}, e::Description{}},
      {{"endpoint", "description", "set", "rust builds", "--id", "x"},
       e::Description{description_cmd::Set{"rust builds", "x"}}},
      {{"endpoint", "description", "set", ""}, e::Description{description_cmd::Set{"", std::nullopt}}},
      {{"endpoint", "description", "show"}, e::Description{description_cmd::Show{}}},
      {{"endpoint", "description", "show", "x"}, e::Description{description_cmd::Show{"x"}}},
      {{"endpoint", "role"}, e::Role{}},
      {{"endpoint", "role", "--overwrite", "role.md"}, e::Role{std::nullopt, "role.md"}},
      {{"endpoint", "role", "--id", "x"}, e::Role{"x", std::nullopt}},
      {{"endpoint", "role", "--overwrite", "/tmp/r\xff.md"}, e::Role{std::nullopt, "/tmp/r\xff.md"}},  // a path, unchecked
  });
}

TEST(AdapterTree, Parses) {
  namespace a = adapter_cmd;
  // The sources of "add" are not declared as conflicting: a path together with --github parses,
  // and so does an add with no source at all, so parsing does not judge the combination. In "use
  // --clear claude" the flag takes no value and "claude" is the target. Names with a profile, such
  // as "claude-qiv:work", stay one string.
  expect_actions<Adapter, AdapterCmd>({
      {{"adapter", "add", "C:/adapters/mock"}, a::Add{.path = "C:/adapters/mock"}},
      {{"adapter", "add", "--github", "user/repo"}, a::Add{.github = "user/repo"}},
      {{"adapter", "add", "--release", "user/repo", "--tag", "v1.0.0"}, a::Add{.release = "user/repo", .tag = "v1.0.0"}},
      {{"adapter", "add", "C:/adapters/mock", "--github", "user/repo"},
       a::Add{.path = "C:/adapters/mock", .github = "user/repo"}},
      {{"adapter", "add", "--tag", "v1", "--asset", "x.qiv"}, a::Add{.tag = "v1", .asset = "x.qiv"}},
      {{"adapter", "add"}, a::Add{}},
      {{"adapter", "remove", "mock-shell", "--force"}, a::Remove{"mock-shell", true}},
      {{"adapter", "remove", "mock-shell"}, a::Remove{"mock-shell", false}},
      {{"adapter", "list"}, a::List{}},
      {{"adapter", "create-profile", "claude-qiv", "work", "--from", "o.toml"},
       a::CreateProfile{"claude-qiv", "work", "o.toml"}},
      {{"adapter", "create-profile", "claude-qiv", "work"}, a::CreateProfile{"claude-qiv", "work", std::nullopt}},
      {{"adapter", "delete-profile", "claude-qiv", "work"}, a::DeleteProfile{"claude-qiv", "work"}},
      {{"adapter", "get-string", "claude-qiv", "hook.additionalContext"},
       a::GetString{"claude-qiv", "hook.additionalContext"}},
      {{"adapter", "digest-proof", "claude-qiv", "--sample", "log.jsonl"},
       a::DigestProof{"claude-qiv", "log.jsonl", std::nullopt}},
      {{"adapter", "translate-proof", "claude-qiv", "--event", "<EVENT type=\"msg\"/>"},
       a::TranslateProof{"claude-qiv", "<EVENT type=\"msg\"/>", std::nullopt}},
      {{"adapter", "translate-proof", "claude-qiv", "--event", "<EVENT type=\"msg\"/>", "--session", "sessA"},
       a::TranslateProof{"claude-qiv", "<EVENT type=\"msg\"/>", "sessA"}},
      {{"adapter", "set-string", "claude-qiv:work", "base", "overridden"},
       a::SetString{"claude-qiv:work", "base", "overridden"}},
      {{"adapter", "update"}, a::Update{}},
      {{"adapter", "update", "mock"}, a::Update{"mock"}},
      {{"adapter", "update", "--allow-unsigned"}, a::Update{std::nullopt, true}},
      {{"adapter", "use", "claude-qiv"}, a::Use{"claude-qiv", false}},
      {{"adapter", "use", "--clear", "claude"}, a::Use{"claude", true}},
  });
}

TEST(ShellTree, Parses) {
  namespace s = shell_cmd;
  // The cmd rows fix how the trailing words share the line with --owner. After "move" the option
  // is still recognised, giving {move, left, 3} with owner "o"; behind "--" the same words belong
  // to the operation and the owner stays unset. A cmd without any operation and a send with
  // neither text nor file parse as well; shell_usage_error catches those afterwards.
  expect_actions<Shell, ShellCmd>({
      {{"shell", "spawn", "mock-shell", "--alias", "pad", "--owner", "o"}, s::Spawn{"mock-shell", "pad", "o"}},
      {{"shell", "spawn", "mock-shell"}, s::Spawn{"mock-shell", std::nullopt, std::nullopt}},
      {{"shell", "list"}, s::List{}},
      {{"shell", "list", "--owner", "o"}, s::List{"o"}},
      {{"shell", "teardown", "mock-shell-1"}, s::Teardown{"mock-shell-1", std::nullopt}},
      {{"shell", "relink", "pad"}, s::Relink{"pad", std::nullopt}},
      {{"shell", "rename", "mock-shell-1", "pad"}, s::Rename{"mock-shell-1", "pad", std::nullopt}},
      {{"shell", "cmd", "pad", "move", "north", "3"}, s::Cmd{"pad", {"move", "north", "3"}, std::nullopt}},
      {{"shell", "cmd", "pad", "move", "left", "3", "--owner", "o"}, s::Cmd{"pad", {"move", "left", "3"}, "o"}},
      {{"shell", "cmd", "pad", "move", "--", "--owner", "o"}, s::Cmd{"pad", {"move", "--owner", "o"}, std::nullopt}},
      {{"shell", "cmd", "--owner", "o", "pad", "move", "-1"}, s::Cmd{"pad", {"move", "-1"}, "o"}},
      {{"shell", "cmd", "pad", "--owner", "o", "move"}, s::Cmd{"pad", {"move"}, "o"}},
      {{"shell", "cmd", "pad"}, s::Cmd{"pad", {}, std::nullopt}},
      {{"shell", "drive", "pad", "--type", "stick", "x=0.7,y=-0.2"}, s::Drive{"pad", "stick", "x=0.7,y=-0.2", std::nullopt}},
      {{"shell", "tunnel", "pad", "send"}, s::Tunnel{"pad", "send", std::nullopt}},
      {{"shell", "tunnel", "pad", "Recv"}, s::Tunnel{"pad", "Recv", std::nullopt}},  // judged by the handler
      {{"shell", "send", "pad", "hello", "--file", "map.png"}, s::Send{"pad", "hello", "map.png", std::nullopt}},
      {{"shell", "send", "pad"}, s::Send{"pad", std::nullopt, std::nullopt, std::nullopt}},
  });
}

// The message is matched as a prefix, so a row may leave out the tail. The row for
// 18446744073709551616 does so: it stops after the quoted value and leaves the reason open.
struct Refusal {
  Words words;
  std::string message_start;  // "" for the family's help shown as a usage error
};

// Two kinds of refusal share exit code 2. A missing required subcommand shows that level's help
// page as an error, and anything else gives a one-off message. The rows also pin the form of the
// message, since it is built from the declared value names and not from the ids.
TEST(FamilyTrees, RefusedAsUsageErrors) {
  // Missing arguments are listed one per line in declared order, each in its own form: <AGENT>,
  // <NODES>... or --subnet <SUBNET>. For a conflict the option typed first leads the sentence, so
  // swapping --create and --resume swaps the message; with --start --attach --view the first two
  // are the pair reported. A flag given a value with "=" is refused whatever the value, and a
  // dashed word in a positional's place counts as an unknown argument.
  const std::vector<Refusal> refused = {
      // Bare families with a required action, and the required nested level.
      {{"grant"}, ""},
      {{"notif"}, ""},
      {{"update"}, ""},
      {{"adapter"}, ""},
      {{"shell"}, ""},
      {{"endpoint", "access"}, ""},
      // grant / notif
      {{"grant", "add", "spawn-shell"}, "the following required arguments were not provided:\n  <AGENT>"},
      {{"grant", "add"}, "the following required arguments were not provided:\n  <CAPABILITY>\n  <AGENT>"},
      {{"grant", "list", "a", "b"}, "unexpected argument 'b' found"},
      {{"grant", "add", "c", "a", "--qualifier", "x", "--qualifier", "y"},
       "the argument '--qualifier <QUALIFIER>' cannot be used multiple times"},
      {{"grant", "show"}, "unrecognized subcommand 'show'"},
      {{"notif", "dismiss"}, "the following required arguments were not provided:\n  <NOTIF_ID>"},
      {{"notif", "list", "--subnet"}, "a value is required for '--subnet <SUBNET>' but none was supplied"},
      {{"notif", "dismiss", "\xff"}, "invalid UTF-8 was detected in one or more arguments"},
      // update / daemon
      {{"update", "fetch", "--tag", "a", "--tag", "b"}, "the argument '--tag <TAG>' cannot be used multiple times"},
      {{"update", "apply", "now"}, "unexpected argument 'now' found"},
      {{"daemon", "restart"}, "unrecognized subcommand 'restart'"},
      {{"daemon", "brain", "--generation", "x"},
       "invalid value 'x' for '--generation <GENERATION>': invalid digit found in string"},
      {{"daemon", "brain", "--generation", "18446744073709551616"}, "invalid value '18446744073709551616'"},
      {{"daemon", "run", "--detached=yes"}, "unexpected value 'yes' for '--detached' found"},
      {{"daemon", "run", "--detached", "--detached"}, "the argument '--detached' cannot be used multiple times"},
      // subnet
      {{"subnet", "create"}, "the following required arguments were not provided:\n  <NAME>"},
      {{"subnet", "leave"}, "the following required arguments were not provided:\n  <NAME>"},
      {{"subnet", "detach"}, "the following required arguments were not provided:\n  <NAME>"},
      {{"subnet", "attach", "--save"}, "the following required arguments were not provided:\n  <NAME>"},
      {{"subnet", "prune"}, "the following required arguments were not provided:\n  <NODE>"},
      {{"subnet", "revoke"}, "the following required arguments were not provided:\n  <NODES>..."},
      {{"subnet", "revoke", "--force-rotate-seed"}, "the following required arguments were not provided:\n  <NODES>..."},
      {{"subnet", "status", "--subnet", "home"}, "unexpected argument '--subnet' found"},
      {{"subnet", "status", "a", "b"}, "unexpected argument 'b' found"},
      {{"subnet", "status", "--nodes=1"}, "unexpected value '1' for '--nodes' found"},
      {{"subnet", "pair"}, "unrecognized subcommand 'pair'"},
      // endpoint
      {{"endpoint", "list", "--local"}, "unexpected argument '--local' found"},
      {{"endpoint", "fork", "a", "b"}, "the following required arguments were not provided:\n  --subnet <SUBNET>"},
      {{"endpoint", "fork", "a", "--subnet", "s"}, "the following required arguments were not provided:\n  <NEW_ID>"},
      {{"endpoint", "rename", "a"}, "the following required arguments were not provided:\n  <NEW_ID>"},
      {{"endpoint", "suspend"}, "the following required arguments were not provided:\n  <ID>"},
      {{"endpoint", "wake"}, "the following required arguments were not provided:\n  <ID>"},
      {{"endpoint", "stop"}, "the following required arguments were not provided:\n  <ID>"},
      {{"endpoint", "purge", "--yes"}, "the following required arguments were not provided:\n  <ID>"},
      {{"endpoint", "digest", "--json"}, "the following required arguments were not provided:\n  <ID>"},
      {{"endpoint", "access", "allow", "e"}, "the following required arguments were not provided:\n  <NODE>"},
      {{"endpoint", "access", "revoke", "e"}, "the following required arguments were not provided:\n  <NODE>"},
      {{"endpoint", "access", "allow"}, "the following required arguments were not provided:\n  <ENDPOINT>\n  <NODE>"},
      {{"endpoint", "access", "open"}, "the following required arguments were not provided:\n  <ENDPOINT>"},
      {{"endpoint", "access", "close", "e"}, "unrecognized subcommand 'close'"},
      {{"endpoint", "description", "set"}, "the following required arguments were not provided:\n  <TEXT>"},
      {{"endpoint", "description", "clear"}, "unrecognized subcommand 'clear'"},
      {{"endpoint", "run", "--create", "--resume", "s1"}, "the argument '--create' cannot be used with '--resume <RESUME>'"},
      {{"endpoint", "run", "--resume", "s1", "--create"}, "the argument '--resume <RESUME>' cannot be used with '--create'"},
      {{"endpoint", "run", "--start", "--attach"}, "the argument '--start' cannot be used with '--attach'"},
      {{"endpoint", "run", "--view", "--start"}, "the argument '--view' cannot be used with '--start'"},
      {{"endpoint", "run", "--attach", "--view"}, "the argument '--attach' cannot be used with '--view'"},
      {{"endpoint", "run", "--start", "--attach", "--view"}, "the argument '--start' cannot be used with '--attach'"},
      {{"endpoint", "list", "--subnet"}, "a value is required for '--subnet <SUBNET>' but none was supplied"},
      {{"endpoint", "digest", "x", "--json=true"}, "unexpected value 'true' for '--json' found"},
      {{"endpoint", "stop", "x", "--id", "y"}, "unexpected argument '--id' found"},
      {{"endpoint", "resources"}, "unrecognized subcommand 'resources'"},
      // adapter
      {{"adapter", "add", "a", "b"}, "unexpected argument 'b' found"},
      {{"adapter", "list", "x"}, "unexpected argument 'x' found"},
      {{"adapter", "remove"}, "the following required arguments were not provided:\n  <NAME>"},
      {{"adapter", "translate-proof", "claude-qiv"},
       "the following required arguments were not provided:\n  --event <EVENT>"},
      {{"adapter", "use", "--clear"}, "the following required arguments were not provided:\n  <TARGET>"},
      {{"adapter", "set-string", "a:b", "k"}, "the following required arguments were not provided:\n  <VALUE>"},
      {{"adapter", "get-string", "a"}, "the following required arguments were not provided:\n  <KEY>"},
      {{"adapter", "create-profile", "a"}, "the following required arguments were not provided:\n  <NAME>"},
      {{"adapter", "digest-proof"}, "the following required arguments were not provided:\n  <OPTION>"},
      {{"adapter", "add", "--path", "x"}, "unexpected argument '--path' found"},
      // shell
      {{"shell", "spawn"}, "the following required arguments were not provided:\n  <ADAPTER>"},
      {{"shell", "rename", "pad"}, "the following required arguments were not provided:\n  <ALIAS>"},
      {{"shell", "drive", "pad", "x=0.7"}, "the following required arguments were not provided:\n  --type <DRIVE_TYPE>"},
      {{"shell", "drive", "pad", "--type", "stick"}, "the following required arguments were not provided:\n  <PAYLOAD>"},
      {{"shell", "tunnel", "pad"}, "the following required arguments were not provided:\n  <DIRECTION>"},
      {{"shell", "teardown"}, "the following required arguments were not provided:\n  <SHELL_REF>"},
      {{"shell", "relink"}, "the following required arguments were not provided:\n  <SHELL_REF>"},
      {{"shell", "send"}, "the following required arguments were not provided:\n  <SHELL_REF>"},
      {{"shell", "cmd"}, "the following required arguments were not provided:\n  <SHELL_REF>"},
      {{"shell", "cmd", "-x"}, "unexpected argument '-x' found"},
      {{"shell", "teardown", "a", "b"}, "unexpected argument 'b' found"},
      {{"shell", "send", "pad", "-hi"}, "unexpected argument '-hi' found"},
      {{"shell", "drive", "pad", "--drive-type", "x", "p"}, "unexpected argument '--drive-type' found"},
      {{"shell", "list", "--owner", "a", "--owner", "b"}, "the argument '--owner <OWNER>' cannot be used multiple times"},
      {{"shell", "persistent", "pad"}, "unrecognized subcommand 'persistent'"},
  };
  for (const auto& r : refused) {
    auto p = parse_words(r.words);
    // Has to stop the test here, because error() must not be called on a result that holds a
    // value.
    ASSERT_FALSE(p.has_value()) << joined(r.words);
    const Stop& s = p.error();
    EXPECT_EQ(s.exit_code(), 2) << joined(r.words);
    // An empty prefix would match any message, so it is used as the marker for the help case and
    // checked by kind instead.
    if (r.message_start.empty()) {
      EXPECT_EQ(s.kind, Stop::Kind::Help) << joined(r.words);
      // as_error tells this page from one asked for with -h, which has the same kind.
      EXPECT_TRUE(s.as_error) << joined(r.words);
      // Works because the words of these rows are command names alone: "endpoint access" must give
      // the path "qiv endpoint access".
      EXPECT_EQ(command_path(s.path), "qiv " + joined(r.words));
    } else {
      EXPECT_EQ(s.kind, Stop::Kind::Error) << joined(r.words);
      EXPECT_TRUE(s.message.starts_with(r.message_start)) << joined(r.words) << ": " << s.message;
    }
  }
}

// The subcommand names of a help page's "Commands:" section, in the order listed.
std::vector<std::string> listed(const Words& help_words) {
  auto p = parse_words(help_words);
  EXPECT_FALSE(p);
  // The EXPECT above records the failure without leaving the function, so this return keeps
  // error() from being read on a successful parse.
  if (p) return {};
  std::string text = stop_text(p.error(), false, 100);
  std::vector<std::string> names;
  size_t at = text.find("\nCommands:\n");
  // A page without subcommands has no such section and yields an empty list, which then fails the
  // comparison with the expected names.
  if (at == std::string::npos) return names;
  // 11 is the length of the heading with the newline on either side, so this is the start of the
  // first row.
  size_t line = at + 11;
  // The section ends at the first blank line, which is where a row would begin with a newline.
  while (line < text.size() && text[line] != '\n') {
    size_t end = text.find('\n', line);
    std::string_view row(text.data() + line, end - line);
    // A row that names a command is indented by exactly two spaces; wrapped help text is indented
    // further and is skipped. For "  run     Run the..." the next space is at 5, so three
    // characters from position 2 are taken: "run".
    if (row.starts_with("  ") && row[2] != ' ') names.emplace_back(row.substr(2, row.find(' ', 2) - 2));
    line = end + 1;
  }
  return names;
}

TEST(FamilyHelp, ListingOrder) {
  using Names = std::vector<std::string>;
  // The order is that of the declarations, not alphabetical, with the supplied "help" at the end.
  // Moving a command in its family tree changes the page and has to be matched here.
  EXPECT_EQ(listed({"endpoint", "--help"}),
            (Names{"list", "run", "fork", "suspend", "wake", "shutdown", "stop", "rename", "purge", "digest", "access",
                   "description", "role", "help"}));
  // The help command followed by a path reaches the same kind of page as -h or --help on the
  // command itself.
  EXPECT_EQ(listed({"help", "endpoint", "access"}), (Names{"allow", "revoke", "open", "list", "help"}));
  EXPECT_EQ(listed({"endpoint", "description", "-h"}), (Names{"set", "show", "help"}));
  // "brain" parses as a daemon command but is hidden, so it must not turn up in this list.
  EXPECT_EQ(listed({"daemon", "--help"}), (Names{"run", "start", "stop", "status", "help"}));
  EXPECT_EQ(listed({"shell", "--help"}),
            (Names{"spawn", "list", "teardown", "rename", "cmd", "drive", "tunnel", "send", "relink", "help"}));
  EXPECT_EQ(listed({"shell"}), listed({"shell", "-h"}));  // the bare family shows its help
  EXPECT_EQ(listed({"subnet", "-h"}), (Names{"status", "create", "show-code", "join", "leave", "prune", "revoke",
                                             "detach", "attach", "notify", "help"}));
  EXPECT_EQ(listed({"adapter", "-h"}),
            (Names{"add", "remove", "list", "create-profile", "delete-profile", "get-string", "digest-proof",
                   "translate-proof", "set-string", "update", "use", "help"}));
  EXPECT_EQ(listed({"grant", "-h"}), (Names{"add", "revoke", "list", "help"}));
  EXPECT_EQ(listed({"notif", "-h"}), (Names{"list", "dismiss", "help"}));
  EXPECT_EQ(listed({"update", "-h"}), (Names{"apply", "fetch", "status", "help"}));
}

// Renders at 100 columns without colour. Words that parse normally give an empty string, so a help
// request that fails to stop the parse shows up as a failed comparison in the caller.
std::string help_of(const Words& words) {
  auto p = parse_words(words);
  return p ? "" : stop_text(p.error(), false, 100);
}

TEST(FamilyHelp, DaemonPage) {
  // The whole page is compared, spacing included. The text column starts at 10: two spaces, the
  // longest name "status" with six letters, and two more. Wrapped lines are indented to that same
  // column, and shorter names are padded up to it, so adding a longer command name would shift
  // every row.
  EXPECT_EQ(help_of({"daemon", "-h"}),
            "The per-machine daemon: run, stop, or read node status\n"
            "\n"
            "Usage: qiv daemon [COMMAND]\n"
            "\n"
            "Commands:\n"
            "  run     Run the per-machine daemon in the FOREGROUND — this process IS the daemon, blocking until\n"
            "          signalled (the service unit's ExecStart, or manual debugging). Never detaches; for a\n"
            "          background daemon use start\n"
            "  start   Ensure the daemon is up in the background (idempotent, service-aware): a registered OS\n"
            "          service is driven via its manager, else a detached daemon is spawned. Non-blocking\n"
            "  stop    Stop the daemon (service-aware: a managed service is stopped via its manager so it does\n"
            "          not auto-restart-fight; else a graceful IPC stop)\n"
            "  status  Node status: daemon state, member subnets, local endpoints (the bare qiv daemon view)\n"
            "  help    Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Options:\n"
            "  -h, --help  Print help (see more with '--help')\n");
  // Hidden entries are accepted and never listed; the brain's long help is its own.
  EXPECT_EQ(help_of({"daemon", "run", "--help"}).find("detached"), std::string::npos);
  std::string brain = help_of({"daemon", "brain", "--help"});
  // The adjacent literals join into paragraphs well over 100 characters with no newline inside, so
  // this prose is not wrapped at the page width, unlike the command rows above.
  EXPECT_TRUE(brain.starts_with("Hidden (ADR-0018 D1): the brain child process. The broker (daemon run) spawns + "
                                "supervises this; it connects to the broker over the local IPC, signals ready, and "
                                "idles. Not for direct user invocation.\n\nThe broker stamps --generation/--start-reason "
                                "at spawn"))
      << brain;
  // Both defaults are printed, the same values that a bare "daemon brain" puts into its record.
  EXPECT_NE(brain.find("[default: 0]"), std::string::npos);
  EXPECT_NE(brain.find("[default: cold]"), std::string::npos);
}

TEST(FamilyHelp, PagesCarryTheDeclaredForms) {
  // A required option is written out in the usage line before the positionals, while optional ones
  // are folded into [OPTIONS]. That is why --subnet is visible here and --delete-source is not.
  EXPECT_NE(help_of({"endpoint", "fork", "-h"}).find("Usage: qiv endpoint fork [OPTIONS] --subnet <SUBNET> <SRC> <NEW_ID>\n"),
            std::string::npos);
  // Square brackets mark the operation words as optional and the dots as repeatable; the nodes of
  // a revoke, which need at least one, stand in angle brackets with the dots outside.
  EXPECT_NE(help_of({"shell", "cmd", "-h"}).find("Usage: qiv shell cmd [OPTIONS] <SHELL_REF> [OP]...\n"),
            std::string::npos);
  EXPECT_NE(help_of({"shell", "drive", "-h"}).find("Usage: qiv shell drive [OPTIONS] --type <DRIVE_TYPE> <SHELL_REF> <PAYLOAD>\n"),
            std::string::npos);
  EXPECT_NE(help_of({"subnet", "revoke", "-h"}).find("Usage: qiv subnet revoke [OPTIONS] <NODES>...\n"),
            std::string::npos);
  // [COMMAND] against <COMMAND> in the next check mirrors the parser: a bare "description" is
  // accepted and a bare "access" is refused.
  EXPECT_NE(help_of({"endpoint", "description", "-h"}).find("Usage: qiv endpoint description [COMMAND]\n"),
            std::string::npos);
  EXPECT_NE(help_of({"endpoint", "access", "-h"}).find("Usage: qiv endpoint access <COMMAND>\n"), std::string::npos);
  std::string role = help_of({"endpoint", "role", "--help"});
  EXPECT_NE(role.find("--overwrite <OVERWRITE>"), std::string::npos);
  EXPECT_NE(role.find("Print help\n"), std::string::npos);  // no long about: no pointer to a summary
  // Arguments without a help text are listed by form alone.
  EXPECT_NE(help_of({"grant", "revoke", "-h"}).find("Arguments:\n  <CAPABILITY>\n  <AGENT>\n"), std::string::npos);
  // A subcommand's long help: about, full stop, blank line, the rest.
  EXPECT_TRUE(help_of({"subnet", "status", "--help"})
                  .starts_with("Show subnet membership: name, paired nodes, endpoints.\n\nNever prints seeds, epochs, "
                               "or pairing codes. Bare qiv subnet is the same view.\n\nUsage: qiv subnet status "
                               "[OPTIONS] [NAME]\n"));
}

TEST(FamilyHelp, TopLevelAboutsFitTheColumn) {
  // Reads the declared tree directly, without parsing, so a newly added top-level command is
  // covered without touching this test. The limit and the ban on newlines keep each about on a
  // single row.
  for (const auto& c : root_command().subcommands) {
    // Hidden commands appear on no page, so their text may have any length.
    if (c.hidden) continue;
    EXPECT_LE(utf8::length(c.about), 68u) << c.name;
    EXPECT_EQ(c.about.find('\n'), std::string_view::npos) << c.name;
  }
}

// The Matches are built by hand because the parser would refuse most of these inputs before a
// record was made. They check that the record functions report a gap as an error of their own and
// do not rely on the parser having filled everything in.
TEST(FamilyRecords, FallbacksWhenTheParseLacksAField) {
  // The expected text is produced by missing_argument itself, so these checks pin which id is
  // reported and leave the wording to the engine tests.
  auto missing = [](std::string_view id) { return missing_argument(id).message; };
  Matches add{.name = "add"};
  EXPECT_EQ(grant_record(add).error().message, missing("capability"));
  // The values map an argument id to its list of words. The reference and the payload are present,
  // which leaves drive_type as the required field to be reported.
  Matches drive{.name = "drive", .values = {{"shell_ref", {"pad"}}, {"payload", {"p"}}}};
  EXPECT_EQ(shell_record(drive).error().message, missing("drive_type"));
  // An id that is present with an empty list counts as missing, since a revoke needs at least one
  // node. The flag is stored as the text "false", as if parsed but not given, so it cannot be the
  // cause of the error.
  Matches revoke{.name = "revoke", .values = {{"nodes", {}}, {"force_rotate_seed", {"false"}}}};
  EXPECT_EQ(subnet_record(revoke).error().message, missing("nodes"));
  // A flag that is absent from the values is an error and is not taken as false; an unused flag
  // has to be there with the value "false". The same holds for "detached" below.
  Matches save{.name = "attach", .values = {{"name", {"home"}}}};
  EXPECT_EQ(subnet_record(save).error().message, missing("save"));
  Matches run{.name = "run"};
  EXPECT_EQ(daemon_record(run).error().message, missing("detached"));
  // A name the family does not know is reported as such, which guards against a command that is
  // declared in the tree but has no record.
  EXPECT_EQ(daemon_record(Matches{.name = "restart"}).error().message, "the subcommand 'restart' wasn't recognized");
  EXPECT_EQ(endpoint_record(Matches{.name = "access"}).error().message, missing_subcommand().message);
  EXPECT_TRUE(endpoint_record(Matches{.name = "description"}));  // its verb is optional
  // Both fields of a fetch are optional, so empty values still make a complete record. value()
  // throws if the result holds an error, which gtest reports as a failure.
  EXPECT_EQ(update_record(Matches{.name = "fetch"}).value(), UpdateCmd{update_cmd::Fetch{}});
  // A family with a required action whose record lacks it.
  Matches grant{.name = "grant"};
  // The child goes into sub, the same link that subcommand() follows, so cli_record descends into
  // grant and finds no action there.
  Matches root{.name = "qiv", .sub = {grant}};
  EXPECT_EQ(cli_record(root).error().message, missing_subcommand().message);
}

TEST(FamilyRecords, CommandWords) {
  // Gives an empty string when the parse fails or carries no command, so a bad row fails its
  // comparison instead of reading a missing value.
  auto words = [](Words w) {
    auto r = parse_words(std::move(w));
    return r && r->cmd ? command_words(*r->cmd) : "";
  };
  EXPECT_EQ(words({"grant", "add", "c", "a"}), "grant add");
  EXPECT_EQ(words({"endpoint"}), "endpoint");
  // Just the command names are kept, down to the deepest verb given; the arguments "e" and "n" are
  // dropped. Without a verb the words end earlier, as "endpoint" and "endpoint description" show.
  EXPECT_EQ(words({"endpoint", "access", "allow", "e", "n"}), "endpoint access allow");
  EXPECT_EQ(words({"endpoint", "description"}), "endpoint description");
  EXPECT_EQ(words({"endpoint", "description", "show"}), "endpoint description show");
  EXPECT_EQ(words({"endpoint", "role"}), "endpoint role");
  EXPECT_EQ(words({"daemon", "brain"}), "daemon brain");
  EXPECT_EQ(words({"subnet", "show-code"}), "subnet show-code");
  EXPECT_EQ(words({"adapter", "use", "x"}), "adapter use");
  EXPECT_EQ(words({"shell", "relink", "x"}), "shell relink");
  // A top-level command without a family gives its single name.
  EXPECT_EQ(words({"whoami"}), "whoami");
}

// These are mistakes the tree lets through: the words parse, and shell_usage_error then judges the
// finished record. It returns the line to print, or std::nullopt when the record is usable.
TEST(ShellUsage, HandlerSideLines) {
  namespace s = shell_cmd;
  EXPECT_EQ(shell_usage_error(s::Cmd{"pad", {}, std::nullopt}), "USAGE: shell cmd <ref> <op> [args…]");
  EXPECT_EQ(shell_usage_error(s::Cmd{"pad", {"move"}, std::nullopt}), std::nullopt);
  // The direction is compared with its case, so "Send" is refused and echoed back as typed, while
  // "send" and "recv" pass.
  EXPECT_EQ(shell_usage_error(s::Tunnel{"pad", "Send", std::nullopt}),
            "USAGE: shell tunnel <ref> <send|recv> (got 'Send')");
  EXPECT_EQ(shell_usage_error(s::Tunnel{"pad", "send", std::nullopt}), std::nullopt);
  EXPECT_EQ(shell_usage_error(s::Tunnel{"pad", "recv", std::nullopt}), std::nullopt);
  // A send needs a text or a file. Either one is enough, and the last field, left unset here,
  // plays no part in the decision.
  EXPECT_EQ(shell_usage_error(s::Send{"pad", std::nullopt, std::nullopt, std::nullopt}),
            "USAGE: shell send <ref> [text] [--file <path>]");
  // Presence is what counts, not content: an empty text that was given is accepted, whereas an
  // absent one without a file is not.
  EXPECT_EQ(shell_usage_error(s::Send{"pad", "", std::nullopt, std::nullopt}), std::nullopt);
  EXPECT_EQ(shell_usage_error(s::Send{"pad", std::nullopt, "map.png", std::nullopt}), std::nullopt);
  // A list has nothing to judge at this stage, so it yields no usage line.
  EXPECT_EQ(shell_usage_error(s::List{}), std::nullopt);
  // Reads the owner from whichever action the variant holds; a list made without one gives
  // std::nullopt and not an empty string.
  EXPECT_EQ(shell_owner(s::Relink{"pad", "o"}), "o");
  EXPECT_EQ(shell_owner(s::List{}), std::nullopt);
}

}  // namespace
}  // namespace qiv::cli
