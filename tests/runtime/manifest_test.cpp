/*
 * Checks how an adapter manifest turns from TOML into a typed Manifest and back. Text goes through
 * Manifest::parse and a ready tree through Manifest::from_value, and both must give equal results
 * for the same content. Most successful reads end in expect_round_trip, which writes the Manifest
 * with to_value, reads that tree again and compares the two. The failing cases pin the exact error
 * wording, which shows a place in the text when text was read and a key path when a tree was read.
 * The tests share only constant texts and small helpers, so they can run in any order.
 */
#include "runtime/manifest.h"

#include <gtest/gtest.h>

namespace qiv::manifest {
namespace {

constexpr const char* kAdapter = "[adapter]\nname = \"claude\"\nversion = \"1.2\"\nmin_qiv_core_version = \"0.13\"\n";

// A harness manifest that sets every table a harness may have.
constexpr const char* kHarness = R"([adapter]
name = "claude"
kind = "harness"
version = "1.2"
min_qiv_core_version = "0.13"
hostable_types = ["LiveAgent", "Worker"]
shortcut_basename = "cc"
host_binaries = ["claude"]
extra = 5

[hooks.stop]
fires = "api idle"
can_inject = true

[hooks.SessionStart]
fires = "api bind"
reads = ["session_id", "cwd"]

[session]
commune_dir = "notes"
[session.self]
command = "claude --id {id}"
env_remove = ["CLAUDECODE"]
[session.notif]
command = "notify {notif_body}"
detach = true

[env.ULK_SESSION_ID]
direction = "inject"
value = "{session_id}"
[env.READONLY]
channel = "c"
direction = "read"

[history]
strategy = "locate_normalize"
locate_template = "~/.claude/{session_id}.jsonl"
normalize_command = "norm"

[digest]
extractor = "extract {source}"
window_turns = 5
sprint_collapse = false

[inject]
activity = ["pty", "hook"]
idle = ["relay"]

[message-idle-translation-binary]
path = "translate"

[identity]
session_id_source = "uuid_inject"

[update]
avenue = "gh_release"
repo = "user/repo"
signing_key = "00"

[profiles.safe]
shell = { require_approval = "always" }
[profiles.odd]
x = 1

[strings]
greeting = { file = "greeting.md" }
[strings.nested]
deep = { file = "d.md" }

[[hints]]
keywords = ["send"]
text = "use qiv send"

[[hints]]
text = "second"
regex = true
)";

// A shell manifest with every [shell] key set.
constexpr const char* kShell = R"([adapter]
name = "grid"
kind = "shell"
version = "1"
min_qiv_core_version = "0.13"

[shell]
spawn = "grid {link_token}"
ephemeral = true
broadcast = "same-node"
command_receipt = "stdin"
pre_close = "bye"
close_timeout_ms = 0
persistent = true
wake_command = "wake"
can_shutdown = true
require_approval = "remembered"
max_instances_per_owner = 2
over_cap = "approve"
close-timeout-ms = 9

[shell.capabilities.move]
args = ["direction", "steps"]
require_approval = "always"
class_key = "k"
[shell.capabilities.jump]
[shell.sensory]
types = ["bumped", "bumped"]
[shell.drive]
types = ["steer"]
[shell.tunnel]
enable = true
protocol = "vnc"
)";

// Uses EXPECT, not ASSERT, because ASSERT macros return without a value and so need a void
// function. On a failed read the test is marked failed and goes on with a default Manifest, which
// is why callers assert presence or size before they look inside.
Manifest parsed(std::string_view text) {
  auto m = Manifest::parse(text);
  EXPECT_TRUE(m) << text << "\n" << m.error().display();
  return m ? std::move(*m) : Manifest{};
}

// Writes and reads back, from the tree and from nothing else.
void expect_round_trip(const Manifest& m) {
  // An ASSERT that fails here returns from this helper only; the calling test carries on. The
  // comparison covers the whole Manifest, so a field the writer drops is caught unless its value
  // equals what the reader fills in for a missing key.
  auto tree = m.to_value();
  ASSERT_TRUE(tree) << tree.error();
  auto back = Manifest::from_value(*tree);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, m);
}

// The "<parsed>" marker lacks the report's prefix, so text that wrongly parses fails the caller's
// comparison and shows why.
std::string parse_failure(std::string_view text) {
  auto m = Manifest::parse(text);
  if (m) return "<parsed>";
  return m.error().display();
}

// The direct checks matter as much as the final round trip: a key the reader ignored would leave a
// default behind, and that default would survive writing and reading unnoticed.
TEST(Manifest, ReadsEveryHarnessTable) {
  Manifest m = parsed(kHarness);
  // Comparing whole structs also proves that fields not listed here keep their defaults. The
  // unknown `extra = 5` in the text leaves no trace, and `kind = "harness"` equals the default, so
  // it needs no mention.
  EXPECT_EQ(m.adapter, (Adapter{.name = "claude", .version = "1.2", .min_qiv_core_version = "0.13",
                                .hostable_types = {"LiveAgent", "Worker"}, .shortcut_basename = "cc",
                                .host_binaries = {"claude"}}));
  ASSERT_EQ(m.hooks.size(), 2u);
  EXPECT_EQ(m.hooks.begin()->first, "SessionStart");  // byte order: capitals first
  EXPECT_EQ(m.hooks.at("stop"), (Hook{.fires = "api idle", .can_inject = true}));
  EXPECT_EQ(m.hooks.at("SessionStart").reads, (std::vector<std::string>{"session_id", "cwd"}));
  EXPECT_EQ(m.session.commune_dir, "notes");
  ASSERT_TRUE(m.session.notif);
  EXPECT_TRUE(m.session.notif->detach);
  // READONLY comes second in the text but sorts before ULK_SESSION_ID.
  EXPECT_EQ(m.env.begin()->first, "READONLY");
  EXPECT_EQ(m.env.at("READONLY"), (EnvVar{.direction = EnvDirection::Read, .channel = "c"}));
  EXPECT_EQ(m.history->strategy, HistoryStrategy::LocateNormalize);
  EXPECT_EQ(m.digest, (Digest{.extractor = "extract {source}", .window_turns = 5, .sprint_collapse = false}));
  EXPECT_EQ(m.inject, (Inject{.activity = {InjectMethod::Pty, InjectMethod::Hook}, .idle = {InjectMethod::Relay}}));
  EXPECT_EQ(m.message_idle_translation_binary, IdleTranslationBinary{"translate"});
  EXPECT_EQ(m.identity, Identity{.session_id_source = SessionIdSource::UuidInject});
  EXPECT_EQ(m.update, (Update{.avenue = UpdateAvenue::GhRelease, .repo = "user/repo", .signing_key = "00"}));
  EXPECT_FALSE(m.shell);
  ASSERT_EQ(m.profiles.size(), 2u);
  EXPECT_EQ(m.profiles.begin()->first, "odd");
  // A profile is kept as a TOML tree, not as a typed struct, so it is walked by path. That is also
  // why `[profiles.odd]` may hold a key such as `x` and still read.
  EXPECT_EQ(m.profiles.at("safe").get()->at_path("shell.require_approval").value<std::string>(), "always");
  // Strings stay a tree as well, with nested tables intact, so a value is reached by its dotted
  // path.
  EXPECT_EQ(m.strings.at_path("nested.deep.file").value<std::string>(), "d.md");
  ASSERT_EQ(m.hints.size(), 2u);
  EXPECT_EQ(m.hints[0].text, "use qiv send");
  EXPECT_EQ(m.hints[1], (Hint{.text = "second", .regex = true}));
  expect_round_trip(m);
}

TEST(Manifest, ReadsEveryShellKey) {
  Manifest m = parsed(kShell);
  ASSERT_TRUE(m.shell);
  const Shell& s = *m.shell;
  EXPECT_EQ(s.spawn, "grid {link_token}");
  EXPECT_EQ(s.broadcast, Broadcast::SameNode);
  EXPECT_EQ(s.command_receipt, CommandReceipt::Stdin);
  // The text also sets `close-timeout-ms = 9`. Only the underscore spelling counts, so the result
  // is 0 and not 9.
  EXPECT_EQ(s.close_timeout_ms, 0u);
  EXPECT_EQ(s.max_instances_per_owner, 2u);
  EXPECT_EQ(s.over_cap, OverCap::Approve);
  EXPECT_EQ(s.require_approval, ShellApproval::Remembered);
  ASSERT_EQ(s.capabilities.size(), 2u);
  EXPECT_EQ(s.capabilities.begin()->first, "jump");
  // A bare `[shell.capabilities.jump]` header is enough to declare an op, with every setting at
  // its default.
  EXPECT_EQ(s.capabilities.at("jump"), ShellCapability{});
  // The list is taken as written: repeated entries are neither merged nor refused.
  EXPECT_EQ(s.sensory.types, (std::vector<std::string>{"bumped", "bumped"}));
  EXPECT_EQ(s.tunnel, (Tunnel{.enable = true, .protocol = "vnc"}));
  auto tree = m.to_value();
  ASSERT_TRUE(tree);
  // An op without keys is still written, so that it stays in the vocabulary.
  const toml::table* jump = tree->at_path("shell.capabilities.jump").as_table();
  ASSERT_TRUE(jump);
  EXPECT_TRUE(jump->empty());
  // Zero is a set value, distinct from an absent key, and must be written. If the key were
  // missing, value() would give an empty optional, which does not equal 0.
  EXPECT_EQ(tree->at_path("shell.close_timeout_ms").value<int64_t>(), 0);
  expect_round_trip(m);
}

// Guards against the two entry points drifting apart: a key that one of them handled differently
// would make the Manifests unequal.
TEST(Manifest, TextAndValueReadAlike) {
  for (const char* text : {kHarness, kShell}) {
    auto from_text = Manifest::parse(text);
    ASSERT_TRUE(from_text) << from_text.error().display();
    auto from_value = Manifest::from_value(toml::parse(text));
    ASSERT_TRUE(from_value) << from_value.error().display();
    EXPECT_EQ(*from_value, *from_text);
  }
}

TEST(Manifest, OnlyAdapterReadsAsDefaultsAndWritesOneTable) {
  Manifest m = parsed(kAdapter);
  // Sections that were not given must compare equal to a Manifest in which only the adapter is
  // set.
  EXPECT_EQ(m, (Manifest{.adapter = {.name = "claude", .version = "1.2", .min_qiv_core_version = "0.13"}}));
  EXPECT_TRUE(role_names(m.session).empty());
  auto tree = m.to_value();
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->size(), 1u);
  const toml::table* adapter = (*tree)["adapter"].as_table();
  ASSERT_TRUE(adapter);
  // Three keys came from the text; the fourth is `kind`, written even though it holds the default.
  EXPECT_EQ(adapter->size(), 4u);
  EXPECT_EQ(adapter->at_path("kind").value<std::string>(), "harness");
}

TEST(Manifest, WriterLeavesOutWhatReadsBackTheSame) {
  // Most of these tables are empty or hold only their required keys, so whatever else appears in
  // the written tree was added by the writer.
  Manifest m = parsed(std::string(kAdapter) + R"([session]
[inject]
[hooks.a]
fires = "f"
[[hints]]
text = "t"
[env.X]
direction = "read"
[update]
avenue = "gh_release"
repo = "user/repo"
[digest]
extractor = "e"
source = "s"
)");
  auto tree = m.to_value();
  ASSERT_TRUE(tree);
  // An empty session equals the default one, so dropping the table loses nothing on the next read.
  EXPECT_FALSE(tree->contains("session"));
  ASSERT_TRUE((*tree)["inject"].as_table());
  EXPECT_TRUE((*tree)["inject"].as_table()->empty());  // a present [inject] stays present
  EXPECT_EQ(tree->at_path("hooks.a").as_table()->size(), 2u);  // fires, can_inject
  EXPECT_EQ(tree->at_path("hooks.a.can_inject").value<bool>(), false);
  const toml::table* hint = (*tree)["hints"].as_array()->get(0)->as_table();
  EXPECT_EQ(hint->size(), 2u);  // text, regex
  // Only `direction` is written; the unset value and channel leave no key.
  EXPECT_EQ(tree->at_path("env.X").as_table()->size(), 1u);
  EXPECT_EQ(tree->at_path("update").as_table()->size(), 4u);  // avenue, repo and both flags
  // Extractor and source are the two keys given. The settings left unset, such as window_turns,
  // are not written.
  EXPECT_EQ(tree->at_path("digest").as_table()->size(), 2u);
  expect_round_trip(m);

  // Here the text spells out values equal to the defaults: approval "none", over_cap "reject", an
  // empty type list and a disabled tunnel. The writer cannot tell them from absent keys and leaves
  // them out.
  Manifest s = parsed(R"([adapter]
name = "g"
kind = "shell"
version = "1"
min_qiv_core_version = "0"
[shell]
spawn = "prog {link_token}"
require_approval = "none"
over_cap = "reject"
[shell.sensory]
types = []
[shell.tunnel]
enable = false
[shell.capabilities.notify]
require_approval = "none"
)");
  auto st = s.to_value();
  ASSERT_TRUE(st);
  const toml::table* shell = (*st)["shell"].as_table();
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->size(), 5u);  // spawn, the three flags, capabilities
  for (const char* k : {"spawn", "ephemeral", "persistent", "can_shutdown", "capabilities"})
    EXPECT_TRUE(shell->contains(k)) << k;
  // The op's own approval of "none" is dropped too, yet its empty table remains, since the table's
  // name is what declares the op.
  EXPECT_TRUE(shell->at_path("capabilities.notify").as_table()->empty());
  expect_round_trip(s);

  // Writes a Shell on its own, without a Manifest around it. An enabled tunnel must be written,
  // but an unset protocol adds no key, so one entry is expected.
  Shell t{.spawn = "p", .tunnel = {.enable = true}};
  auto tt = rec::to_toml(t);
  ASSERT_TRUE(tt);
  EXPECT_EQ(tt->at_path("tunnel").as_table()->size(), 1u);
}

TEST(Manifest, WriterRefusesIntegersTomlCannotHold) {
  Manifest m = parsed(std::string(kAdapter) + "[digest]\nextractor = \"e\"\nsource = \"s\"\n");
  // TOML integers are read as signed 64-bit, with a maximum of 9223372036854775807. This value is
  // one higher: it fits the unsigned field but can only be set from code, not read from a file.
  m.digest->arg_truncation = uint64_t{1} << 63;
  auto tree = m.to_value();
  ASSERT_FALSE(tree);
  // The whole write fails; no tree with the value cut down or left out is returned.
  EXPECT_EQ(tree.error(), "u64 value was too large");
}

TEST(Manifest, ReadingEdgeCases) {
  // Unknown keys at the root and inside tables, and the underscore spelling of the
  // idle translation table, are skipped.
  Manifest m = parsed("extra = 5\n" + std::string(kAdapter) + "[message_idle_translation_binary]\npath = \"\"\n");
  EXPECT_FALSE(m.message_idle_translation_binary);
  // An empty [session] reads like an absent one.
  EXPECT_EQ(parsed(std::string(kAdapter) + "[session]\n").session, Session{});
  // Maps are held in byte order whatever the text's order.
  Manifest e = parsed(std::string(kAdapter) +
                      "[env.b]\ndirection = \"read\"\n[env.B]\ndirection = \"read\"\n[env.A_B]\ndirection = \"read\"\n");
  // The text lists b, B, A_B. By byte value A is 65, B is 66 and b is 98, so iteration gives
  // exactly the reverse.
  std::vector<std::string> names;
  for (const auto& [n, v] : e.env) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"A_B", "B", "b"}));
}

TEST(Manifest, ParseErrors) {
  struct Case {
    std::string text;
    std::string message;  // the last line of the reader's report
  };
  // Each text breaks one rule, mostly around an otherwise valid adapter. Numbers sit just past
  // their range: 4294967296 is one above the largest u32, and -1 is below any unsigned type. For
  // array forms the reported length is the count of elements found: `[["k"]]` as a hint has its
  // keywords but no text, hence length 1.
  const Case cases[] = {
      {"", "missing field `adapter`"},
      {"[shell]\nspawn = 1\n", "invalid type: integer `1`, expected a string"},  // before the missing adapter
      {std::string(kAdapter) + "[digest]\n", "missing field `extractor`"},
      {std::string(kAdapter) + "[history]\n", "missing field `strategy`"},
      {"hints = \"x\"\n" + std::string(kAdapter), "invalid type: string \"x\", expected a sequence"},
      {"hints = [\"x\"]\n" + std::string(kAdapter), "invalid type: string \"x\", expected struct Hint"},
      {std::string(kAdapter) + "[[hints]]\nkeywords = [\"a\"]\n", "missing field `text`"},
      {"env = 1\n" + std::string(kAdapter), "invalid type: integer `1`, expected a map"},
      {"strings = []\n" + std::string(kAdapter), "invalid type: sequence, expected a map"},
      {std::string(kAdapter) + "[env.X]\nvalue = \"v\"\n", "missing field `direction`"},
      {std::string(kAdapter) + "[env.X]\ndirection = \"write\"\n", "unknown variant `write`, expected `inject` or `read`"},
      {std::string(kAdapter) + "[inject]\nidle = [\"hook\", \"PTY\"]\n",
       "unknown variant `PTY`, expected one of `pty`, `hook`, `relay`, `http`"},
      {std::string(kAdapter) + "[update]\nrepo = \"r\"\n", "missing field `avenue`"},
      {std::string(kAdapter) + "[update]\navenue = \"file-pull\"\n",
       "unknown variant `file-pull`, expected one of `delegated`, `file_pull`, `gh_release`"},
      {std::string(kAdapter) + "[update]\navenue = \"delegated\"\nself_verifies = \"yes\"\n",
       "invalid type: string \"yes\", expected a boolean"},
      {std::string(kAdapter) + "[hooks.h]\nreads = [\"a\"]\n", "missing field `fires`"},
      {std::string(kAdapter) + "[hooks.h]\nfires = \"f\"\nreads = \"a\"\n",
       "invalid type: string \"a\", expected a sequence"},
      {std::string(kAdapter) + "[digest]\nextractor = \"e\"\nwindow_turns = -1\n",
       "invalid value: integer `-1`, expected u64"},
      {std::string(kAdapter) + "[shell]\nephemeral = true\n", "missing field `spawn`"},
      {std::string(kAdapter) + "[shell]\nspawn = \"p\"\nmax_instances_per_owner = 4294967296\n",
       "invalid value: integer `4294967296`, expected u32"},
      {std::string(kAdapter) + "[shell]\nspawn = \"p\"\nmax_instances_per_owner = -1\n",
       "invalid value: integer `-1`, expected u32"},
      {std::string(kAdapter) + "[shell]\nspawn = \"p\"\nclose_timeout_ms = -1\n",
       "invalid value: integer `-1`, expected u64"},
      {std::string(kAdapter) + "[shell]\nspawn = \"p\"\nbroadcast = \"same_node\"\n",
       "unknown variant `same_node`, expected one of `subnet`, `same-node`, `none`"},
      {std::string(kAdapter) + "[shell]\nspawn = \"p\"\nover_cap = \"Approve\"\n",
       "unknown variant `Approve`, expected `reject` or `approve`"},
      {std::string(kAdapter) + "[shell]\nspawn = \"p\"\nrequire_approval = 2\n", "wanted string or table"},
      {std::string(kAdapter) + "[shell]\nspawn = \"p\"\n[shell.tunnel]\nenable = \"yes\"\n",
       "invalid type: string \"yes\", expected a boolean"},
      {"shell = []\n" + std::string(kAdapter), "invalid length 0, expected struct Shell with 16 elements"},
      {"shell = 3\n" + std::string(kAdapter), "invalid type: integer `3`, expected struct Shell"},
      {"digest = []\n" + std::string(kAdapter), "invalid length 0, expected struct Digest with 5 elements"},
      {"hooks = { h = [] }\n" + std::string(kAdapter), "invalid length 0, expected struct Hook with 3 elements"},
      {"env = { X = [] }\n" + std::string(kAdapter), "invalid length 0, expected struct EnvVar with 3 elements"},
      {"hints = [[[\"k\"]]]\n" + std::string(kAdapter), "invalid length 1, expected struct Hint with 3 elements"},
      {"update = []\n" + std::string(kAdapter), "invalid length 0, expected struct Update with 9 elements"},
      // Reading comes first: a missing name is reported, not the blank version.
      {"[adapter]\nversion = \"\"\nmin_qiv_core_version = \"0\"\n", "missing field `name`"},
  };
  for (const Case& c : cases) {
    std::string got = parse_failure(c.text);
    // The line number is left open because it differs from case to case; only the fixed start of
    // the report is compared.
    EXPECT_TRUE(got.starts_with("manifest parse error: TOML parse error at line ")) << c.text << "\n" << got;
    // The newline in front makes the message match the entire last line, not just the tail of a
    // longer one.
    EXPECT_TRUE(got.ends_with("\n" + c.message + "\n")) << c.text << "\n" << got;
  }
}

TEST(Manifest, ArrayFormsRead) {
  // A struct may be given as an array whose elements fill its fields in order, and trailing
  // optional fields may be left off. So `["e", "s"]` gives extractor and source, and `[]` is
  // enough for inject. In hints the outer array is the list, the next one a single hint, and the
  // innermost its keywords.
  Manifest m = parsed(R"(
hooks = { h = ["f"] }
env = { X = ["read"] }
digest = ["e", "s"]
inject = []
hints = [[["k"], "t"]]
)" + std::string(kAdapter));
  EXPECT_EQ(m.hooks.at("h"), Hook{.fires = "f"});
  EXPECT_EQ(m.env.at("X"), EnvVar{.direction = EnvDirection::Read});
  EXPECT_EQ(m.digest, (Digest{.extractor = "e", .source = "s"}));
  EXPECT_EQ(m.inject, Inject{});
  EXPECT_EQ(m.hints, (std::vector<Hint>{{.keywords = {"k"}, .text = "t"}}));
  // The adapter is spelled out because kAdapter has no `kind`, and this manifest is a shell.
  Manifest s = parsed("shell = [\"prog {link_token}\"]\n"
                      "[adapter]\nname = \"g\"\nkind = \"shell\"\nversion = \"1\"\nmin_qiv_core_version = \"0\"\n");
  EXPECT_EQ(s.shell, Shell{.spawn = "prog {link_token}"});
}

TEST(Manifest, FromValueErrors) {
  // No text exists to quote here, so these errors carry no line, column or excerpt.
  auto fails = [](const toml::node& value) {
    auto m = Manifest::from_value(value);
    return m ? std::string("<parsed>") : m.error().display();
  };
  // The fault is at the root, so there is no key to name and no "in" line follows, unlike the
  // `shell.over_cap` case below.
  EXPECT_EQ(fails(toml::value<int64_t>(5)), "manifest parse error: invalid type: integer `5`, expected struct Manifest\n");
  EXPECT_EQ(fails(toml::array{}), "manifest parse error: invalid length 0, expected struct Manifest with 14 elements\n");
  // The root's array form has 14 positions, so 14 good elements are followed by one extra. The
  // elements themselves may be tables or arrays, since each position accepts either form of its
  // struct.
  toml::array fifteen;
  fifteen.push_back(toml::table{{"name", "n"}, {"version", "1"}, {"min_qiv_core_version", "0"}});
  // Every later position holds a value its key reads, so only the length fails.
  fifteen.push_back(toml::table{});                           // hooks
  fifteen.push_back(toml::table{});                           // session
  fifteen.push_back(toml::table{});                           // env
  fifteen.push_back(toml::array{"native"});                   // history
  fifteen.push_back(toml::array{"e", "s"});                   // digest
  fifteen.push_back(toml::array{});                           // inject
  fifteen.push_back(toml::array{"t"});                        // message-idle-translation-binary
  fifteen.push_back(toml::array{"post_spawn"});               // identity
  fifteen.push_back(toml::array{"gh_release", "c", "r"});     // update
  fifteen.push_back(toml::array{"p"});                        // shell
  fifteen.push_back(toml::table{});                           // profiles
  fifteen.push_back(toml::table{});                           // strings
  fifteen.push_back(toml::array{});                           // hints
  fifteen.push_back(1);                                       // one too many
  EXPECT_EQ(fails(fifteen), "manifest parse error: invalid length 15, expected fewer elements in array\n");
  toml::table t = toml::parse(std::string(kAdapter) + "[shell]\nspawn = \"p\"\nover_cap = 1\n");
  // A value that is not a string gets this wording; "unknown variant" is for strings that match no
  // choice.
  EXPECT_EQ(fails(t), "manifest parse error: invalid type: unit variant, expected string only\nin `shell.over_cap`\n");
  // The array form of the root, as a profile given as an array would produce.
  toml::array one;
  // One element is enough, because only the adapter is required and the other 13 positions fall
  // back to defaults.
  one.push_back(toml::table{{"name", "n"}, {"version", "1"}, {"min_qiv_core_version", "0"}});
  auto m = Manifest::from_value(one);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->adapter.name, "n");
}

TEST(Manifest, ErrorsNameTheKeyPathInMemoryAndTheSpotInText) {
  struct Case {
    const char* rest;
    const char* value_error;
  };
  const Case cases[] = {
      {"[shell]\nspawn = \"p\"\n[shell.capabilities.move]\nrequire_approval = \"Remembered\"\n",
       "unknown variant `Remembered`, expected one of `none`, `remembered`, `always`\n"
       "in `shell.capabilities.move.require_approval`\n"},
      {"[[hints]]\ntext = \"t\"\n[[hints]]\ntext = \"u\"\nregex = 1\n",
       "invalid type: integer `1`, expected a boolean\nin `hints.regex`\n"},  // paths name keys, not positions
      {"[env.X]\ndirection = \"inject\"\nvalue = 2\n", "invalid type: integer `2`, expected a string\nin `env.X.value`\n"},
  };
  for (const Case& c : cases) {
    std::string text = std::string(kAdapter) + c.rest;
    auto m = Manifest::from_value(toml::parse(text));
    ASSERT_FALSE(m) << text;
    // Compares `detail`, which lacks the "manifest parse error: " prefix that display() adds.
    EXPECT_EQ(m.error().detail, c.value_error) << text;
  }
  auto m = Manifest::parse(std::string(kAdapter) + "[env.X]\ndirection = \"write\"\n");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().display(),
            "manifest parse error: TOML parse error at line 6, column 13\n"
            "  |\n"
            "6 | direction = \"write\"\n"
            "  |             ^^^^^^^\n"
            "unknown variant `write`, expected `inject` or `read`\n");
}

// display() only puts a prefix, or quotes, around the detail and adds no newline. The line breaks
// that end the reader's errors are therefore part of their detail.
TEST(ManifestError, Displays) {
  EXPECT_EQ((ManifestError{ManifestError::Kind::Parse, "x"}).display(), "manifest parse error: x");
  EXPECT_EQ((ManifestError{ManifestError::Kind::Validation, "x"}).display(), "manifest invalid: x");
  EXPECT_EQ((ManifestError{ManifestError::Kind::UnknownProfile, "safe"}).display(), "unknown adapter profile 'safe'");
}

TEST(Manifest, RoleNamesInFixedOrder) {
  // Roles are set here in a different order from the expected one, with self last, to show that
  // the result does not follow the order of assignment.
  Session s{.signoff = SessionRole{.command = "s"}, .notif = SessionRole{.command = "n"}};
  s.self_ = SessionRole{.command = "x"};
  auto roles = role_names(s);
  ASSERT_EQ(roles.size(), 3u);
  EXPECT_EQ(roles[0].name, "self");
  // Compares addresses: an entry points into the Session that was passed in, not at a copy, so
  // that Session must outlive the list.
  EXPECT_EQ(roles[0].role, &*s.self_);
  EXPECT_EQ(roles[1].name, "signoff");
  EXPECT_EQ(roles[2].name, "notif");
  EXPECT_EQ(roles[2].role->command, "n");
}

}  // namespace
}  // namespace qiv::manifest
