// A small owning layer over the SQLite C API: a connection, a prepared statement and an
// immediate transaction, each released when dropped, with every failure as a value.
//
// Values only ever reach SQL through bound parameters: Db::run and Db::prepare take
// constant statement texts, and the arguments are bound by position (?1, ?2, ...).
// A connection is used by one thread at a time (it is opened without its own mutex).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/io.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qiv::sqlite {

// The database library's error: its extended result code and message, or an
// operating-system error met on the way (code kForeign, the OS error's text).
struct Error {
  static constexpr int kForeign = -1;
  int code = kForeign;
  std::string message;

  static Error foreign(std::string message) { return Error{kForeign, std::move(message)}; }
  static Error from_io(const IoError& e) { return foreign(e.message); }
  // The primary result code (SQLITE_BUSY for SQLITE_BUSY_SNAPSHOT and so on).
  int primary() const { return code == kForeign ? kForeign : (code & 0xff); }
  bool busy_or_locked() const;
  const std::string& text() const { return message; }
};

template <class T = void>
using Result = std::expected<T, Error>;

// Passes a failed result's error on: `if (!r) return fail(r);`
template <class T>
std::unexpected<Error> fail(Result<T>& r) {
  return std::unexpected(std::move(r.error()));
}

// The SQLite column storage classes.
enum class Type { Integer, Float, Text, Blob, Null };

class Db;

// A prepared statement. Bind, then step until it reports no more rows.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& o) noexcept : db_(o.db_), st_(std::exchange(o.st_, nullptr)) {}
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Parameters count from 1.
  Result<> bind(int index, int64_t v);
  Result<> bind(int index, std::string_view v);
  Result<> bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
  Result<> bind(int index, const char* v) { return bind(index, std::string_view(v)); }
  Result<> bind(int index, std::nullptr_t);  // SQL NULL
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, int64_t> && !std::is_same_v<I, bool>)
  Result<> bind(int index, I v) {
    return bind(index, static_cast<int64_t>(v));
  }
  template <class... A>
  Result<> bind_all(const A&... args) {
    int i = 0;
    Result<> r;
    ((r ? (r = bind(++i, args), 0) : 0), ...);
    return r;
  }

  // True while a row is available; false when the statement has finished.
  Result<bool> step();
  Result<> reset();

  // Column readers for the current row, counting from 0. The typed readers refuse a
  // value of another storage class (no conversion), so a row of the wrong shape is
  // told apart from a row of the right one.
  Type type(int col) const;
  std::optional<int64_t> int64(int col) const;
  std::optional<std::string> text(int col) const;

 private:
  friend class Db;
  Stmt(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  Error error(int rc) const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

// Resets a kept statement when it goes out of scope, so it holds no read open after.
struct ResetWhenDone {
  Stmt* st;
  ~ResetWhenDone() { (void)st->reset(); }
};

class Transaction;

// An open connection, closed when dropped.
class Db {
 public:
  // Read-write, created when missing, URI names accepted, no per-connection mutex.
  static int default_flags();
  static Result<Db> open(const std::filesystem::path& path, int flags = default_flags());

  Db() = default;
  Db(Db&& o) noexcept
      : db_(std::exchange(o.db_, nullptr)), cache_(std::move(o.cache_)), busy_(std::move(o.busy_)) {}
  Db& operator=(Db&& o) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  Result<Stmt> prepare(std::string_view sql);
  // The statement for this constant text, prepared on first use and kept for the
  // connection's life, for a connection that runs it over and over (a listener's):
  // handed back reset, its parameters cleared, valid while the connection is. The caller
  // resets it once done stepping, so that it holds no read open.
  Result<Stmt*> cached(std::string_view sql);
  // Runs one constant statement with its arguments bound by position, stepping it to the
  // end (rows are discarded); returns the number of rows it changed.
  template <class... A>
  Result<int> run(std::string_view sql, const A&... args) {
    auto st = prepare(sql);
    if (!st) return fail(st);
    if (auto b = st->bind_all(args...); !b) return fail(b);
    for (;;) {
      auto more = st->step();
      if (!more) return fail(more);
      if (!*more) break;
    }
    return changes();
  }
  // run for a statement kept with the connection (cached): for one run over and over.
  // It is reset when done, so it holds no read open.
  template <class... A>
  Result<int> run_cached(std::string_view sql, const A&... args) {
    auto st = cached(sql);
    if (!st) return fail(st);
    ResetWhenDone reset{*st};
    if (auto b = (*st)->bind_all(args...); !b) return fail(b);
    for (;;) {
      auto more = (*st)->step();
      if (!more) return fail(more);
      if (!*more) break;
    }
    return changes();
  }
  // Runs constant SQL text without parameters, possibly several statements.
  Result<> exec(std::string_view sql);

  // While another connection holds a lock this one needs, it looks again every
  // millisecond or two for up to `ms` (0: fails at once). SQLite's own wait naps up to
  // 100 ms between looks, so under steady contention (connections that take the lock
  // again and again) it can miss every moment the lock was free and fail as "database
  // is locked" although the lock changed hands many times meanwhile.
  Result<> busy_timeout_ms(int ms);
  int changes() const;
  int64_t last_insert_rowid() const;
  Error last_error() const;

  // BEGIN IMMEDIATE: the write lock is taken (waited for up to the busy timeout) now.
  Result<Transaction> begin_immediate();

  sqlite3* handle() const { return db_; }

 private:
  // The kept statements, by text; a handful at most, so a list (a deque: a statement
  // handed out stays where it is while more are added).
  struct Cache {
    std::deque<std::pair<std::string, Stmt>> stmts;
  };
  friend class Transaction;
  explicit Db(sqlite3* db) : db_(db) {}
  // One step of a kept statement without parameters (BEGIN, COMMIT), reset after.
  Result<> step_kept(std::string_view sql);
  void close();
  // The busy wait's bound and when the current wait began (where the library's
  // callback finds it: it stays put while the connection moves).
  struct BusyWait {
    int limit_ms = 0;
    int64_t began_ns = 0;
  };
  static int on_busy(void* wait, int count);
  sqlite3* db_ = nullptr;
  std::unique_ptr<Cache> cache_;
  std::unique_ptr<BusyWait> busy_;
};

// An open transaction; rolled back when dropped without a commit. The connection must
// outlive it and stay where it is.
class Transaction {
 public:
  Transaction(Transaction&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();
  Result<> commit();
  Result<> rollback();

 private:
  friend class Db;
  explicit Transaction(Db* db) : db_(db) {}
  Db* db_;
};

}  // namespace qiv::sqlite
