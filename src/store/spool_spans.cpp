#include "store/spool_spans.h"

#include <sqlite3.h>

#include <algorithm>

#include "store/proc.h"
#include "store/spool.h"

namespace qiv::spool {

namespace {

using sqlite::fail;

// A drain of an older build claims a row by writing `claimed_by` and takes it at once
// by writing `delivered`: either on a row a span holds would print it again.
constexpr std::string_view kCreateGuard =
    "CREATE TRIGGER IF NOT EXISTS spans_guard BEFORE UPDATE OF delivered, claimed_by ON messages "
    "WHEN OLD.delivered = 0 AND OLD.deferred = 0 AND (NEW.delivered != 0 OR NEW.claimed_by IS NOT NULL) "
    "AND EXISTS (SELECT 1 FROM spans WHERE OLD.id BETWEEN lo AND hi) "
    "BEGIN SELECT RAISE(ABORT, 'rows printed by a newer qiv wait for its daemon to record them'); END";

// Steps a statement kept with the connection to its end; it holds no read open afterwards.
template <class... A>
sqlite::Result<> run_to_end(sqlite::Db& db, std::string_view sql, const A&... args) {
  if (auto r = db.run_cached(sql, args...); !r) return fail(r);
  return {};
}

// Whether the table holds any span; a file without the table holds none.
bool any_span(sqlite::Db& db) {
  auto st = db.cached("SELECT EXISTS (SELECT 1 FROM spans)");
  if (!st) return false;
  auto row = (*st)->step();
  const bool any = row && *row && (*st)->int64(0).value_or(0) != 0;
  (void)(*st)->reset();
  return any;
}

}  // namespace

sqlite::Result<> create_spans(sqlite::Db& db) {
  if (auto r = db.exec("CREATE TABLE IF NOT EXISTS spans (owner TEXT NOT NULL, lo INTEGER NOT NULL, "
                       "hi INTEGER NOT NULL, upto INTEGER NOT NULL, at INTEGER NOT NULL)");
      !r)
    return fail(r);
  return db.exec(kCreateGuard);
}

sqlite::Result<std::vector<Span>> read_spans(sqlite::Db& db) {
  std::vector<Span> out;
  if (!any_span(db)) return out;
  auto st = db.cached("SELECT rowid, owner, lo, hi, upto FROM spans ORDER BY lo");
  if (!st) return fail(st);
  sqlite::ResetWhenDone reset{*st};
  for (;;) {
    auto more = (*st)->step();
    if (!more) return fail(more);
    if (!*more) return out;
    auto key = (*st)->int64(0), lo = (*st)->int64(2), hi = (*st)->int64(3), upto = (*st)->int64(4);
    if (!key || !lo || !hi || !upto) continue;
    out.push_back(Span{*key, (*st)->text(1).value_or(std::string()), *lo, *hi, *upto});
  }
}

sqlite::Result<> trim_dead_spans(sqlite::Db& db, std::vector<Span>& spans, bool mine_too) {
  for (auto it = spans.begin(); it != spans.end();) {
    const bool mine = it->owner == proc::self_token();
    if (it->upto >= it->hi || (mine ? !mine_too : proc::token_alive(it->owner))) {
      ++it;
      continue;
    }
    if (it->upto < it->lo) {
      if (auto r = run_to_end(db, "DELETE FROM spans WHERE rowid = ?1", it->key); !r) return fail(r);
      it = spans.erase(it);
      continue;
    }
    if (auto r = run_to_end(db, "UPDATE spans SET hi = upto WHERE rowid = ?1", it->key); !r) return fail(r);
    it->hi = it->upto;
    ++it;
  }
  return {};
}

sqlite::Result<> add_span(sqlite::Db& db, int64_t lo, int64_t hi, int64_t now) {
  return run_to_end(db, "INSERT INTO spans (owner, lo, hi, upto, at) VALUES (?1, ?2, ?3, ?2 - 1, ?4)",
                    proc::self_token(), lo, hi, now);
}

sqlite::Result<> advance_span(sqlite::Db& db, int64_t row) {
  // Rows are finished in their claim's order, so a span of the claim that ends before
  // `row` is printed whole by now.
  return run_to_end(db, "UPDATE spans SET upto = MIN(hi, ?2) WHERE owner = ?1 AND lo <= ?2 AND upto < MIN(hi, ?2)",
                    proc::self_token(), row);
}

sqlite::Result<> cut_span(sqlite::Db& db, int64_t row) {
  if (auto r = run_to_end(db, "UPDATE spans SET hi = ?2 - 1 WHERE owner = ?1 AND ?2 BETWEEN lo AND hi",
                          proc::self_token(), row);
      !r)
    return fail(r);
  return run_to_end(db, "DELETE FROM spans WHERE owner = ?1 AND hi < lo", proc::self_token());
}

sqlite::Result<SpanId> span_id_state(sqlite::Db& db, std::string_view msg_id) {
  if (!any_span(db)) return SpanId::None;
  auto st = db.cached(
      "SELECT s.owner, m.id <= s.upto FROM spans s JOIN messages m ON m.id BETWEEN s.lo AND s.hi "
      "WHERE m.msg_id = ?1 AND m.delivered = 0 AND m.deferred = 0");
  if (!st) return fail(st);
  sqlite::ResetWhenDone reset{*st};
  if (auto b = (*st)->bind(1, msg_id); !b) return fail(b);
  SpanId out = SpanId::None;
  for (;;) {
    auto more = (*st)->step();
    if (!more) return fail(more);
    if (!*more) return out;
    if ((*st)->int64(1).value_or(0) != 0) return SpanId::Printed;
    auto owner = (*st)->text(0);
    if (owner && *owner != proc::self_token() && proc::token_alive(*owner)) out = SpanId::Held;
  }
}

sqlite::Result<bool> settle_spans(sqlite::Db& db) {
  if (!any_span(db)) return true;
  auto now = now_secs();
  if (!now) return fail(now);
  for (;;) {
    auto tx = db.begin_immediate();
    if (!tx) return fail(tx);
    auto spans = read_spans(db);
    if (!spans) return fail(spans);
    if (auto r = trim_dead_spans(db, *spans, false); !r) return fail(r);
    int64_t budget = kSettleStepRows;
    bool settled = false;
    for (const auto& s : *spans) {
      if (s.upto < s.lo) continue;
      const int64_t last = std::min(s.upto, s.lo + budget - 1);
      // The span lets go of the rows first: the guard then lets them be written.
      auto r = last >= s.hi ? run_to_end(db, "DELETE FROM spans WHERE rowid = ?1", s.key)
                            : run_to_end(db, "UPDATE spans SET lo = ?2 WHERE rowid = ?1", s.key, last + 1);
      if (!r) return fail(r);
      // In id order the printed index grows at its end instead of all over it.
      if (auto p = run_to_end(db,
                              "INSERT OR REPLACE INTO printed (msg_id, owner, done, at) SELECT msg_id, ?3, 1, ?4 "
                              "FROM messages WHERE id BETWEEN ?1 AND ?2 AND delivered = 0 AND deferred = 0 "
                              "AND msg_id IS NOT NULL AND msg_id != '' ORDER BY msg_id",
                              s.lo, last, s.owner, *now);
          !p)
        return fail(p);
      if (auto d = run_to_end(db,
                              "UPDATE messages SET delivered = 1 WHERE id BETWEEN ?1 AND ?2 AND delivered = 0 "
                              "AND deferred = 0",
                              s.lo, last);
          !d)
        return fail(d);
      settled = true;
      budget -= last - s.lo + 1;
      if (budget <= 0) break;
    }
    if (auto c = tx->commit(); !c) return fail(c);
    if (!settled) return !any_span(db);
  }
}

sqlite::Result<> settle_stale_spans(sqlite::Db& db, int64_t now) {
  auto st = db.cached("SELECT EXISTS (SELECT 1 FROM spans WHERE upto >= lo AND at <= ?1)");
  if (!st) return {};  // a file without the table has no span
  bool stale = false;
  if ((*st)->bind(1, now - kSettleAfterSeconds))
    if (auto row = (*st)->step(); row && *row) stale = (*st)->int64(0).value_or(0) != 0;
  (void)(*st)->reset();
  if (!stale) return {};
  if (auto r = settle_spans(db); !r) return fail(r);
  return {};
}

bool settle_spans_at(const std::filesystem::path& db_file) {
  // Only a file that is there: a perch removed meanwhile is not made again.
  auto db = sqlite::Db::open(db_file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!db) return false;
  (void)db->busy_timeout_ms(200);
  (void)sqlite3_db_config(db->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  auto r = settle_spans(*db);
  return r && *r;
}

}  // namespace qiv::spool
