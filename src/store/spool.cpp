#include "store/spool.h"

#include <fcntl.h>

#include <optional>
#include <utility>

#include "platform/file.h"
#include "platform/io.h"
#include "store/db.h"

namespace qiv::spool {

namespace {

constexpr std::string_view kCreateMessages =
    "CREATE TABLE IF NOT EXISTS messages ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "from_id TEXT NOT NULL, "
    "body TEXT NOT NULL, "
    "created_at INTEGER NOT NULL, "
    "ttl_seconds INTEGER NOT NULL DEFAULT 0, "
    "delivered INTEGER NOT NULL DEFAULT 0, "
    "deferred INTEGER NOT NULL DEFAULT 0)";
constexpr std::string_view kCreateWanSeen =
    "CREATE TABLE IF NOT EXISTS wan_seen (op_id TEXT PRIMARY KEY, at_ms INTEGER NOT NULL)";
constexpr std::string_view kInsertPlain =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 0)";
constexpr std::string_view kInsertDeferred =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 1)";
constexpr std::string_view kInsertWanSeen = "INSERT OR IGNORE INTO wan_seen (op_id, at_ms) VALUES (?1, ?2)";

using sqlite::fail;

sqlite::Result<> insert(const fs::path& perch, std::string_view sql, std::string_view from, std::string_view body) {
  auto now = now_secs();
  if (!now) return fail(now);
  auto db = open(perch);
  if (!db) return fail(db);
  auto r = db->run(sql, from, body, *now, int64_t{0});
  if (!r) return fail(r);
  touch_marker(perch);
  return {};
}

// Marks rows delivered one statement each, inside the caller's transaction.
template <class Ids>
sqlite::Result<> mark_rows(sqlite::Db& db, const Ids& ids) {
  auto mark = db.prepare("UPDATE messages SET delivered = 1 WHERE id = ?1");
  if (!mark) return fail(mark);
  for (int64_t id : ids) {
    if (auto r = mark->bind(1, id); !r) return fail(r);
    if (auto r = mark->step(); !r) return fail(r);
    if (auto r = mark->reset(); !r) return fail(r);
  }
  return {};
}

sqlite::Result<std::vector<DrainedMsg>> drain_at(const fs::path& perch, bool non_deferred_only) {
  auto db = open(perch);
  if (!db) return fail(db);
  auto tx = db->begin_immediate();
  if (!tx) return fail(tx);
  if (auto r = purge_expired(*db); !r) return fail(r);

  auto sel = db->prepare(non_deferred_only
                             ? "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC"
                             : "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC");
  if (!sel) return fail(sel);
  std::vector<int64_t> ids;
  std::vector<DrainedMsg> out;
  for (;;) {
    auto more = sel->step();
    if (!more || !*more) break;  // a read error ends the reading; what was read stands
    auto id = sel->int64(0);
    auto from = sel->text(1);
    auto body = sel->text(2);
    if (!id || !from || !body) continue;  // not (integer, text, text): left in place
    ids.push_back(*id);
    out.push_back(DrainedMsg{std::move(*from), std::move(*body)});
  }
  sel = sqlite::Stmt();

  // Handed out only once the marks are committed.
  if (auto r = mark_rows(*db, ids); !r) return fail(r);
  if (auto r = tx->commit(); !r) return fail(r);
  return out;
}

}  // namespace

sqlite::Result<int64_t> secs_since_epoch(std::chrono::system_clock::time_point t) {
  auto d = t.time_since_epoch();
  if (d.count() < 0) return std::unexpected(sqlite::Error::foreign("system clock before UNIX epoch"));
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

sqlite::Result<int64_t> ms_since_epoch(std::chrono::system_clock::time_point t) {
  auto d = t.time_since_epoch();
  if (d.count() < 0) return std::unexpected(sqlite::Error::foreign("system clock before UNIX epoch"));
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

sqlite::Result<int64_t> now_secs() { return secs_since_epoch(std::chrono::system_clock::now()); }

sqlite::Result<sqlite::Db> open(const fs::path& perch) {
  auto db = db::open_or_set_aside(perch / kDbFile);
  if (!db) return db;
  if (auto r = db->exec(kCreateMessages); !r) return fail(r);
  // Files from before these columns gain them here; on a current file both fail (the
  // column exists) and that failure means nothing.
  (void)db->exec("ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0");
  (void)db->exec("ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0");
  if (auto r = db->exec(kCreateWanSeen); !r) return fail(r);
  return db;
}

sqlite::Result<> enqueue(const fs::path& perch, std::string_view from, std::string_view body) {
  return insert(perch, kInsertPlain, from, body);
}

sqlite::Result<> enqueue_deferred(const fs::path& perch, std::string_view from, std::string_view body) {
  return insert(perch, kInsertDeferred, from, body);
}

sqlite::Result<bool> enqueue_wan(const fs::path& perch, std::string_view from, std::string_view body,
                                 std::string_view op_id) {
  auto at_ms = ms_since_epoch(std::chrono::system_clock::now());
  if (!at_ms) return fail(at_ms);
  auto db = open(perch);
  if (!db) return fail(db);
  auto tx = db->begin_immediate();
  if (!tx) return fail(tx);
  auto seen = db->run(kInsertWanSeen, op_id, *at_ms);
  if (!seen) return fail(seen);
  if (*seen == 0) {
    if (auto r = tx->commit(); !r) return fail(r);
    return false;
  }
  auto now = now_secs();
  if (!now) return fail(now);
  if (auto r = db->run(kInsertPlain, from, body, *now, int64_t{0}); !r) return fail(r);
  if (auto r = tx->commit(); !r) return fail(r);
  touch_marker(perch);
  return true;
}

sqlite::Result<bool> wan_seen(const fs::path& perch, std::string_view op_id) {
  auto db = open(perch);
  if (!db) return fail(db);
  auto st = db->prepare("SELECT COUNT(*) FROM wan_seen WHERE op_id = ?1");
  if (!st) return fail(st);
  if (auto r = st->bind(1, op_id); !r) return fail(r);
  auto row = st->step();
  if (!row) return fail(row);
  return *row && st->int64(0).value_or(0) > 0;
}

sqlite::Result<bool> mark_wan_seen(const fs::path& perch, std::string_view op_id) {
  auto at_ms = ms_since_epoch(std::chrono::system_clock::now());
  if (!at_ms) return fail(at_ms);
  auto db = open(perch);
  if (!db) return fail(db);
  auto n = db->run(kInsertWanSeen, op_id, *at_ms);
  if (!n) return fail(n);
  return *n > 0;
}

sqlite::Result<std::vector<DrainedMsg>> drain_all_at(const fs::path& perch) { return drain_at(perch, false); }

sqlite::Result<std::vector<DrainedMsg>> drain_non_deferred_at(const fs::path& perch) { return drain_at(perch, true); }

namespace {

sqlite::Result<std::vector<PendingMsg>> pending(const fs::path& perch, bool non_deferred_only) {
  auto db = open(perch);
  if (!db) return fail(db);
  if (auto r = purge_expired(*db); !r) return fail(r);
  auto st = db->prepare(
      non_deferred_only
          ? "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC"
          : "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC");
  if (!st) return fail(st);
  std::vector<PendingMsg> out;
  for (;;) {
    auto more = st->step();
    if (!more || !*more) break;
    auto id = st->int64(0);
    auto from = st->text(1);
    auto body = st->text(2);
    auto created = st->int64(3);
    if (!id || !from || !body || !created) continue;
    out.push_back(PendingMsg{*id, std::move(*from), std::move(*body), *created});
  }
  return out;
}

}  // namespace

sqlite::Result<std::vector<PendingMsg>> pending_at(const fs::path& perch) { return pending(perch, false); }

sqlite::Result<std::vector<PendingMsg>> pending_non_deferred_at(const fs::path& perch) {
  return pending(perch, true);
}

sqlite::Result<int64_t> pending_count(const fs::path& perch) {
  auto now = now_secs();
  if (!now) return fail(now);
  auto db = open(perch);
  if (!db) return fail(db);
  auto st = db->prepare(
      "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)");
  if (!st) return fail(st);
  if (auto r = st->bind(1, *now); !r) return fail(r);
  auto row = st->step();
  if (!row) return fail(row);
  return *row ? st->int64(0).value_or(0) : 0;
}

sqlite::Result<> mark_delivered(const fs::path& perch, std::span<const int64_t> ids) {
  if (ids.empty()) return {};
  auto db = open(perch);
  if (!db) return fail(db);
  return mark_delivered(*db, ids);
}

sqlite::Result<> mark_delivered(sqlite::Db& db, std::span<const int64_t> ids) {
  if (ids.empty()) return {};
  auto tx = db.begin_immediate();
  if (!tx) return fail(tx);
  if (auto r = mark_rows(db, ids); !r) return fail(r);
  return tx->commit();
}

sqlite::Result<> purge_expired(sqlite::Db& db) {
  auto now = now_secs();
  if (!now) return fail(now);
  auto r = db.run("DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1", *now);
  if (!r) return fail(r);
  return {};
}

void touch_marker(const fs::path& perch) { (void)file::touch(perch / kMarkerFile); }

}  // namespace qiv::spool
