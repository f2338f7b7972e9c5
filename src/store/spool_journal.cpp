#include "store/spool.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <sqlite3.h>

// The spool's journal: folding it back into the file, and the settings a long drain
// reads under.

namespace qiv::spool {

namespace {

using sqlite::fail;

// The schema version the file holds; reading it also opens the journal for a
// connection that has read nothing yet.
sqlite::Result<int64_t> schema_version(sqlite::Db& db) {
  auto st = db.prepare("PRAGMA user_version");
  if (!st) return fail(st);
  auto row = st->step();
  if (!row) return fail(row);
  return *row ? st->int64(0).value_or(0) : 0;
}

}  // namespace

DrainScope::DrainScope(sqlite::Db& db) : db_(&db) {
  (void)db.exec(fmt::format("PRAGMA cache_size = -{}", kDrainCacheKiB));
  (void)db.exec("PRAGMA wal_autocheckpoint = 0");
  // The database's pages read where the kernel holds them, not copied out one by one.
  (void)db.exec(fmt::format("PRAGMA mmap_size = {}", kDrainMapBytes));
}

DrainScope::~DrainScope() {
  (void)db_->exec("PRAGMA mmap_size = 0");
  (void)db_->exec("PRAGMA wal_autocheckpoint = 1000");
  (void)db_->exec("PRAGMA cache_size = -2000");
}

sqlite::Result<bool> fold_journal(sqlite::Db& db) {
  // A read first: a connection that has read nothing yet has not opened the journal.
  auto v = schema_version(db);
  if (!v && v.error().busy_or_locked()) return false;
  if (!v) return fail(v);
  // The pages are copied while senders go on writing; what is left once they are is
  // folded with writers held off, which then is little or nothing.
  int log = -1, folded = -1;
  int rc = sqlite3_wal_checkpoint_v2(db.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &folded);
  if (rc == SQLITE_OK) rc = sqlite3_wal_checkpoint_v2(db.handle(), nullptr, SQLITE_CHECKPOINT_RESTART, &log, &folded);
  if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) return false;
  if (rc != SQLITE_OK) return std::unexpected(sqlite::Error{rc, sqlite3_errmsg(db.handle())});
  if (log < 0 || folded != log) return false;  // not in WAL mode, or not all of it could be folded
  // The journal starts again from its beginning at the next commit, which is this
  // rewrite of the schema version as it is: its header is written and synced here
  // rather than by the next sender. That commit also trims a journal grown past
  // kFoldAboveBytes back to it; the file is not emptied, so the senders after it
  // overwrite blocks the file already has, and a sync of those is cheaper than one
  // that makes the file longer.
  if (auto r = db.exec(fmt::format("PRAGMA journal_size_limit = {}", kFoldAboveBytes)); !r) return fail(r);
  if (auto r = db.exec(fmt::format("PRAGMA user_version = {}", *v)); !r) {
    if (r.error().busy_or_locked()) return false;
    return fail(r);
  }
  return true;
}

namespace {

// Folds the journal of the spool at `file` over a connection of its own.
bool fold_on_own_connection(const fs::path& file, std::chrono::milliseconds wait) {
  // Only a file that is there: a perch removed meanwhile is not made again.
  auto db = sqlite::Db::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!db) return false;
  (void)db->busy_timeout_ms(static_cast<int>(wait.count()));
  (void)sqlite3_db_config(db->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  (void)db->exec("PRAGMA synchronous = NORMAL");  // as the keeper's: the fold syncs what it must
  auto r = fold_journal(*db);
  return r && *r;
}

}  // namespace

size_t fold_grown_journals(const fs::path& root, std::chrono::milliseconds wait) {
  std::vector<fs::path> spools;
  auto look = [&](const fs::path& dir) {
    struct stat st {};
    fs::path file = dir / kDbFile;
    if (::stat((file.string() + "-wal").c_str(), &st) == 0 && st.st_size > kFoldAboveBytes) spools.push_back(file);
  };
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code dir_ec;
    if (!it->is_directory(dir_ec) || it->is_symlink(dir_ec)) continue;
    look(it->path());
    std::error_code nested_ec;
    for (fs::directory_iterator n(it->path() / "nested", nested_ec), nend; !nested_ec && n != nend;
         n.increment(nested_ec)) {
      std::error_code e;
      if (n->is_directory(e) && !n->is_symlink(e)) look(n->path());
    }
  }
  size_t folded = 0;
  for (const auto& file : spools)
    if (fold_on_own_connection(file, wait)) ++folded;
  return folded;
}

bool fold_grown_journal(const fs::path& db_file, std::chrono::milliseconds wait) {
  struct stat st {};
  if (::stat((db_file.string() + "-wal").c_str(), &st) != 0 || st.st_size <= kFoldAboveBytes) return false;
  return fold_on_own_connection(db_file, wait);
}

}  // namespace qiv::spool
