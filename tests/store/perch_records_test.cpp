#include "store/perch_records.h"

#include <fcntl.h>
#include <poll.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "store/perch_watch.h"
#include "testutil.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::within;

void host(const fs::path& dir, const std::string& id, uint32_t pid, std::optional<std::string> status = {}) {
  fs::create_directories(dir);
  auto rec = info::InfoJson::make(id, "1", pid, "", "agent");
  rec.status = std::move(status);
  ASSERT_TRUE(info::write_info(dir, rec).has_value());
}

std::optional<info::PerchRecord> find(const info::PerchRecords& r, const std::string& id) {
  for (auto& p : r.records())
    if (p.id == id) return p;
  return std::nullopt;
}

// The records follow every change another process makes, from the kernel's word alone:
// a record rewritten, a perch made (nested too) or removed, and the end of the process a
// perch's liveness rests on, which counts only once it is reaped.
TEST(PerchRecords, FollowEveryChangeAndTheEndOfEachPerchsProcess) {
  testing::TempDir home;
  const fs::path root = home.path() / "ulkery";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  host(root / "a", "a", static_cast<uint32_t>(child));
  host(root / "b", "b", 1, "offline");
  host(root / "a" / "nested" / "a-w1", "a-w1", 1);
  std::atomic<int> rings{0};
  auto records = info::PerchRecords::start(root, [&] { ++rings; });
  ASSERT_NE(records, nullptr);
  EXPECT_EQ(records->records().size(), 3u);
  EXPECT_TRUE(find(*records, "a")->online);
  EXPECT_FALSE(find(*records, "b")->online);
  EXPECT_TRUE(find(*records, "a-w1")->online);
  EXPECT_EQ(find(*records, "a-w1")->dir, root / "a" / "nested" / "a-w1");

  // Ended, not reaped: still alive to the system, so still online; reaped: offline.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(find(*records, "a")->online);
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  EXPECT_TRUE(within(10s, [&] { return !find(*records, "a")->online; }));
  EXPECT_GT(rings.load(), 0);

  host(root / "b", "b", 1, "online");
  EXPECT_TRUE(within(10s, [&] { return find(*records, "b")->online; }));
  host(root / "c", "c", 1);
  EXPECT_TRUE(within(10s, [&] { return find(*records, "c").has_value(); }));
  host(root / "c" / "nested" / "c-w2", "c-w2", 1);
  EXPECT_TRUE(within(10s, [&] { return find(*records, "c-w2").has_value(); }));
  fs::remove_all(root / "b");
  EXPECT_TRUE(within(10s, [&] { return !find(*records, "b").has_value(); }));
  fs::remove(root / "a" / "info.json");
  EXPECT_TRUE(within(10s, [&] { return !find(*records, "a").has_value(); }));
  EXPECT_EQ(records->records().size(), 3u);  // a-w1, c, c-w2
}

// A root made only after the start is looked for until it is there.
TEST(PerchRecords, ARootMadeLaterIsFoundOnceItIsThere) {
  testing::TempDir home;
  const fs::path root = home.path() / "ulkery";
  auto records = info::PerchRecords::start(root, [] {});
  ASSERT_NE(records, nullptr);
  EXPECT_TRUE(records->records().empty());
  host(root / "a", "a", 1);
  EXPECT_TRUE(within(10s, [&] { return find(*records, "a").has_value(); }));
}

}  // namespace
}  // namespace qiv

namespace qiv {
namespace {

// A perch's spool journal is written in place on every message: those writes wake no
// watcher, while a record renamed into place, or written by hand and closed, does.
TEST(PerchWatch, WritesKeptOpenInAPerchWakeNobodyAndARecordWrittenDoes) {
  testing::TempDir home;
  const fs::path root = home.path() / "ulkery";
  host(root / "a", "a", 1);
  auto watch = PerchWatch::open();
  ASSERT_TRUE(watch.has_value());
  (void)watch->watch_tree(root);
  watch->drain();
  watch->dirty.clear();
  auto readable = [&] {
    pollfd p{watch->fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  };
  ASSERT_FALSE(readable());

  Fd journal(::open((root / "a" / "spool.db-wal").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(journal);
  watch->drain();  // its creation
  for (int i = 0; i < 8; ++i) ASSERT_EQ(::pwrite(journal.get(), "page", 4, i * 4), 4);
  EXPECT_FALSE(readable());

  host(root / "a", "a", 2);
  ASSERT_TRUE(readable());
  watch->drain();
  EXPECT_TRUE(watch->dirty.contains(root / "a"));

  watch->dirty.clear();
  {
    std::ofstream by_hand(root / "a" / "info.json", std::ios::trunc);
    by_hand << R"({"id":"a"})";
  }
  ASSERT_TRUE(readable());
  watch->drain();
  EXPECT_TRUE(watch->dirty.contains(root / "a"));
}

}  // namespace
}  // namespace qiv
