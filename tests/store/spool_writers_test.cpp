/*
 * Checks that HeldWriters, which keeps connections open between writes, loses no message when a
 * spool is missing, replaced, locked by another writer or shared by threads. The tests write
 * through one HeldWriters, often after a plain spool::enqueue has made the spool, since a write
 * that has to make it keeps no connection. Reading back goes through the path, not the kept
 * connection, so it shows what really reached the files now there.
 */
#include "store/spool_writers.h"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/spool.h"
#include "testutil.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;

// A failed drain is recorded and gives an empty list, so callers can compare the result without
// checking it first.
std::vector<std::string> drained(const fs::path& perch) {
  auto r = spool::drain_all_at(perch);
  EXPECT_TRUE(r) << r.error().message;
  std::vector<std::string> out;
  if (r)
    for (const auto& m : *r) out.push_back(m.body);
  return out;
}

class HeldWritersTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  fs::path perch = dir.path() / "ulkery" / "wall-x";
};

TEST_F(HeldWritersTest, AMissingSpoolIsMadeAndTheNextMessageKeepsAConnection) {
  spool::HeldWriters w;
  ASSERT_TRUE(w.enqueue(perch, "a", "one", "id-1"));
  EXPECT_EQ(w.held(), 0u);  // made as a sender makes it
  ASSERT_TRUE(w.enqueue(perch, "a", "two", ""));
  ASSERT_TRUE(w.enqueue(perch, "a", "three", "id-3"));
  EXPECT_EQ(w.held(), 1u);
  EXPECT_TRUE(fs::exists(perch / spool::kMarkerFile));
  EXPECT_EQ(drained(perch), (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(HeldWritersTest, AReplacedSpoolGetsAFreshConnection) {
  spool::HeldWriters w;
  ASSERT_TRUE(spool::enqueue(perch, "a", "before"));
  ASSERT_TRUE(w.enqueue(perch, "a", "held", ""));
  ASSERT_EQ(w.held(), 1u);
  // On POSIX a removed file lives on while a connection has it open, so a write through the kept
  // one would succeed and then be lost. "before" and "held" go with the files.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(perch / (std::string(spool::kDbFile) + suffix));
  ASSERT_TRUE(w.enqueue(perch, "a", "remade", ""));  // no file: made again, not written to the old one
  ASSERT_TRUE(w.enqueue(perch, "a", "after", ""));
  EXPECT_EQ(drained(perch), (std::vector<std::string>{"remade", "after"}));
}

TEST_F(HeldWritersTest, OnlyTheNewestAreKept) {
  spool::HeldWriters w(2);
  for (const char* id : {"p1", "p2", "p3"}) {
    const fs::path p = dir.path() / "ulkery" / id;
    ASSERT_TRUE(spool::enqueue(p, "a", "seed"));
    ASSERT_TRUE(w.enqueue(p, "a", "m", ""));
  }
  EXPECT_EQ(w.held(), 2u);
}

// A sender folds a journal grown past its limit without waiting for anyone; the kept
// connection that did so must still wait for another writer's lock afterwards.
TEST_F(HeldWritersTest, AConnectionThatFoldedStillWaitsForAnotherWriter) {
  spool::HeldWriters w;
  ASSERT_TRUE(spool::enqueue(perch, "a", "seed"));
  // The body alone is 4096 bytes over the limit, so one message is enough to cause the fold.
  const std::string big(spool::kSenderFoldAboveBytes + 4096, 'x');
  ASSERT_TRUE(w.enqueue(perch, "a", big, ""));  // grows the journal past the limit: folded here
  ASSERT_EQ(w.held(), 1u);
  auto other = spool::open_passing(perch);
  ASSERT_TRUE(other) << other.error().message;
  // The write lock is taken before the thread starts, so the enqueue below meets it and can
  // succeed only by waiting for the commit.
  auto tx = other->begin_immediate();
  ASSERT_TRUE(tx) << tx.error().message;
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(tx->commit());
  });
  auto r = w.enqueue(perch, "a", "after", "");
  release.join();
  EXPECT_TRUE(r) << r.error().message;
  // The three are seed, big and "after"; the other writer's transaction adds no message.
  EXPECT_EQ(drained(perch).size(), 3u);
}

TEST_F(HeldWritersTest, ThreadsWritingOneSpoolLoseNothing) {
  spool::HeldWriters w;
  ASSERT_TRUE(spool::enqueue(perch, "a", "seed"));
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) EXPECT_TRUE(w.enqueue(perch, "a", std::to_string(t * 100 + i), ""));
    });
  for (auto& t : ts) t.join();
  // Four threads of 25 messages plus the seed make 101.
  EXPECT_EQ(drained(perch).size(), 101u);
}

}  // namespace
}  // namespace qiv
