// Adapter options, strings and local profiles over a real registry directory.
#include "runtime/registry_option.h"

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "runtime/registry_profiles.h"
#include "testutil.h"

namespace qiv::registry {
namespace {

namespace fs = std::filesystem;
using qiv::testing::TempDir;
using qiv::testing::read_file;

// Creates the missing parent directories first, so a test can plant a profile file directly and go
// around the checks of create_local_profile.
void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  qiv::testing::write_file(p, text);
}

// The strings cover what a lookup can meet: a file pointer, a number and a table. The shipped
// `strict` profile raises approval from remembered to always and replaces `plain`, so a test can
// tell which layer answered.
constexpr const char* kShellAdapter = R"([adapter]
name = "sh"
kind = "shell"
version = "1"
min_qiv_core_version = "0.1"

[shell]
spawn = "sh {id}"
require_approval = "remembered"

[strings]
greet = { file = "greet.txt" }
plain = 7
[strings.group]
a = "x"

[profiles.strict.shell]
require_approval = "always"
[profiles.strict.strings]
plain = "shipped"
)";

struct Options : ::testing::Test {
  TempDir d;
  // Initialised from `d`, so it has to stay declared after it.
  fs::path root = d.path() / "adapters";

  void SetUp() override {
    fs::path src = d.path() / "src";
    write_file(src / "manifest.toml", kShellAdapter);
    write_file(src / "strings" / "greet.txt", "hello\n");
    // A fatal failure in SetUp keeps the test body from running, so the tests may take a
    // registered "sh" for granted.
    auto r = register_adapter(root, src, 1);
    ASSERT_TRUE(r) << r.error().display();
  }
  static std::string err(const RegistryError& e) { return e.display(); }
};

// Everything after the first colon is the profile, so "sh:a:b" gives "a:b", which the name rule
// then refuses. "sh:" gives an empty profile rather than none; that difference makes load_option
// reject it instead of loading the plain adapter.
TEST(SplitOption, AtTheFirstColon) {
  struct Case {
    const char* option;
    OptionParts parts;
  } cases[] = {
      {"sh", {"sh", std::nullopt}},
      {"sh:strict", {"sh", "strict"}},
      {"sh:a:b", {"sh", "a:b"}},
      {"sh:", {"sh", ""}},
      {":p", {"", "p"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_option(c.option), c.parts) << c.option;
}

TEST(ProfileName, Rule) {
  // "." and ".." are refused as whole names, while "a.b" and "..." pass. White space includes the
  // Unicode kind, here U+3000.
  for (const char* bad : {"a b", "a/b", "a\\b", "a:b", ".", "..", "", "a\tb", "a\nb", "a\u3000b"}) {
    auto r = validate_profile_name(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().display(),
              fmt::format("invalid profile name '{}' (no ':', path separators, or whitespace)", bad));
  }
  // Kept out of the list because a plain C string would end at the NUL and test just "a".
  EXPECT_FALSE(validate_profile_name(std::string_view("a\0b", 3)));
  for (const char* good : {"strict", "a.b", "...", "語"}) EXPECT_TRUE(validate_profile_name(good)) << good;
}

TEST_F(Options, ShippedProfileWinsOverALocalOne) {
  auto plain = load_option(root, "sh");
  ASSERT_TRUE(plain) << err(plain.error());
  EXPECT_EQ(plain->manifest.shell->require_approval, manifest::ShellApproval::Remembered);
  EXPECT_EQ(plain->record.name, "sh");

  // Planted by hand, since create_local_profile refuses this name, as shown further down. The file
  // asks for "remembered", so getting Always proves that the shipped profile was used.
  write_file(local_profile_path(root, "sh", "strict"), "[shell]\nrequire_approval = \"remembered\"\n");
  auto strict = load_option(root, "sh:strict");
  ASSERT_TRUE(strict) << err(strict.error());
  EXPECT_EQ(strict->manifest.shell->require_approval, manifest::ShellApproval::Always);

  auto shadow = create_local_profile(root, "sh", "strict", "");
  ASSERT_FALSE(shadow);
  EXPECT_EQ(err(shadow.error()), "local profile 'strict' would shadow a shipped profile of the same name");
  auto del = delete_local_profile(root, "sh", "strict");
  ASSERT_FALSE(del);
  EXPECT_EQ(err(del.error()), "profile 'strict' is shipped (adapter-owned); only local profiles are editable");
  auto set = set_string(root, "sh", "strict", "x", "y");
  ASSERT_FALSE(set);
  EXPECT_EQ(err(set.error()), "profile 'strict' is shipped (adapter-owned); only local profiles are editable");
}

TEST_F(Options, LoadFailures) {
  // An unclosed header makes the file unreadable as TOML. On load this is reported as a corrupt
  // record, not as a manifest error.
  write_file(local_profile_path(root, "sh", "broken"), "[shell\n");
  struct Case {
    const char* option;
    const char* error;
  } cases[] = {
      {"sh:", "invalid profile name '' (no ':', path separators, or whitespace)"},
      {"sh:gone", "local profile not found: gone"},
      {"sh:broken", "corrupt adapter record: profiles/broken"},
      {"nope", "adapter not registered: nope"},
      {"../sh", "adapter not registered: ../sh"},
  };
  for (const auto& c : cases) {
    auto r = load_option(root, c.option);
    ASSERT_FALSE(r) << c.option;
    EXPECT_EQ(err(r.error()), c.error);
  }
}

TEST_F(Options, ARemovedAdapterStillHasEditableProfiles) {
  // Deregistering leaves no manifest to load, yet creating, editing and deleting a local profile
  // must go on working without one.
  ASSERT_TRUE(deregister(root, "sh"));
  auto r = load_option(root, "sh");
  ASSERT_FALSE(r);
  EXPECT_EQ(err(r.error()), "adapter not registered: sh");
  ASSERT_TRUE(create_local_profile(root, "sh", "mine", "[strings]\nk = 'v'\n"));
  ASSERT_TRUE(set_string(root, "sh", "mine", "k", "w"));
  ASSERT_TRUE(delete_local_profile(root, "sh", "mine"));
  EXPECT_EQ(local_profile_names(root, "sh"), std::vector<std::string>{});
}

TEST_F(Options, CreatingChecksTheOverlayAndKeepsTheText) {
  auto loose = create_local_profile(root, "sh", "loose", "[shell]\nrequire_approval = \"none\"\n");
  ASSERT_FALSE(loose);
  // The prefix appears twice because the registry error puts its own in front of the text of the
  // manifest error, which already carries one.
  EXPECT_EQ(err(loose.error()),
            "manifest invalid: manifest invalid: profile loosens a consent floor: require_approval None is laxer "
            "than parent Remembered (tighten-only)");
  EXPECT_FALSE(fs::exists(local_profile_path(root, "sh", "loose")));
  // Even the directory is absent, so the overlay is checked before anything is created on disk.
  EXPECT_FALSE(fs::exists(local_profiles_dir(root, "sh")));

  auto bad = create_local_profile(root, "sh", "bad", "[shell");
  ASSERT_FALSE(bad);
  // Bad text handed in by a caller is a Manifest error with a Parse error inside, unlike a broken
  // file found on disk at load.
  EXPECT_EQ(bad.error().kind, RegistryError::Kind::Manifest);
  EXPECT_EQ(bad.error().manifest.kind, manifest::ManifestError::Kind::Parse);

  // The odd spacing and the comments are the point: the file must hold the given text unchanged,
  // which writing out a parsed table would not preserve.
  const std::string text = "# mine\n[shell]\nrequire_approval = \"always\"   # tighter\n";
  ASSERT_TRUE(create_local_profile(root, "sh", "tight", text));
  EXPECT_EQ(read_file(local_profile_path(root, "sh", "tight")), text);
  auto view = load_option(root, "sh:tight");
  ASSERT_TRUE(view) << err(view.error());
  EXPECT_EQ(view->manifest.shell->require_approval, manifest::ShellApproval::Always);
}

TEST_F(Options, SetStringOnLocalProfilesOnly) {
  // Setting a string does not create the profile; it has to exist first.
  auto missing = set_string(root, "sh", "mine", "a.b", "v");
  ASSERT_FALSE(missing);
  EXPECT_EQ(err(missing.error()), "local profile not found: mine");

  ASSERT_TRUE(create_local_profile(root, "sh", "mine", "# comment\n"));
  // The profile has no [strings] yet, so the dotted key creates both that table and `welcome`
  // inside it.
  ASSERT_TRUE(set_string(root, "sh", "mine", "welcome.short", "hi there"));
  auto doc = read_local_profile(root, "sh", "mine");
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc, toml::parse("[strings.welcome]\nshort = 'hi there'\n"));
  auto got = get_string(root, "sh:mine", "welcome.short");
  // Two layers have to be checked: the outer one says whether the lookup failed, the inner one
  // whether the key has a value.
  ASSERT_TRUE(got && *got) << (got ? "none" : err(got.error()));
  EXPECT_EQ((*got)->get()->value<std::string>(), "hi there");

  auto empty = set_string(root, "sh", "mine", "a..b", "v");
  ASSERT_FALSE(empty);
  EXPECT_EQ(err(empty.error()), "manifest invalid: manifest invalid: invalid key path 'a..b': empty segment");

  // The profile sets `strings` to a number, so there is no table to write into, and the call must
  // report that instead of replacing the value.
  write_file(local_profile_path(root, "sh", "odd"), "strings = 5\n");
  auto odd = set_string(root, "sh", "odd", "k", "v");
  ASSERT_FALSE(odd);
  EXPECT_EQ(err(odd.error()), "corrupt adapter record: profiles/odd: [strings] not a table");
}

TEST_F(Options, GetString) {
  // Records a lookup error as a test failure and then returns nothing, so the checks below deal
  // with present or absent values alone.
  auto value = [&](const char* option, const char* key) {
    auto r = get_string(root, option, key);
    EXPECT_TRUE(r) << err(r.error());
    return r ? std::move(*r) : std::nullopt;
  };
  // A pointer yields the content of the file, with its final newline. Other values keep their
  // type, so `plain` is still an integer, and a group comes back as a whole table.
  EXPECT_EQ(value("sh", "greet")->get()->value<std::string>(), "hello\n");
  EXPECT_EQ(value("sh", "plain")->get()->value<int64_t>(), 7);
  EXPECT_EQ(value("sh:strict", "plain")->get()->value<std::string>(), "shipped");
  EXPECT_TRUE(value("sh", "group")->get()->is_table());
  EXPECT_FALSE(value("sh", "absent"));
  // Walking through the number 7 counts as absent, not as an error.
  EXPECT_FALSE(value("sh", "plain.deeper"));

  // A local profile's own pointer reads from the profiles directory.
  ASSERT_TRUE(create_local_profile(root, "sh", "mine", "[strings]\ngreet = { file = 'mine.txt' }\n"));
  write_file(local_profiles_dir(root, "sh") / "mine.txt", "mine");
  EXPECT_EQ(value("sh:mine", "greet")->get()->value<std::string>(), "mine");

  // Removing the registry's own copy is what breaks the lookup, although the source directory
  // still has the file.
  fs::remove(root / "sh" / "strings" / "greet.txt");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(value("sh", "greet"));
  std::string skip = ::testing::internal::GetCapturedStderr();
  // Just the start is compared, because the reason in the parentheses can vary.
  EXPECT_TRUE(skip.starts_with(fmt::format("STRINGS_FILE_SKIP: cannot read string file {} (",
                                           (root / "sh" / "strings" / "greet.txt").string())))
      << skip;

  // The profile can be created with this pointer; the rule is applied when the string is read. The
  // key then counts as absent and the reason goes to stderr.
  ASSERT_TRUE(create_local_profile(root, "sh", "escape", "[strings]\ngreet = { file = '../record.toml' }\n"));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(value("sh:escape", "greet"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "STRINGS_FILE_SKIP: pointer '../record.toml' must be a relative path inside the strings/ dir (no absolute "
            "paths, no `..` traversal)\n");
}

TEST_F(Options, LocalProfileNames) {
  write_file(local_profiles_dir(root, "sh") / "b.toml", "");
  write_file(local_profiles_dir(root, "sh") / "a.toml", "");
  write_file(local_profiles_dir(root, "sh") / "notes.txt", "");
  // The names are sorted although "b" was written first, they lose their extension, and notes.txt
  // is left out.
  EXPECT_EQ(local_profile_names(root, "sh"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(local_profile_names(root, "nope"), std::vector<std::string>{});
  // A name that is not a valid adapter gives an empty list, the same as an unknown one.
  EXPECT_EQ(local_profile_names(root, ".."), std::vector<std::string>{});
  ASSERT_TRUE(delete_local_profile(root, "sh", "a"));
  ASSERT_TRUE(delete_local_profile(root, "sh", "b"));
  EXPECT_EQ(local_profile_names(root, "sh"), std::vector<std::string>{});
  // Deleting is not idempotent: a second call reports that the profile is not found.
  auto again = delete_local_profile(root, "sh", "a");
  ASSERT_FALSE(again);
  EXPECT_EQ(err(again.error()), "local profile not found: a");
}

TEST_F(Options, FromListedAdapters) {
  ASSERT_TRUE(create_local_profile(root, "sh", "mine", "[shell]\nmax_instances_per_owner = 2\n"));
  auto listed = list_records(root);
  // Here the adapter is looked up in the list already read, and the profile is laid over its
  // manifest.
  auto m = load_option_from(listed, root, "sh:mine");
  ASSERT_TRUE(m) << err(m.error());
  EXPECT_EQ(m->shell->max_instances_per_owner, 2u);
  auto none = load_option_from(listed, root, "other:mine");
  ASSERT_FALSE(none);
  EXPECT_EQ(err(none.error()), "adapter not registered: other");
  // The list holds the one adapter registered in SetUp, so its first entry is "sh". apply_option
  // starts from a manifest already in hand, and the shipped profile still applies.
  auto applied = apply_option(listed[0].manifest, root, "sh:strict");
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->shell->require_approval, manifest::ShellApproval::Always);
}

}  // namespace
}  // namespace qiv::registry
