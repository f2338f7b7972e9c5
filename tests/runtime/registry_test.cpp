// Registering and removing adapters, and handing them out with their manifests.
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "runtime/registry.h"
#include "testutil.h"

namespace qiv::registry {
namespace {

namespace fs = std::filesystem;
using qiv::testing::TempDir;
using qiv::testing::read_file;
using qiv::testing::write_file;

// The extra text follows the [adapter] keys directly, so keys placed in it before a table header
// would belong to [adapter].
std::string adapter_toml(std::string_view name, std::string_view extra = "") {
  return fmt::format("[adapter]\nname = \"{}\"\nversion = \"1.0\"\nmin_qiv_core_version = \"0.1\"\n{}", name, extra);
}

// An update table that makes registration choose pointer mode, used where a test needs an adapter
// whose source can go missing.
constexpr const char* kGhRelease = "[update]\navenue = \"gh_release\"\nrepo = \"user/repo\"\n";

// A source tree: manifest.toml and, optionally, strings files.
fs::path source(const TempDir& d, std::string_view dir, const std::string& manifest,
                std::initializer_list<const char*> strings = {}) {
  fs::path src = d.path() / dir;
  fs::create_directories(src);
  write_file(src / "manifest.toml", manifest);
  for (const char* s : strings) {
    // A name may hold a subdirectory: "sub/bye.txt" needs strings/sub to exist first.
    fs::create_directories((src / "strings" / s).parent_path());
    // The content is derived from the relative path, so a copied file shows which source file it
    // came from. A second call for the same directory replaces the manifest but does not remove
    // strings files written earlier.
    write_file(src / "strings" / s, std::string("text of ") + s);
  }
  return src;
}

// The root is initialised from d and so must be declared after it. It is not created here, which
// lets a test see whether a refused registration left anything behind.
struct Registry : ::testing::Test {
  TempDir d;
  fs::path root = d.path() / "home" / "adapters";
};

TEST_F(Registry, CopyModeHoldsTheManifestBytesAndStrings) {
  // The comment line would be lost if the manifest were parsed and written out again, so the byte
  // comparison below proves a plain copy. The second table is a group, whose file pointer leads
  // into a subdirectory.
  std::string text = adapter_toml("claude", "# kept as written\n[strings]\ngreet = { file = \"hi.txt\" }\n"
                                            "[strings.more]\nbye = { file = \"sub/bye.txt\" }\n");
  fs::path src = source(d, "src", text, {"hi.txt", "sub/bye.txt"});
  auto reg = register_adapter(root, src, 42);
  ASSERT_TRUE(reg) << reg.error().display();
  EXPECT_EQ(reg->record, (AdapterRecord{"claude", manifest::AdapterKind::Harness, RecordMode::Copy, src.string(), 42,
                                        true}));
  EXPECT_EQ(reg->manifest.adapter.name, "claude");
  EXPECT_EQ(read_file(root / "claude" / "manifest.toml"), text);
  EXPECT_EQ(read_file(root / "claude" / "strings" / "sub" / "bye.txt"), "text of sub/bye.txt");
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(root / "claude")) entries.push_back(e.path().filename().string());
  // Directory iteration has no fixed order. The exact list also shows that nothing temporary stays
  // beside the three entries.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"manifest.toml", "record.toml", "strings"}));

  // The manifest file itself names the same source directory.
  auto again = register_adapter(root, src / "manifest.toml", 43);
  ASSERT_TRUE(again) << again.error().display();
  // The record stores the directory even though the manifest file was passed, so both ways of
  // registering give the same source_dir.
  EXPECT_EQ(again->record.source_dir, src.string());
  EXPECT_EQ(again->record.registered_at_ms, 43u);
  auto listed = list_records(root);
  // Registering the same name again replaces the record, so there is one entry and it carries the
  // time 43.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].record, again->record);
}

// A missing [update] table and the file_pull avenue give a copy; delegated and gh_release give a
// pointer.
TEST_F(Registry, ModeFollowsTheUpdateAvenue) {
  struct Case {
    const char* update;
    RecordMode mode;
  } cases[] = {
      {"", RecordMode::Copy},
      {"[update]\navenue = \"file_pull\"\nrepo = \"u/r\"\nsigning_key = \"00\"\n", RecordMode::Copy},
      {"[update]\navenue = \"delegated\"\ncommand = \"install\"\n", RecordMode::Pointer},
      {kGhRelease, RecordMode::Pointer},
  };
  int i = 0;
  for (const auto& c : cases) {
    // The cases share one root, so each needs its own adapter name (a0 to a3). Otherwise a
    // manifest copied by an earlier case would still be there when a pointer case checks that none
    // exists.
    std::string name = fmt::format("a{}", i++);
    auto reg = register_adapter(root, source(d, name, adapter_toml(name, c.update)), 1);
    ASSERT_TRUE(reg) << reg.error().display();
    EXPECT_EQ(reg->record.mode, c.mode) << c.update;
    EXPECT_EQ(fs::exists(root / name / "manifest.toml"), c.mode == RecordMode::Copy);
  }
}

TEST_F(Registry, PointerAdapterWithoutItsSourceIsDeferredAndSkipped) {
  fs::path gone = source(d, "gone", adapter_toml("gone", kGhRelease));
  ASSERT_TRUE(register_adapter(root, gone, 1));
  ASSERT_TRUE(register_adapter(root, source(d, "kept", adapter_toml("kept", kGhRelease)), 2));
  ASSERT_TRUE(register_adapter(root, source(d, "copied", adapter_toml("copied")), 3));
  // The source may go only now, because registration reads the manifest from it.
  fs::remove_all(gone);

  // The record lies in the registry and still reads. It is loading the manifest that fails, since
  // a pointer adapter's manifest stays in the source tree.
  auto rec = read_record(root, "gone");
  ASSERT_TRUE(rec);
  auto m = load_manifest(root, *rec);
  ASSERT_FALSE(m);
  const std::string deferred = fmt::format(
      "adapter 'gone' is registered as a pointer but its manifest is not present yet at {} \u2014 the adapter's "
      "binary/manifest has not been extracted/downloaded. Complete the install (e.g. re-run the installer or "
      "`qiv adapter add`) so the source tree exists, then retry.",
      gone.string());
  EXPECT_EQ(m.error().display(), deferred);

  ::testing::internal::CaptureStderr();
  auto listed = list_records(root);
  // The listing reports the adapter it leaves out in one line on stderr and goes on with the
  // others.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "ADAPTER_SKIP:gone \u2014 " + deferred + "\n");
  ASSERT_EQ(listed.size(), 2u);
  // The order comes from the names: "copied" precedes "kept" although it was registered later.
  EXPECT_EQ(listed[0].record.name, "copied");
  EXPECT_EQ(listed[1].record.name, "kept");

  // A copy adapter that lost its copy is an I/O failure, not a deferred install.
  fs::remove(root / "copied" / "manifest.toml");
  auto lost = load_manifest(root, *read_record(root, "copied"));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind, RegistryError::Kind::Io);
}

// Covers pointers that leave the strings directory or name no file, at the top level, in a group
// and in a profile, then a name unfit for a directory and an empty version.
TEST_F(Registry, RefusalsWriteNothing) {
  struct Case {
    std::string manifest;
    std::string display;
  } cases[] = {
      {adapter_toml("p", "[strings]\ng = { file = \"../s\" }\n"),
       "invalid [strings] file pointer: pointer '../s' must be a relative path inside the strings/ dir (no "
       "absolute paths, no `..` traversal)"},
      {adapter_toml("p", "[strings]\ng = { file = \"/etc/passwd\" }\n"),
       "invalid [strings] file pointer: pointer '/etc/passwd' must be a relative path inside the strings/ dir "
       "(no absolute paths, no `..` traversal)"},
      {adapter_toml("p", "[strings.grp]\ng = { file = \"missing.txt\" }\n"),
       fmt::format("invalid [strings] file pointer: pointer 'missing.txt' names a file that does not exist at {}",
                   (d.path() / "src" / "strings" / "missing.txt").string())},
      {adapter_toml("p", "[profiles.fast]\nstrings = { g = { file = \"../../x\" } }\n"),
       "invalid [strings] file pointer: pointer '../../x' must be a relative path inside the strings/ dir (no "
       "absolute paths, no `..` traversal)"},
      {adapter_toml("a/b"),
       "manifest invalid: manifest invalid: [adapter] name \"a/b\" cannot name a registry directory: the name "
       "holds '/' (no slash, backslash or colon)"},
      {"[adapter]\nname = \"p\"\nversion = \"\"\nmin_qiv_core_version = \"0.1\"\n",
       "manifest invalid: manifest invalid: adapter 'p': version must not be empty"},
  };
  for (const auto& c : cases) {
    // Each round overwrites the manifest in the same directory. No strings files are passed, so
    // the pointer to missing.txt stays unresolved.
    fs::path src = source(d, "src", c.manifest);
    auto reg = register_adapter(root, src, 1);
    ASSERT_FALSE(reg) << c.manifest;
    EXPECT_EQ(reg.error().display(), c.display);
    // Looks at the parent of the root, so a refusal may not leave even an empty registry
    // directory.
    EXPECT_FALSE(fs::exists(d.path() / "home")) << c.manifest;
  }
  auto missing = register_adapter(root, d.path() / "nowhere", 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, RegistryError::Kind::Io);
  // Not a pointer: two keys make a group, and its `file` is left alone.
  EXPECT_TRUE(register_adapter(root, source(d, "src", adapter_toml("p", "[strings]\ng = { file = \"../s\", x = 1 }\n")), 1));
}

TEST_F(Registry, DeregisterIsSoftAndReturnsTheUninstallTemplate) {
  fs::path src = source(d, "src", adapter_toml("tool", "[update]\navenue = \"delegated\"\ncommand = \"i\"\n"
                                                       "uninstall = \"tool --uninstall\"\n"));
  ASSERT_TRUE(register_adapter(root, src, 1));
  ASSERT_TRUE(register_adapter(root, source(d, "plain", adapter_toml("plain")), 1));
  // The second round removes an adapter that is already inactive. It succeeds as well and returns
  // the same template, so callers may repeat the call.
  for (int i = 0; i < 2; ++i) {
    auto u = deregister(root, "tool");
    ASSERT_TRUE(u) << u.error().display();
    // The outer result tells whether the removal worked; the inner optional tells whether the
    // manifest has an uninstall template.
    EXPECT_EQ(*u, std::optional<std::string>("tool --uninstall"));
  }
  auto plain = deregister(root, "plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, std::nullopt);
  // The delegated avenue made this a pointer adapter, so its template is out of reach once the
  // source is gone. Removal still succeeds and reports no template.
  fs::remove_all(src);
  auto unloadable = deregister(root, "tool");
  ASSERT_TRUE(unloadable);
  EXPECT_EQ(*unloadable, std::nullopt);

  auto all = read_records(root);
  ASSERT_EQ(all.size(), 2u);
  // Removal keeps the record and clears its active flag. read_records returns both inactive
  // records, while list_records leaves them out.
  EXPECT_FALSE(all[0].active);
  EXPECT_TRUE(list_records(root).empty());
  EXPECT_EQ(deregister(root, "nobody").error().display(), "adapter not registered: nobody");

  // Registering again revives the record; local profiles stay.
  fs::create_directories(root / "plain" / "profiles");
  write_file(root / "plain" / "profiles" / "mine.toml", "");
  auto back = register_adapter(root, d.path() / "plain", 9);
  ASSERT_TRUE(back);
  EXPECT_TRUE(read_record(root, "plain")->active);
  EXPECT_EQ(read_record(root, "plain")->registered_at_ms, 9u);
  // Registering again does not wipe the adapter's directory, so files that registration did not
  // put there survive.
  EXPECT_TRUE(fs::exists(root / "plain" / "profiles" / "mine.toml"));
}

TEST_F(Registry, AFailedCopyLeavesTheEarlierManifestAndRecord) {
  std::string old_text = adapter_toml("c");
  ASSERT_TRUE(register_adapter(root, source(d, "v1", old_text), 1));
  // The new strings have a directory where the registry's copy holds a file.
  fs::create_directories(root / "c" / "strings");
  // Version 2 brings strings/sub/x.txt, which needs "sub" to be a directory, so this plain file
  // makes the copy fail. The new manifest names no strings at all, so the copy does not depend on
  // its pointers.
  write_file(root / "c" / "strings" / "sub", "a file");
  fs::path v2 = source(d, "v2", adapter_toml("c", "# v2\n"), {"sub/x.txt"});
  auto reg = register_adapter(root, v2, 2);
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().kind, RegistryError::Kind::Io);
  // The old text and the time 1 must both remain: a new manifest beside an old record, or the
  // reverse, would describe two different registrations.
  EXPECT_EQ(read_file(root / "c" / "manifest.toml"), old_text);
  EXPECT_EQ(read_record(root, "c")->registered_at_ms, 1u);
  // No staging directory is left behind.
  int n = 0;
  // starts_with gives a bool, which adds 0 or 1, so n counts the entries whose names begin with a
  // dot.
  for (const auto& e : fs::directory_iterator(root / "c")) n += e.path().filename().string().starts_with(".");
  EXPECT_EQ(n, 0);
}

}  // namespace
}  // namespace qiv::registry
