#include "store/liveregistry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "store/db.h"

namespace qiv::liveregistry {

namespace {

constexpr std::string_view kCreate =
    "CREATE TABLE IF NOT EXISTS agents ("
    "id TEXT PRIMARY KEY, "
    "address TEXT NOT NULL, "
    "pid INTEGER NOT NULL, "
    "started TEXT NOT NULL)";

using sqlite::fail;

std::optional<uint32_t> as_pid(std::optional<int64_t> v) {
  if (!v || *v < 0 || *v > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

// The lookups' connection, one per thread, kept while the registry file stays the same
// file (same device and inode): a sender that sends again, or many senders of one
// process, open the registry once rather than at every send (an open costs more than the
// whole lookup). A file replaced or removed since is opened anew.
//
// It only reads, so it opens the file as it is: no file is made (none holds no row),
// nothing of the schema or the journal mode is written, and closing it neither
// checkpoints nor removes the journal files. Each send then opens the registry's -wal
// and -shm where they are rather than making them and unlinking them again at exit;
// the writers still checkpoint when they close.
sqlite::Result<sqlite::Db> open_reader(const fs::path& dir) {
  auto db = sqlite::Db::open(dir / kDbFile, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!db) return db;
  if (auto r = db->busy_timeout_ms(db::clamp_busy_timeout(db::busy_timeout())); !r) return fail(r);
  (void)sqlite3_db_config(db->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  return db;
}

struct Reader {
  fs::path dir;
  dev_t dev = 0;
  ino_t ino = 0;
  sqlite::Db db;
};

sqlite::Db* reader(const fs::path& dir) {
  thread_local std::optional<Reader> cached;
  struct stat st {};
  const bool exists = ::stat((dir / kDbFile).c_str(), &st) == 0;
  if (cached && exists && cached->dir == dir && cached->dev == st.st_dev && cached->ino == st.st_ino)
    return &cached->db;
  cached.reset();
  if (!exists) return nullptr;
  auto db = open_reader(dir);
  if (!db) return nullptr;
  if (::stat((dir / kDbFile).c_str(), &st) != 0) return nullptr;
  cached.emplace(Reader{dir, st.st_dev, st.st_ino, std::move(*db)});
  return &cached->db;
}

struct Scanned {
  std::string id;
  uint32_t pid;
  std::string address;
};

}  // namespace

std::string started_now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  if (d.count() < 0) return "0";
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

sqlite::Result<sqlite::Db> open(const fs::path& dir) {
  // A directory that cannot be made shows up as the open's own failure.
  std::error_code ec;
  fs::create_directories(dir, ec);
  // A damaged registry is kept aside and a fresh one takes its place: every live
  // listener registers again on its next bind, and sends stop failing against it.
  auto db = db::open_or_set_aside(dir / kDbFile);
  if (!db) return db;
  if (auto r = db->exec(kCreate); !r) return fail(r);
  return db;
}

sqlite::Result<> register_agent(std::string_view id, std::string_view address, const fs::path& dir) {
  return register_agent_with_pid(id, address, static_cast<uint32_t>(::getpid()), dir);
}

sqlite::Result<> register_agent_with_pid(std::string_view id, std::string_view address, uint32_t pid,
                                         const fs::path& dir) {
  auto db = open(dir);
  if (!db) return fail(db);
  auto r = db->run("INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)", id, address,
                   int64_t{pid}, started_now());
  if (!r) return fail(r);
  return {};
}

sqlite::Result<> remove_agent(std::string_view id, const fs::path& dir) {
  auto db = open(dir);
  if (!db) return fail(db);
  auto r = db->run("DELETE FROM agents WHERE id = ?1", id);
  if (!r) return fail(r);
  return {};
}

sqlite::Result<bool> remove_registration(std::string_view id, uint32_t pid, std::string_view address,
                                         const fs::path& dir) {
  auto db = open(dir);
  if (!db) return fail(db);
  auto r = db->run("DELETE FROM agents WHERE id = ?1 AND pid = ?2 AND address = ?3", id, int64_t{pid}, address);
  if (!r) return fail(r);
  return *r > 0;
}

namespace {
// Runs a one-row query by id and reads its row; every failure on the way is none.
template <class Read>
auto lookup_on(sqlite::Db& db, std::string_view sql, std::string_view id, Read read)
    -> decltype(read(std::declval<const sqlite::Stmt&>())) {
  auto st = db.prepare(sql);
  if (!st || !st->bind(1, id)) return std::nullopt;
  auto more = st->step();
  if (!more || !*more) return std::nullopt;
  return read(*st);
}

template <class Read>
auto lookup_by_id(std::string_view sql, std::string_view id, const fs::path& dir, Read read)
    -> decltype(read(std::declval<const sqlite::Stmt&>())) {
  sqlite::Db* db = reader(dir);
  if (!db) return std::nullopt;
  return lookup_on(*db, sql, id, read);
}

constexpr std::string_view kAddressById = "SELECT address FROM agents WHERE id = ?1";
std::optional<std::string> read_address(const sqlite::Stmt& st) { return st.text(0); }

sqlite::Result<> prune_on(sqlite::Db& db, const fs::path& dir, const IsOnline& is_online) {
  auto st = db.prepare("SELECT id, pid, address FROM agents");
  if (!st) return fail(st);
  std::vector<Scanned> rows;
  for (bool first = true;; first = false) {
    auto more = st->step();
    if (!more) {
      if (first) return fail(more);
      break;
    }
    if (!*more) break;
    auto id = st->text(0);
    auto pid = as_pid(st->int64(1));
    auto address = st->text(2);
    if (!id || !pid || !address) continue;
    rows.push_back(Scanned{std::move(*id), *pid, std::move(*address)});
  }
  st = sqlite::Stmt();

  std::vector<const Scanned*> dead;
  for (const auto& r : rows)
    if (!is_online(r.id, r.pid, dir)) dead.push_back(&r);
  for (const Scanned* r : dead) {
    auto d = db.run("DELETE FROM agents WHERE id = ?1 AND pid = ?2 AND address = ?3", r->id, int64_t{r->pid},
                    r->address);
    if (!d) return fail(d);
  }
  return {};
}
}  // namespace

sqlite::Db* lookup_connection(const fs::path& dir) { return reader(dir); }

std::optional<AgentRow> agent_row(std::string_view id, const fs::path& dir) {
  return lookup_by_id("SELECT address, pid FROM agents WHERE id = ?1", id, dir,
                      [](const sqlite::Stmt& st) -> std::optional<AgentRow> {
                        auto address = st.text(0);
                        auto pid = as_pid(st.int64(1));
                        if (!address || !pid) return std::nullopt;
                        return AgentRow{std::move(*address), *pid};
                      });
}

std::optional<std::string> agent_address(std::string_view id, const fs::path& dir) {
  return lookup_by_id(kAddressById, id, dir, read_address);
}

std::optional<uint32_t> agent_pid(std::string_view id, const fs::path& dir) {
  return lookup_by_id("SELECT pid FROM agents WHERE id = ?1", id, dir,
                      [](const sqlite::Stmt& st) { return as_pid(st.int64(0)); });
}

sqlite::Result<> prune_dead(const fs::path& dir, const IsOnline& is_online) {
  auto db = open(dir);
  if (!db) return fail(db);
  return prune_on(*db, dir, is_online);
}

std::optional<std::string> lookup_live(std::string_view id, const fs::path& dir, const IsOnline& is_online) {
  // One connection for both steps; a failed prune still leaves the lookup to answer.
  auto db = open(dir);
  if (!db) return std::nullopt;
  (void)prune_on(*db, dir, is_online);
  return lookup_on(*db, kAddressById, id, read_address);
}

}  // namespace qiv::liveregistry
