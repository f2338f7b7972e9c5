#include "store/liveregistry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "platform/hex.h"
#include "store/atomic.h"
#include "store/db.h"
#include "store/perch.h"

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

thread_local std::optional<Reader> t_reader;

bool reader_is_open(const fs::path& dir) { return t_reader && t_reader->dir == dir; }

sqlite::Db* reader(const fs::path& dir) {
  std::optional<Reader>& cached = t_reader;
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

// A descriptor of the index file `shm`, opened once per file and never closed: closing
// any descriptor of a file drops every lock this process holds on it, and a registry
// connection of this process (a listener's, the lookups' own) holds the index's locks.
// Without them another process could take the index for unused and rebuild it under
// that connection. One descriptor per registry file this process ever reads.
int index_fd(const std::string& shm) {
  static std::mutex mu;
  static std::map<std::string, std::pair<ino_t, int>, std::less<>> kept;
  struct stat st {};
  if (::stat(shm.c_str(), &st) != 0) return -1;
  std::lock_guard<std::mutex> lock(mu);
  auto it = kept.find(shm);
  if (it != kept.end() && it->second.first == st.st_ino) return it->second.second;
  int fd = ::open(shm.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  kept[shm] = {st.st_ino, fd};  // a file replaced in between is opened again next time
  return fd;
}

// The registry's state as its journal's shared index names it: the index header (which
// changes with every commit: its change count, last frame and checksums, and the salts
// of a journal started again) and the database file's identity. Empty when it cannot be
// told: no index, one being written this instant (its two copies differ), or a journal
// with no frame yet (an empty journal's header says too little to tell two states apart).
std::string registry_state(const fs::path& dir) {
  struct stat st {};
  const std::string file = (dir / kDbFile).string();
  if (::stat(file.c_str(), &st) != 0) return {};
  constexpr size_t kHeader = 48;  // one copy of the index header; a second follows it
  char hdr[2 * kHeader];
  int fd = index_fd(file + "-shm");
  if (fd < 0) return {};
  ssize_t n = ::pread(fd, hdr, sizeof hdr, 0);
  if (n != static_cast<ssize_t>(sizeof hdr) || std::memcmp(hdr, hdr + kHeader, kHeader) != 0) return {};
  uint32_t last_frame = 0;
  std::memcpy(&last_frame, hdr + 16, sizeof last_frame);
  if (hdr[12] != 1 || last_frame == 0) return {};  // not made yet, or no frame
  std::string state(hdr, kHeader);
  state.append(reinterpret_cast<const char*>(&st.st_dev), sizeof st.st_dev);
  state.append(reinterpret_cast<const char*>(&st.st_ino), sizeof st.st_ino);
  return state;
}

constexpr std::string_view kNoteFile = ".listener";

fs::path note_path(std::string_view id, const fs::path& dir) {
  return perch::resolve_under(dir, id, perch::ParentHint::Infer()) / kNoteFile;
}

// The note: "<state in hex> <pid> <address>\n", or "<state in hex> none\n" for a state
// in which the endpoint had no row. The outer none: no note for this state.
constexpr std::string_view kNoRow = "none";

std::optional<std::optional<AgentRow>> noted_row(std::string_view id, const fs::path& dir) {
  const std::string state = registry_state(dir);
  if (state.empty()) return std::nullopt;
  int fd = ::open(note_path(id, dir).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0 || n == static_cast<ssize_t>(sizeof buf)) return std::nullopt;
  std::string_view text(buf, static_cast<size_t>(n));
  const std::string want = hex::encode(state);
  if (!text.starts_with(want) || text.size() < want.size() + 1 || text[want.size()] != ' ' || !text.ends_with('\n'))
    return std::nullopt;
  text.remove_prefix(want.size() + 1);
  text.remove_suffix(1);
  if (text == kNoRow) return std::optional<AgentRow>();
  auto space = text.find(' ');
  if (space == std::string_view::npos || space == 0 || space + 1 >= text.size()) return std::nullopt;
  uint64_t pid = 0;
  for (char c : text.substr(0, space)) {
    if (c < '0' || c > '9' || pid > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    pid = pid * 10 + static_cast<uint64_t>(c - '0');
  }
  auto as = as_pid(static_cast<int64_t>(pid));
  if (!as) return std::nullopt;
  return std::optional<AgentRow>(AgentRow{std::string(text.substr(space + 1)), *as});
}

bool write_note(std::string_view id, const fs::path& dir, const std::string& state, const std::optional<AgentRow>& row) {
  const std::string text = row ? fmt::format("{} {} {}\n", hex::encode(state), row->pid, row->address)
                               : fmt::format("{} {}\n", hex::encode(state), kNoRow);
  return atomic::write_atomic_unflushed(note_path(id, dir), text).has_value();
}

struct Scanned {
  std::string id;
  uint32_t pid;
  std::string address;
};

}  // namespace

std::array<fs::path, 3> files(const fs::path& dir) {
  const fs::path db = dir / kDbFile;
  return {db, fs::path(db.native() + "-wal"), fs::path(db.native() + "-journal")};
}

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
  // Ids, ports and process ids are the owner's business alone; the journal files SQLite
  // makes beside it take the database file's mode.
  (void)::chmod((dir / kDbFile).c_str(), 0600);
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

sqlite::Db* lookup_connection(const fs::path& dir) {
  if (!reader_is_open(dir)) return nullptr;
  return reader(dir);
}

bool note_row(sqlite::Db& db, std::string_view id, const fs::path& dir, std::string& seen) {
  const std::string before = registry_state(dir);
  if (before.empty() || before == seen) return false;
  auto st = db.prepare("SELECT address, pid FROM agents WHERE id = ?1");
  if (!st || !st->bind(1, id)) return false;
  auto more = st->step();
  if (!more) return false;
  std::optional<AgentRow> row;
  if (*more) {
    auto address = st->text(0);
    auto pid = as_pid(st->int64(1));
    // A row the note cannot spell is left to the database, and so is one unreadable.
    if (!address || !pid || address->find_first_of(" \n") != std::string::npos) {
      st = sqlite::Stmt();
      forget_note(id, dir);
      return false;
    }
    row = AgentRow{std::move(*address), *pid};
  }
  st = sqlite::Stmt();
  // Only a read that no commit came during tells the row of that state.
  if (registry_state(dir) != before) return false;
  seen = before;
  return write_note(id, dir, before, row) && row.has_value();
}

void forget_note(std::string_view id, const fs::path& dir) {
  std::error_code ec;
  fs::remove(note_path(id, dir), ec);
}

std::optional<AgentRow> agent_row(std::string_view id, const fs::path& dir) {
  if (auto noted = noted_row(id, dir)) return *noted;
  const std::string before = registry_state(dir);
  sqlite::Db* db = reader(dir);
  if (!db) return std::nullopt;
  auto st = db->prepare("SELECT address, pid FROM agents WHERE id = ?1");
  if (!st || !st->bind(1, id)) return std::nullopt;
  auto more = st->step();
  if (!more) return std::nullopt;
  if (*more) {
    auto address = st->text(0);
    auto pid = as_pid(st->int64(1));
    if (!address || !pid) return std::nullopt;
    return AgentRow{std::move(*address), *pid};
  }
  st = sqlite::Stmt();
  // No row in a state that no commit left during the read: the next sender to this
  // endpoint learns that from the note, without opening the registry. A perch that is
  // not there is not made for it.
  std::error_code ec;
  if (!before.empty() && registry_state(dir) == before && fs::is_directory(note_path(id, dir).parent_path(), ec))
    (void)write_note(id, dir, before, std::nullopt);
  return std::nullopt;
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
