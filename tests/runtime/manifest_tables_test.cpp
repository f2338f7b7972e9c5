/*
 * Pins how single manifest tables become records. Small wrapper documents give each record its
 * key, and accepted texts are compared with the record they should yield, refused ones by message,
 * key path, line and column. A table may also be written as an array whose elements fill the
 * fields by position, so the order of a record's fields is part of the format. Dates are tried
 * apart from the rest, since text and in-memory trees treat them differently. At the end the key
 * lists are checked by position, and records are written out and read back.
 */
#include "runtime/manifest_tables.h"

#include <gtest/gtest.h>

#include "manifest_test_util.h"

namespace qiv::manifest {
namespace {

using testing::ErrorCase;
using testing::expect_errors;
using testing::expect_reads;

// Each table under its manifest key, as the root document holds it.
struct AdapterDoc {
  Adapter adapter;
  static constexpr std::string_view record_name = "Doc";
  // Without `Default` the table is required, so an empty document is refused for missing
  // `adapter`.
  static constexpr auto record_fields() { return std::tuple{rec::field("adapter", &AdapterDoc::adapter)}; }
};
// `Default` on a plain member makes an absent table and an empty one read alike, both as
// `Session{}`.
struct SessionDoc {
  Session session;
  static constexpr std::string_view record_name = "Doc";
  static constexpr auto record_fields() { return std::tuple{rec::field("session", &SessionDoc::session, rec::Default)}; }
};
// The optional keeps an absent table apart from a present one: no `[history]` gives no value,
// while a present one has to name a strategy.
struct HistoryDoc {
  std::optional<History> history;
  static constexpr std::string_view record_name = "Doc";
  static constexpr auto record_fields() { return std::tuple{rec::field("history", &HistoryDoc::history, rec::Default)}; }
};
struct IdentityDoc {
  std::optional<Identity> identity;
  std::optional<IdleTranslationBinary> idle;
  static constexpr std::string_view record_name = "Doc";
  static constexpr auto record_fields() {
    // The name passed to `field` is the one matched, not the member's. This one is spelled with
    // hyphens, so the same words with underscores are an unknown key.
    return std::tuple{rec::field("identity", &IdentityDoc::identity, rec::Default),
                      rec::field("message-idle-translation-binary", &IdentityDoc::idle, rec::Default)};
  }
};
// Carries the approval setting and the nested tables alone, each with `Default`, so a text can
// exercise one of them without supplying other shell keys.
struct ShellPart {
  ShellApproval require_approval = ShellApproval::None;
  std::map<std::string, ShellCapability> capabilities;
  Sensory sensory;
  Drive drive;
  static constexpr std::string_view record_name = "Shell";
  static constexpr auto record_fields() {
    using namespace rec;
    return std::tuple{field("require_approval", &ShellPart::require_approval, Default),
                      field("capabilities", &ShellPart::capabilities, Default),
                      field("sensory", &ShellPart::sensory, Default), field("drive", &ShellPart::drive, Default)};
  }
};
// `shell` itself is required, but a bare `[shell]` header is enough because nothing inside it is.
struct ShellDoc {
  ShellPart shell;
  static constexpr std::string_view record_name = "Doc";
  static constexpr auto record_fields() { return std::tuple{rec::field("shell", &ShellDoc::shell)}; }
};

// Holds just the required keys. It ends with a newline while `[adapter]` is still open, so rows
// can append further keys to the same table.
constexpr const char* kAdapterHead = "[adapter]\nname = \"n\"\nversion = \"1\"\nmin_qiv_core_version = \"0.1\"\n";

// ---- [adapter] ----

TEST(AdapterTable, Reads) {
  auto adapter = [](const AdapterDoc& d) { return d.adapter; };
  // Fields that aren't mentioned keep their defaults. For `kind` that is harness: the row with
  // seven array elements names it and expects the same default.
  expect_reads<AdapterDoc>(kAdapterHead, Adapter{.name = "n", .version = "1", .min_qiv_core_version = "0.1"}, adapter);
  expect_reads<AdapterDoc>(std::string(kAdapterHead) + "kind = \"shell\"\nshortcut_basename = \"\"\n",
                           Adapter{.name = "n", .kind = AdapterKind::Shell, .version = "1",
                                   .min_qiv_core_version = "0.1", .shortcut_basename = ""},
                           adapter);
  // Required means present, not filled, so three empty strings are accepted. Repeated list entries
  // are kept, and an explicit empty list equals a missing one.
  expect_reads<AdapterDoc>("[adapter]\nname = \"\"\nversion = \"\"\nmin_qiv_core_version = \"\"\n"
                           "hostable_types = [\"LiveAgent\", \"LiveAgent\"]\nhost_binaries = []\n",
                           Adapter{.hostable_types = {"LiveAgent", "LiveAgent"}}, adapter);
  // Keys in any order; unknown keys (case or hyphen variants included) skipped.
  expect_reads<AdapterDoc>("[adapter]\nmin_qiv_core_version = \"0.1\"\nName = 5\nversion = \"1\"\n"
                           "host-binaries = 1\nname = \"n\"\n",
                           Adapter{.name = "n", .version = "1", .min_qiv_core_version = "0.1"}, adapter);
  // Elements go by field order: name, kind, version, min_qiv_core_version, hostable_types,
  // shortcut_basename, host_binaries. The array may stop after the fourth because the rest have
  // defaults, but `kind` has to be written out since `version` comes after it.
  expect_reads<AdapterDoc>("adapter = [\"n\", \"shell\", \"1\", \"0.1\"]\n",
                           Adapter{.name = "n", .kind = AdapterKind::Shell, .version = "1", .min_qiv_core_version = "0.1"},
                           adapter);
  expect_reads<AdapterDoc>("adapter = [\"n\", \"harness\", \"1\", \"0.1\", [\"A\"], \"s\", [\"b\"]]\n",
                           Adapter{.name = "n", .version = "1", .min_qiv_core_version = "0.1",
                                   .hostable_types = {"A"}, .shortcut_basename = "s", .host_binaries = {"b"}},
                           adapter);
}

TEST(AdapterTable, Errors) {
  // A missing field is reported at the table's header, and the first one in field order is named.
  // For arrays, the length in the message is the position of the first required field without an
  // element: in `["n"]` name takes 0, kind at 1 has a default and version at 2 is missing, hence
  // 2. `[[adapter]]` is an array too, so its table lands on name, which wants a string.
  ErrorCase cases[] = {
      {"[adapter]\n", "missing field `name`", "adapter", 1, 1},
      {"[adapter]\nname = \"n\"\nversion = \"1\"\nkind = \"shell\"\n", "missing field `min_qiv_core_version`",
       "adapter", 1, 1},
      {"[adapter]\nmin_qiv_core_version = \"1\"\n", "missing field `name`", "adapter", 1, 1},
      {"[adapter]\nName = \"n\"\nversion = \"1\"\nmin_qiv_core_version = \"0\"\n", "missing field `name`",
       "adapter", 1, 1},
      {"[adapter]\nname = \"n\"\nversion = \"1\"\nmin-qiv-core-version = \"0\"\n",
       "missing field `min_qiv_core_version`", "adapter", 1, 1},
      {"[adapter]\nkind = \"Shell\"\n", "unknown variant `Shell`, expected `harness` or `shell`", "adapter.kind", 2, 8},
      {"[adapter]\nkind = \"Harness\"\n", "unknown variant `Harness`, expected `harness` or `shell`", "adapter.kind",
       2, 8},
      // A bad value is reported before the missing keys.
      {"[adapter]\nhost_binaries = \"qiv\"\n", "invalid type: string \"qiv\", expected a sequence",
       "adapter.host_binaries", 2, 17},
      {"[adapter]\nhostable_types = [\"A\", 2]\n", "invalid type: integer `2`, expected a string",
       "adapter.hostable_types", 2, 24},
      {"adapter = [\"n\"]\n", "invalid length 2, expected struct Adapter with 7 elements", "adapter", 1, 11},
      {"adapter = []\n", "invalid length 0, expected struct Adapter with 7 elements", "adapter", 1, 11},
      {"adapter = [\"n\", \"harness\", \"1\"]\n", "invalid length 3, expected struct Adapter with 7 elements",
       "adapter", 1, 11},
      {"adapter = \"x\"\n", "invalid type: string \"x\", expected struct Adapter", "adapter", 1, 11},
      {"adapter = 5\n", "invalid type: integer `5`, expected struct Adapter", "adapter", 1, 11},
      {"[[adapter]]\nname = \"n\"\n", "invalid type: map, expected a string", "adapter", 1, 1},
      {"", "missing field `adapter`", "", 1, 1},
  };
  expect_errors<AdapterDoc>(cases);
}

TEST(AdapterTable, DatetimeIsATableInTextAndTextInMemory) {
  // Read from text, a bare date passes for a table with none of the known keys, so the complaint
  // is about the first required field.
  auto t = rec::from_toml_text<AdapterDoc>("adapter = 1979-05-27\n");
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().ends_with("\nmissing field `name`\n")) << t.error();
  // In the in-memory tree the same date arrives as a string and is refused by type. The error has
  // a key path but no line or column.
  auto v = testing::from_value<AdapterDoc>("adapter = 1979-05-27\n");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "invalid type: string \"1979-05-27\", expected struct Adapter\nin `adapter`\n");
}

// ---- [session] and its roles ----

TEST(SessionTable, Reads) {
  auto session = [](const SessionDoc& d) { return d.session; };
  expect_reads<SessionDoc>("", Session{}, session);
  expect_reads<SessionDoc>("[session]\n", Session{}, session);
  expect_reads<SessionDoc>("[session]\ncommune_dir = \".claude\"\nsignoff_dir = \".claude\"\n",
                           Session{.commune_dir = ".claude", .signoff_dir = ".claude"}, session);
  expect_reads<SessionDoc>("[session]\ncommune_dir = \"\"\n", Session{.commune_dir = ""}, session);
  // Role names match exactly. `Self`, `psyche-init` and `notify` are skipped as unknown keys, so a
  // misspelled role raises no error here and leaves the role unset.
  expect_reads<SessionDoc>("[session.Self]\ncommand = \"a\"\n[session.psyche-init]\ncommand = \"b\"\n"
                           "[session.notify]\ncommand = \"c\"\n",
                           Session{}, session);
  // `{id}` stays literal text; reading a command expands no placeholder.
  expect_reads<SessionDoc>("[session.notif]\ncommand = \"qiv-notify {id}\"\n",
                           Session{.notif = SessionRole{.command = "qiv-notify {id}"}}, session);
  expect_reads<SessionDoc>("session = [\"a\", \"b\"]\n", Session{.commune_dir = "a", .signoff_dir = "b"}, session);
  // Session has no required field, so an empty array is a complete value, whereas an adapter or a
  // role given as `[]` is refused.
  expect_reads<SessionDoc>("session = []\n", Session{}, session);
  // The third position is the `self` role, itself written as an array that begins with its
  // command.
  expect_reads<SessionDoc>("session = [\"a\", \"b\", [\"c\"]]\n",
                           Session{.commune_dir = "a", .signoff_dir = "b", .self_ = SessionRole{.command = "c"}},
                           session);
  expect_reads<SessionDoc>("[session]\nself = { command = \"x\" }\n",
                           Session{.self_ = SessionRole{.command = "x"}}, session);
}

TEST(SessionRoleTable, Reads) {
  auto self = [](const SessionDoc& d) { return d.session.self_; };
  using R = std::optional<SessionRole>;
  expect_reads<SessionDoc>("[session.self]\ncommand = \"c\"\n", R(SessionRole{.command = "c"}), self);
  // An empty command satisfies the required key and equals the default role, so the optional is
  // what shows that the role was given.
  expect_reads<SessionDoc>("[session.self]\ncommand = \"\"\n", R(SessionRole{}), self);
  // `Detach` and `env-remove` miss the real keys by case and by hyphen, so both are skipped and
  // the fields keep their defaults.
  expect_reads<SessionDoc>("[session.self]\ncommand = \"c\"\nDetach = true\nenv-remove = [\"X\"]\n",
                           R(SessionRole{.command = "c"}), self);
  expect_reads<SessionDoc>("[session.self]\ncommand = \"c\"\nenv_remove = []\n", R(SessionRole{.command = "c"}), self);
  expect_reads<SessionDoc>("[session.self]\ncommand = \"c\"\nenv_remove = [\"X\", \"X\"]\n",
                           R(SessionRole{.command = "c", .env_remove = {"X", "X"}}), self);
  expect_reads<SessionDoc>("[session]\nself = [\"c\"]\n", R(SessionRole{.command = "c"}), self);
  // Positions are command, cwd, recursion_guard_env, detach, env_remove and keys. To reach a late
  // field the earlier ones have to be written out, as the next row does with `false` for detach.
  expect_reads<SessionDoc>("[session]\nself = [\"c\", \"d\", \"G\", true]\n",
                           R(SessionRole{.command = "c", .cwd = "d", .recursion_guard_env = "G", .detach = true}), self);
  expect_reads<SessionDoc>("[session]\nself = [\"c\", \"d\", \"G\", false, [\"A\"], [\"k\"]]\n",
                           R(SessionRole{.command = "c", .cwd = "d", .recursion_guard_env = "G", .env_remove = {"A"},
                                         .keys = {"k"}}),
                           self);
}

TEST(SessionTable, Errors) {
  // A bad array element is reported at its own column but under the key that holds the array: the
  // 1 in `session = ["a", "b", 1]` is at column 22, yet the path is `session` and not
  // `session.self`. A plain command string doesn't stand for a role, and detach wants a real
  // boolean, not the text `true`.
  ErrorCase cases[] = {
      {"[session]\ncommune_dir = 1\n", "invalid type: integer `1`, expected a string", "session.commune_dir", 2, 15},
      {"session = true\n", "invalid type: boolean `true`, expected struct Session", "session", 1, 11},
      {"session = [\"a\", \"b\", 1]\n", "invalid type: integer `1`, expected struct SessionRole", "session", 1, 22},
      {"[[session]]\ncommune_dir = \"a\"\n", "invalid type: map, expected a string", "session", 1, 1},
      // Roles.
      {"[session.self]\ncwd = \"d\"\ndetach = true\nenv_remove = []\n", "missing field `command`", "session.self", 1,
       1},
      {"[session.signoff]\n", "missing field `command`", "session.signoff", 1, 1},
      {"[session.self]\ncommand = \"c\"\ndetach = \"true\"\n", "invalid type: string \"true\", expected a boolean",
       "session.self.detach", 3, 10},
      {"[session.self]\ncommand = \"c\"\nenv_remove = \"X\"\n", "invalid type: string \"X\", expected a sequence",
       "session.self.env_remove", 3, 14},
      {"[session.self]\ncommand = \"c\"\nkeys = [\"a\", 1]\n", "invalid type: integer `1`, expected a string",
       "session.self.keys", 3, 14},
      {"[session]\nself = []\n", "invalid length 0, expected struct SessionRole with 6 elements", "session.self", 2, 8},
      {"[[session.self]]\ncommand = \"c\"\n", "invalid type: map, expected a string", "session.self", 1, 1},
      {"[session]\nself = \"claude --resume\"\n", "invalid type: string \"claude --resume\", expected struct SessionRole",
       "session.self", 2, 8},
      {"[session]\nnotif = { cwd = 1, command = \"c\" }\n", "invalid type: integer `1`, expected a string",
       "session.notif.cwd", 2, 17},
  };
  expect_errors<SessionDoc>(cases);
}

TEST(SessionTable, DatetimeReadsAsEmptyFromTextOnly) {
  // The date counts as a table without known keys, and since no session field is required, the
  // read succeeds with all defaults.
  auto t = rec::from_toml_text<SessionDoc>("session = 1979-05-27T00:00:00\n");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->session, Session{});
  // The same document is refused when it comes from the in-memory tree, so its validity depends on
  // the source it's read from.
  auto v = testing::from_value<SessionDoc>("session = 1979-05-27T00:00:00\n");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "invalid type: string \"1979-05-27T00:00:00\", expected struct Session\nin `session`\n");
  // A role does require a command, so here a date from text ends in a missing field, one level
  // further down.
  auto r = rec::from_toml_text<SessionDoc>("[session]\nself = 1979-05-27\n");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().ends_with("\nmissing field `command`\n")) << r.error();
}

// ---- [history] ----

TEST(HistoryTable, Reads) {
  auto history = [](const HistoryDoc& d) { return d.history; };
  using H = std::optional<History>;
  expect_reads<HistoryDoc>("", H(), history);
  expect_reads<HistoryDoc>("[history]\nstrategy = \"native\"\n", H(History{.strategy = HistoryStrategy::Native}),
                           history);
  // `fetcher` is the default strategy, so the result equals a plain `History{}`, though the key
  // must still be written. Reading doesn't insist that this strategy comes with a `fetcher` entry.
  expect_reads<HistoryDoc>("[history]\nstrategy = \"fetcher\"\n", H(History{}), history);
  expect_reads<HistoryDoc>("[history]\nstrategy = \"fetcher\"\nfetcher = \"\"\nextra = 1\n",
                           H(History{.fetcher = ""}), history);
  // The variant is the single key of an inline table whose content is empty; the result is the
  // same as for the plain string.
  expect_reads<HistoryDoc>("[history]\nstrategy = { native = {} }\n", H(History{.strategy = HistoryStrategy::Native}),
                           history);
  expect_reads<HistoryDoc>("history = [\"native\"]\n", H(History{.strategy = HistoryStrategy::Native}), history);
  // The second position is the `fetcher` field, so the first string names the strategy and the
  // second fills that field.
  expect_reads<HistoryDoc>("history = [\"fetcher\", \"f\"]\n", H(History{.fetcher = "f"}), history);
  // In the table form keys are matched by name, so strategy may come last although it is the first
  // field.
  expect_reads<HistoryDoc>(
      "[history]\nnormalize_command = \"n\"\nlocate_template = \"l\"\nstrategy = \"locate_normalize\"\n",
      H(History{.strategy = HistoryStrategy::LocateNormalize, .locate_template = "l", .normalize_command = "n"}),
      history);
}

TEST(HistoryTable, Errors) {
  const char* three = "expected one of `fetcher`, `locate_normalize`, `native`";
  // The rows below take c_str() from these strings, so they are named locals that outlive the
  // expect_errors call rather than temporaries.
  std::string native = std::string("unknown variant `Native`, ") + three;
  std::string hyphen = std::string("unknown variant `locate-normalize`, ") + three;
  std::string strategy = std::string("unknown variant `strategy`, ") + three;
  ErrorCase cases[] = {
      {"[history]\n", "missing field `strategy`", "history", 1, 1},
      {"[history]\nfetcher = \"f\"\n", "missing field `strategy`", "history", 1, 1},
      {"[history]\nStrategy = \"native\"\n", "missing field `strategy`", "history", 1, 1},
      {"[history]\nstrategy = \"Native\"\n", native.c_str(), "history.strategy", 2, 12},
      {"[history]\nstrategy = \"locate-normalize\"\n", hyphen.c_str(), "history.strategy", 2, 12},
      {"[history]\nstrategy = { native = { a = 1 } }\n", "expected empty table", "history.strategy", 2, 23},
      {"history = []\n", "invalid length 0, expected struct History with 4 elements", "history", 1, 11},
      {"history = \"native\"\n", "invalid type: string \"native\", expected struct History", "history", 1, 11},
      // An array of tables is the array form: its table stands for `strategy`.
      {"[[history]]\nstrategy = \"native\"\n", strategy.c_str(), "history", 2, 1},
  };
  expect_errors<HistoryDoc>(cases);
  // Unlike session, history has a required field, so a date read from text fails here.
  auto t = rec::from_toml_text<HistoryDoc>("history = 1979-05-27\n");
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().ends_with("\nmissing field `strategy`\n")) << t.error();
}

// ---- [identity] and [message-idle-translation-binary] ----

TEST(IdentityTables, Reads) {
  auto identity = [](const IdentityDoc& d) { return d.identity; };
  auto idle = [](const IdentityDoc& d) { return d.idle; };
  using I = std::optional<Identity>;
  using B = std::optional<IdleTranslationBinary>;
  expect_reads<IdentityDoc>("[identity]\nsession_id_source = \"uuid_inject\"\n",
                            I(Identity{.session_id_source = SessionIdSource::UuidInject}), identity);
  // `post_spawn` is the default source, so the expected value mentions just the ancestor name. The
  // unknown `x` is skipped.
  expect_reads<IdentityDoc>("[identity]\nsession_id_source = \"post_spawn\"\nparent_ancestor_name = \"\"\nx = 1\n",
                            I(Identity{.parent_ancestor_name = ""}), identity);
  expect_reads<IdentityDoc>("identity = [\"post_spawn\"]\n", I(Identity{}), identity);
  expect_reads<IdentityDoc>("identity = [\"uuid_inject\", \"claude\"]\n",
                            I(Identity{.session_id_source = SessionIdSource::UuidInject, .parent_ancestor_name = "claude"}),
                            identity);
  expect_reads<IdentityDoc>("", I(), identity);
  // TOML single quotes make a literal string, so the backslashes stay as written. The spaces at
  // both ends of the path are kept too; the reader doesn't trim.
  expect_reads<IdentityDoc>("[message-idle-translation-binary]\npath = ' C:\\tools\\idle.exe '\n",
                            B(IdleTranslationBinary{" C:\\tools\\idle.exe "}), idle);
  // The key has to be there, but an empty path passes, as reading doesn't judge the content.
  expect_reads<IdentityDoc>("[message-idle-translation-binary]\npath = \"\"\n", B(IdleTranslationBinary{}), idle);
  expect_reads<IdentityDoc>("message-idle-translation-binary = [\"p\"]\n", B(IdleTranslationBinary{"p"}), idle);
  // With underscores the header is an unknown key at the root, so the setting stays unset and no
  // error is raised.
  expect_reads<IdentityDoc>("[message_idle_translation_binary]\npath = \"p\"\n", B(), idle);
}

TEST(IdentityTables, Errors) {
  // Two spellings are joined with `or`; lists of three are introduced by `one of`, as in the
  // history rows.
  const char* two = "expected `post_spawn` or `uuid_inject`";
  std::string a = std::string("unknown variant `PostSpawn`, ") + two;
  std::string b = std::string("unknown variant `Post_Spawn`, ") + two;
  std::string c = std::string("unknown variant `post-spawn`, ") + two;
  // Columns point at the value: `message-idle-translation-binary` takes 31 columns and the equals
  // sign with its spaces three more, so the value starts at 35. The length error also follows the
  // number of fields, with `1 element` here and `2 elements` for Identity.
  ErrorCase cases[] = {
      {"[identity]\n", "missing field `session_id_source`", "identity", 1, 1},
      {"[identity]\nparent_ancestor_name = \"x\"\n", "missing field `session_id_source`", "identity", 1, 1},
      {"[identity]\nSession_Id_Source = \"post_spawn\"\n", "missing field `session_id_source`", "identity", 1, 1},
      {"[identity]\nsession_id_source = \"PostSpawn\"\n", a.c_str(), "identity.session_id_source", 2, 21},
      {"[identity]\nsession_id_source = \"Post_Spawn\"\n", b.c_str(), "identity.session_id_source", 2, 21},
      {"[identity]\nsession_id_source = \"post-spawn\"\n", c.c_str(), "identity.session_id_source", 2, 21},
      {"identity = []\n", "invalid length 0, expected struct Identity with 2 elements", "identity", 1, 12},
      {"identity = 1.5\n", "invalid type: floating point `1.5`, expected struct Identity", "identity", 1, 12},
      {"[message-idle-translation-binary]\n", "missing field `path`", "message-idle-translation-binary", 1, 1},
      {"message-idle-translation-binary = []\n",
       "invalid length 0, expected struct IdleTranslationBinary with 1 element", "message-idle-translation-binary", 1,
       35},
      {"message-idle-translation-binary = false\n",
       "invalid type: boolean `false`, expected struct IdleTranslationBinary", "message-idle-translation-binary", 1, 35},
      {"[message-idle-translation-binary]\npath = 1\n", "invalid type: integer `1`, expected a string",
       "message-idle-translation-binary.path", 2, 8},
  };
  expect_errors<IdentityDoc>(cases);
  // Both tables have a required key, so a date read from text is refused in each, with that key
  // named as missing.
  auto t = rec::from_toml_text<IdentityDoc>("identity = 1979-05-27\n");
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().ends_with("\nmissing field `session_id_source`\n")) << t.error();
  auto p = rec::from_toml_text<IdentityDoc>("message-idle-translation-binary = 1979-05-27\n");
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().ends_with("\nmissing field `path`\n")) << p.error();
}

// ---- [shell.capabilities.<op>], [shell.sensory], [shell.drive] ----

TEST(ShellCapabilityTable, Reads) {
  // `at` throws for a missing op, so a lost entry fails the row instead of passing for a default
  // capability.
  auto move = [](const ShellDoc& d) { return d.shell.capabilities.at("move"); };
  // A header with nothing under it still declares the op, without arguments and with default
  // approval.
  expect_reads<ShellDoc>("[shell.capabilities.move]\n", ShellCapability{}, move);
  expect_reads<ShellDoc>("[shell.capabilities.move]\nargs = [\"direction\", \"steps\"]\n",
                         ShellCapability{.args = {"direction", "steps"}}, move);
  expect_reads<ShellDoc>("[shell.capabilities.move]\nargs = []\n", ShellCapability{}, move);
  expect_reads<ShellDoc>("[shell.capabilities.move]\nrequire_approval = \"remembered\"\n",
                         ShellCapability{.require_approval = ShellApproval::Remembered}, move);
  // Both keys are near misses and are skipped, so the approval stays at its default whatever value
  // stands beside `require-approval`.
  expect_reads<ShellDoc>("[shell.capabilities.move]\nrequire-approval = \"always\"\nClass_key = \"k\"\n",
                         ShellCapability{}, move);
  expect_reads<ShellDoc>("[shell.capabilities.move]\nclass_key = \"\"\n", ShellCapability{.class_key = ""}, move);
  expect_reads<ShellDoc>("[shell.capabilities.move]\nrequire_approval = { always = {} }\n",
                         ShellCapability{.require_approval = ShellApproval::Always}, move);
  // The outer array is the capability and the inner one its first field, args.
  expect_reads<ShellDoc>("[shell.capabilities]\nmove = [[\"a\"]]\n", ShellCapability{.args = {"a"}}, move);
  // After args come require_approval and class_key; an enumeration inside an array is given by the
  // same spelling as in a table.
  expect_reads<ShellDoc>("[shell.capabilities]\nmove = [[\"a\"], \"always\", \"k\"]\n",
                         ShellCapability{.args = {"a"}, .require_approval = ShellApproval::Always, .class_key = "k"},
                         move);
  // No capability field is required, so an empty array equals an empty table.
  expect_reads<ShellDoc>("[shell.capabilities]\nmove = []\n", ShellCapability{}, move);
  // Ops come out by name, whatever the order of the text.
  auto names = [](const ShellDoc& d) {
    // Joins the names in iteration order, so the comparison covers the order as well as the set of
    // ops.
    std::string out;
    for (const auto& [k, v] : d.shell.capabilities) out += k + ",";
    return out;
  };
  expect_reads<ShellDoc>("[shell.capabilities.zoom]\n[shell.capabilities.Alpha]\n[shell.capabilities.move]\n",
                         std::string("Alpha,move,zoom,"), names);
  // From text the date again counts as an empty table, which is enough for a capability. The
  // errors test below shows the in-memory tree refusing the same text.
  auto t = rec::from_toml_text<ShellDoc>("[shell.capabilities]\nmove = 1979-05-27\n");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->shell.capabilities.at("move"), ShellCapability{});
}

TEST(SensoryAndDriveTables, Reads) {
  // Pairing the two lists lets each row show that the types of one table don't end up in the
  // other.
  auto types = [](const ShellDoc& d) { return std::pair{d.shell.sensory.types, d.shell.drive.types}; };
  using P = std::pair<std::vector<std::string>, std::vector<std::string>>;
  expect_reads<ShellDoc>("[shell]\n", P{}, types);
  expect_reads<ShellDoc>("[shell.sensory]\n[shell.drive]\nTypes = [\"x\"]\n", P{}, types);
  expect_reads<ShellDoc>("[shell.sensory]\ntypes = []\n", P{}, types);
  expect_reads<ShellDoc>("[shell.sensory]\ntypes = [\"frame\", \"log\"]\n[shell.drive]\ntypes = [\"key\"]\n",
                         P{{"frame", "log"}, {"key"}}, types);
  // The outer array is the sensory table and its one element the types list. The empty array
  // leaves drive at its default.
  expect_reads<ShellDoc>("[shell]\nsensory = [[\"a\"]]\ndrive = []\n", P{{"a"}, {}}, types);
  auto t = rec::from_toml_text<ShellDoc>("[shell]\nsensory = 1979-05-27\n");
  ASSERT_TRUE(t) << t.error();
}

TEST(ShellCapabilityTable, Errors) {
  const char* three = "expected one of `none`, `remembered`, `always`";
  std::string always = std::string("unknown variant `Always`, ") + three;
  std::string empty = std::string("unknown variant ``, ") + three;
  // The op's name is part of the key path. An empty string is an unknown variant, not a way to ask
  // for the default. `capabilities` is a map and not a record, so its type error says `a map`
  // where the others name a struct.
  ErrorCase cases[] = {
      {"[shell.capabilities.move]\nrequire_approval = \"Always\"\n", always.c_str(),
       "shell.capabilities.move.require_approval", 2, 20},
      {"[shell.capabilities.move]\nrequire_approval = \"\"\n", empty.c_str(),
       "shell.capabilities.move.require_approval", 2, 20},
      {"[shell.capabilities]\nmove = \"x\"\n", "invalid type: string \"x\", expected struct ShellCapability",
       "shell.capabilities.move", 2, 8},
      {"[shell.capabilities.move]\nargs = \"a\"\n", "invalid type: string \"a\", expected a sequence",
       "shell.capabilities.move.args", 2, 8},
      {"[shell.capabilities.move]\nclass_key = 3\n", "invalid type: integer `3`, expected a string",
       "shell.capabilities.move.class_key", 2, 13},
      {"[shell]\nsensory = 1\n", "invalid type: integer `1`, expected struct Sensory", "shell.sensory", 2, 11},
      {"[shell]\ndrive = true\n", "invalid type: boolean `true`, expected struct Drive", "shell.drive", 2, 9},
      {"[shell.drive]\ntypes = [1]\n", "invalid type: integer `1`, expected a string", "shell.drive.types", 2, 10},
      {"[shell]\ncapabilities = 1\n", "invalid type: integer `1`, expected a map", "shell.capabilities", 2, 16},
  };
  expect_errors<ShellDoc>(cases);
  // A value that is neither text nor table: the two sources word it differently.
  auto t = rec::from_toml_text<ShellDoc>("[shell]\nrequire_approval = 2\n");
  ASSERT_FALSE(t);
  // The full layout of a text error: position, source line behind a gutter, caret, message. The
  // key has 16 characters and the equals sign with its spaces three, which puts the caret under
  // column 20.
  EXPECT_EQ(t.error(),
            "TOML parse error at line 2, column 20\n  |\n2 | require_approval = 2\n  |                    ^\n"
            "wanted string or table\n");
  // In-memory errors have no position, so the dotted key path on the last line is what locates the
  // value.
  EXPECT_EQ(testing::from_value<ShellDoc>("[shell]\nrequire_approval = 2\n").error(),
            "invalid type: unit variant, expected string only\nin `shell.require_approval`\n");
  EXPECT_EQ(testing::from_value<ShellDoc>("[shell.capabilities]\nmove = 1979-05-27\n").error(),
            "invalid type: string \"1979-05-27\", expected struct ShellCapability\nin `shell.capabilities.move`\n");
}

// A known key gives its position in the key list, an unknown one the length of that list. With
// three capability keys `args` is 0, `class_key` is 2 and `Class_key` is 3, so a result has to be
// compared with the length before it is used as an index. These positions agree with the array
// form read above.
TEST(KeyMatchers, ExactPositions) {
  EXPECT_EQ(capability_key("args"), 0u);
  EXPECT_EQ(capability_key("require_approval"), 1u);
  EXPECT_EQ(capability_key("class_key"), 2u);
  EXPECT_EQ(capability_key("require-approval"), 3u);
  EXPECT_EQ(capability_key("Class_key"), 3u);
  EXPECT_EQ(sensory_key("types"), 0u);
  EXPECT_EQ(sensory_key("Types"), 1u);
  EXPECT_EQ(drive_key("types"), 0u);
  EXPECT_EQ(drive_key("type"), 1u);
  EXPECT_EQ(key_position(kShellKeys, "spawn"), 0u);
  // Position 15 is the last of 16 shell keys, so the unknown `Spawn` on the next line comes out as
  // 16. Adding a key to the list shifts that value too.
  EXPECT_EQ(key_position(kShellKeys, "tunnel"), 15u);
  EXPECT_EQ(key_position(kShellKeys, "Spawn"), 16u);
  EXPECT_EQ(key_position(kUpdateKeys, "self_verifies"), 6u);
  EXPECT_EQ(key_position(kUpdateKeys, "self-verifies"), 9u);
  EXPECT_EQ(key_position(kDigestKeys, "sprint_collapse"), 4u);
  EXPECT_EQ(key_position(kHintKeys, "regex"), 2u);
  EXPECT_EQ(key_position(kHookKeys, "can_inject"), 2u);
  EXPECT_EQ(key_position(kEnvVarKeys, "channel"), 2u);
  EXPECT_EQ(key_position(kInjectKeys, "idle"), 1u);
  EXPECT_EQ(key_position(kTunnelKeys, "protocol"), 1u);
}

}  // namespace
}  // namespace qiv::manifest

namespace qiv::manifest {
namespace {

TEST(ManifestTables, WrittenTreesReadBack) {
  // Mixes set fields with untouched ones, so the trip covers both what is written and what is left
  // out.
  Adapter a{.name = "n", .kind = AdapterKind::Shell, .version = "1", .min_qiv_core_version = "0.1",
            .hostable_types = {"LiveAgent"}, .shortcut_basename = ""};
  auto at = rec::to_toml(a);
  ASSERT_TRUE(at) << at.error();
  // An empty list equals its default and is not written. Reading fills the default in again, so
  // the records still compare equal.
  EXPECT_FALSE(at->contains("host_binaries"));
  EXPECT_EQ(rec::from_toml<Adapter>(*at), a);
  Session s{.commune_dir = ".claude", .notif = SessionRole{.command = "c", .detach = true, .keys = {"k"}}};
  auto st = rec::to_toml(s);
  ASSERT_TRUE(st) << st.error();
  // The two entries are commune_dir and the notif table; the unset signoff_dir and the other roles
  // leave no key behind.
  EXPECT_EQ(st->size(), 2u);
  EXPECT_EQ(rec::from_toml<Session>(*st), s);
  History h{.strategy = HistoryStrategy::LocateNormalize, .locate_template = "l", .normalize_command = "n"};
  auto ht = rec::to_toml(h);
  ASSERT_TRUE(ht) << ht.error();
  // The tree holds the manifest spelling, the same word the reader accepts, and not the enumerator
  // name.
  EXPECT_EQ(ht->at_path("strategy").value<std::string>(), "locate_normalize");
  EXPECT_EQ(rec::from_toml<History>(*ht), h);
  // args stays empty here, so the record has to come back whole from the approval and the class
  // key.
  ShellCapability c{.require_approval = ShellApproval::Always, .class_key = "k"};
  auto ct = rec::to_toml(c);
  ASSERT_TRUE(ct) << ct.error();
  EXPECT_EQ(rec::from_toml<ShellCapability>(*ct), c);
}

}  // namespace
}  // namespace qiv::manifest
