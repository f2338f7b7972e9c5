/*
 * Checks how a SQLite file is opened and set up. The busy timeout goes from environment text
 * through parsing and a clamp to the connection, and then the file is switched to WAL in a limited
 * number of attempts. A file that stays busy is still usable in its old journal mode, while other
 * failures make the open fail.
 */
#include "store/db.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "sqlite_fixtures.h"
#include "testutil.h"

namespace qiv {
namespace {

using namespace std::chrono_literals;
using storetest::exec;
using storetest::raw_db;
using storetest::ScopedEnv;

std::string journal_mode(sqlite::Db& db) {
  auto st = db.prepare("PRAGMA journal_mode");
  EXPECT_TRUE(st);
  EXPECT_EQ(st->step().value_or(false), true);
  return st->text(0).value_or("?");
}

// Text that is not wholly a positive number gives 5000 ms, including zero, stray spaces and units.
// One leading plus and leading zeros are accepted, so "007" is 7 ms.
TEST(Db, BusyTimeoutParsing) {
  struct Case {
    std::optional<std::string_view> value;
    std::chrono::milliseconds want;
  } cases[] = {
      {std::nullopt, 5000ms}, {"", 5000ms},      {"abc", 5000ms},   {"0", 5000ms},
      {"-250", 5000ms},       {" 250", 5000ms},  {"250 ", 5000ms},  {"250ms", 5000ms},
      {"+", 5000ms},          {"++250", 5000ms}, {"\xff", 5000ms},  {"99999999999999999999", 5000ms},
      {"250", 250ms},         {"+250", 250ms},   {"1", 1ms},        {"007", 7ms},
  };
  for (const auto& c : cases)
    EXPECT_EQ(db::parse_busy_timeout(c.value), c.want) << (c.value ? std::string(*c.value) : "(unset)");
}

TEST(Db, BusyTimeoutIsReadAtEveryCall) {
  ScopedEnv a(db::kBusyTimeoutEnv, "250");
  EXPECT_EQ(db::busy_timeout(), 250ms);
  // A value cached at the first call would still give 250 here.
  ScopedEnv b(db::kBusyTimeoutEnv, "40");
  EXPECT_EQ(db::busy_timeout(), 40ms);
  ScopedEnv c(db::kBusyTimeoutEnv, std::nullopt);
  EXPECT_EQ(db::busy_timeout(), 5000ms);
}

TEST(Db, BusyTimeoutIsClampedToWhatSqliteTakes) {
  EXPECT_EQ(db::clamp_busy_timeout(250ms), 250);
  EXPECT_EQ(db::clamp_busy_timeout(std::chrono::milliseconds(2147483647)), 2147483647);
  // SQLite takes the timeout as an int, so one more than 2147483647 is cut back to it instead of
  // wrapping to a negative number.
  EXPECT_EQ(db::clamp_busy_timeout(std::chrono::milliseconds(2147483648)), 2147483647);
  EXPECT_EQ(db::parse_busy_timeout("18446744073709551615"), std::chrono::milliseconds::max());
  EXPECT_EQ(db::clamp_busy_timeout(std::chrono::milliseconds::max()), 2147483647);
}

TEST(Db, ConfigureSwitchesToWalOnFirstAttempt) {
  testing::TempDir dir;
  auto db = db::open_configured(dir.path() / "sub" / "x.db");
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ(journal_mode(*db), "wal");
  // Already WAL: the switch succeeds at once.
  auto again = db::switch_to_wal(*db);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 1u);
}

TEST(Db, AllAttemptsBusyStillOpensInTheFilesJournalMode) {
  testing::TempDir dir;
  auto file = dir.path() / "x.db";
  auto holder = raw_db(file);
  exec(holder, "CREATE TABLE t (v INTEGER)");
  // The exclusive lock keeps the other connection out until the COMMIT below, so each attempt to
  // switch finds the file busy.
  exec(holder, "BEGIN EXCLUSIVE");

  // One millisecond per wait keeps the test short.
  ScopedEnv env(db::kBusyTimeoutEnv, "1");
  auto db = sqlite::Db::open(file);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->busy_timeout_ms(db::clamp_busy_timeout(db::busy_timeout())));
  auto attempts = db::switch_to_wal(*db);
  ASSERT_TRUE(attempts) << attempts.error().message;
  // Running out of attempts is not an error: the call returns the full count.
  EXPECT_EQ(*attempts, db::kWalAttempts);
  EXPECT_TRUE(db::configure(*db));

  exec(holder, "COMMIT");
  EXPECT_EQ(journal_mode(*db), "delete");
}

TEST(Db, OtherJournalModeFailureFailsTheOpen) {
  testing::TempDir dir;
  auto file = dir.path() / "x.db";
  // These bytes lack the SQLite header, which is a different failure from a busy file and must not
  // be tolerated like one.
  testing::write_file(file, std::string(4096, 'z'));
  auto db = db::open_configured(file);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().primary(), SQLITE_NOTADB);
  EXPECT_EQ(db.error().text(), "file is not a database");
}

TEST(Db, DirectoryFailureIsTheOsError) {
  testing::TempDir dir;
  // A regular file stands where a directory is needed, so the failure comes from the system and
  // not from SQLite.
  testing::write_file(dir.path() / "file", "");
  auto db = db::open_configured(dir.path() / "file" / "x.db");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().code, sqlite::Error::kForeign);
  EXPECT_EQ(db.error().text(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace qiv
