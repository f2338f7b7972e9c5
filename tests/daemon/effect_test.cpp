/*
 * Checks a journal that keeps an effect from being applied twice under the same key, a pair of
 * scope and operation number. Each attempt at a network effect leaves a PENDING line in the file
 * and a success adds DONE; reopening the file restores both sets, so a done key is refused and a
 * pending one runs again. Pty keys live in memory only and go with their scope or the journal.
 * JournalLimits bounds how many keys are remembered and how large the file grows, and the later
 * tests use tiny limits to reach those edges.
 */
#include "daemon/broker/effect.h"

#include <gtest/gtest.h>

#include <sstream>

#include "testutil.h"

namespace qiv::effect {
namespace {

using qiv::testing::read_file;
using qiv::testing::TempDir;
using qiv::testing::write_file;

IoResult<> ok() { return {}; }
// The message must come back unchanged from run, which shows that the effect's own error is passed
// on.
IoResult<> fails() { return io_fail(IoKind::Other, "dial refused"); }

TEST(EffectJournal, OpensEmptyAndCreatesTheFile) {
  TempDir dir;
  // Neither parent directory exists yet, so open has to create them as well as the file.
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
  // Four keys survive. 0 7 is pending; 0 8 is done although its DONE comes before its PENDING; 0
  // 10 is pending without a kind; 0 11 is done despite extra spaces and a carriage return. The bad
  // number, the missing number, the unknown word and the blank line are skipped without failing
  // the load.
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

  // A 0xff byte cannot occur in UTF-8. Unlike a malformed line, it fails the whole load, and open
  // with it.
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
  // The retry appends its own PENDING line rather than relying on the one from before the restart.
  EXPECT_EQ(read_file(path), "PENDING 0 7 net-dial\nPENDING 0 7 net-dial\nDONE 0 7\n");
}

TEST(EffectJournal, FailedEffectLeavesOnlyPending) {
  TempDir dir;
  auto path = dir.path() / "effects.log";
  auto j = EffectJournal::open(path);
  ASSERT_TRUE(j);
  // The second pass shows that a failure does not block its key: the effect is run again and fails
  // again, adding another PENDING line.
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
  // Opening created the file, but neither Pty run wrote to it.
  EXPECT_EQ(read_file(path), "");
  auto j = EffectJournal::open(path);  // a restart forgets Pty keys
  EXPECT_EQ(*(*j)->run({5, 1}, EffectKind::Pty, ok), EffectOutcome::Applied);
}

// A session typed into for days keeps only its newest input keys: a repeat of one of
// them is still refused, one older than the window is typed again.
TEST(EffectJournal, ASessionKeepsOnlyItsNewestInputKeys) {
  TempDir dir;
  JournalLimits limits;
  limits.keys_per_session = 8;
  auto j = EffectJournal::open(dir.path() / "effects.log", limits);
  ASSERT_TRUE(j);
  ASSERT_EQ(*(*j)->run({0, 1}, EffectKind::NetDial, ok), EffectOutcome::Applied);
  // The sessions alternate so that a window shared between them would show: each would then keep
  // about four keys instead of its own eight, 993 to 1000.
  for (uint64_t op = 1; op <= 1000; ++op) {
    ASSERT_EQ(*(*j)->run({5, op}, EffectKind::Pty, ok), EffectOutcome::Applied);
    ASSERT_EQ(*(*j)->run({6, op}, EffectKind::Pty, ok), EffectOutcome::Applied);
  }
  EXPECT_EQ((*j)->done_count(), 8u + 8u + 1u);
  EXPECT_EQ(*(*j)->run({5, 993}, EffectKind::Pty, ok), EffectOutcome::AlreadyApplied);
  EXPECT_EQ(*(*j)->run({6, 1000}, EffectKind::Pty, ok), EffectOutcome::AlreadyApplied);
  EXPECT_EQ(*(*j)->run({0, 1}, EffectKind::NetDial, ok), EffectOutcome::AlreadyApplied);  // another window
  // 992 is the first key below the window, so it runs again; recording it pushes another key out,
  // and the count stays at 17.
  EXPECT_EQ(*(*j)->run({5, 992}, EffectKind::Pty, ok), EffectOutcome::Applied);
  EXPECT_EQ((*j)->done_count(), 17u);
}

// Past its size the file is rewritten to the pending and the newest done network keys, in
// the lines any build reads; the keys kept answer as before, across a restart too.
TEST(EffectJournal, AFilePastItsSizeIsRewrittenToTheKeysItStillGuards) {
  TempDir dir;
  const auto path = dir.path() / "effects.log";
  JournalLimits limits;
  limits.network_keys = 4;
  limits.file_bytes = 300;
  {
    auto j = EffectJournal::open(path, limits);
    ASSERT_TRUE(j);
    // Ten failures, 500 to 509, against a limit of four leave 506 to 509 pending.
    for (uint64_t op = 500; op < 510; ++op) ASSERT_FALSE((*j)->run({0, op}, EffectKind::NetDial, fails));
    EXPECT_FALSE((*j)->is_pending({0, 505}));  // only the newest keys failures left are kept
    EXPECT_TRUE((*j)->is_pending({0, 506}));
    ASSERT_EQ(*(*j)->run({7, 1}, EffectKind::Pty, ok), EffectOutcome::Applied);  // never written
    for (uint64_t op = 1; op <= 100; ++op) {
      ASSERT_EQ(*(*j)->run({0, op}, EffectKind::NetSend, ok), EffectOutcome::Applied);
      // The slack leaves room for the lines of one run. For op 100 these are "PENDING 0 100
      // net-send" and "DONE 0 100", 23 + 11 = 34 bytes with their newlines.
      ASSERT_LE(std::filesystem::file_size(path), 300u + 40u) << op;
    }
    // Four network keys and the one Pty key; after the reopen below only the four remain.
    EXPECT_EQ((*j)->done_count(), 4u + 1u);
  }
  std::string text = read_file(path);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    EXPECT_TRUE(line.starts_with("PENDING 0 ") || line.starts_with("DONE 0 ")) << line;
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".compact"));
  auto sets = EffectJournal::load(path);
  ASSERT_TRUE(sets);
  for (uint64_t op : {97, 98, 99, 100}) EXPECT_TRUE(sets->first.count({0, op})) << op;
  EXPECT_FALSE(sets->first.count({0, 1}));
  // Pending keys have a window of their own: a hundred later successes did not push these failures
  // out.
  EXPECT_EQ(sets->second, (KeySet{{0, 506}, {0, 507}, {0, 508}, {0, 509}}));
  auto j = EffectJournal::open(path, limits);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)->done_count(), 4u);
  // A refused repeat does not make 97 the newest key again; otherwise 96 would push out 98 below
  // instead.
  EXPECT_EQ(*(*j)->run({0, 97}, EffectKind::NetSend, ok), EffectOutcome::AlreadyApplied);
  EXPECT_TRUE((*j)->is_pending({0, 509}));
  EXPECT_EQ(*(*j)->run({0, 96}, EffectKind::NetSend, ok), EffectOutcome::Applied);
  EXPECT_FALSE((*j)->is_done({0, 97}));  // the window holds after a restart: 96 pushed 97 out
}

TEST(EffectJournal, WriteFailureStopsTheEffect) {
  TempDir dir;
  // A directory where the journal's parent should be a directory of files: make the
  // journal path itself a directory so the open fails.
  std::filesystem::create_directories(dir.path() / "effects.log");
  EXPECT_FALSE(EffectJournal::open(dir.path() / "effects.log"));
  // Here the parent is a regular file, so no directory can be made there. In both cases open
  // itself fails, and there is no journal to run an effect through.
  write_file(dir.path() / "file", "");
  EXPECT_FALSE(EffectJournal::open(dir.path() / "file" / "effects.log"));
}

}  // namespace
}  // namespace qiv::effect
