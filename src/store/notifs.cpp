/*
 * Moves notification rows between NotifRow and one SQLite table, over a connection from open or
 * open_at, which also make the table. New rows, posted here or received, go in through insert_row,
 * and reads come back through read_row. Changes that must look at the old row first (mark_seen,
 * merge_remote) run inside in_immediate, while mark_surfaced and dismiss put their condition into
 * a single UPDATE and tell from the number of changed rows whether it applied. Dismissed rows stay
 * in the table, so list_all can still hand them on.
 */
#include "store/notifs.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "platform/json.h"
#include "store/db.h"
#include "store/perch.h"

namespace qiv::notif {

namespace {

// Runs at each open but leaves an existing table as it is, so a column added here would not reach
// a database already made.
constexpr std::string_view kCreate =
    "CREATE TABLE IF NOT EXISTS notifs ("
    "notif_id TEXT PRIMARY KEY, "
    "subnet TEXT NOT NULL, "
    "kind TEXT NOT NULL, "
    "from_id TEXT NOT NULL, "
    "body TEXT NOT NULL, "
    "created_ms INTEGER NOT NULL, "
    "dismissed INTEGER NOT NULL DEFAULT 0, "
    "seen TEXT NOT NULL DEFAULT '[]', "
    "last_surfaced_ms INTEGER NOT NULL DEFAULT 0)";

// The column list every query reads, in this order.
#define QIV_NOTIF_COLUMNS "notif_id, subnet, kind, from_id, body, created_ms, dismissed, seen, last_surfaced_ms"
// Has to stay in the order of QIV_NOTIF_COLUMNS: read_row addresses columns by zero-based
// position, and column_error picks the name here by that same position.
constexpr std::string_view kColumnNames[] = {"notif_id", "subnet", "kind", "from_id", "body",
                                              "created_ms", "dismissed", "seen", "last_surfaced_ms"};

using sqlite::fail;

std::string_view type_name(sqlite::Type t) {
  switch (t) {
    case sqlite::Type::Integer: return "Integer";
    case sqlite::Type::Float: return "Real";
    case sqlite::Type::Text: return "Text";
    case sqlite::Type::Blob: return "Blob";
    default: return "Null";
  }
}

sqlite::Error column_error(const sqlite::Stmt& st, int col) {
  return sqlite::Error::foreign(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(st.type(col)),
                                            col, kColumnNames[col]));
}

// One result row (the nine columns in order) to a NotifRow. Times are stored as the
// signed 64-bit image of the unsigned value.
sqlite::Result<NotifRow> read_row(const sqlite::Stmt& st) {
  NotifRow row;
  std::string* texts[] = {&row.notif_id, &row.subnet, &row.kind, &row.from_id, &row.body};
  for (int c = 0; c < 5; ++c) {
    auto t = st.text(c);
    if (!t) return std::unexpected(column_error(st, c));
    *texts[c] = std::move(*t);
  }
  auto created = st.int64(5);
  if (!created) return std::unexpected(column_error(st, 5));
  auto dismissed = st.int64(6);
  if (!dismissed) return std::unexpected(column_error(st, 6));
  auto seen = st.text(7);
  if (!seen) return std::unexpected(column_error(st, 7));
  auto surfaced = st.int64(8);
  if (!surfaced) return std::unexpected(column_error(st, 8));
  // Undoes the cast in insert_row: 18446744073709551615 is stored as -1 and reads back as the same
  // value.
  row.created_ms = static_cast<uint64_t>(*created);
  row.dismissed = *dismissed != 0;
  row.seen = parse_seen(*seen);
  row.last_surfaced_ms = static_cast<uint64_t>(*surfaced);
  return row;
}

// A plain INSERT: an id already in the table breaks the primary key and comes back as an error,
// not as an overwrite. The seen set is encoded first, so text that cannot be encoded fails before
// the table is touched.
sqlite::Result<> insert_row(sqlite::Db& db, const NotifRow& row) {
  auto seen = seen_json(row.seen);
  if (!seen) return fail(seen);
  auto r = db.run("INSERT INTO notifs (" QIV_NOTIF_COLUMNS ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                  row.notif_id, row.subnet, row.kind, row.from_id, row.body, static_cast<int64_t>(row.created_ms),
                  int64_t{row.dismissed ? 1 : 0}, *seen, static_cast<int64_t>(row.last_surfaced_ms));
  if (!r) return fail(r);
  return {};
}

// Runs a read-modify-write change under BEGIN IMMEDIATE: committed when it succeeds,
// rolled back (the row stays as it was) when it fails.
template <class Fn>
auto in_immediate(sqlite::Db& db, Fn&& change) -> decltype(change()) {
  // The write lock is taken before change reads, so no other connection can commit between its
  // read and its UPDATE. SQLite does not nest BEGIN, so the caller must not already have a
  // transaction open on db.
  auto tx = db.begin_immediate();
  if (!tx) return fail(tx);
  auto out = change();
  if (!out) {
    // When the rollback fails too, its error is returned and the one from change is lost.
    if (auto r = tx->rollback(); !r) return fail(r);
    return out;
  }
  // A change that found nothing to do (false, Unchanged) counts as success and also ends here,
  // with an empty commit.
  if (auto r = tx->commit(); !r) return fail(r);
  return out;
}

}  // namespace

sqlite::Result<sqlite::Db> open() { return open_at(perch::notifs_db_path()); }

sqlite::Result<sqlite::Db> open_at(const fs::path& path) {
  // A damaged store is kept aside and a fresh one takes its place: replication brings
  // the subnet's rows back, and nothing stays silently unreadable.
  auto db = db::open_or_set_aside(path);
  if (!db) return db;
  if (auto r = db->exec(kCreate); !r) return fail(r);
  return db;
}

sqlite::Result<NotifRow> post(sqlite::Db& db, std::string_view origin, epoch::EpochCounter& counter,
                              std::string_view subnet, std::string_view kind, std::string_view from_id,
                              std::string_view body) {
  auto n = counter.next();
  if (!n) return std::unexpected(sqlite::Error::from_io(n.error()));
  NotifRow row;
  row.notif_id = fmt::format("{}:{}", origin, *n);
  row.subnet = subnet;
  row.kind = kind;
  row.from_id = from_id;
  row.body = body;
  row.created_ms = now_ms();
  if (auto r = insert_row(db, row); !r) return fail(r);
  return row;
}

sqlite::Result<std::optional<NotifRow>> get(sqlite::Db& db, std::string_view notif_id) {
  auto st = db.prepare("SELECT " QIV_NOTIF_COLUMNS " FROM notifs WHERE notif_id = ?1");
  if (!st) return fail(st);
  if (auto r = st->bind(1, notif_id); !r) return fail(r);
  auto more = st->step();
  if (!more) return fail(more);
  if (!*more) return std::optional<NotifRow>();
  auto row = read_row(*st);
  if (!row) return fail(row);
  return std::optional<NotifRow>(std::move(*row));
}

namespace {
// Equal times fall back to comparing ids as text, so "n1:10" comes before "n1:9".
sqlite::Result<std::vector<NotifRow>> list_where(sqlite::Db& db, std::string_view subnet, bool open_only) {
  auto st = db.prepare(open_only ? "SELECT " QIV_NOTIF_COLUMNS
                                   " FROM notifs WHERE subnet = ?1 AND dismissed = 0 ORDER BY created_ms ASC, notif_id ASC"
                                 : "SELECT " QIV_NOTIF_COLUMNS
                                   " FROM notifs WHERE subnet = ?1 ORDER BY created_ms ASC, notif_id ASC");
  if (!st) return fail(st);
  if (auto r = st->bind(1, subnet); !r) return fail(r);
  std::vector<NotifRow> out;
  for (;;) {
    auto more = st->step();
    // A failing step drops the rows collected so far and fails the whole list, whereas a row that
    // only read_row rejects is skipped below.
    if (!more) return fail(more);
    if (!*more) break;
    if (auto row = read_row(*st)) out.push_back(std::move(*row));
  }
  return out;
}
}  // namespace

sqlite::Result<std::vector<NotifRow>> list_open(sqlite::Db& db, std::string_view subnet) {
  return list_where(db, subnet, true);
}

sqlite::Result<std::vector<NotifRow>> list_all(sqlite::Db& db, std::string_view subnet) {
  return list_where(db, subnet, false);
}

sqlite::Result<bool> mark_seen(sqlite::Db& db, std::string_view notif_id, std::string_view endpoint) {
  return in_immediate(db, [&]() -> sqlite::Result<bool> {
    auto row = get(db, notif_id);
    if (!row) return fail(row);
    if (!*row) return false;
    auto& seen = (*row)->seen;
    if (!seen.emplace(endpoint).second) return false;
    auto text = seen_json(seen);
    if (!text) return fail(text);
    auto r = db.run("UPDATE notifs SET seen = ?2 WHERE notif_id = ?1", notif_id, *text);
    if (!r) return fail(r);
    return true;
  });
}

// The comparison sits in the WHERE clause, so the stamp cannot move back: with 500 stored, 400 or
// 500 changes no row and gives false, 600 gives true. An unknown id gives false too.
sqlite::Result<bool> mark_surfaced(sqlite::Db& db, std::string_view notif_id, int64_t at_ms) {
  auto r = db.run("UPDATE notifs SET last_surfaced_ms = ?2 WHERE notif_id = ?1 AND last_surfaced_ms < ?2", notif_id,
                  at_ms);
  if (!r) return fail(r);
  return *r > 0;
}

sqlite::Result<MergeOutcome> merge_remote(sqlite::Db& db, const NotifRow& incoming) {
  return in_immediate(db, [&]() -> sqlite::Result<MergeOutcome> {
    auto local = get(db, incoming.notif_id);
    if (!local) return fail(local);
    // A row new to this node is stored whole, with its own created_ms and seen set. The lock held
    // since before get keeps another writer from inserting the same id in between.
    if (!*local) {
      if (auto r = insert_row(db, incoming); !r) return fail(r);
      return MergeOutcome::Inserted;
    }
    const NotifRow& cur = **local;
    // Or, union and maximum give the same result in whatever order rows arrive and however often:
    // dismissed, {a}, 500 merged with open, {b}, 300 ends as dismissed, {a, b}, 500. The other
    // columns keep their local values even where the incoming row differs.
    bool dismissed = cur.dismissed || incoming.dismissed;
    std::set<std::string> seen = cur.seen;
    seen.insert(incoming.seen.begin(), incoming.seen.end());
    uint64_t surfaced = std::max(cur.last_surfaced_ms, incoming.last_surfaced_ms);
    if (dismissed == cur.dismissed && seen == cur.seen && surfaced == cur.last_surfaced_ms)
      return MergeOutcome::Unchanged;
    auto text = seen_json(seen);
    if (!text) return fail(text);
    auto r = db.run("UPDATE notifs SET dismissed = ?2, seen = ?3, last_surfaced_ms = ?4 WHERE notif_id = ?1",
                    incoming.notif_id, int64_t{dismissed ? 1 : 0}, *text, static_cast<int64_t>(surfaced));
    if (!r) return fail(r);
    return MergeOutcome::Updated;
  });
}

// False covers both a row already dismissed and an id that is not there.
sqlite::Result<bool> dismiss(sqlite::Db& db, std::string_view notif_id) {
  auto r = db.run("UPDATE notifs SET dismissed = 1 WHERE notif_id = ?1 AND dismissed = 0", notif_id);
  if (!r) return fail(r);
  return *r > 0;
}

sqlite::Result<std::string> seen_json(const std::set<std::string>& seen) {
  auto text = json_compact(rec::to_json(seen));
  if (!text) return std::unexpected(sqlite::Error::foreign(std::move(text.error())));
  return std::move(*text);
}

std::set<std::string> parse_seen(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  std::set<std::string> out;
  if (!j.is_array()) return out;
  for (const auto& x : j) {
    // One element that is no string also discards the strings gathered before it: ["a", 1] gives
    // the empty set, not {a}.
    if (!x.is_string()) return {};
    out.insert(x.get<std::string>());
  }
  return out;
}

uint64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace qiv::notif
