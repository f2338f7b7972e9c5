/*
 * Turns a path into a ready SQLite connection. open_configured makes the parent directory and
 * passes on to open_file, which opens the database and runs configure: the busy timeout, read
 * afresh from the environment, then the switch to WAL. open_or_set_aside wraps that path and, when
 * SQLite reports the file as damaged, moves it away and opens a new one.
 */
#include "store/db.h"

#include <cstdlib>
#include <limits>
#include <system_error>
#include <thread>

#include <sqlite3.h>

#include "platform/utf8.h"
#include "store/jsonfile.h"

namespace qiv::db {

using sqlite::fail;

std::chrono::milliseconds parse_busy_timeout(std::optional<std::string_view> value) {
  if (!value || !utf8::valid(*value)) return kDefaultBusyTimeout;
  std::string_view s = *value;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kDefaultBusyTimeout;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefaultBusyTimeout;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, as unsigned arithmetic would wrap unnoticed: with n at
    // 1844674407370955161 a further digit 5 still fits, while 6 gives the default.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return kDefaultBusyTimeout;
    n = n * 10 + d;
  }
  if (n == 0) return kDefaultBusyTimeout;
  // chrono's milliseconds is signed 64-bit; anything beyond that is clamped later anyway.
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(n > kMax ? kMax : n));
}

std::chrono::milliseconds busy_timeout() {
  const char* v = std::getenv(kBusyTimeoutEnv);
  return parse_busy_timeout(v ? std::optional<std::string_view>(v) : std::nullopt);
}

// The comparison is made in 64 bits before narrowing; a plain cast of 3000000000 would come out
// negative, which SQLite takes as no waiting at all.
int clamp_busy_timeout(std::chrono::milliseconds t) {
  constexpr auto kMax = std::numeric_limits<int>::max();
  if (t.count() <= 0) return 0;
  return t.count() > kMax ? kMax : static_cast<int>(t.count());
}

sqlite::Result<unsigned> switch_to_wal(sqlite::Db& db) {
  for (unsigned i = 0; i < kWalAttempts; ++i) {
    auto r = db.exec("PRAGMA journal_mode = WAL");
    if (r) return i + 1;
    if (!r.error().busy_or_locked()) return fail(r);
    // The pauses run from 5 to 14 ms, 95 ms per ten attempts, so 200 failures add about 1.9 s to
    // whatever SQLite itself waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 10 + 5));
  }
  return kWalAttempts;
}

sqlite::Result<> configure(sqlite::Db& db) {
  // Set first so that the timeout already applies to the journal switch.
  if (auto r = db.busy_timeout_ms(clamp_busy_timeout(busy_timeout())); !r) return r;
  if (auto r = switch_to_wal(db); !r) return fail(r);
  return {};
}

sqlite::Result<sqlite::Db> open_configured(const std::filesystem::path& file) {
  if (file.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return std::unexpected(sqlite::Error::from_io(io_error_from_errno(ec.value())));
  }
  return open_file(file);
}

sqlite::Result<sqlite::Db> open_or_set_aside(const std::filesystem::path& file) {
  auto db = open_configured(file);
  // Other failures, such as a busy or unreadable file, say nothing about damage, so the file stays
  // where it is.
  if (db || (db.error().primary() != SQLITE_NOTADB && db.error().primary() != SQLITE_CORRUPT)) return db;
  // A file that is no database (or is damaged past opening) would fail every call from
  // now on, silently to those that count a failure as empty: keep it aside, with its
  // journal, say so once, and start a fresh one.
  std::string why = db.error().text();
  db = std::unexpected(sqlite::Error{});  // closes the damaged file before it moves
  auto aside = jsonfile::move_aside(file, why, jsonfile::Secrecy::Plain);
  if (!aside) return std::unexpected(sqlite::Error::from_io(aside.error()));
  for (std::string_view journal : {"-wal", "-shm"}) {
    std::error_code ec;
    std::filesystem::path from = file.string() + std::string(journal);
    // Keeping the suffixes lets SQLite find the journal beside the renamed database.
    if (std::filesystem::exists(from, ec)) std::filesystem::rename(from, aside->string() + std::string(journal), ec);
  }
  return open_file(file);
}

sqlite::Result<sqlite::Db> open_file(const std::filesystem::path& file) {
  auto db = sqlite::Db::open(file);
  if (!db) return db;
  if (auto r = configure(*db); !r) return fail(r);
  return db;
}

}  // namespace qiv::db
