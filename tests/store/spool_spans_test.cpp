// A long backlog claimed and printed as spans: what every consumer of this build sees
// meanwhile, what a dead drainer leaves, ids repeated by a sender's retry, the write-back
// into the rows that an older build reads, and a spool an older build wrote.
#include "store/spool_spans.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/proc.h"
#include "store/spool.h"
#include "testutil.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;

// The statements with which the older build's drains claim a row, and take one at once.
constexpr std::string_view kOlderClaim =
    "UPDATE messages SET claimed_by = ?3 WHERE id BETWEEN ?1 AND ?2 AND delivered = 0 AND deferred = 0";
constexpr std::string_view kOlderTake = "UPDATE messages SET delivered = 1 WHERE id = ?1";
// What the older build's drains read as undelivered.
constexpr std::string_view kOlderPending = "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0";

int64_t one_int(sqlite::Db& db, std::string_view sql) {
  auto st = db.prepare(sql);
  EXPECT_TRUE(st) << sql;
  if (!st) return -1;
  auto row = st->step();
  return row && *row ? st->int64(0).value_or(-1) : -1;
}

std::string dead_token() {
  auto init = proc::start_ticks(1);
  return "1/" + std::to_string(init.value_or(0) + 1);
}

class SpoolSpans : public ::testing::Test {
 protected:
  testing::TempDir dir;
  fs::path perch = dir.path() / "ulkery" / "wall-x";

  // n rows "0".."n-1" in one transaction; row i carries the id "m<i>" unless ids says no.
  void spool_rows(int n, bool ids = true, int from = 0) {
    auto db = spool::open(perch);
    ASSERT_TRUE(db);
    auto tx = db->begin_immediate();
    ASSERT_TRUE(tx);
    for (int i = from; i < from + n; ++i) {
      const std::string body = std::to_string(i);
      auto r = ids ? db->run("INSERT INTO messages (from_id, body, created_at, msg_id) VALUES ('a', ?1, 0, ?2)", body,
                             "m" + body)
                   : db->run("INSERT INTO messages (from_id, body, created_at) VALUES ('a', ?1, 0)", body);
      ASSERT_TRUE(r);
    }
    ASSERT_TRUE(tx->commit());
  }
  std::vector<std::string> claim_bodies(sqlite::Db& db, std::vector<spool::ClaimedMsg>* keep = nullptr) {
    auto rows = spool::claim(db, false);
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    if (!rows) return out;
    for (const auto& m : *rows) out.push_back(m.body);
    if (keep) *keep = std::move(*rows);
    return out;
  }
};

std::vector<std::string> numbers(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(std::to_string(i));
  return out;
}

TEST_F(SpoolSpans, ALongRunIsOneSpanRowThatFinishingMovesAndSettlingWritesBackAsAnOlderBuildReadsIt) {
  constexpr int kRows = 1000;
  spool_rows(kRows);
  auto db = spool::open_consumer(perch);
  ASSERT_TRUE(db);
  std::vector<spool::ClaimedMsg> rows;
  EXPECT_EQ(claim_bodies(*db, &rows), numbers(0, kRows));
  ASSERT_TRUE(std::ranges::all_of(rows, [](const auto& m) { return m.by_span; }));
  // One row claims them all: no row and no printed record is written.
  EXPECT_EQ(one_int(*db, "SELECT COUNT(*) FROM spans"), 1);
  EXPECT_EQ(one_int(*db, "SELECT COUNT(*) FROM messages WHERE claimed_by IS NOT NULL OR delivered != 0"), 0);
  EXPECT_EQ(one_int(*db, "SELECT COUNT(*) FROM printed"), 0);

  ASSERT_TRUE(spool::finish(*db, std::span<const spool::ClaimedMsg>(rows).first(400)));
  EXPECT_EQ(spool::pending_count(perch).value_or(-1), kRows - 400);
  auto pending = spool::pending_non_deferred_at(perch);
  ASSERT_TRUE(pending);
  ASSERT_FALSE(pending->empty());
  EXPECT_EQ(pending->front().body, "400");
  EXPECT_EQ(spool::claim_id(*db, "m10").value_or(spool::IdClaim::Claimed), spool::IdClaim::Printed);

  // An older build's drain can neither claim nor take a spanned row, and changes nothing.
  for (auto sql : {kOlderClaim, kOlderTake}) {
    auto r = sql == kOlderClaim ? db->run(sql, int64_t{1}, int64_t{kRows}, "9/9") : db->run(sql, int64_t{500});
    ASSERT_FALSE(r) << sql;
    EXPECT_NE(r.error().text().find("newer qiv"), std::string::npos) << r.error().text();
  }
  EXPECT_EQ(one_int(*db, "SELECT COUNT(*) FROM messages WHERE claimed_by IS NOT NULL OR delivered != 0"), 0);

  // The printed part is written back while the drain goes on; the rest once it is done.
  auto settled = spool::settle_spans(*db);
  ASSERT_TRUE(settled);
  EXPECT_FALSE(*settled);  // the drain still holds rows
  EXPECT_EQ(one_int(*db, kOlderPending), kRows - 400);
  ASSERT_TRUE(spool::finish(*db, std::span<const spool::ClaimedMsg>(rows).subspan(400)));
  settled = spool::settle_spans(*db);
  ASSERT_TRUE(settled);
  EXPECT_TRUE(*settled);
  EXPECT_EQ(one_int(*db, "SELECT COUNT(*) FROM spans"), 0);
  EXPECT_EQ(one_int(*db, kOlderPending), 0);
  EXPECT_EQ(one_int(*db, "SELECT COUNT(*) FROM printed WHERE done = 1"), kRows);
  EXPECT_EQ(spool::claim_id(*db, "m999").value_or(spool::IdClaim::Claimed), spool::IdClaim::Printed);
  EXPECT_TRUE(claim_bodies(*db).empty());
  // With no span left, an older build's statements run as they always did.
  spool_rows(1, true, kRows);
  EXPECT_EQ(db->run(kOlderTake, int64_t{kRows + 1}).value_or(-1), 1);
}

TEST_F(SpoolSpans, ADeadDrainersPrintedRowsStayPrintedAndTheRestAreTakenAgainInOrder) {
  constexpr int kRows = 600;
  spool_rows(kRows);
  {
    auto db = spool::open(perch);
    ASSERT_TRUE(db);
    // A drain killed just now after it printed rows 1..250 of its span 1..600.
    ASSERT_TRUE(db->run("INSERT INTO spans (owner, lo, hi, upto, at) VALUES (?1, 1, ?2, 250, ?3)", dead_token(),
                        int64_t{kRows}, spool::now_secs().value_or(0)));
  }
  EXPECT_EQ(spool::pending_count(perch).value_or(-1), kRows - 250);
  auto db = spool::open_consumer(perch);
  ASSERT_TRUE(db);
  std::vector<spool::ClaimedMsg> rows;
  EXPECT_EQ(claim_bodies(*db, &rows), numbers(250, kRows));
  EXPECT_EQ(spool::claim_id(*db, "m100").value_or(spool::IdClaim::Claimed), spool::IdClaim::Printed);
  ASSERT_TRUE(spool::finish(*db, rows));
  EXPECT_TRUE(claim_bodies(*db).empty());
  ASSERT_TRUE(spool::settle_spans(*db).value_or(false));
  EXPECT_EQ(one_int(*db, kOlderPending), 0);
}

TEST_F(SpoolSpans, PrintedIdsAreSkippedWhetherThePrintedTableIsCopiedOrTooLongToCopy) {
  for (int printed : {3, 5000}) {
    auto db = spool::open_consumer(perch);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("DELETE FROM printed"));
    {
      auto tx = db->begin_immediate();
      ASSERT_TRUE(tx);
      for (int i = 0; i < printed; ++i)
        ASSERT_TRUE(db->run("INSERT INTO printed (msg_id, owner, done, at) VALUES (?1, 'x', 1, 0)", "p" + std::to_string(i)));
      ASSERT_TRUE(tx->commit());
    }
    ASSERT_TRUE(db->run("INSERT INTO messages (from_id, body, created_at, msg_id) VALUES ('a', 'old', 0, 'p2'), "
                        "('a', 'new', 0, ?1)",
                        "q" + std::to_string(printed)));
    std::vector<spool::ClaimedMsg> rows;
    EXPECT_EQ(claim_bodies(*db, &rows), std::vector<std::string>{"new"}) << printed;
    ASSERT_TRUE(spool::finish(*db, rows));
    EXPECT_EQ(one_int(*db, "SELECT COUNT(*) FROM messages WHERE body = 'old' AND delivered = 0"), 0) << printed;
  }
}

TEST_F(SpoolSpans, ASpanNobodyWroteBackIsWrittenBackByTheNextClaim) {
  spool_rows(300);
  auto db = spool::open_consumer(perch);
  ASSERT_TRUE(db);
  const int64_t long_ago = spool::now_secs().value_or(0) - spool::kSettleAfterSeconds;
  ASSERT_TRUE(db->run("INSERT INTO spans (owner, lo, hi, upto, at) VALUES (?1, 1, 300, 300, ?2)", dead_token(), long_ago));
  EXPECT_TRUE(claim_bodies(*db).empty());
  EXPECT_EQ(one_int(*db, "SELECT COUNT(*) FROM spans"), 0);
  EXPECT_EQ(one_int(*db, kOlderPending), 0);
  EXPECT_EQ(one_int(*db, "SELECT COUNT(*) FROM printed WHERE done = 1"), 300);
}

TEST_F(SpoolSpans, AnotherLiveDrainersRowsAndIdsAreHeldAndAReleasedTailIsFree) {
  constexpr int kRows = 500;
  spool_rows(kRows);
  auto init = proc::start_ticks(1);
  ASSERT_TRUE(init);
  const std::string other = "1/" + std::to_string(*init);  // a live process, not this one
  auto db = spool::open_consumer(perch);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->run("INSERT INTO spans (owner, lo, hi, upto, at) VALUES (?1, 1, 200, 100, 0)", other));
  // A copy of a held message spooled later waits; one of a printed message is dropped.
  {
    auto w = spool::open(perch);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->run("INSERT INTO messages (from_id, body, created_at, msg_id) VALUES ('a', 'copy-held', 0, 'm150')"));
    ASSERT_TRUE(w->run("INSERT INTO messages (from_id, body, created_at, msg_id) VALUES ('a', 'copy-done', 0, 'm50')"));
  }
  size_t held = 0;
  auto rows = spool::claim(*db, false, &held);
  ASSERT_TRUE(rows);
  std::vector<std::string> got;
  for (const auto& m : *rows) got.push_back(m.body);
  EXPECT_EQ(got, numbers(200, kRows));
  EXPECT_EQ(held, 101u);  // rows 101..200 and the copy of m150
  EXPECT_EQ(spool::claim_id(*db, "m150").value_or(spool::IdClaim::Claimed), spool::IdClaim::Held);
  EXPECT_EQ(spool::claim_id(*db, "m20").value_or(spool::IdClaim::Claimed), spool::IdClaim::Printed);
  // Output failed after the first 30 of this claim: the rest is free for the next one.
  std::span<const spool::ClaimedMsg> all(*rows);
  ASSERT_TRUE(spool::finish(*db, all.first(30)));
  ASSERT_TRUE(spool::release(*db, all.subspan(30)));
  held = 0;
  rows = spool::claim(*db, false, &held);
  ASSERT_TRUE(rows);
  got.clear();
  for (const auto& m : *rows) got.push_back(m.body);
  EXPECT_EQ(got, numbers(230, kRows));
}

TEST_F(SpoolSpans, IdsRepeatedByASendersRetryArePrintedOnceBeforeAndAfterTheWriteBack) {
  constexpr int kRows = 400;
  spool_rows(kRows);
  {
    auto w = spool::open(perch);
    ASSERT_TRUE(w);
    // The retry's copy of m7 spooled before the drain: the same scan takes the first alone.
    ASSERT_TRUE(w->run("INSERT INTO messages (from_id, body, created_at, msg_id) VALUES ('a', 'retry-7', 0, 'm7')"));
  }
  auto db = spool::open_consumer(perch);
  ASSERT_TRUE(db);
  std::vector<spool::ClaimedMsg> rows;
  EXPECT_EQ(claim_bodies(*db, &rows), numbers(0, kRows));
  ASSERT_TRUE(spool::finish(*db, rows));
  for (int settle = 0; settle < 2; ++settle) {
    // Copies spooled after the drain, while the span stands and after its write-back.
    const std::string id = settle ? "m300" : "m30";
    {
      auto w = spool::open(perch);
      ASSERT_TRUE(w);
      ASSERT_TRUE(w->run("INSERT INTO messages (from_id, body, created_at, msg_id) VALUES ('a', 'retry', 0, ?1)", id));
      ASSERT_TRUE(w->run("INSERT INTO messages (from_id, body, created_at, msg_id) VALUES ('a', ?1, 0, ?2)",
                         "new-" + std::to_string(settle), "n" + std::to_string(settle)));
    }
    EXPECT_EQ(claim_bodies(*db, &rows), std::vector<std::string>{"new-" + std::to_string(settle)}) << settle;
    ASSERT_TRUE(spool::finish(*db, rows));
    EXPECT_EQ(spool::pending_count(perch).value_or(-1), 0);
    if (!settle) ASSERT_TRUE(spool::settle_spans(*db).value_or(false));
  }
}

TEST_F(SpoolSpans, ASpoolAnOlderBuildWroteIsMigratedOnceAndDrainsWhatItLeftUndelivered) {
  fs::create_directories(perch);
  auto init = proc::start_ticks(1);
  ASSERT_TRUE(init);
  {
    // The older build's file: its tables, its rows, its version.
    auto raw = sqlite::Db::open(perch / spool::kDbFile);
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->exec(
        "PRAGMA journal_mode = WAL;"
        "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, body TEXT NOT NULL, "
        "created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, delivered INTEGER NOT NULL DEFAULT 0, "
        "deferred INTEGER NOT NULL DEFAULT 0, msg_id TEXT, claimed_by TEXT);"
        "CREATE TABLE wan_seen (op_id TEXT PRIMARY KEY, at_ms INTEGER NOT NULL);"
        "CREATE TABLE printed (msg_id TEXT PRIMARY KEY, owner TEXT NOT NULL, done INTEGER NOT NULL DEFAULT 0, "
        "at INTEGER NOT NULL);"
        "CREATE INDEX printed_at ON printed (at);"
        "PRAGMA user_version = 3;"));
    auto tx = raw->begin_immediate();
    ASSERT_TRUE(tx);
    for (int i = 0; i < 500; ++i) {
      // 0..99 delivered; 100..149 claimed by an older drainer that died; ids on most.
      const std::string body = std::to_string(i);
      ASSERT_TRUE(raw->run("INSERT INTO messages (from_id, body, created_at, delivered, msg_id, claimed_by) "
                           "VALUES ('a', ?1, 0, ?2, ?3, ?4)",
                           body, int64_t{i < 100}, "m" + body,
                           i >= 100 && i < 150 ? dead_token() : std::string()));
    }
    ASSERT_TRUE(raw->exec("UPDATE messages SET claimed_by = NULL WHERE claimed_by = ''"));
    ASSERT_TRUE(raw->run("INSERT INTO printed (msg_id, owner, done, at) VALUES ('m200', ?1, 1, 0)", dead_token()));
    ASSERT_TRUE(tx->commit());
  }
  auto db = spool::open_consumer(perch);
  ASSERT_TRUE(db);
  EXPECT_EQ(one_int(*db, "PRAGMA user_version"), 4);
  EXPECT_EQ(one_int(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('spans', 'spans_guard')"), 2);
  std::vector<spool::ClaimedMsg> rows;
  auto want = numbers(100, 500);
  want.erase(want.begin() + 100);  // m200 was printed by the older build
  EXPECT_EQ(claim_bodies(*db, &rows), want);
  ASSERT_TRUE(spool::finish(*db, rows));
  // Opened again, the file is not migrated again: a span it holds stays as it is.
  ASSERT_TRUE(db->run("INSERT INTO spans (owner, lo, hi, upto, at) VALUES ('x', 9000, 9001, 8999, 0)"));
  {
    auto again = spool::open(perch);
    ASSERT_TRUE(again);
    EXPECT_EQ(one_int(*again, "SELECT COUNT(*) FROM spans WHERE lo = 9000"), 1);
  }
  ASSERT_TRUE(db->exec("DELETE FROM spans WHERE lo = 9000"));
  ASSERT_TRUE(spool::settle_spans(*db).value_or(false));
  EXPECT_EQ(one_int(*db, kOlderPending), 0);
  EXPECT_TRUE(claim_bodies(*db).empty());
}

}  // namespace
}  // namespace qiv
