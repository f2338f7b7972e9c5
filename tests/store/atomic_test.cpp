/*
 * Tests replacing a file in one step, by writing a temporary file beside the target and renaming
 * it over, along with the helpers that retry a rename after a passing error. Whatever happens, a
 * reader must find the old content or the new content whole, and no temporary file may remain. The
 * retry tests feed in made-up errors and count the calls, so they touch no files.
 */
#include "store/atomic.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

namespace qiv::atomic {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Sorted because a directory is listed in no particular order, while the tests compare whole lists
// to catch leftover temporary files.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WriteAtomic, ReplacesAndLeavesNoTemporaryFile) {
  TempDir dir;
  fs::path target = dir.path() / "epoch";
  ASSERT_TRUE(write_atomic(target, "1"));
  EXPECT_EQ(testing::read_file(target), "1");
  ASSERT_TRUE(write_atomic(target, "22"));
  EXPECT_EQ(testing::read_file(target), "22");
  // Empty content is a valid replacement and must truncate the old text, not be skipped as nothing
  // to write.
  ASSERT_TRUE(write_atomic(target, ""));
  EXPECT_EQ(testing::read_file(target), "");
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"epoch"});
}

TEST(WriteAtomic, MissingDirectoryFailsAndCreatesNothing) {
  TempDir dir;
  // The parent directory is not created on the way; callers that need it must make it first.
  auto r = write_atomic(dir.path() / "nope" / "f.json", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::NotFound);
  EXPECT_EQ(r.error().code, ENOENT);
  EXPECT_TRUE(entries(dir.path()).empty());
}

TEST(WriteAtomic, FileWhereTheDirectoryBelongs) {
  TempDir dir;
  testing::write_file(dir.path() / "identity", "not a directory");
  auto r = write_atomic(dir.path() / "identity" / "epoch", "1");
  ASSERT_FALSE(r);
  // ENOTDIR sets this apart from the missing directory above, which gives ENOENT.
  EXPECT_EQ(r.error().code, ENOTDIR);
  EXPECT_EQ(testing::read_file(dir.path() / "identity"), "not a directory");
}

TEST(WriteAtomic, FailedRenameKeepsTheTargetAndRemovesTheTemporary) {
  TempDir dir;
  // A non-empty directory under the target's name cannot be replaced by a file.
  fs::create_directories(dir.path() / "target" / "inside");
  // The temporary file can be written here and only the rename fails, so this covers the clean-up
  // after the last step.
  auto r = write_atomic(dir.path() / "target", "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, EISDIR);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"target"});
  EXPECT_TRUE(fs::is_directory(dir.path() / "target" / "inside"));
}

TEST(WriteAtomic, ModeIsTheCallers) {
  TempDir dir;
  fs::path key = dir.path() / "node.key";
  ASSERT_TRUE(write_atomic(key, "secret", 0600));
  struct stat st;
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  // The mask leaves just the permission bits, without the file type. A rename keeps the mode of
  // the file it moves, so the temporary file must already have been given 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WriteAtomic, LongNamesStillGetATemporaryFile) {
  TempDir dir;
  // Common file systems allow 255 bytes for a name. A temporary name made by adding a suffix to
  // this one would be too long and fail with ENAMETOOLONG, so it has to be formed some other way.
  fs::path target = dir.path() / std::string(255, 'n');
  ASSERT_TRUE(write_atomic(target, "ok"));
  EXPECT_EQ(testing::read_file(target), "ok");
}

// Writers that race on one target never rename a mixed file into place.
TEST(WriteAtomic, ConcurrentWritersNeverMix) {
  TempDir dir;
  fs::path target = dir.path() / "store.json";
  constexpr int kWriters = 4, kRounds = 50;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; ++w) {
    // Each writer fills 64 KiB with its own letter, so a second letter or another length in the
    // file betrays a mix. The number w is captured by value because the loop goes on changing it.
    threads.emplace_back([&, w] {
      std::string content(64 * 1024, static_cast<char>('a' + w));
      for (int i = 0; i < kRounds; ++i)
        if (!write_atomic(target, content)) ++failures;
    });
  }
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      std::string seen = testing::read_file(target);
      // Until the first rename there is no file to read, and an empty text has no first letter to
      // compare with.
      if (seen.empty()) continue;
      EXPECT_EQ(seen.find_first_not_of(seen[0]), std::string::npos) << "torn file";
      EXPECT_EQ(seen.size(), 64u * 1024);
    }
  });
  // The order matters: the reader loops until done is set, so joining it earlier would hang, and
  // it should watch for as long as any writer is active.
  for (auto& t : threads) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  std::string last = testing::read_file(target);
  EXPECT_EQ(last.find_first_not_of(last[0]), std::string::npos);
  // After 200 replacements by four threads only the target may be left, so no two writers got in
  // the way of each other's clean-up.
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"store.json"});
}

TEST(Retry, TransientErrors) {
  EXPECT_TRUE(is_transient_rename_error(io_error_from_errno(EBUSY)));
  EXPECT_TRUE(is_transient_rename_error(io_error_from_errno(EINTR)));
  EXPECT_TRUE(is_transient_rename_error(io_error_from_errno(EAGAIN)));
  // This error has a kind but no system number, and it counts as passing. The same kind built from
  // EACCES below does not, so the decision cannot rest on the kind alone.
  EXPECT_TRUE(is_transient_rename_error(IoError{IoKind::PermissionDenied, "denied"}));
  // A system's "permission denied" is lasting, and EIO/EPIPE carry the Windows numbers 5
  // and 32 only by coincidence.
  for (int err : {EACCES, EPERM, EIO, EPIPE, ENOENT, EISDIR, EXDEV})
    EXPECT_FALSE(is_transient_rename_error(io_error_from_errno(err))) << err;
  EXPECT_FALSE(is_transient_rename_error(IoError{IoKind::Other, "x"}));
}

TEST(Retry, Schedule) {
  // The delay grows by 2 per attempt and stops at 50: attempt 25 reaches the cap exactly, and
  // attempt 100 would otherwise wait 200.
  for (int i = 1; i <= 9; ++i) EXPECT_EQ(retry_delay(i).count(), 2 * i);
  EXPECT_EQ(retry_delay(25).count(), 50);
  EXPECT_EQ(retry_delay(100).count(), 50);

  int calls = 0;
  // The 10 is the total number of calls, the first included, and the last error is handed back
  // once they are used up.
  auto busy = retry_transient(10, [&]() -> IoResult<> {
    ++calls;
    return std::unexpected(io_error_from_errno(EBUSY));
  });
  EXPECT_FALSE(busy);
  EXPECT_EQ(calls, 10);

  calls = 0;
  // A lasting error ends the loop at once, since waiting would not change it.
  auto lasting = retry_transient(10, [&]() -> IoResult<> {
    ++calls;
    return std::unexpected(io_error_from_errno(EACCES));
  });
  EXPECT_FALSE(lasting);
  EXPECT_EQ(calls, 1);

  calls = 0;
  // Calls one and two fail with EINTR and the third returns 7, which must come through unchanged
  // and stop further calls.
  auto third = retry_transient(10, [&]() -> IoResult<int> {
    if (++calls < 3) return std::unexpected(io_error_from_errno(EINTR));
    return 7;
  });
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, 7);
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace qiv::atomic
