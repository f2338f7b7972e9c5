#include "store/spool_keeper.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "store/liveregistry.h"
#include "store/spool.h"
#include "testutil.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::within;

// What a connection opening the database now would see, asked from another process (a
// process never sees its own locks): another process holds the journal's shared index,
// so the opener keeps the index instead of rebuilding it from the whole journal.
bool index_held_elsewhere(const fs::path& db) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open((db.string() + "-shm").c_str(), O_RDONLY | O_CLOEXEC);
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    lk.l_start = 128;  // the index's "someone has it open" byte
    lk.l_len = 1;
    bool held = fd >= 0 && ::fcntl(fd, F_GETLK, &lk) == 0 && lk.l_type != F_UNLCK;
    ::_exit(held ? 0 : 1);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

void spool_one(const fs::path& perch) {
  auto r = spool::enqueue(perch, "a", "hello");
  ASSERT_TRUE(r) << r.error().message;
}

TEST(SpoolKeeper, HoldsTheSpoolsThereAtStart) {
  testing::TempDir home;
  const fs::path root = home.path() / "ulkery";
  spool_one(root / "b");
  spool_one(root / "c" / "nested" / "d");
  EXPECT_FALSE(index_held_elsewhere(root / "b" / "spool.db"));
  spool::SpoolKeeper keeper(root, 1h);
  ASSERT_TRUE(within(5s, [&] { return keeper.held() == 2; })) << keeper.held();
  EXPECT_TRUE(index_held_elsewhere(root / "b" / "spool.db"));
  EXPECT_TRUE(index_held_elsewhere(root / "c" / "nested" / "d" / "spool.db"));
  // What the senders spool goes on being read by every consumer.
  spool_one(root / "b");
  auto drained = spool::drain_all_at(root / "b");
  ASSERT_TRUE(drained);
  EXPECT_EQ(drained->size(), 2u);
}

TEST(SpoolKeeper, TakesUpASpoolAsSoonAsItIsMadeAndLetsGoOfARemovedOne) {
  testing::TempDir home;
  const fs::path root = home.path() / "ulkery";
  // Not even the root is there yet; no look comes in the test's time.
  spool::SpoolKeeper keeper(root, 1h);
  std::this_thread::sleep_for(50ms);
  spool_one(root / "b");
  ASSERT_TRUE(within(5s, [&] { return keeper.held() == 1; })) << keeper.held();
  EXPECT_TRUE(index_held_elsewhere(root / "b" / "spool.db"));
  spool_one(root / "c" / "nested" / "d");
  ASSERT_TRUE(within(5s, [&] { return keeper.held() == 2; })) << keeper.held();
  std::error_code ec;
  fs::remove_all(root / "b", ec);
  ASSERT_FALSE(ec);
  EXPECT_TRUE(within(5s, [&] { return keeper.held() == 1; })) << keeper.held();
  EXPECT_FALSE(fs::exists(root / "b"));
}

int64_t journal_size(const fs::path& perch) {
  std::error_code ec;
  auto n = fs::file_size(perch / "spool.db-wal", ec);
  return ec ? -1 : static_cast<int64_t>(n);
}

// The senders of a held spool never fold its journal: the keeper does, as soon as one of
// them grows it past the fold's size, and nothing spooled is lost to it.
TEST(SpoolKeeper, FoldsAJournalASenderGrew) {
  testing::TempDir home;
  const fs::path root = home.path() / "ulkery";
  spool_one(root / "b");
  spool::SpoolKeeper keeper(root, 1h);
  ASSERT_TRUE(within(5s, [&] { return keeper.held() == 1; })) << keeper.held();
  int spooled = 1;
  for (int round = 0; round < 3; ++round) {
    while (journal_size(root / "b") <= spool::kFoldAboveBytes) {
      spool_one(root / "b");
      ++spooled;
    }
    EXPECT_TRUE(within(5s, [&] { return journal_size(root / "b") <= spool::kFoldAboveBytes; }))
        << journal_size(root / "b");
  }
  // Trimmed to the fold's size, not emptied: later senders write over it in place.
  EXPECT_EQ(journal_size(root / "b"), spool::kFoldAboveBytes);
  EXPECT_LT(journal_size(root / "b"), spool::kSenderFoldAboveBytes);
  auto drained = spool::drain_all_at(root / "b");
  ASSERT_TRUE(drained);
  EXPECT_EQ(static_cast<int>(drained->size()), spooled);
}

// A journal grown while no keeper ran is folded by its first look; one grown by writes
// that leave no sender's mark (the daemon's own "seen" marks) within the keeper's period,
// though its looks are an hour apart.
TEST(SpoolKeeper, FoldsAJournalThatGrewWithoutASendersMark) {
  testing::TempDir home;
  const fs::path root = home.path() / "ulkery";
  int spooled = 0;
  while (journal_size(root / "b") <= spool::kFoldAboveBytes) {
    spool_one(root / "b");
    ++spooled;
  }
  spool::SpoolKeeper keeper(root, 50ms, 1h);
  EXPECT_TRUE(within(5s, [&] { return journal_size(root / "b") == spool::kFoldAboveBytes; }))
      << journal_size(root / "b");
  ASSERT_TRUE(within(5s, [&] { return keeper.held() == 1; })) << keeper.held();
  int marks = 0;
  while (journal_size(root / "b") <= spool::kFoldAboveBytes) {
    auto m = spool::mark_wan_seen(root / "b", "op-" + std::to_string(marks++));
    ASSERT_TRUE(m) << m.error().message;
  }
  EXPECT_TRUE(within(5s, [&] { return journal_size(root / "b") <= spool::kFoldAboveBytes; }))
      << journal_size(root / "b");
  for (int i = 0; i < marks; ++i) EXPECT_TRUE(spool::wan_seen(root / "b", "op-" + std::to_string(i)).value_or(false));
  auto drained = spool::drain_all_at(root / "b");
  ASSERT_TRUE(drained);
  EXPECT_EQ(static_cast<int>(drained->size()), spooled);
}

TEST(SpoolKeeper, MakesNoFile) {
  testing::TempDir home;
  const fs::path root = home.path() / "ulkery";
  spool_one(root / "b");
  // A spool whose journal files are gone (its last connection folded them away).
  fs::remove(root / "b" / "spool.db-wal");
  fs::remove(root / "b" / "spool.db-shm");
  spool::SpoolKeeper keeper(root, 20ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(keeper.held(), 0u);
  EXPECT_FALSE(fs::exists(root / "b" / "spool.db-wal"));
  EXPECT_FALSE(fs::exists(root / "b" / "spool.db-shm"));
}

}  // namespace
}  // namespace qiv
