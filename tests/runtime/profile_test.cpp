// Overlays laid over manifests, the tighten-only consent floors, dotted key paths and
// the file-pointer test.
#include "runtime/profile.h"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qiv::profile {
namespace {

using manifest::ManifestError;

// The text stops inside [adapter], so whatever a caller appends before the next header becomes an
// adapter key.
constexpr const char* kHead = "[adapter]\nname = \"{}\"\nversion = \"1\"\nmin_qiv_core_version = \"0.1\"\n";

// EXPECT is used because ASSERT macros need a function that returns void. `extra` follows the
// adapter keys and normally opens its own table.
Manifest harness(std::string_view extra = "") {
  auto m = Manifest::parse(fmt::format(kHead, "claude") + "host_binaries = [\"claude\"]\n" + std::string(extra));
  EXPECT_TRUE(m) << m.error().display();
  return *m;
}

// The order of the pieces matters: `kind` must still fall under [adapter], `extra` must open its
// own tables, and `shell_keys` comes last so that bare keys land in [shell]. The `{id}` in the
// spawn line stays literal because that string is not passed through fmt::format.
Manifest shell(std::string_view shell_keys, std::string_view extra = "") {
  auto m = Manifest::parse(fmt::format(kHead, "sh") + "kind = \"shell\"\n" + std::string(extra) +
                           "[shell]\nspawn = \"sh -c {id}\"\nmax_instances_per_owner = 5\n" + std::string(shell_keys));
  EXPECT_TRUE(m) << m.error().display();
  return *m;
}

// The overlay text is parsed before overlay() sees it, so the errors these tests compare are about
// content, not TOML syntax.
ManifestResult<Manifest> lay(const Manifest& base, std::string_view overlay_toml) {
  return overlay(base, toml::parse(overlay_toml));
}

TEST(Profile, EmptyOverlayGivesTheBase) {
  Manifest base = harness("[[hints]]\nkeywords = [\"a\"]\ntext = \"one\"\n");
  auto m = lay(base, "");
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(*m, base);
}

TEST(Profile, TablesMergeKeyByKeyAndArraysReplace) {
  Manifest base = shell("ephemeral = true\n");
  auto m = lay(base, "[shell]\nmax_instances_per_owner = 1\n");
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->shell->max_instances_per_owner, 1u);
  // Comparing whole manifests shows that `spawn` and `ephemeral` survive from the base while the
  // instance limit goes from 5 to 1.
  Manifest want = base;
  want.shell->max_instances_per_owner = 1;
  EXPECT_EQ(*m, want);

  // Two hints under an overlay with one must leave one; merging by index would leave "two" behind,
  // and appending would give three.
  Manifest hinted = harness("[[hints]]\nkeywords = [\"a\"]\ntext = \"one\"\n[[hints]]\nkeywords = [\"b\"]\ntext = \"two\"\n");
  auto h = lay(hinted, "[[hints]]\nkeywords = [\"c\"]\ntext = \"three\"\n");
  ASSERT_TRUE(h) << h.error().display();
  ASSERT_EQ(h->hints.size(), 1u);
  EXPECT_EQ(h->hints[0].text, "three");
}

TEST(Profile, DeepMergeNeverRemovesAKey) {
  // `a` and `t.x` survive because the overlay does not mention them, `t.z` is added, and `y`
  // becomes [3] rather than [1, 2, 3] or [3, 2].
  auto merged = deep_merge(toml::parse("a = 1\n[t]\nx = 1\ny = [1, 2]\n"), toml::parse("[t]\ny = [3]\nz = 'n'\n"));
  EXPECT_EQ(*merged.get()->as_table(), toml::parse("a = 1\n[t]\nx = 1\ny = [3]\nz = 'n'\n"));
  // Anything but two tables: the overlay's value whole.
  toml::table base = toml::parse("t = { x = 1 }\n");
  EXPECT_EQ(deep_merge(base, toml::value<int64_t>(3)).get()->value<int64_t>(), 3);
}

// The rows rank approval as none, then remembered, then always, and let a profile stay level or
// move up. A floor holds even if the parent does not write it: with no `over_cap` in the parent,
// "approve" is still measured against Reject.
TEST(Profile, ConsentFloorsOnlyTighten) {
  struct Case {
    const char* parent;
    const char* overlay;
    const char* error;  // empty: passes
  } cases[] = {
      {"require_approval = \"remembered\"\n", "[shell]\nrequire_approval = \"none\"\n",
       "manifest invalid: profile loosens a consent floor: require_approval None is laxer than parent Remembered "
       "(tighten-only)"},
      {"require_approval = \"remembered\"\n", "[shell]\nrequire_approval = \"always\"\n", ""},
      {"require_approval = \"remembered\"\n", "[shell]\nrequire_approval = \"remembered\"\n", ""},
      {"", "[shell]\nover_cap = \"approve\"\n",
       "manifest invalid: profile loosens a consent floor: over_cap Approve is laxer than parent Reject (tighten-only)"},
      {"over_cap = \"approve\"\n", "[shell]\nover_cap = \"reject\"\n", ""},
      // A capability's own gate is no floor.
      {"[shell.capabilities.run]\nrequire_approval = \"always\"\n",
       "[shell.capabilities.run]\nrequire_approval = \"none\"\n", ""},
      {"", "[adapter]\nname = \"other\"\n",
       "manifest invalid: profile changes [adapter] name \"sh\" to \"other\" (tighten-only)"},
  };
  for (const auto& c : cases) {
    // `parent` is pasted under the [shell] header that the builder writes, while `overlay` is a
    // document of its own and needs its own headers.
    auto m = lay(shell(c.parent), c.overlay);
    if (!*c.error) {
      EXPECT_TRUE(m) << c.overlay << m.error().display();
    } else {
      ASSERT_FALSE(m) << c.overlay;
      EXPECT_EQ(m.error().display(), c.error);
    }
  }
}

TEST(Profile, AProfileCannotDropTheShellOrChangeTheKind) {
  // A profile whose value is an array replaces the whole manifest, [shell] with it.
  Manifest parent = shell("require_approval = \"always\"\n",
                          "[profiles]\nswap = [{ name = \"sh\", version = \"1\", min_qiv_core_version = \"0.1\" }]\n");
  // The replacement keeps the name "sh" but gives no kind, so it reads as a harness, and the
  // change of kind is what gets reported.
  auto swapped = apply_named(parent, "swap");
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().display(), "manifest invalid: profile changes [adapter] kind Shell to Harness (tighten-only)");

  Manifest merged = parent;
  // Dropping [shell] in memory while the kind stays Shell reaches the check that the kind error
  // hides above. check_floors is called directly so that the validation rule about a missing
  // [shell] cannot answer first.
  merged.shell.reset();
  auto dropped = check_floors(parent, merged);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().detail, "profile loosens a consent floor: it drops the parent's [shell] (tighten-only)");

  // A harness has no floors; adding a [shell] to it is refused by validation.
  auto added = lay(harness(), "[shell]\nspawn = \"x\"\n");
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().detail,
            "harness adapter 'claude' must not declare a [shell] section (set kind = \"shell\")");
}

TEST(Profile, ReadBackFailuresAreParseErrors) {
  // This is valid TOML with the wrong type, so the failure appears when the merged table is read
  // back as a manifest.
  auto wrong = lay(harness(), "[adapter]\nversion = 5\n");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, ManifestError::Kind::Parse);

  // `flat` is a string, so it takes the place of the whole manifest and cannot be read back as
  // one. `tight` is a table and merges, which changes the version from 1 to 2.
  Manifest m = harness("[profiles]\nflat = \"x\"\n[profiles.tight]\nadapter = { version = \"2\" }\n");
  auto flat = apply_named(m, "flat");
  ASSERT_FALSE(flat);
  EXPECT_EQ(flat.error().kind, ManifestError::Kind::Parse);
  auto tight = apply_named(m, "tight");
  ASSERT_TRUE(tight) << tight.error().display();
  EXPECT_EQ(tight->adapter.version, "2");
  auto unknown = apply_named(m, "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "unknown adapter profile 'nope'");
}

TEST(Profile, KeyPaths) {
  toml::table t;
  // A missing table on the way is created, here `a`.
  ASSERT_TRUE(set_key_path(t, "a.b", toml::value<std::string>("v")));
  EXPECT_EQ(t, toml::parse("a = { b = 'v' }"));
  ASSERT_TRUE(set_key_path(t, "a", toml::value<int64_t>(1)));  // replaces the table
  EXPECT_EQ(t, toml::parse("a = 1"));

  struct Case {
    const char* path;
    const char* error;
  } cases[] = {
      {"a.b", "key path 'a.b' traverses a non-table at 'a'"},
      {"x.a.b", ""},
      {".a", "invalid key path '.a': empty segment"},
      {"a.", "invalid key path 'a.': empty segment"},
      {"a..b", "invalid key path 'a..b': empty segment"},
      {"", "invalid key path '': empty segment"},
  };
  // A fresh table for each row keeps an accepted write from reaching the next one. In "a.b" the
  // walk meets the string at `a` and stops; "x.a.b" passes through two existing tables and
  // replaces the 0.
  for (const auto& c : cases) {
    toml::table before = toml::parse("a = 's'\n[x]\na = { b = 0 }\n");
    toml::table u = before;
    auto r = set_key_path(u, c.path, toml::value<bool>(true));
    if (!*c.error) {
      EXPECT_TRUE(r) << c.path;
      continue;
    }
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().display(), std::string("manifest invalid: ") + c.error);
    // A refused path must leave the table as it was, with no half-made tables in it.
    EXPECT_EQ(u, before) << c.path;
  }

  toml::table g = toml::parse("a = 's'\n[t.u]\nv = 1\n");
  ASSERT_NE(get_key_path(g, "t.u.v"), nullptr);
  EXPECT_EQ(get_key_path(g, "t.u.v")->value<int64_t>(), 1);
  // Reading differs from writing here: a path through a non-table is plain absence, the same as a
  // missing key, and not an error.
  EXPECT_EQ(get_key_path(g, "a.b"), nullptr);
  EXPECT_EQ(get_key_path(g, "t.x"), nullptr);
  EXPECT_TRUE(get_key_path(g, "t")->is_table());
}

// A pointer is a table whose one key is `file` and holds a string. A second key or another type
// makes it an ordinary value.
TEST(Profile, FilePointers) {
  struct Case {
    const char* toml;
    std::optional<std::string> pointer;
  } cases[] = {
      {"v = { file = 'hi.txt' }", "hi.txt"},
      {"v = { file = 'hi.txt', more = 1 }", std::nullopt},
      {"v = { file = 1 }", std::nullopt},
      {"v = 'hi.txt'", std::nullopt},
      {"v = { other = 'x' }", std::nullopt},
  };
  // The parsed table is a temporary that lives until the whole expression ends, so the node taken
  // from it is valid during the call.
  for (const auto& c : cases) EXPECT_EQ(strings_entry_file(*toml::parse(c.toml).get("v")), c.pointer) << c.toml;
}

}  // namespace
}  // namespace qiv::profile
