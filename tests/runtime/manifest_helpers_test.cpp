/*
 * Checks the functions that work on manifest records once these are in memory, so nearly all
 * records here are built directly and no TOML is parsed. The groups are independent: matching
 * hints against a message, checking shell commands and payload types against the declared
 * vocabulary, layering digest options, picking environment aliases and inject methods, and
 * deciding how an update may be installed. A last group turns a shell record into JSON and checks
 * which keys appear.
 */
#include <gtest/gtest.h>

#include "runtime/manifest.h"

namespace qiv::manifest {
namespace {

TEST(HintMatches, PlainKeywordsLowerCaseBothSides) {
  struct Case {
    std::vector<std::string> keywords;
    const char* message;
    std::optional<std::string> want;
  };
  // A match returns the keyword as declared, so `Send` keeps its capital although both sides are
  // compared in lower case. An empty keyword is found in any message. `STRASSE` becomes `strasse`,
  // which doesn't contain `straße`, so that row finds nothing.
  const Case cases[] = {
      {{"Send"}, "SEND IT", "Send"},
      {{"alarm", "send"}, "please send an alarm", "alarm"},  // declaration order decides
      {{"send"}, "unrelated chatter", std::nullopt},
      {{}, "anything", std::nullopt},
      {{""}, "anything", ""},
      {{"straße"}, "STRASSE", std::nullopt},  // lower-casing, not case folding
      {{"ΣΟΦΙΑ"}, "η σοφια", "ΣΟΦΙΑ"},          // beyond ASCII
      {{"éclair"}, "ÉCLAIR!", "éclair"},
  };
  for (const Case& c : cases) {
    Hint h{.keywords = c.keywords, .text = "t"};
    EXPECT_EQ(h.matches(c.message), c.want) << c.message;
  }
}

TEST(HintMatches, RegexKeywordsOnTheMessageItself) {
  struct Case {
    std::vector<std::string> keywords;
    const char* message;
    std::optional<std::string> want;
  };
  // Patterns see the message unchanged, so case matters unless the pattern itself says `(?i)`. The
  // result is again the keyword, not the text it matched. A pattern that fails to compile is
  // passed over and the search goes on, which is how `oo` is found after `[oops`.
  const Case cases[] = {
      {{"^send"}, "send it", "^send"},
      {{"^send"}, "Send it", std::nullopt},
      {{"^send"}, "please send", std::nullopt},
      {{"al.rm"}, "an alarm rang", "al.rm"},  // unanchored
      {{"[oops"}, "[oops", std::nullopt},    // does not compile: never matches
      {{"[oops", "oo"}, "[oops", "oo"},      // the next keyword is still tried
      {{"(a)\\1"}, "aa", std::nullopt},      // no back-references
      {{"(?i)SEND"}, "send", "(?i)SEND"},
  };
  for (const Case& c : cases) {
    Hint h{.keywords = c.keywords, .text = "t", .regex = true};
    EXPECT_EQ(h.matches(c.message), c.want) << c.message;
  }
}

// A regex library may report a bad pattern on its own, so both output streams are watched while
// the match fails.
TEST(HintMatches, BadPatternPrintsNothing) {
  Hint h{.keywords = {"[oops"}, .text = "t", .regex = true};
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(h.matches("[oops"));
  // Fetching the captured text also ends the capture and gives the stream back, so both have to be
  // fetched before the test is over.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(ShellVocabulary, Commands) {
  Shell s{.spawn = "p"};
  // The names in `args` are positional: the first word of a command belongs to `direction`, the
  // second to `steps`.
  s.capabilities["move"] = ShellCapability{.args = {"direction", "steps"}};
  s.capabilities["b"] = {};
  s.capabilities["B"] = {};
  s.capabilities["a_b"] = {};
  s.capabilities["notify"] = {};
  const std::vector<std::string> north{"north"};
  auto ok = check_command(s, "move", north);
  ASSERT_TRUE(ok) << ok.error();
  // The result points into the shell's own map rather than at a copy, so it must not outlive `s`
  // or the entry.
  EXPECT_EQ(ok->capability, &s.capabilities.at("move"));
  // Arguments may stop early. `steps` was not given and is left out of the object instead of being
  // set to null.
  EXPECT_EQ(json_compact(ok->args), R"({"direction":"north"})");
  const std::vector<std::string> three{"north", "3", "x"};
  EXPECT_EQ(check_command(s, "move", three).error(), "op 'move' takes at most 2 arg(s) [direction, steps], got 3");
  auto none = check_command(s, "notify", {});
  ASSERT_TRUE(none);
  EXPECT_EQ(json_compact(none->args), "{}");
  EXPECT_EQ(check_command(s, "notify", north).error(), "op 'notify' takes at most 0 arg(s) [], got 1");
  // Op names are case-sensitive. The vocabulary is listed in byte order, which puts the capital
  // `B` ahead of `a_b`.
  EXPECT_EQ(check_command(s, "Move", {}).error(),
            "unknown op 'Move' — the shell's vocabulary is [B, a_b, b, move, notify]");
}

TEST(ShellVocabulary, PayloadTypes) {
  Sensory sensory{.types = {"bumped", "seen"}};
  EXPECT_TRUE(check_sensory_type(sensory, "bumped"));
  EXPECT_EQ(check_sensory_type(sensory, "Bumped").error(),
            "SENSORY_TYPE_UNKNOWN:Bumped: the shell's sensory vocabulary is [bumped, seen]");
  // An empty vocabulary refuses each type instead of allowing all of them.
  EXPECT_EQ(check_drive_type(Drive{}, "steer").error(),
            "unknown drive-type 'steer' — the shell's drive vocabulary is []");
  EXPECT_TRUE(check_drive_type(Drive{.types = {"steer"}}, "steer"));
}

TEST(DigestOptions, ThreeLayers) {
  using projection::DigestOptions;
  // With neither a digest nor overrides the built-in values apply: 3 turns, arguments cut at 25,
  // collapsing on.
  EXPECT_EQ(effective_digest_options(std::nullopt), (DigestOptions{3, 25, true}));
  Digest d{.extractor = "e", .window_turns = 5};
  // Each field is settled separately: 5 comes from the digest, 25 from the built-in values and
  // false from the override.
  EXPECT_EQ(effective_digest_options(d, {.sprint_collapse = false}), (DigestOptions{5, 25, false}));
  Digest off{.extractor = "e", .sprint_collapse = false};
  EXPECT_EQ(effective_digest_options(off), (DigestOptions{3, 25, false}));
  // Overrides win over the digest, so 9 replaces its 5, while the field nobody sets stays true.
  EXPECT_EQ(effective_digest_options(d, {.window_turns = 9, .arg_truncation = 1}), (DigestOptions{9, 1, true}));
}

TEST(EnvAliases, InjectVariablesWithValues) {
  // An entry needs both the inject direction and a value. An empty value still counts as one, and
  // `{session_id}` is handed on unexpanded. Results follow the map's name order.
  std::map<std::string, EnvVar> env{
      {"ULK_SESSION_ID", {.direction = EnvDirection::Inject, .value = "{session_id}"}},
      {"READONLY", {.direction = EnvDirection::Read, .value = "r"}},
      {"EMPTY", {.direction = EnvDirection::Inject, .value = ""}},
      {"NOVALUE", {.direction = EnvDirection::Inject}},
  };
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(env_aliases(env), (Pairs{{"EMPTY", ""}, {"ULK_SESSION_ID", "{session_id}"}}));
  EXPECT_TRUE(env_aliases({}).empty());
}

TEST(InjectResolution, DropsPtyFallsBackToHook) {
  using M = InjectMethod;
  using L = std::vector<M>;
  struct Case {
    std::optional<Inject> inject;
    bool idle;
    L want;
  };
  // The flag picks the idle or the activity list, pty is removed, and hook stands in if nothing is
  // left. Order and duplicates survive. In the last row the idle list is empty, so hook is used;
  // the relay in the activity list is not borrowed.
  const Case cases[] = {
      {std::nullopt, true, {M::Hook}},
      {std::nullopt, false, {M::Hook}},
      {Inject{.idle = {M::Pty}}, true, {M::Hook}},
      {Inject{.activity = {M::Hook}, .idle = {M::Pty, M::Hook}}, true, {M::Hook}},
      {Inject{.activity = {M::Hook}, .idle = {M::Pty, M::Hook}}, false, {M::Hook}},
      {Inject{.activity = {M::Relay, M::Pty, M::Http}}, false, {M::Relay, M::Http}},
      {Inject{.activity = {M::Hook, M::Hook}}, false, {M::Hook, M::Hook}},
      {Inject{.activity = {M::Relay}}, true, {M::Hook}},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_inject(c.inject, c.idle), c.want);
}

TEST(InstallOutcome, Table) {
  using K = InstallOutcome::Kind;
  using D = InstallDeferral;
  int key_checks = 0;
  // Stands in for the real key check and counts its calls, so the test can tell when a key is
  // looked at as well as what comes of it.
  auto check_key = [&](std::string_view key) -> std::expected<void, std::string> {
    ++key_checks;
    if (key == "good") return {};
    return std::unexpected("bad key");
  };
  struct Case {
    std::optional<Update> update;
    bool payload;
    InstallOutcome want;
  };
  // A delegated update needs a command and must verify itself. A file_pull update needs a key that
  // passes the check, then a payload. A gh_release update is deferred as managed even with a bad
  // key, because its key is not examined.
  const Case cases[] = {
      {std::nullopt, false, {}},
      {Update{.avenue = UpdateAvenue::Delegated, .command = "install", .self_verifies = true}, false,
       {.kind = K::Conduct, .text = "install"}},
      {Update{.avenue = UpdateAvenue::Delegated, .self_verifies = true}, false,
       {.kind = K::Deferred, .deferral = D::DelegatedMissingCommand}},
      {Update{.avenue = UpdateAvenue::Delegated, .command = "install"}, false,
       {.kind = K::Deferred, .deferral = D::UnverifiableDelegated}},
      {Update{.avenue = UpdateAvenue::FilePull, .repo = "r"}, true,
       {.kind = K::Deferred, .deferral = D::FilePullMissingKey}},
      {Update{.avenue = UpdateAvenue::FilePull, .signing_key = "nothex"}, true,
       {.kind = K::Rejected, .text = "bad key"}},
      {Update{.avenue = UpdateAvenue::FilePull, .signing_key = "good"}, false,
       {.kind = K::Deferred, .deferral = D::NoPayload}},
      {Update{.avenue = UpdateAvenue::FilePull, .signing_key = "good"}, true, {.kind = K::VerifyPayload, .text = "good"}},
      {Update{.avenue = UpdateAvenue::GhRelease, .repo = "user/repo", .signing_key = "nothex"}, false,
       {.kind = K::Deferred, .deferral = D::GhReleaseManaged}},
  };
  for (const Case& c : cases) EXPECT_EQ(install_outcome(c.update, c.payload, check_key), c.want);
  // The calls come from `nothex` and from `good` with and without a payload, so the key is checked
  // before the payload is asked for.
  EXPECT_EQ(key_checks, 3);  // only file_pull adapters with a key
  EXPECT_EQ(deferral_name(D::UnverifiableDelegated), "UnverifiableDelegated");
  EXPECT_EQ(deferral_name(D::GhReleaseManaged), "GhReleaseManaged");
}

}  // namespace
}  // namespace qiv::manifest

namespace qiv::manifest {
namespace {

// Defaults that the TOML writer leaves out are left out of JSON too.
TEST(ShellRecord, JsonLeavesOutDefaults) {
  Shell s{.spawn = "p"};
  Json j = rec::to_json(s);
  EXPECT_FALSE(j.contains("require_approval"));
  EXPECT_FALSE(j.contains("over_cap"));
  EXPECT_FALSE(j.contains("tunnel"));
  // Once a field moves off its default its key appears, with the enumeration written as its
  // manifest spelling.
  s.over_cap = OverCap::Approve;
  s.tunnel.enable = true;
  j = rec::to_json(s);
  EXPECT_EQ(j["over_cap"], "approve");
  EXPECT_EQ(j["tunnel"]["enable"], true);
}

}  // namespace
}  // namespace qiv::manifest
