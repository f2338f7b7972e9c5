/*
 * Tests a counter kept as decimal text in a file: opening reads the current value, and next() adds
 * one, saves it and returns it.
 */
#include "store/epoch.h"

#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>

#include "testutil.h"

namespace qiv::epoch {
namespace {

using qiv::testing::read_file;
using qiv::testing::TempDir;
using qiv::testing::write_file;

TEST(Epoch, FileFormatAndOrder) {
  TempDir dir;
  auto path = dir.path() / "identity" / "epoch";
  auto c = EpochCounter::open_at(path);
  EXPECT_EQ(c.value(), 0u);
  EXPECT_EQ(c.next().value(), 1u);
  EXPECT_EQ(read_file(path), "1");

  write_file(path, "7\n");
  auto d = EpochCounter::open_at(path);
  EXPECT_EQ(d.value(), 7u);
  EXPECT_EQ(d.next().value(), 8u);
  EXPECT_EQ(read_file(path), "8");

  // Only plain digits count, so "+4" is not read as 4. Such a file reads as 0 and the next value
  // is 1.
  for (const char* junk : {"x", "-3", "+4", ""}) {
    write_file(path, junk);
    auto e = EpochCounter::open_at(path);
    EXPECT_EQ(e.value(), 0u) << junk;
    EXPECT_EQ(e.next().value(), 1u);
  }
}

TEST(Epoch, FailedSaveKeepsTheValue) {
  TempDir dir;
  // The parent path is a regular file, so the save cannot work.
  write_file(dir.path() / "identity", "file");
  auto c = EpochCounter::open_at(dir.path() / "identity" / "epoch");
  EXPECT_FALSE(c.next());
  EXPECT_EQ(c.value(), 0u);
}

// Four processes take 50 values each from one file, so 200 distinct values must arrive and the
// highest must be 200.
TEST(Epoch, ProcessesNeverShareAValue) {
  TempDir dir;
  auto path = dir.path() / "epoch";
  constexpr int kProcs = 4, kEach = 50;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto c = EpochCounter::open_at(path);  // opened once, used many times
      for (int i = 0; i < kEach; ++i) {
        // A failed call sends 0, so a second failure shows up as a duplicate.
        uint64_t v = c.next().value_or(0);
        (void)!::write(fds[1], &v, sizeof v);
      }
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  ::close(fds[1]);
  std::set<uint64_t> seen;
  // The loop ends once the children have exited, because the parent closed its own write end
  // above.
  uint64_t v;
  while (::read(fds[0], &v, sizeof v) == sizeof v) EXPECT_TRUE(seen.insert(v).second) << v;
  ::close(fds[0]);
  for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kProcs * kEach));
  EXPECT_EQ(*seen.rbegin(), static_cast<uint64_t>(kProcs * kEach));
}

}  // namespace
}  // namespace qiv::epoch
