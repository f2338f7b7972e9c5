/*
 * Feeds small manifest texts to Manifest::parse and compares the single message that comes back,
 * so the table pins both the rules and the order in which they are tried. Two builders supply a
 * readable head, which leaves the appended tables as the thing under test. A refused row must come
 * back as a Validation error rather than a Parse one, so its text still has to read as a record
 * first. The last test leaves text aside and calls validate() on a manifest changed in memory.
 */
#include <gtest/gtest.h>

#include "runtime/manifest.h"

namespace qiv::manifest {
namespace {

// Builds the adapter head, then appends the rest.
std::string harness(std::string_view name, std::string_view version, std::string_view rest = "") {
  // No `kind` is written, and the rows with a [shell] table show that such a manifest counts as a
  // harness. The name and version go in unescaped, so a quote or backslash would break the TOML; a
  // raw tab is legal there.
  return "[adapter]\nname = \"" + std::string(name) + "\"\nversion = \"" + std::string(version) +
         "\"\nmin_qiv_core_version = \"0\"\n" + std::string(rest);
}
std::string shell(std::string_view rest) {
  // The text ends inside [shell], so `rest` may start with bare [shell] keys or open a subtable.
  return "[adapter]\nname = \"g\"\nkind = \"shell\"\nversion = \"1\"\nmin_qiv_core_version = \"0\"\n"
         "[shell]\nspawn = \"p\"\n" +
         std::string(rest);
}

TEST(ManifestValidate, FirstFailedCheckOnly) {
  struct Case {
    std::string text;
    const char* message;  // nullptr: valid
  };
  // Rows that break two rules fix their order: a blank name with an empty version reports the
  // name, and a blank version with a valueless inject reports the version. Capabilities are
  // checked in key order, so `alpha` is reported although `zeta` is written first. An empty
  // `value`, `command` or `repo` counts as present, while a blank `extractor` or `path` does not.
  // A `locate_template` satisfies [digest] even when the strategy is "fetcher".
  const Case cases[] = {
      {harness("   ", ""), "adapter.name must not be empty"},
      {harness("\u3000\u00a0", "1"), "adapter.name must not be empty"},  // Unicode white space
      {harness(" a ", "\t"), "adapter ' a ': version must not be empty"},
      {harness("a", "1", "[env.A]\ndirection = \"read\"\n[env.B]\ndirection = \"inject\"\n"), "[env.B] direction = \"inject\" requires a `value`"},
      {harness("a", " ", "[env.B]\ndirection = \"inject\"\n"), "adapter 'a': version must not be empty"},
      {"[adapter]\nname = \"g\"\nkind = \"shell\"\nversion = \"1\"\nmin_qiv_core_version = \"0\"\n",
       "shell adapter 'g' is missing its [shell] section"},
      {harness("a", "1", "[shell]\nspawn = \"p\"\n[shell.tunnel]\nprotocol = \"x\"\n"),
       "harness adapter 'a' must not declare a [shell] section (set kind = \"shell\")"},
      {shell("[shell.tunnel]\nprotocol = \"x\"\n"),
       "[shell.tunnel]: `protocol` label needs `enable = true` — the label only describes an enabled tunnel's "
       "opaque wire"},
      {shell("[shell.tunnel]\nprotocol = \"x\"\nenable = true\n"), nullptr},
      {shell("[shell.tunnel]\nenable = true\n"), nullptr},
      {shell("[shell.capabilities.zeta]\nclass_key = \"k\"\n[shell.capabilities.alpha]\nclass_key = \"\"\n"
             "require_approval = \"none\"\n"),
       "[shell.capabilities.alpha]: `class_key` needs a gated `require_approval` (remembered|always) — a class key "
       "only scopes a grant"},
      {shell("[shell.capabilities.a]\nclass_key = \"k\"\nrequire_approval = \"remembered\"\n"
             "[shell.capabilities.b]\nclass_key = \"k\"\nrequire_approval = \"always\"\n"),
       nullptr},
      {harness("a", "1", "[history]\nstrategy = \"fetcher\"\n"), "[history] strategy = \"fetcher\" requires `fetcher`"},
      {harness("a", "1", "[history]\nstrategy = \"native\"\n"), nullptr},
      {harness("a", "1", "[history]\nstrategy = \"locate_normalize\"\nnormalize_command = \"n\"\n"),
       "[history] strategy = \"locate_normalize\" requires both `locate_template` and `normalize_command`"},
      {harness("a", "1", "[history]\nstrategy = \"locate_normalize\"\nlocate_template = \"l\"\n"),
       "[history] strategy = \"locate_normalize\" requires both `locate_template` and `normalize_command`"},
      {harness("a", "1", "[digest]\nextractor = \"  \"\n"), "[digest] requires a non-empty `extractor` command"},
      {harness("a", "1", "[digest]\nextractor = \"e\"\n"),
       "[digest] needs `source` (own-source) or a [history] `locate_template` to read from (a log-less adapter "
       "pushes via `api digest-entry` and declares no [digest])"},
      {harness("a", "1", "[digest]\nextractor = \"e\"\n[history]\nstrategy = \"fetcher\"\nfetcher = \"f\"\n"
                         "locate_template = \"l\"\n"),
       nullptr},
      {harness("a", "1", "[digest]\nextractor = \"e\"\nsource = \"s\"\nwindow_turns = 0\n"),
       "[digest] `window_turns` must be greater than 0"},
      {harness("a", "1", "[digest]\nextractor = \"e\"\nsource = \"s\"\nwindow_turns = 1\n"), nullptr},
      {harness("a", "1", "[message-idle-translation-binary]\npath = \"\"\n"),
       "[message-idle-translation-binary] `path` must be non-empty (omit the table entirely for no translation "
       "binary)"},
      {harness("a", "1", "[env.A]\ndirection = \"read\"\n[env.C]\ndirection = \"inject\"\nvalue = \"\"\n"), nullptr},
      {harness("a", "1", "[update]\navenue = \"delegated\"\n"), "[update] avenue = \"delegated\" requires `command`"},
      {harness("a", "1", "[update]\navenue = \"delegated\"\ncommand = \"\"\n"), nullptr},
      {harness("a", "1", "[update]\navenue = \"file_pull\"\n"), "[update] avenue = \"file_pull\" requires `repo`"},
      {harness("a", "1", "[update]\navenue = \"file_pull\"\nrepo = \"\"\nsigning-key = \"k\"\n"),
       "[update] avenue = \"file_pull\" requires `signing_key` (adapter content signing)"},
      {harness("a", "1", "[update]\navenue = \"gh_release\"\n"),
       "[update] avenue = \"gh_release\" requires `repo` (the user/repo whose GitHub releases ship updates)"},
      {harness("a", "1", "[update]\navenue = \"gh_release\"\nrepo = \"user/repo\"\n"), nullptr},
  };
  for (const Case& c : cases) {
    auto m = Manifest::parse(c.text);
    if (!c.message) {
      // The streamed message is evaluated just when the check fails, so error() is not called on a
      // manifest that parsed.
      EXPECT_TRUE(m) << c.text << "\n" << m.error().display();
      continue;
    }
    // ASSERT ends the test here, because the next lines read an error that an accepted manifest
    // does not have.
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().kind, ManifestError::Kind::Validation) << c.text;
    EXPECT_EQ(m.error().display(), std::string("manifest invalid: ") + c.message) << c.text;
  }
}

TEST(ManifestValidate, ChecksTheRecordNotTheText) {
  // The overlay validates a manifest it built itself.
  auto m = Manifest::parse(harness("a", "1"));
  ASSERT_TRUE(m);
  // Work on a copy, so that the last check can show the parsed manifest is still valid.
  Manifest changed = *m;
  // Changing the kind is enough: without a [shell] the manifest is valid as a harness and invalid
  // as a shell.
  changed.adapter.kind = AdapterKind::Shell;
  auto bad = changed.validate();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().detail, "shell adapter 'a' is missing its [shell] section");
  EXPECT_TRUE(m->validate());
}

}  // namespace
}  // namespace qiv::manifest
