#include "daemon/broker/effect.h"

#include <gtest/gtest.h>

#include "testutil.h"

namespace qiv::effect {
namespace {

using qiv::testing::read_file;
using qiv::testing::TempDir;
using qiv::testing::write_file;

IoResult<> ok() { return {}; }
IoResult<> fails() { return io_fail(IoKind::Other, "dial refused"); }

TEST(EffectJournal, OpensEmptyAndCreatesTheFile) {
  TempDir dir;
  auto path = dir.path() / "a" / "b" / "effects.log";
  auto j = EffectJournal::open(path);
  ASSERT_TRUE(j) << j.error().message;
  EXPECT_TRUE(std::filesystem::exists(path));
  int runs = 0;
  auto r = (*j)->run({0, 7}, EffectKind::NetDial, [&] { ++runs; return ok(); });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, EffectOutcome::Applied);
  auto again = (*j)->run({0, 7}, EffectKind::NetSend, [&] { ++runs; return ok(); });
  EXPECT_EQ(*again, EffectOutcome::AlreadyApplied);  // the kind is not part of the key
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(read_file(path), "PENDING 0 7 net-dial\nDONE 0 7\n");
}

TEST(EffectJournal, LoadRules) {
  TempDir dir;
  auto path = dir.path() / "effects.log";
  write_file(path,
             "PENDING 0 7 net-dial\n"
             "DONE 0 8\nPENDING 0 8 net-send\n"
             "DONE 0 x\nPENDING 0\nHELLO 0 9\n\n"
             "PENDING 0 10\n"
             "  DONE   0   11  \r\n");
  auto sets = EffectJournal::load(path);
  ASSERT_TRUE(sets);
  auto& [done, pending] = *sets;
  EXPECT_TRUE(pending.count({0, 7}));
  EXPECT_TRUE(done.count({0, 8}));
  EXPECT_FALSE(pending.count({0, 8}));
  EXPECT_TRUE(pending.count({0, 10}));
  EXPECT_TRUE(done.count({0, 11}));
  EXPECT_EQ(done.size() + pending.size(), 4u);

  write_file(path, "PENDING 0 1 net-dial\n\xff\n");
  EXPECT_FALSE(EffectJournal::load(path));
  EXPECT_FALSE(EffectJournal::open(path));
}

TEST(EffectJournal, PendingAfterRestartRunsAgain) {
  TempDir dir;
  auto path = dir.path() / "effects.log";
  write_file(path, "PENDING 0 7 net-dial\n");
  auto j = EffectJournal::open(path);
  ASSERT_TRUE(j);
  EXPECT_TRUE((*j)->is_pending({0, 7}));
  auto r = (*j)->run({0, 7}, EffectKind::NetDial, ok);
  EXPECT_EQ(*r, EffectOutcome::Applied);
  EXPECT_EQ(read_file(path), "PENDING 0 7 net-dial\nPENDING 0 7 net-dial\nDONE 0 7\n");
}

TEST(EffectJournal, FailedEffectLeavesOnlyPending) {
  TempDir dir;
  auto path = dir.path() / "effects.log";
  auto j = EffectJournal::open(path);
  ASSERT_TRUE(j);
  for (int i = 0; i < 2; ++i) {
    auto r = (*j)->run({0, 3}, EffectKind::NetSend, fails);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "dial refused");
  }
  EXPECT_EQ(read_file(path), "PENDING 0 3 net-send\nPENDING 0 3 net-send\n");
  EXPECT_TRUE((*j)->is_pending({0, 3}));
}

TEST(EffectJournal, PtyKeysStayInMemoryAndLeaveWithTheirSession) {
  TempDir dir;
  auto path = dir.path() / "effects.log";
  {
    auto j = EffectJournal::open(path);
    ASSERT_TRUE(j);
    EXPECT_EQ(*(*j)->run({5, 1}, EffectKind::Pty, ok), EffectOutcome::Applied);
    EXPECT_EQ(*(*j)->run({5, 1}, EffectKind::Pty, ok), EffectOutcome::AlreadyApplied);
    (*j)->forget_scope(5);
    EXPECT_FALSE((*j)->is_done({5, 1}));
  }
  EXPECT_EQ(read_file(path), "");
  auto j = EffectJournal::open(path);  // a restart forgets Pty keys
  EXPECT_EQ(*(*j)->run({5, 1}, EffectKind::Pty, ok), EffectOutcome::Applied);
}

TEST(EffectJournal, WriteFailureStopsTheEffect) {
  TempDir dir;
  // A directory where the journal's parent should be a directory of files: make the
  // journal path itself a directory so the open fails.
  std::filesystem::create_directories(dir.path() / "effects.log");
  EXPECT_FALSE(EffectJournal::open(dir.path() / "effects.log"));
  write_file(dir.path() / "file", "");
  EXPECT_FALSE(EffectJournal::open(dir.path() / "file" / "effects.log"));
}

}  // namespace
}  // namespace qiv::effect
