// Active adapter resolution: host keys, the pointer file, and the fallback to the
// freshest harness adapter that hosts a binary.
#include "runtime/resolve.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "runtime/registry_profiles.h"
#include "store/proc.h"
#include "testutil.h"

namespace qiv::resolve {
namespace {

namespace fs = std::filesystem;
using qiv::testing::TempDir;
using qiv::testing::read_file;
using qiv::testing::write_file;

// Gives each test its own registry root. The root is created up front because some tests write the
// pointer file before any adapter is registered.
struct Resolve : ::testing::Test {
  TempDir d;
  fs::path root = d.path() / "adapters";

  void SetUp() override { fs::create_directories(root); }

  // The binaries text goes into the TOML array as it is, so callers bring their own quotes and an
  // empty string gives an empty list. The kind line must come before the [shell] header, or it
  // would no longer belong to [adapter]. The number is the registration time, which decides who is
  // freshest.
  void add(std::string_view name, std::string_view binaries, uint64_t at, bool shell = false) {
    fs::path src = d.path() / "src" / name;
    fs::create_directories(src);
    std::string text = fmt::format(
        "[adapter]\nname = \"{}\"\nversion = \"1\"\nmin_qiv_core_version = \"0.1\"\nhost_binaries = [{}]\n{}", name,
        binaries, shell ? "kind = \"shell\"\n[shell]\nspawn = \"x\"\n" : "");
    write_file(src / "manifest.toml", text);
    auto r = registry::register_adapter(root, src, at);
    // A failed ASSERT leaves only this helper; the calling test runs on.
    ASSERT_TRUE(r) << r.error().display();
  }
  // Folds success and failure into one string, so a single comparison covers both.
  std::string resolved(std::string_view binary) {
    auto r = resolve_for_binary(root, binary);
    return r ? *r : "error: " + r.error().display();
  }
  std::string pointer_file() { return read_file(active_profiles_path(root)); }
};

// Everything from the first dot on is dropped, not just an extension: "a.b.c" gives "a" and
// ".hidden" gives an empty key. Lower-casing covers letters outside ASCII too.
TEST(HostKey, LowerCasedAndCutAtTheFirstDot) {
  struct Case {
    const char* name;
    const char* key;
  } cases[] = {{"Claude.exe", "claude"}, {"claude", "claude"}, {"CLAUDE.EXE", "claude"}, {"a.b.c", "a"},
               {".hidden", ""},          {"ÉCLAIR.EXE", "éclair"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(host_key(c.name), c.key) << c.name;
}

TEST_F(Resolve, FreshestCandidateWithoutAPointer) {
  EXPECT_EQ(resolved("claude"),
            "error: no registered adapter hosts 'claude'; register one (and `qiv adapter use <adapter>`) or pass "
            "--adapter <name[:profile]>");
  add("old", "\"claude\"", 10);
  EXPECT_EQ(resolved("claude"), "old");
  EXPECT_EQ(resolved("Claude.exe"), "old");
  // Declared names are reduced to host keys as well, so "Claude.exe" in the manifest serves a
  // lookup of "CLAUDE".
  add("new", "\"Claude.exe\"", 20);
  add("shelly", "\"claude\"", 30, true);  // a shell adapter is never a candidate
  // The time 20 beats 10, and the shell adapter's 30 does not count.
  EXPECT_EQ(resolved("CLAUDE"), "new");
  add("aaa", "\"claude\"", 20);
  EXPECT_EQ(resolved("claude"), "aaa");  // equal times: the smaller name
  // Falling back does not record the choice; a pointer has to be set explicitly.
  EXPECT_FALSE(fs::exists(active_profiles_path(root)));
}

TEST_F(Resolve, PointersWinWhileTheyResolve) {
  // Both declared names reduce to the key "claude". set_active therefore returns that key twice,
  // while the file holds a single line for it.
  add("a", "\"claude\", \"claude.exe\"", 10);
  add("b", "\"claude\"", 20);
  ASSERT_TRUE(registry::create_local_profile(root, "a", "quiet", ""));
  auto keys = set_active(root, "a:quiet");
  ASSERT_TRUE(keys) << keys.error().display();
  EXPECT_EQ(*keys, (std::vector<std::string>{"claude", "claude"}));
  EXPECT_EQ(pointer_file(), "claude = \"a:quiet\"\n");
  // The pointer outranks freshness: "b" was registered at 20 and "a" at 10.
  EXPECT_EQ(resolved("claude"), "a:quiet");

  // The profile goes: the pointer is stale and the freshest candidate serves.
  ASSERT_TRUE(registry::delete_local_profile(root, "a", "quiet"));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(resolved("claude"), "b");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "ACTIVE_PROFILE_STALE: pointer 'claude = a:quiet' no longer resolves; falling back to the freshest "
            "registered adapter\n");

  // Removal and pruning: the rest of the candidates, then none at all.
  ASSERT_TRUE(set_active(root, "b"));
  ASSERT_TRUE(registry::deregister(root, "b"));
  // Deregistering leaves the pointer in place, so pruning is a separate step that the caller must
  // take. It returns the keys it removed.
  auto pruned = prune_pointers(root, "b");
  ASSERT_TRUE(pruned);
  EXPECT_EQ(*pruned, std::vector<std::string>{"claude"});
  EXPECT_EQ(pointer_file(), "");
  // With "b" inactive and its pointer gone, the older "a" is the remaining candidate.
  EXPECT_EQ(resolved("claude"), "a");
  ASSERT_TRUE(set_active(root, "a"));
  ASSERT_TRUE(registry::deregister(root, "a"));
  // Nothing is pruned this time. The pointer to the inactive "a" is ignored, no candidate is left,
  // and the lookup fails.
  EXPECT_TRUE(resolved("claude").starts_with("error: no registered adapter hosts 'claude'"));
}

TEST_F(Resolve, APointerToAShellAdapterIsStale) {
  add("h", "\"tool\"", 1);
  add("s", "\"tool\"", 2, true);
  ASSERT_TRUE(set_active(root, "s"));  // the kind is not checked when setting
  ::testing::internal::CaptureStderr();
  // The pointer is checked when it is used: a shell adapter cannot host a binary, so the older
  // harness adapter serves instead.
  EXPECT_EQ(resolved("tool"), "h");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("ACTIVE_PROFILE_STALE: pointer 'tool = s'"),
            std::string::npos);
}

TEST_F(Resolve, SetActiveRefusals) {
  add("bare", "", 1);
  auto none = set_active(root, "bare");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "adapter 'bare' declares no [adapter] host_binaries \u2014 nothing to set active for");
  auto unknown = set_active(root, "ghost:p");
  ASSERT_FALSE(unknown);
  // The message gives the adapter without the ":p" part, since the registry knows adapters by that
  // name alone.
  EXPECT_EQ(unknown.error().display(), "adapter not registered: ghost");
  EXPECT_FALSE(fs::exists(active_profiles_path(root)));
}

TEST_F(Resolve, Clearing) {
  add("a", "\"one\", \"two\"", 1);
  add("b", "\"three\"", 1);
  ASSERT_TRUE(set_active(root, "a"));
  ASSERT_TRUE(set_active(root, "b"));
  // Added by hand, as neither adapter declares "my tool". It gives adapter "a" a pointer with a
  // profile and a key that needs quotes.
  write_file(active_profiles_path(root), pointer_file() + "\"my tool\" = \"a:x\"\n");
  const std::string before = pointer_file();

  // An argument that matches neither a key nor an adapter is no error: the list is empty and the
  // file keeps its text.
  auto nothing = clear_active(root, "zzz");
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
  EXPECT_EQ(pointer_file(), before);

  // A binary name is reduced to its host key before the search, so "THREE.exe" clears "three".
  auto by_binary = clear_active(root, "THREE.exe");
  ASSERT_TRUE(by_binary);
  EXPECT_EQ(*by_binary, std::vector<std::string>{"three"});
  auto by_adapter = clear_active(root, "a");
  ASSERT_TRUE(by_adapter);
  // Clearing by adapter matches the part before the colon, so "a:x" goes along with the plain "a"
  // values. The keys come back sorted, not in file order.
  EXPECT_EQ(*by_adapter, (std::vector<std::string>{"my tool", "one", "two"}));
  EXPECT_EQ(pointer_file(), "");
}

// Entries that are not strings and lines that do not parse are dropped one by one, and good lines
// after them still count. Keys inside a table are not pointers, and of a repeated key the later
// value wins.
TEST_F(Resolve, DamagedPointerFilesKeepWhatStillReads) {
  struct Case {
    std::string text;
    ActiveProfiles want;
  } cases[] = {
      {"", {}},
      {"claude = \"a\"\n\"my tool\" = 'b:p'\n", {{"claude", "a"}, {"my tool", "b:p"}}},
      {"claude = \"a\"\nnumber = 5\n[t]\nx = \"y\"\n", {{"claude", "a"}}},
      {"claude = \"a\"\nthis is not toml\nother = \"b\"\n[t]\nx = \"y\"\n", {{"claude", "a"}, {"other", "b"}}},
      {"claude = \"a\"\nbad = \"\xff\"\n", {{"claude", "a"}}},
      {"claude = \"a\"\nclaude = \"b\"\n", {{"claude", "b"}}},
  };
  for (const auto& c : cases) {
    write_file(active_profiles_path(root), c.text);
    EXPECT_EQ(load(root), c.want) << c.text;
  }
  fs::remove(active_profiles_path(root));
  // A directory at the file's path cannot be read as a file, and loading gives no pointers instead
  // of failing.
  fs::create_directories(active_profiles_path(root));
  EXPECT_EQ(load(root), ActiveProfiles{});
}

TEST_F(Resolve, SavedKeysAreQuotedWhereNeeded) {
  // TOML allows bare keys of ASCII letters, digits, dashes and underscores. Unquoted, "dot.ted"
  // would be read as a key inside a table "dot".
  ActiveProfiles p{{"plain-key_1", "a"}, {"with space", "b:\"q\""}, {"dot.ted", "c"}, {"日本", "d"}};
  ASSERT_TRUE(save_active_profiles(root, p));
  EXPECT_EQ(pointer_file(),
            "\"dot.ted\" = \"c\"\nplain-key_1 = \"a\"\n\"with space\" = \"b:\\\"q\\\"\"\n\"日本\" = \"d\"\n");
  EXPECT_EQ(load(root), p);
}

// A save that fails is reported, and the pointers stay on disk.
TEST_F(Resolve, AFailedSaveIsAnError) {
  add("a", "\"one\"", 1);
  ASSERT_TRUE(set_active(root, "a"));
  ::chmod(d.path().c_str(), 0755);
  // The failing save runs in a child that gives up its user id, because root would ignore the
  // directory permissions. Mode 0755 lets that user enter the directory but not write to it.
  pid_t child = ::fork();
  if (child == 0) {
    // The group goes first, since the right to change it is lost with the user id. Status 3 means
    // the switch failed, as it does without the privilege; 1 means that a save wrongly succeeded.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    auto cleared = clear_active(root, "a");
    auto pruned = prune_pointers(root, "a");
    ::_exit(!cleared && !pruned ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(pointer_file(), "one = \"a\"\n");
}

TEST_F(Resolve, FromTheParentProcess) {
  auto zero = resolve_from_parent(root, 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().display(),
            "could not resolve the harness binary for parent pid 0; pass --adapter <name[:profile]>");
  // The test process stands in for the harness: its own image name becomes the host binary, and
  // its own pid is passed as the parent.
  auto self = proc::image_name(static_cast<uint32_t>(::getpid()));
  ASSERT_TRUE(self);
  add("me", fmt::format("\"{}\"", *self), 1);
  auto mine = resolve_from_parent(root, static_cast<uint32_t>(::getpid()));
  ASSERT_TRUE(mine) << mine.error().display();
  EXPECT_EQ(*mine, "me");
}

}  // namespace
}  // namespace qiv::resolve
