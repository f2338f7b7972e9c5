/*
 * Runs the SQLite wrapper against real database files, covering bound values, typed reads, errors,
 * transactions and kept statements. Each test declares its temporary directory before the
 * connection, so the connection closes before the directory is destroyed. A step gives true for a
 * row and false at the end, and value_or supplies the opposite of the expected answer, so that a
 * failed step fails the check too.
 */
#include "store/sqlite.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "sqlite_fixtures.h"
#include "testutil.h"

namespace qiv {
namespace {

using storetest::exec;
using storetest::raw_db;

TEST(Sqlite, BoundTextStaysData) {
  testing::TempDir dir;
  auto db = raw_db(dir.path() / "t.db");
  exec(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL)");
  // Pasted into the SQL, the quote would end the literal and the rest would drop the table; bound,
  // it is stored and matched as plain text.
  const std::string hostile = "x'); DROP TABLE t; --";
  auto n = db.run("INSERT INTO t (v) VALUES (?1)", hostile);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 1);
  auto st = db.prepare("SELECT v FROM t WHERE v = ?1");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->bind(1, hostile));
  ASSERT_EQ(st->step().value_or(false), true);
  EXPECT_EQ(st->text(0), hostile);
}

TEST(Sqlite, TypedReadersRefuseOtherStorageClasses) {
  testing::TempDir dir;
  auto db = raw_db(dir.path() / "t.db");
  auto st = db.prepare("SELECT 7, 'seven', NULL");
  ASSERT_TRUE(st);
  ASSERT_EQ(st->step().value_or(false), true);
  EXPECT_EQ(st->int64(0), 7);
  // SQLite itself would convert 7 to "7" and 'seven' to 0; the readers return nullopt instead, so
  // a wrong type can't pass for a value.
  EXPECT_EQ(st->text(0), std::nullopt);
  EXPECT_EQ(st->text(1), "seven");
  EXPECT_EQ(st->int64(1), std::nullopt);
  EXPECT_EQ(st->type(2), sqlite::Type::Null);
  EXPECT_EQ(st->step().value_or(true), false);
}

TEST(Sqlite, ErrorsCarryCodeAndMessage) {
  testing::TempDir dir;
  auto db = raw_db(dir.path() / "t.db");
  exec(db, "CREATE TABLE t (id TEXT PRIMARY KEY)");
  ASSERT_TRUE(db.run("INSERT INTO t VALUES (?1)", "a"));
  auto dup = db.run("INSERT INTO t VALUES (?1)", "a");
  ASSERT_FALSE(dup);
  // The code is SQLite's extended one, 1555 here, and primary() is its low byte, 19, which suits
  // callers that care only about the kind of failure.
  EXPECT_EQ(dup.error().code, SQLITE_CONSTRAINT_PRIMARYKEY);
  EXPECT_EQ(dup.error().primary(), SQLITE_CONSTRAINT);
  EXPECT_EQ(dup.error().text(), "UNIQUE constraint failed: t.id");

  auto bad = db.prepare("SELECT nope FROM t");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "no such column: nope");

  // SQLite creates a missing file but not its parent directories, so this open fails.
  auto missing = sqlite::Db::open(dir.path() / "no" / "such" / "t.db");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().primary(), SQLITE_CANTOPEN);
  EXPECT_EQ(missing.error().text(), "unable to open database file");
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
  testing::TempDir dir;
  auto db = raw_db(dir.path() / "t.db");
  exec(db, "CREATE TABLE t (v INTEGER)");
  {
    // This transaction leaves its scope uncommitted, so its destructor undoes the insert of 1.
    auto tx = db.begin_immediate();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.run("INSERT INTO t VALUES (?1)", 1));
  }
  {
    auto tx = db.begin_immediate();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.run("INSERT INTO t VALUES (?1)", 2));
    ASSERT_TRUE(tx->commit());
  }
  // All rows are joined into one text, so "2" proves both outcomes at once; had the first insert
  // stayed, the text would hold 1 as well.
  auto st = db.prepare("SELECT group_concat(v) FROM t");
  ASSERT_TRUE(st);
  ASSERT_EQ(st->step().value_or(false), true);
  EXPECT_EQ(st->text(0), "2");
}

TEST(Sqlite, CachedStatementsAreKeptResetAndSurviveAMove) {
  testing::TempDir dir;
  auto db = raw_db(dir.path() / "t.db");
  exec(db, "CREATE TABLE t (v INTEGER)");
  auto ins = db.cached("INSERT INTO t VALUES (?1)");
  ASSERT_TRUE(ins);
  ASSERT_TRUE((*ins)->bind(1, 7));
  ASSERT_TRUE((*ins)->step());
  // More kept statements leave the first where it was.
  auto sum = db.cached("SELECT sum(v), count(*) FROM t");
  ASSERT_TRUE(sum);
  auto again = db.cached("INSERT INTO t VALUES (?1)");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *ins);
  // Handed back with its parameters cleared: a NULL goes in.
  ASSERT_TRUE((*again)->step());
  // Pointers from cached() must stay valid when the Db moves, so the same SQL has to give the same
  // address afterwards.
  sqlite::Db moved = std::move(db);
  auto read = moved.cached("SELECT sum(v), count(*) FROM t");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, *sum);
  ASSERT_EQ((*read)->step().value_or(false), true);
  // The rows are 7 and NULL: sum skips the NULL and count(*) includes it. Had 7 stayed bound for
  // the second insert, the sum would be 14.
  EXPECT_EQ((*read)->int64(0), 7);
  EXPECT_EQ((*read)->int64(1), 2);
  ASSERT_TRUE((*read)->reset());
  // A kept statement with a mistake is refused, and nothing is kept for it.
  EXPECT_FALSE(moved.cached("SELEC nothing"));
}

}  // namespace
}  // namespace qiv
