#include "store/sqlite.h"

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <string>
#include <thread>

namespace qiv::sqlite {

namespace {
Error error_of(sqlite3* db, int rc) {
  // The connection's message describes the last failure when it is this one; a bare
  // code (an open that gave no handle) falls back to the library's generic text.
  if (db && sqlite3_errcode(db) != SQLITE_OK) return Error{sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
  return Error{rc, sqlite3_errstr(rc)};
}
}  // namespace

bool Error::busy_or_locked() const {
  int p = primary();
  return p == SQLITE_BUSY || p == SQLITE_LOCKED;
}

// ---- Stmt ----

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    if (st_) sqlite3_finalize(st_);
    db_ = o.db_;
    st_ = std::exchange(o.st_, nullptr);
  }
  return *this;
}

Stmt::~Stmt() {
  if (st_) sqlite3_finalize(st_);
}

Error Stmt::error(int rc) const { return error_of(db_, rc); }

Result<> Stmt::bind(int index, int64_t v) {
  int rc = sqlite3_bind_int64(st_, index, v);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

Result<> Stmt::bind(int index, std::nullptr_t) {
  int rc = sqlite3_bind_null(st_, index);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

Result<> Stmt::bind(int index, std::string_view v) {
  // SQLITE_TRANSIENT: the library copies the text, so the caller's buffer may go.
  int rc = sqlite3_bind_text64(st_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

Result<bool> Stmt::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error(rc));
}

Result<> Stmt::reset() {
  int rc = sqlite3_reset(st_);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

Type Stmt::type(int col) const {
  switch (sqlite3_column_type(st_, col)) {
    case SQLITE_INTEGER: return Type::Integer;
    case SQLITE_FLOAT: return Type::Float;
    case SQLITE_TEXT: return Type::Text;
    case SQLITE_BLOB: return Type::Blob;
    default: return Type::Null;
  }
}

std::optional<int64_t> Stmt::int64(int col) const {
  if (type(col) != Type::Integer) return std::nullopt;
  return sqlite3_column_int64(st_, col);
}

std::optional<std::string> Stmt::text(int col) const {
  if (type(col) != Type::Text) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  int n = sqlite3_column_bytes(st_, col);
  return std::string(p ? p : "", static_cast<size_t>(n));
}

// ---- Db ----

int Db::default_flags() { return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX; }

namespace {

// Before the library's first use in this process: no page-cache slab and no lookaside
// slots made ahead for each connection. Both are written through when a connection opens
// (some fifty pages for the two a send opens) and pay back only over many statements;
// a hook call or a send runs a handful. Nor does the library count the memory it holds:
// nothing here asks, and the count takes a global lock around every allocation and
// free (a fifth of the instructions of a spooling).
//
// And one change to how journal files are opened. The unix layer syncs the directory
// after the first write of every journal it opened with the create flag, which it always
// passes, so each connection that commits pays a second fsync. Only a journal that was
// created needs its directory entry made durable: one that is there already is opened
// without the create flag (the directory sync then goes), and one that vanished in
// between is opened again with it.
sqlite3_vfs* g_base_vfs = nullptr;
sqlite3_vfs g_vfs{};

int open_keeping_directory(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  if (name && (flags & SQLITE_OPEN_WAL) && (flags & SQLITE_OPEN_CREATE) && ::access(name, F_OK) == 0) {
    int rc = g_base_vfs->xOpen(g_base_vfs, name, file, flags & ~SQLITE_OPEN_CREATE, out_flags);
    if (rc == SQLITE_OK) return rc;
  }
  return g_base_vfs->xOpen(g_base_vfs, name, file, flags, out_flags);
}

void configure_library_once() {
  static const bool done = [] {
    (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    (void)sqlite3_config(SQLITE_CONFIG_LOOKASIDE, 0, 0);
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    if ((g_base_vfs = sqlite3_vfs_find(nullptr)) != nullptr) {
      g_vfs = *g_base_vfs;  // every method and the layer's own data as they are
      g_vfs.zName = "qiv-unix";
      g_vfs.pNext = nullptr;
      g_vfs.xOpen = open_keeping_directory;
      (void)sqlite3_vfs_register(&g_vfs, 1);
    }
    return true;
  }();
  (void)done;
}

}  // namespace

Result<Db> Db::open(const std::filesystem::path& path, int flags) {
  configure_library_once();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = error_of(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  return Db(db);
}

void Db::close() {
  cache_.reset();  // its statements go before the connection
  if (db_) sqlite3_close_v2(std::exchange(db_, nullptr));
  busy_.reset();  // after the connection that may call into it
}

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    close();
    db_ = std::exchange(o.db_, nullptr);
    cache_ = std::move(o.cache_);
    busy_ = std::move(o.busy_);
  }
  return *this;
}

Db::~Db() { close(); }

Result<Stmt*> Db::cached(std::string_view sql) {
  if (!cache_) cache_ = std::make_unique<Cache>();
  for (auto& [text, st] : cache_->stmts)
    if (text == sql) {
      (void)sqlite3_reset(st.st_);
      (void)sqlite3_clear_bindings(st.st_);
      return &st;
    }
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    return std::unexpected(error_of(db_, rc));
  }
  cache_->stmts.emplace_back(std::string(sql), Stmt(db_, st));
  return &cache_->stmts.back().second;
}

Result<Stmt> Db::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    return std::unexpected(error_of(db_, rc));
  }
  return Stmt(db_, st);
}

Result<> Db::exec(std::string_view sql) {
  std::string text(sql);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  return {};
}

int Db::on_busy(void* wait, int count) {
  auto* w = static_cast<BusyWait*>(wait);
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  if (count == 0) w->began_ns = now;
  if (now - w->began_ns >= int64_t{w->limit_ms} * 1'000'000) return 0;
  // Short naps: a lock held for a commit's sync is free again within milliseconds, and a
  // waiter that looks rarely loses it to whoever looks first.
  std::this_thread::sleep_for(std::chrono::microseconds(count < 8 ? 500 : 1500));
  return 1;
}

Result<> Db::busy_timeout_ms(int ms) {
  int rc = SQLITE_OK;
  if (ms <= 0) {
    rc = sqlite3_busy_handler(db_, nullptr, nullptr);
  } else {
    if (!busy_) busy_ = std::make_unique<BusyWait>();
    busy_->limit_ms = ms;
    rc = sqlite3_busy_handler(db_, &Db::on_busy, busy_.get());
  }
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  return {};
}

int Db::changes() const { return sqlite3_changes(db_); }
int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
Error Db::last_error() const { return error_of(db_, sqlite3_errcode(db_)); }

Result<> Db::step_kept(std::string_view sql) {
  auto st = cached(sql);
  if (!st) return fail(st);
  auto done = (*st)->step();
  (void)(*st)->reset();
  if (!done) return fail(done);
  return {};
}

Result<Transaction> Db::begin_immediate() {
  if (auto r = step_kept("BEGIN IMMEDIATE"); !r) return fail(r);
  return Transaction(this);
}

// ---- Transaction ----

Transaction::~Transaction() {
  if (db_) (void)rollback();
}

Result<> Transaction::commit() {
  Db* db = std::exchange(db_, nullptr);
  if (auto r = db->step_kept("COMMIT"); !r) {
    // A failed COMMIT (busy) leaves the transaction open; end it so that nothing of it
    // is kept behind the caller's back.
    if (!sqlite3_get_autocommit(db->handle())) (void)db->exec("ROLLBACK");
    return r;
  }
  return {};
}

Result<> Transaction::rollback() {
  Db* db = std::exchange(db_, nullptr);
  if (!db || sqlite3_get_autocommit(db->handle())) return {};
  return db->step_kept("ROLLBACK");
}

}  // namespace qiv::sqlite
