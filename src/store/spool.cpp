#include "store/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <map>
#include <unordered_set>
#include <optional>
#include <utility>

#include <sqlite3.h>

#include "platform/io.h"
#include "store/db.h"
#include "store/proc.h"
#include "store/spool_spans.h"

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
constexpr std::string_view kCreatePrinted =
    "CREATE TABLE IF NOT EXISTS printed ("
    "msg_id TEXT PRIMARY KEY, owner TEXT NOT NULL, done INTEGER NOT NULL DEFAULT 0, at INTEGER NOT NULL)";
constexpr std::string_view kInsertPlain =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred, msg_id) VALUES (?1, ?2, ?3, ?4, 0, ?5)";
constexpr std::string_view kInsertDeferred =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred, msg_id) VALUES (?1, ?2, ?3, ?4, 1, ?5)";
// The schema this code writes; older files are brought up to it once.
constexpr int64_t kSchemaVersion = 4;
constexpr std::string_view kInsertWanSeen = "INSERT OR IGNORE INTO wan_seen (op_id, at_ms) VALUES (?1, ?2)";

using sqlite::fail;

int64_t journal_bytes(const fs::path& perch) {
  struct stat st {};
  return ::stat((perch / (std::string(kDbFile) + "-wal")).c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// After a sender's commit: a journal nobody has folded for a long while is folded here,
// without waiting for anyone (the next sender tries again).
void fold_if_unfolded(const fs::path& perch, sqlite::Db* db) {
  if (journal_bytes(perch) <= kSenderFoldAboveBytes) return;
  std::optional<sqlite::Db> own;
  if (!db) {
    auto opened = open_passing(perch);
    if (!opened) return;
    db = &own.emplace(std::move(*opened));
  }
  // The fold waits for no one; the caller's own connection gets its wait back after it,
  // or its next insert would fail at once whenever another writer holds the lock.
  if (!db->busy_timeout_ms(0)) return;
  (void)fold_journal(*db);
  if (!own) (void)db->busy_timeout_ms(db::clamp_busy_timeout(db::busy_timeout()));
}

sqlite::Result<> insert(const fs::path& perch, std::string_view sql, std::string_view from, std::string_view body,
                        std::string_view msg_id) {
  auto now = now_secs();
  if (!now) return fail(now);
  auto db = open_passing(perch);
  if (!db) return fail(db);
  auto r = msg_id.empty() ? db->run(sql, from, body, *now, int64_t{0}, nullptr)
                          : db->run(sql, from, body, *now, int64_t{0}, msg_id);
  if (!r) return fail(r);
  touch_marker(perch);
  fold_if_unfolded(perch, &*db);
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

// The message ids one scan has taken, to tell a second copy of a message: an open table
// of views (of ids that stay where they are while it lives), no allocation for each.
class TakenIds {
 public:
  explicit TakenIds(size_t most) : slots_(std::bit_ceil(std::max<size_t>(16, most * 2)), 0) { ids_.reserve(most); }
  bool contains(std::string_view id) const {
    for (size_t at = hash(id);; at = (at + 1) & (slots_.size() - 1)) {
      if (slots_[at] == 0) return false;
      if (ids_[slots_[at] - 1] == id) return true;
    }
  }
  void insert(std::string_view id) {
    size_t at = hash(id);
    for (; slots_[at] != 0; at = (at + 1) & (slots_.size() - 1))
      if (ids_[slots_[at] - 1] == id) return;
    ids_.push_back(id);
    slots_[at] = static_cast<uint32_t>(ids_.size());
  }

 private:
  size_t hash(std::string_view id) const { return std::hash<std::string_view>{}(id) & (slots_.size() - 1); }
  std::vector<uint32_t> slots_;  // 1 + the id's place in ids_, or 0 for none
  std::vector<std::string_view> ids_;
};

// Whether another live process holds this claim; the answers are kept for one scan.
class Owners {
 public:
  bool other_alive(const std::optional<std::string>& owner) {
    if (!owner || owner->empty() || *owner == proc::self_token()) return false;
    auto [it, fresh] = alive_.try_emplace(*owner, false);
    if (fresh) it->second = proc::token_alive(*owner);
    return it->second;
  }

 private:
  std::map<std::string, bool, std::less<>> alive_;
};

enum class Take { Skip, Delivered, Mine };

// Steps a statement kept with the connection to its end with these arguments; it holds
// no read open afterwards.
template <class... A>
sqlite::Result<> run_kept(sqlite::Db& db, std::string_view sql, const A&... args) {
  if (auto r = db.run_cached(sql, args...); !r) return fail(r);
  return {};
}

constexpr std::string_view kMarkRowDelivered = "UPDATE messages SET delivered = 1 WHERE id = ?1";

// Decides one undelivered row carrying a message id inside the caller's transaction:
// left to the live process that holds it, marked delivered because its id was printed
// already, or taken: marked delivered at once (mark_now) or claimed by this process.
sqlite::Result<Take> take_row(sqlite::Db& db, Owners& owners, int64_t row, const std::optional<std::string>& claimed_by,
                              const std::string& msg_id, bool mark_now, int64_t now) {
  if (owners.other_alive(claimed_by)) return Take::Skip;
  {
    auto found_st = db.cached("SELECT owner, done FROM printed WHERE msg_id = ?1");
    if (!found_st) return fail(found_st);
    sqlite::Stmt* st = *found_st;
    struct Reset {
      sqlite::Stmt* st;
      ~Reset() { (void)st->reset(); }
    } reset{st};
    if (auto b = st->bind(1, msg_id); !b) return fail(b);
    auto found = st->step();
    if (!found) return fail(found);
    if (*found) {
      if (st->int64(1).value_or(0) != 0) {
        (void)st->reset();
        if (auto r = run_kept(db, kMarkRowDelivered, row); !r) return fail(r);
        return Take::Delivered;
      }
      auto owner = st->text(0);
      if (owners.other_alive(owner)) return Take::Skip;
      // This process is printing another copy of the message (a sender that could not
      // tell whether its first copy was spooled spools the same id again): this row
      // waits until that copy is finished, then counts as delivered.
      if (owner && *owner == proc::self_token() && claimed_by != owner) return Take::Skip;
    }
  }
  if (auto r = run_kept(db, "INSERT OR REPLACE INTO printed (msg_id, owner, done, at) VALUES (?1, ?2, ?3, ?4)", msg_id,
                        proc::self_token(), int64_t{mark_now ? 1 : 0}, now);
      !r)
    return fail(r);
  auto r = mark_now ? run_kept(db, kMarkRowDelivered, row)
                    : run_kept(db, "UPDATE messages SET claimed_by = ?2 WHERE id = ?1", row, proc::self_token());
  if (!r) return fail(r);
  return Take::Mine;
}

// The printed table's ids when it holds at most this many: a claim then looks its rows'
// ids up in memory.
constexpr int64_t kPrintedInMemory = 4096;

// Inside the caller's transaction: the printed table's ids, or none when it holds more
// than kPrintedInMemory.
sqlite::Result<std::optional<std::unordered_set<std::string>>> small_printed(sqlite::Db& db) {
  auto count = db.cached("SELECT COUNT(*) FROM printed");
  if (!count) return fail(count);
  int64_t n = 0;
  {
    sqlite::ResetWhenDone reset{*count};
    auto row = (*count)->step();
    if (!row) return fail(row);
    n = *row ? (*count)->int64(0).value_or(0) : 0;
  }
  std::optional<std::unordered_set<std::string>> out;
  if (n > kPrintedInMemory) return out;
  out.emplace();
  if (n == 0) return out;
  auto st = db.cached("SELECT msg_id FROM printed");
  if (!st) return fail(st);
  sqlite::ResetWhenDone reset{*st};
  out->reserve(static_cast<size_t>(n));
  for (;;) {
    auto row = (*st)->step();
    if (!row) return fail(row);
    if (!*row) return out;
    if (auto id = (*st)->text(0)) out->insert(std::move(*id));
  }
}

// The undelivered rows this process may take, in id order, each taken inside one
// BEGIN IMMEDIATE transaction; handed out only once it has committed.
//
// Most rows carry no id and no live claimer: those are taken a stretch at a time, one
// statement for every run of them between two rows decided one by one, or, for a long
// run of a claim, one span (spool_spans.h) instead of a mark on each row. Inside the
// transaction no one else writes, so the rows of such an id range that the statement's
// condition matches are exactly the rows the scan read there.
sqlite::Result<std::vector<ClaimedMsg>> take_rows(sqlite::Db& db, bool non_deferred_only, bool mark_now,
                                                  size_t* held = nullptr) {
  auto now = now_secs();
  if (!now) return fail(now);
  auto tx = db.begin_immediate();
  if (!tx) return fail(tx);
  if (auto r = purge_expired(db); !r) return fail(r);
  auto spans = read_spans(db);
  if (!spans) return fail(spans);
  if (auto r = trim_dead_spans(db, *spans, true); !r) return fail(r);

  // What a span says of a row: none holds it, it is printed, or another live process
  // holds it (rows after a live owner's `upto`; its own rows are its to take again).
  enum class Spanned : uint8_t { No, Printed, Held };
  struct Row {
    int64_t id;
    bool usable;  // (integer, text, text): anything else is left in place
    std::string from, body;
    std::optional<std::string> msg_id, claimed_by;
    bool printed;  // the printed table has a row for its message id
    Spanned spanned;
  };
  std::vector<Row> rows;
  // The ids of spanned rows: printed ones, and ones another live process holds.
  std::unordered_set<std::string> span_printed, span_held;
  {
    // Each row's message id is looked up in the printed table: in the same read, or,
    // when the table is small (as it is but for an hour after a long drain), in a copy
    // of its ids read first, which spares the read a look-up for every row.
    auto printed_ids = small_printed(db);
    if (!printed_ids) return fail(printed_ids);
    const bool joined = !printed_ids->has_value();
    auto sel = db.prepare(
        joined ? (non_deferred_only ? "SELECT m.id, m.from_id, m.body, m.msg_id, m.claimed_by, p.msg_id IS NOT NULL, "
                                      "m.deferred FROM messages m LEFT JOIN printed p ON p.msg_id = m.msg_id "
                                      "WHERE m.delivered = 0 AND m.deferred = 0 ORDER BY m.id ASC"
                                    : "SELECT m.id, m.from_id, m.body, m.msg_id, m.claimed_by, p.msg_id IS NOT NULL, "
                                      "m.deferred FROM messages m LEFT JOIN printed p ON p.msg_id = m.msg_id "
                                      "WHERE m.delivered = 0 ORDER BY m.id ASC")
               : (non_deferred_only ? "SELECT id, from_id, body, msg_id, claimed_by, 0, deferred FROM messages "
                                      "WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC"
                                    : "SELECT id, from_id, body, msg_id, claimed_by, 0, deferred FROM messages "
                                      "WHERE delivered = 0 ORDER BY id ASC"));
    if (!sel) return fail(sel);
    Owners span_owners;
    size_t next_span = 0;  // rows come in id order, and so do the spans
    for (;;) {
      auto more = sel->step();
      if (!more || !*more) break;  // a read error ends the reading; what was read stands
      auto id = sel->int64(0);
      if (!id) continue;
      auto from = sel->text(1);
      auto body = sel->text(2);
      const bool usable = from && body;
      Spanned spanned = Spanned::No;
      while (next_span < spans->size() && (*spans)[next_span].hi < *id) ++next_span;
      if (next_span < spans->size() && (*spans)[next_span].lo <= *id && sel->int64(6).value_or(1) == 0) {
        const Span& s = (*spans)[next_span];
        if (*id <= s.upto) spanned = Spanned::Printed;
        else if (span_owners.other_alive(s.owner)) spanned = Spanned::Held;
      }
      rows.push_back(Row{*id, usable, usable ? std::move(*from) : std::string(), usable ? std::move(*body) : std::string(),
                         sel->text(3), sel->text(4), sel->int64(5).value_or(1) != 0, spanned});
      auto& r = rows.back();
      if (!joined && r.msg_id && !(*printed_ids)->empty()) r.printed = (*printed_ids)->contains(*r.msg_id);
      if (r.spanned != Spanned::No && r.msg_id && !r.msg_id->empty())
        (r.spanned == Spanned::Printed ? span_printed : span_held).insert(*r.msg_id);
    }
  }
  const std::string_view take_range =
      mark_now ? (non_deferred_only ? "UPDATE messages SET delivered = 1 "
                                      "WHERE id BETWEEN ?1 AND ?2 AND delivered = 0 AND deferred = 0"
                                    : "UPDATE messages SET delivered = 1 WHERE id BETWEEN ?1 AND ?2 AND delivered = 0")
               : (non_deferred_only ? "UPDATE messages SET claimed_by = ?3 "
                                      "WHERE id BETWEEN ?1 AND ?2 AND delivered = 0 AND deferred = 0"
                                    : "UPDATE messages SET claimed_by = ?3 "
                                      "WHERE id BETWEEN ?1 AND ?2 AND delivered = 0");
  // The ids of a stretch's rows go into the printed table as take_row puts one there,
  // before the stretch's rows are marked (which would hide them from this statement).
  const std::string_view print_range =
      non_deferred_only ? "INSERT OR REPLACE INTO printed (msg_id, owner, done, at) SELECT msg_id, ?3, ?4, ?5 "
                          "FROM messages WHERE id BETWEEN ?1 AND ?2 AND delivered = 0 AND deferred = 0 "
                          "AND msg_id IS NOT NULL AND msg_id != ''"
                        : "INSERT OR REPLACE INTO printed (msg_id, owner, done, at) SELECT msg_id, ?3, ?4, ?5 "
                          "FROM messages WHERE id BETWEEN ?1 AND ?2 AND delivered = 0 "
                          "AND msg_id IS NOT NULL AND msg_id != ''";
  // A span covers the non-deferred rows of its range only, and says nothing of taking
  // them at once: only a claim of non-deferred rows takes its long runs as spans.
  const bool spans_allowed = non_deferred_only && !mark_now;
  Owners owners;
  std::vector<ClaimedMsg> out;
  out.reserve(rows.size());
  std::optional<std::pair<int64_t, int64_t>> run;  // the stretch not yet written
  size_t run_from = 0;                             // where its rows start in `out`
  bool run_has_ids = false;
  auto flush = [&]() -> sqlite::Result<> {
    if (!run) return {};
    auto [lo, hi] = *run;
    run.reset();
    const bool ids = std::exchange(run_has_ids, false);
    if (spans_allowed && out.size() - run_from >= kSpanFromRows) {
      for (size_t i = run_from; i < out.size(); ++i) out[i].by_span = true;
      return add_span(db, lo, hi, *now);
    }
    if (ids)
      if (auto r = run_kept(db, print_range, lo, hi, proc::self_token(), int64_t{mark_now ? 1 : 0}, *now); !r)
        return fail(r);
    return mark_now ? run_kept(db, take_range, lo, hi) : run_kept(db, take_range, lo, hi, proc::self_token());
  };
  // Two copies of one message taken in one scan: the first stands for both. The ids are
  // those of the rows handed out, which stay where they are (`out` is reserved whole).
  TakenIds taken_ids(rows.size());
  auto in = [](const std::unordered_set<std::string>& ids, const std::string& id) {
    return !ids.empty() && ids.contains(id);
  };
  for (auto& r : rows) {
    const bool has_id = r.msg_id && !r.msg_id->empty();
    // A row with an id no one has printed or claimed is taken as take_row would take it.
    const bool plain_id = has_id && !r.printed && !taken_ids.contains(*r.msg_id) && !in(span_printed, *r.msg_id) &&
                          !in(span_held, *r.msg_id);
    if (r.usable && r.spanned == Spanned::No && (!has_id || plain_id) && !owners.other_alive(r.claimed_by)) {
      if (!run) run_from = out.size();
      run = run ? std::pair{run->first, r.id} : std::pair{r.id, r.id};
      if (has_id) {
        run_has_ids = true;
        out.push_back(ClaimedMsg{r.id, std::move(r.from), std::move(r.body), std::move(*r.msg_id)});
        taken_ids.insert(out.back().msg_id);
      } else {
        out.push_back(ClaimedMsg{r.id, std::move(r.from), std::move(r.body), {}});
      }
      continue;
    }
    if (auto f = flush(); !f) return fail(f);
    if (r.spanned != Spanned::No || !r.usable) {
      if (r.spanned == Spanned::Held && held) ++*held;
      continue;
    }
    if (!has_id) {  // held by another live process
      if (held) ++*held;
      continue;
    }
    if (taken_ids.contains(*r.msg_id) || in(span_printed, *r.msg_id)) {
      if (auto d = run_kept(db, kMarkRowDelivered, r.id); !d) return fail(d);
      continue;
    }
    if (in(span_held, *r.msg_id)) {  // another copy is being printed: this one waits
      if (held) ++*held;
      continue;
    }
    auto take = take_row(db, owners, r.id, r.claimed_by, *r.msg_id, mark_now, *now);
    if (!take) return fail(take);
    if (*take == Take::Skip && held) ++*held;
    if (*take == Take::Mine) {
      out.push_back(ClaimedMsg{r.id, std::move(r.from), std::move(r.body), std::move(*r.msg_id)});
      taken_ids.insert(out.back().msg_id);
    }
  }
  if (auto f = flush(); !f) return fail(f);
  if (auto r = tx->commit(); !r) return fail(r);
  return out;
}

sqlite::Result<std::vector<DrainedMsg>> drain_at(const fs::path& perch, bool non_deferred_only) {
  auto db = open(perch);
  if (!db) return fail(db);
  auto rows = take_rows(*db, non_deferred_only, true);
  if (!rows) return fail(rows);
  std::vector<DrainedMsg> out;
  out.reserve(rows->size());
  for (auto& m : *rows) out.push_back(DrainedMsg{std::move(m.from), std::move(m.body)});
  return out;
}

// The first column of the statement's first row as a number; 0 when it gives no row.
sqlite::Result<int64_t> first_int(sqlite::Stmt& st) {
  auto row = st.step();
  if (!row) return fail(row);
  return *row ? st.int64(0).value_or(0) : 0;
}

sqlite::Result<int64_t> user_version(sqlite::Db& db) {
  auto st = db.prepare("PRAGMA user_version");
  if (!st) return fail(st);
  return first_int(*st);
}

// Brings the file to kSchemaVersion; a current file costs one read.
sqlite::Result<> migrate(sqlite::Db& db) {
  auto v = user_version(db);
  if (!v) return fail(v);
  if (*v >= kSchemaVersion) return {};
  auto tx = db.begin_immediate();
  if (!tx) return fail(tx);
  if (auto r = db.exec(kCreateMessages); !r) return fail(r);
  // Files from before these columns gain them here; where a column exists already the
  // failure means nothing.
  (void)db.exec("ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0");
  (void)db.exec("ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0");
  (void)db.exec("ALTER TABLE messages ADD COLUMN msg_id TEXT");
  (void)db.exec("ALTER TABLE messages ADD COLUMN claimed_by TEXT");
  if (auto r = db.exec(kCreateWanSeen); !r) return fail(r);
  if (auto r = db.exec(kCreatePrinted); !r) return fail(r);
  if (auto r = db.exec("CREATE INDEX IF NOT EXISTS printed_at ON printed (at)"); !r) return fail(r);
  // Every spooling would also write a page of an index of message ids: the few lookups
  // by id that are not by the printed table's key scan the undelivered rows instead.
  if (auto r = db.exec("DROP INDEX IF EXISTS messages_msg_id"); !r) return fail(r);
  // Version 4: long stretches claimed and printed as spans. An older build ignores the
  // table, and its drains cannot take a row a span holds (spool_spans.h).
  if (auto r = create_spans(db); !r) return fail(r);
  // Rows that expire, which this system never writes: every drain's purge looks them up
  // here instead of reading the whole table, and a spooling (of a row that does not
  // expire) writes nothing to it.
  if (auto r = db.exec("CREATE INDEX IF NOT EXISTS messages_expiring ON messages (created_at + ttl_seconds) "
                       "WHERE ttl_seconds > 0");
      !r)
    return fail(r);
  static_assert(kSchemaVersion == 4, "the pragma below names the version");
  if (auto r = db.exec("PRAGMA user_version = 4"); !r) return fail(r);
  return tx->commit();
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
  if (auto r = migrate(*db); !r) return fail(r);
  return db;
}

sqlite::Result<sqlite::Db> open_passing(const fs::path& perch) {
  auto db = open(perch);
  if (!db) return db;
  (void)sqlite3_db_config(db->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  return db;
}

sqlite::Result<sqlite::Db> open_consumer(const fs::path& perch) {
  auto db = open(perch);
  if (!db) return db;
  if (auto r = db->exec("PRAGMA synchronous = NORMAL"); !r) return fail(r);
  // The last connection to close would fold the journal and delete it: the next sender
  // would then make a new one, which costs it two more syncs (the directory's and the
  // journal header's), and grow it again block by block.
  (void)sqlite3_db_config(db->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  return db;
}

sqlite::Result<> enqueue(const fs::path& perch, std::string_view from, std::string_view body,
                         std::string_view msg_id) {
  return insert(perch, kInsertPlain, from, body, msg_id);
}

sqlite::Result<> enqueue_held(sqlite::Db& db, const fs::path& perch, std::string_view from, std::string_view body,
                              std::string_view msg_id) {
  auto now = now_secs();
  if (!now) return fail(now);
  auto st = db.cached(kInsertPlain);
  if (!st) return fail(st);
  struct Reset {
    sqlite::Stmt* st;
    ~Reset() { (void)st->reset(); }
  } reset{*st};
  auto b = msg_id.empty() ? (*st)->bind_all(from, body, *now, int64_t{0}, nullptr)
                          : (*st)->bind_all(from, body, *now, int64_t{0}, msg_id);
  if (!b) return fail(b);
  if (auto r = (*st)->step(); !r) return fail(r);
  touch_marker(perch);
  fold_if_unfolded(perch, &db);
  return {};
}

sqlite::Result<bool> enqueue_attached(sqlite::Db& db, const fs::path& perch, std::string_view from,
                                      std::string_view body, std::string_view msg_id) {
  auto now = now_secs();
  if (!now) return fail(now);
  const fs::path file = perch / kDbFile;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
  // A file that is no database, or one an older schema lacks a column of, fails here.
  if (auto a = db.run("ATTACH DATABASE ?1 AS spool", file.string()); !a) return false;
  struct Detach {
    sqlite::Db& db;
    ~Detach() { (void)db.exec("DETACH DATABASE spool"); }
  } detach{db};
  auto st_insert = db.prepare(
      "INSERT INTO spool.messages (from_id, body, created_at, ttl_seconds, deferred, msg_id) "
      "VALUES (?1, ?2, ?3, 0, 0, ?4)");
  if (!st_insert) return false;
  auto b = msg_id.empty() ? st_insert->bind_all(from, body, *now, nullptr) : st_insert->bind_all(from, body, *now, msg_id);
  if (!b) return fail(b);
  if (auto r = st_insert->step(); !r) return fail(r);
  st_insert = sqlite::Stmt();
  touch_marker(perch);
  fold_if_unfolded(perch, nullptr);
  return true;
}

sqlite::Result<> enqueue_deferred(const fs::path& perch, std::string_view from, std::string_view body) {
  return insert(perch, kInsertDeferred, from, body, {});
}

sqlite::Result<bool> enqueue_wan(const fs::path& perch, std::string_view from, std::string_view body,
                                 std::string_view op_id, std::string_view msg_id) {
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
  auto inserted = msg_id.empty() ? db->run(kInsertPlain, from, body, *now, int64_t{0}, nullptr)
                                 : db->run(kInsertPlain, from, body, *now, int64_t{0}, msg_id);
  if (!inserted) return fail(inserted);
  if (auto r = tx->commit(); !r) return fail(r);
  touch_marker(perch);
  return true;
}

sqlite::Result<std::vector<bool>> enqueue_wan_batch(sqlite::Db& db, const fs::path& perch,
                                                    std::span<const WanIntake> items) {
  auto at_ms = ms_since_epoch(std::chrono::system_clock::now());
  if (!at_ms) return fail(at_ms);
  auto now = now_secs();
  if (!now) return fail(now);
  auto tx = db.begin_immediate();
  if (!tx) return fail(tx);
  auto seen = db.cached(kInsertWanSeen);
  if (!seen) return fail(seen);
  auto insert = db.cached(kInsertPlain);
  if (!insert) return fail(insert);
  std::vector<bool> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    struct Reset {
      sqlite::Stmt* a;
      sqlite::Stmt* b;
      ~Reset() {
        (void)a->reset();
        (void)b->reset();
      }
    } reset{*seen, *insert};
    if (auto b = (*seen)->bind_all(item.op_id, *at_ms); !b) return fail(b);
    if (auto r = (*seen)->step(); !r) return fail(r);
    if (sqlite3_changes(db.handle()) == 0) {
      out.push_back(false);
      continue;
    }
    auto b = item.msg_id.empty() ? (*insert)->bind_all(item.from, item.body, *now, int64_t{0}, nullptr)
                                 : (*insert)->bind_all(item.from, item.body, *now, int64_t{0}, item.msg_id);
    if (!b) return fail(b);
    if (auto r = (*insert)->step(); !r) return fail(r);
    out.push_back(true);
  }
  if (auto r = tx->commit(); !r) return fail(r);
  if (std::ranges::find(out, true) != out.end()) {
    touch_marker(perch);
    fold_if_unfolded(perch, &db);
  }
  return out;
}

sqlite::Result<bool> wan_seen(const fs::path& perch, std::string_view op_id) {
  auto db = open(perch);
  if (!db) return fail(db);
  return wan_seen(*db, op_id);
}

// Over a kept connection these two run once per message from another node: their
// statements are kept with it rather than parsed again each time.
sqlite::Result<bool> wan_seen(sqlite::Db& db, std::string_view op_id) {
  auto st = db.cached("SELECT COUNT(*) FROM wan_seen WHERE op_id = ?1");
  if (!st) return fail(st);
  struct Reset {
    sqlite::Stmt* st;
    ~Reset() { (void)st->reset(); }
  } reset{*st};
  if (auto r = (*st)->bind(1, op_id); !r) return fail(r);
  auto row = (*st)->step();
  if (!row) return fail(row);
  return *row && (*st)->int64(0).value_or(0) > 0;
}

sqlite::Result<bool> waiting(sqlite::Db& db, std::string_view msg_id) {
  auto st = db.prepare("SELECT COUNT(*) FROM messages WHERE msg_id = ?1 AND delivered = 0");
  if (!st) return fail(st);
  if (auto r = st->bind(1, msg_id); !r) return fail(r);
  auto n = first_int(*st);
  if (!n) return fail(n);
  return *n > 0;
}

sqlite::Result<bool> mark_wan_seen(const fs::path& perch, std::string_view op_id) {
  auto db = open(perch);
  if (!db) return fail(db);
  return mark_wan_seen(*db, op_id);
}

sqlite::Result<> each_wan_seen(sqlite::Db& db, const std::function<void(std::string_view op_id)>& each) {
  auto st = db.prepare("SELECT op_id FROM wan_seen");
  if (!st) return fail(st);
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row);
    if (!*row) return {};
    if (auto op = st->text(0)) each(*op);
  }
}

sqlite::Result<int64_t> count_wan_seen(sqlite::Db& db) {
  auto st = db.prepare("SELECT COUNT(*) FROM wan_seen");
  if (!st) return fail(st);
  return first_int(*st);
}

sqlite::Result<bool> mark_wan_seen(sqlite::Db& db, std::string_view op_id) {
  auto at_ms = ms_since_epoch(std::chrono::system_clock::now());
  if (!at_ms) return fail(at_ms);
  if (auto r = run_kept(db, kInsertWanSeen, op_id, *at_ms); !r) return fail(r);
  return db.changes() > 0;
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
          ? "SELECT id, from_id, body, created_at FROM messages m WHERE delivered = 0 AND deferred = 0 "
            "AND NOT EXISTS (SELECT 1 FROM spans s WHERE m.id BETWEEN s.lo AND s.upto) ORDER BY id ASC"
          : "SELECT id, from_id, body, created_at FROM messages m WHERE delivered = 0 AND (deferred != 0 OR "
            "NOT EXISTS (SELECT 1 FROM spans s WHERE m.id BETWEEN s.lo AND s.upto)) ORDER BY id ASC");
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
      "SELECT COUNT(*) FROM messages m WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1) "
      "AND (deferred != 0 OR NOT EXISTS (SELECT 1 FROM spans s WHERE m.id BETWEEN s.lo AND s.upto))");
  if (!st) return fail(st);
  if (auto r = st->bind(1, *now); !r) return fail(r);
  return first_int(*st);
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

sqlite::Result<std::vector<ClaimedMsg>> claim(sqlite::Db& db, bool include_deferred, size_t* held) {
  if (held) *held = 0;
  // Spans nobody wrote back cost every later claim and live id a read of their rows.
  if (auto now = now_secs())
    if (auto r = settle_stale_spans(db, *now); !r && !r.error().busy_or_locked()) return fail(r);
  return take_rows(db, !include_deferred, false, held);
}

sqlite::Result<int64_t> data_version(sqlite::Db& db) {
  auto st = db.cached("PRAGMA data_version");
  if (!st) return fail(st);
  auto row = (*st)->step();
  if (!row) return fail(row);
  int64_t v = *row ? (*st)->int64(0).value_or(0) : 0;
  (void)(*st)->reset();
  return v;
}

sqlite::Result<> finish(sqlite::Db& db, const ClaimedMsg& m) { return finish(db, std::span<const ClaimedMsg>(&m, 1)); }

sqlite::Result<> finish(sqlite::Db& db, std::span<const ClaimedMsg> rows) {
  if (rows.empty()) return {};
  auto tx = db.begin_immediate();
  if (!tx) return fail(tx);
  // One statement for each run of rows in id order: between two rows of one claim, the
  // rows this process claims are that claim's own, so the ids they carry are the ids of
  // the run's rows, finished by one statement before the rows are. A run of a span's
  // rows moves the span's mark to its last row, which prints every row before it.
  for (size_t i = 0; i < rows.size();) {
    size_t j = i + 1;
    bool ids = !rows[i].msg_id.empty();
    for (; j < rows.size() && rows[j].row > rows[j - 1].row && rows[j].by_span == rows[i].by_span; ++j)
      if (!rows[j].msg_id.empty()) ids = true;
    if (rows[i].by_span) {
      if (auto r = advance_span(db, rows[j - 1].row); !r) return fail(r);
      i = j;
      continue;
    }
    if (ids)
      if (auto r = run_kept(db,
                            "UPDATE printed SET done = 1 WHERE msg_id IN (SELECT msg_id FROM messages "
                            "WHERE id BETWEEN ?1 AND ?2 AND claimed_by = ?3 AND msg_id IS NOT NULL AND msg_id != '')",
                            rows[i].row, rows[j - 1].row, proc::self_token());
          !r)
        return fail(r);
    if (auto r = run_kept(db,
                          "UPDATE messages SET delivered = 1, claimed_by = NULL "
                          "WHERE id BETWEEN ?1 AND ?2 AND claimed_by = ?3",
                          rows[i].row, rows[j - 1].row, proc::self_token());
        !r)
      return fail(r);
    i = j;
  }
  return tx->commit();
}

sqlite::Result<> release(sqlite::Db& db, std::span<const ClaimedMsg> rows) {
  if (rows.empty()) return {};
  auto tx = db.begin_immediate();
  if (!tx) return fail(tx);
  for (const auto& m : rows) {
    // A span gives back its rows from the first one released on; its later rows then
    // lie past its end, where this finds no span.
    if (m.by_span) {
      if (auto r = cut_span(db, m.row); !r) return fail(r);
      continue;
    }
    if (auto r = db.run("UPDATE messages SET claimed_by = NULL WHERE id = ?1 AND claimed_by = ?2", m.row,
                        proc::self_token());
        !r)
      return fail(r);
    if (!m.msg_id.empty())
      if (auto r = db.run("DELETE FROM printed WHERE msg_id = ?1 AND owner = ?2 AND done = 0", m.msg_id,
                          proc::self_token());
          !r)
        return fail(r);
  }
  return tx->commit();
}

namespace {

constexpr std::string_view kMarkDone = "UPDATE printed SET done = 1 WHERE msg_id = ?1";

// The statements of a listener's every burst are kept with its connection.
sqlite::Result<> mark_done(sqlite::Db& db, std::span<const std::string> msg_ids) {
  if (msg_ids.empty()) return {};
  auto done = db.cached(kMarkDone);
  if (!done) return fail(done);
  for (const auto& id : msg_ids) {
    if (auto r = (*done)->reset(); !r) return fail(r);
    if (auto b = (*done)->bind(1, id); !b) return fail(b);
    if (auto r = (*done)->step(); !r) return fail(r);
  }
  return (*done)->reset();
}

}  // namespace

sqlite::Result<std::vector<IdClaim>> claim_ids(sqlite::Db& db, std::span<const std::string> msg_ids,
                                               std::span<const std::string> printed) {
  std::vector<IdClaim> out;
  if (msg_ids.empty() && printed.empty()) return out;
  auto now = now_secs();
  if (!now) return fail(now);
  auto tx = db.begin_immediate();
  if (!tx) return fail(tx);
  if (auto r = mark_done(db, printed); !r) return fail(r);
  auto found_st = db.cached("SELECT owner, done FROM printed WHERE msg_id = ?1");
  if (!found_st) return fail(found_st);
  auto take_st = db.cached("INSERT OR REPLACE INTO printed (msg_id, owner, done, at) VALUES (?1, ?2, 0, ?3)");
  if (!take_st) return fail(take_st);
  sqlite::Stmt* find = *found_st;
  sqlite::Stmt* take = *take_st;
  Owners owners;
  out.reserve(msg_ids.size());
  for (size_t i = 0; i < msg_ids.size(); ++i) {
    const std::string& id = msg_ids[i];
    // The same id twice in one burst: the first copy is printed, the second is not.
    if (std::find(msg_ids.begin(), msg_ids.begin() + static_cast<std::ptrdiff_t>(i), id) !=
        msg_ids.begin() + static_cast<std::ptrdiff_t>(i)) {
      out.push_back(IdClaim::Printed);
      continue;
    }
    if (auto r = find->reset(); !r) return fail(r);
    if (auto b = find->bind(1, id); !b) return fail(b);
    auto found = find->step();
    if (!found) return fail(found);
    if (*found) {
      if (find->int64(1).value_or(0) != 0) {
        out.push_back(IdClaim::Printed);
        continue;
      }
      if (owners.other_alive(find->text(0))) {
        out.push_back(IdClaim::Held);
        continue;
      }
    }
    if (auto r = find->reset(); !r) return fail(r);
    // A spooled copy printed, or being printed, as one of a span's rows has no printed
    // record of its own until the span is written back.
    auto spanned = span_id_state(db, id);
    if (!spanned) return fail(spanned);
    if (*spanned != SpanId::None) {
      out.push_back(*spanned == SpanId::Printed ? IdClaim::Printed : IdClaim::Held);
      continue;
    }
    if (auto r = take->reset(); !r) return fail(r);
    if (auto b = take->bind_all(id, proc::self_token(), *now); !b) return fail(b);
    if (auto r = take->step(); !r) return fail(r);
    out.push_back(IdClaim::Claimed);
  }
  // Neither may hold a read open past the commit.
  (void)find->reset();
  (void)take->reset();
  if (auto r = tx->commit(); !r) return fail(r);
  return out;
}

sqlite::Result<IdClaim> claim_id(sqlite::Db& db, std::string_view msg_id) {
  const std::string id(msg_id);
  auto claims = claim_ids(db, std::span<const std::string>(&id, 1));
  if (!claims) return fail(claims);
  return claims->front();
}

sqlite::Result<> finish_ids(sqlite::Db& db, std::span<const std::string> msg_ids) {
  if (msg_ids.empty()) return {};
  if (msg_ids.size() == 1) return finish_id(db, msg_ids.front());
  auto tx = db.begin_immediate();
  if (!tx) return fail(tx);
  if (auto r = mark_done(db, msg_ids); !r) return fail(r);
  return tx->commit();
}

sqlite::Result<> finish_id(sqlite::Db& db, std::string_view msg_id) {
  const std::string id(msg_id);
  return mark_done(db, std::span<const std::string>(&id, 1));
}

sqlite::Result<> release_id(sqlite::Db& db, std::string_view msg_id) {
  auto r = db.run("DELETE FROM printed WHERE msg_id = ?1 AND owner = ?2 AND done = 0", msg_id, proc::self_token());
  if (!r) return fail(r);
  return {};
}

sqlite::Result<> forget_ids(sqlite::Db& db, std::chrono::seconds age) {
  auto now = now_secs();
  if (!now) return fail(now);
  auto r = db.run(
      "DELETE FROM printed WHERE at < ?1 AND msg_id NOT IN "
      "(SELECT msg_id FROM messages WHERE delivered = 0 AND msg_id IS NOT NULL)",
      *now - age.count());
  if (!r) return fail(r);
  return {};
}

void touch_marker(const fs::path& perch) {
  // Truncating a file that is empty already still rewrites its inode's times: only one
  // that is not empty is truncated. Either way it is closed after being opened for
  // writing, which is what the consumers and the keeper watch for.
  Fd fd(::open((perch / kMarkerFile).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_size != 0) (void)!::ftruncate(fd.get(), 0);
}

}  // namespace qiv::spool
