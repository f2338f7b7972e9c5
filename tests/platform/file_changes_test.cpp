#include "platform/file_changes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// The count stands while the files do, and moves at once (no wait) with a write, a
// rename onto one of them and a removal; other files beside them move nothing.
TEST(FileChanges, MovesAtOnceWithEachChangeToTheFilesAndWithNothingElse) {
  qiv::testing::TempDir dir;
  const fs::path a = dir.path() / "a.json", b = dir.path() / "b.json";
  write(a, "1");
  const fs::path both[] = {a, b};
  auto& changes = FileChanges::process();
  auto c0 = changes.count(both);
  ASSERT_TRUE(c0);
  EXPECT_EQ(changes.count(both), c0);
  write(dir.path() / "other.json", "x");
  EXPECT_EQ(changes.count(both), c0);
  write(a, "2");
  auto c1 = changes.count(both);
  ASSERT_TRUE(c1);
  EXPECT_GT(*c1, *c0);
  EXPECT_EQ(changes.count(both), c1);
  write(dir.path() / "b.tmp", "3");
  EXPECT_EQ(changes.count(both), c1);
  fs::rename(dir.path() / "b.tmp", b);
  auto c2 = changes.count(both);
  EXPECT_GT(*c2, *c1);
  fs::remove(a);
  auto c3 = changes.count(both);
  EXPECT_GT(*c3, *c2);
  // One file of the set alone has its own count: b's did not move with a's removal.
  const fs::path just_b[] = {b};
  auto only = changes.count(just_b);
  ASSERT_TRUE(only);
  EXPECT_EQ(changes.count(just_b), only);
  // Named by its text, the same file has the same count.
  EXPECT_EQ(changes.count(std::string_view(b.native())), only);
  write(b, "4");
  auto moved = changes.count(std::string_view(b.native()));
  ASSERT_TRUE(moved);
  EXPECT_GT(*moved, *only);
  EXPECT_EQ(changes.count(just_b), moved);
}

// Threads that ask at once, each after a change of its own file: the calls that queue
// behind another's share its look at the kernel's events, and every call still counts
// the change its own thread finished before it, inside a Moment or outside one.
TEST(FileChanges, EveryCallCountsTheChangesFinishedBeforeItWhileOthersAskAtOnce) {
  qiv::testing::TempDir dir;
  constexpr int kThreads = 6, kRounds = 300;
  std::atomic<int> missed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const fs::path own = dir.path() / ("f" + std::to_string(t));
      write(own, "0");
      const fs::path one[] = {own};
      for (int i = 0; i < kRounds; ++i) {
        std::optional<FileChanges::Moment> moment;
        if (i % 2) moment.emplace();
        const auto before = FileChanges::process().count(one);
        moment.reset();
        write(own, std::to_string(i));
        if (i % 3) moment.emplace();
        const auto after = FileChanges::process().count(std::string_view(own.native()));
        if (!before || !after || *after <= *before) missed.fetch_add(1);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(missed.load(), 0);
}

// A Moment's later calls answer from what its first call took: a file changed before the
// moment began is seen changed by a later call of it, though that call's thread found the
// file as it was in a moment before; a change made during the moment is seen by the next.
TEST(FileChanges, AMomentsLaterCallsCountWhatItsFirstCallTook) {
  qiv::testing::TempDir dir;
  const fs::path a = dir.path() / "a", b = dir.path() / "b";
  write(a, "1");
  write(b, "1");
  const fs::path just_a[] = {a}, just_b[] = {b};
  auto& changes = FileChanges::process();
  std::optional<uint64_t> b0;
  {
    FileChanges::Moment m;
    ASSERT_TRUE(changes.count(just_a));
    b0 = changes.count(just_b);
    ASSERT_TRUE(b0);
  }
  write(b, "2");
  std::optional<uint64_t> b1;
  {
    FileChanges::Moment m;
    ASSERT_TRUE(changes.count(just_a));  // the moment's instant: b's change is taken here
    b1 = changes.count(std::string_view(b.native()));
    ASSERT_TRUE(b1);
    EXPECT_GT(*b1, *b0);
    write(b, "3");
    EXPECT_EQ(changes.count(just_b), b1);  // after the instant: the next moment's
  }
  FileChanges::Moment m;
  auto b2 = changes.count(just_b);
  ASSERT_TRUE(b2);
  EXPECT_GT(*b2, *b1);
}

// A file whose directory is not there yet is watched through the directory above it:
// the directory's coming and the file's each move the count, and so does a directory
// removed and made again.
TEST(FileChanges, AFileInADirectoryYetToComeIsWatchedFromAbove) {
  qiv::testing::TempDir dir;
  const fs::path sub = dir.path() / "trust";
  const fs::path f[] = {sub / "access.json"};
  auto& changes = FileChanges::process();
  auto c0 = changes.count(f);
  ASSERT_TRUE(c0);
  EXPECT_EQ(changes.count(f), c0);
  fs::create_directory(sub);
  auto c1 = changes.count(f);
  ASSERT_TRUE(c1);
  EXPECT_GT(*c1, *c0);
  EXPECT_EQ(changes.count(f), c1);
  write(f[0], "{}");
  auto c2 = changes.count(f);
  EXPECT_GT(*c2, *c1);
  EXPECT_EQ(changes.count(f), c2);
  fs::remove_all(sub);
  auto c3 = changes.count(f);
  EXPECT_GT(*c3, *c2);
  fs::create_directory(sub);
  write(f[0], "{}");
  auto c4 = changes.count(f);
  EXPECT_GT(*c4, *c3);
  EXPECT_EQ(changes.count(f), c4);
}

TEST(FileChanges, SplitsAPathAsItsParentAndFilenameDo) {
  for (const char* p : {"/a/b/c.json", "/a", "/", "a", "a/b", "a/b/", "/a//b", "", "/tmp/x-1/ulkery/bob/info.json"}) {
    const std::filesystem::path path(p);
    const auto [dir, name] = split_dir_name(path.native());
    EXPECT_EQ(dir, path.parent_path().native()) << p;
    EXPECT_EQ(name, path.filename().native()) << p;
  }
}

}  // namespace
}  // namespace qiv
