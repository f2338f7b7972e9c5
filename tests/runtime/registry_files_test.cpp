// String-file pointers and the strings tree copy: the paths a manifest can steer.
#include <filesystem>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "runtime/registry_files.h"
#include "testutil.h"

namespace qiv::registry {
namespace {

namespace fs = std::filesystem;
using qiv::testing::TempDir;
using qiv::testing::read_file;
using qiv::testing::write_file;

// The pointer is copied with its full length, so a name with a NUL inside is compared whole.
std::string refusal(std::string_view p) {
  return "pointer '" + std::string(p) +
         "' must be a relative path inside the strings/ dir (no absolute paths, no `..` traversal)";
}

TEST(StringPointer, RefusesWhatLeavesTheDirectory) {
  TempDir d;
  // None of these files exist, so the refusal rests on the text alone. "a/.." is refused although
  // it leads back to the directory itself, and backslash and drive forms are refused on POSIX too.
  // The last name needs an explicit length, or it would end at its NUL.
  for (std::string p : std::vector<std::string>{"", "../s", "/etc/passwd", "a/../../b", "a/..", "..\\x", "\\x", "C:x", "c:\\x",
                        "\\\\?\\C:\\x", std::string("a\0b", 3)}) {
    auto r = resolve_string_pointer(d.path(), p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error(), refusal(p));
  }
  // Dots inside a longer segment, as in "..a" or "a..b", are not traversal. The result is the
  // plain join, with "./" left in, and the file need not exist.
  for (const char* p : {"a.txt", "./a.txt", "sub/b.txt", "sub/./c", "..a", "a..b/c"}) {
    auto r = resolve_string_pointer(d.path(), p);
    ASSERT_TRUE(r) << p << ": " << r.error();
    EXPECT_EQ(*r, d.path() / p);
  }
}

TEST(StringPointer, ALinkOutOfTheDirectoryIsRefused) {
  TempDir d;
  fs::create_directories(d.path() / "strings" / "real");
  write_file(d.path() / "secret", "s");
  write_file(d.path() / "strings" / "real" / "ok.txt", "ok");
  fs::create_symlink(d.path() / "secret", d.path() / "strings" / "leak");
  // `up` resolves to the parent of strings/, so "up/secret" has no `..` in its text and has to be
  // caught by following the link.
  fs::create_symlink("..", d.path() / "strings" / "up");
  fs::create_symlink("real", d.path() / "strings" / "alias");
  for (const char* p : {"leak", "up/secret", "up/strings/../secret"}) {
    auto r = resolve_string_pointer(d.path() / "strings", p);
    ASSERT_FALSE(r) << p;
  }
  // The exact text is checked for `leak` alone, since "up/strings/../secret" already breaks the
  // rule on `..` segments.
  EXPECT_EQ(resolve_string_pointer(d.path() / "strings", "leak").error(),
            "pointer 'leak' leads outside its directory through a symbolic link");
  // A link is no reason to refuse by itself: `alias` leads to `real`, which is inside the
  // directory.
  EXPECT_TRUE(resolve_string_pointer(d.path() / "strings", "alias/ok.txt"));
}

TEST(StringPointer, ChecksNestedPointersAndOnlyTrueOnes) {
  TempDir d;
  fs::path dir = d.path() / "strings";
  fs::create_directories(dir / "sub");
  write_file(dir / "there.txt", "x");
  auto check = [&](std::string_view strings) { return check_string_pointers(toml::parse(strings), dir); };

  // `c` points at a directory, which is enough for this check; it asks whether the path exists.
  EXPECT_TRUE(check("a = { file = \"there.txt\" }\nb = \"plain\"\nc = { file = \"sub\" }\n"));
  // Two keys: a group, not a pointer; its `file` is a plain value.
  EXPECT_TRUE(check("a = { file = \"../nope\", other = 1 }\n"));
  EXPECT_TRUE(check("a = { file = 5 }\n"));

  auto nested = check("[grp]\ninner = { file = \"gone.txt\" }\n");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().display(), "invalid [strings] file pointer: pointer 'gone.txt' names a file that "
                                      "does not exist at " + (dir / "gone.txt").string());
  // The first failure in key order wins; later ones are walked but not reported.
  auto first = check("a = { file = \"../s\" }\nb = { file = \"gone.txt\" }\n");
  // `a` leaves the directory and `b` is missing, so the kind and text show which of the two was
  // reported.
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, RegistryError::Kind::BadStringPointer);
  EXPECT_EQ(first.error().text, refusal("../s"));
}

TEST(CopyTree, CopiesFilesAndDirectoriesButNoLinkOutOfTheTree) {
  TempDir d;
  fs::path src = d.path() / "src", dst = d.path() / "out" / "strings";
  fs::create_directories(src / "a" / "b");
  write_file(src / "top.txt", "top");
  write_file(src / "a" / "b" / "deep.txt", "deep");
  write_file(d.path() / "outside.txt", "secret");
  fs::create_symlink(src / "top.txt", src / "inside-link");
  fs::create_symlink(d.path() / "outside.txt", src / "outside-link");
  // Following this link would walk the source tree into itself without end.
  fs::create_symlink(".", src / "loop");
  fs::create_symlink("missing", src / "dangling");
  // Opening a FIFO for reading blocks until a writer appears, so the copy has to skip it or this
  // test would hang.
  ASSERT_EQ(::mkfifo((src / "fifo").c_str(), 0600), 0);
  fs::create_directories(dst);
  // The old content is longer than the new, so a write that did not truncate would leave its tail
  // behind.
  write_file(dst / "top.txt", "old and longer");
  write_file(dst / "stale.txt", "stale");

  auto r = copy_tree(src, dst);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(read_file(dst / "top.txt"), "top");
  EXPECT_EQ(read_file(dst / "a" / "b" / "deep.txt"), "deep");
  EXPECT_EQ(read_file(dst / "inside-link"), "top");
  // A link that stays inside the tree arrives as a regular file with the content of its target.
  EXPECT_FALSE(fs::is_symlink(dst / "inside-link"));
  // The copy lays files over the destination and does not mirror it, so files that the source
  // lacks remain.
  EXPECT_EQ(read_file(dst / "stale.txt"), "stale");
  // symlink_status looks at the entry itself. A plain exists() follows links and would miss a
  // dangling one that had been copied.
  for (const char* gone : {"outside-link", "loop", "dangling", "fifo"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(dst / gone))) << gone;
}

TEST(CopyTree, FailuresAreErrors) {
  TempDir d;
  EXPECT_FALSE(copy_tree(d.path() / "missing", d.path() / "out"));
  fs::create_directories(d.path() / "src" / "sub");
  write_file(d.path() / "src" / "sub" / "f", "f");
  // A regular file stands where the parent of the destination would have to be, so the directory
  // cannot be created.
  write_file(d.path() / "blocker", "");
  EXPECT_FALSE(copy_tree(d.path() / "src", d.path() / "blocker" / "out"));
  fs::create_directories(d.path() / "out");
  // The same clash one level down: the top directory exists, but `sub` is a file where the source
  // has a directory.
  write_file(d.path() / "out" / "sub", "a file where a directory belongs");
  EXPECT_FALSE(copy_tree(d.path() / "src", d.path() / "out"));
}

}  // namespace
}  // namespace qiv::registry
