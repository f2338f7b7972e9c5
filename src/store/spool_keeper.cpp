#include "store/spool_keeper.h"

#include <poll.h>
#include <sqlite3.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <map>
#include <string>
#include <thread>
#include <unordered_map>

#include "platform/io.h"
#include "store/liveregistry.h"
#include "store/spool.h"
#include "store/spool_spans.h"
#include "store/sqlite.h"
#include "platform/thread_name.h"

namespace qiv::spool {

namespace fs = std::filesystem;

namespace {
namespace keeping {

constexpr uint32_t kRootMask = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;
// A sender closes the marker after every spooling; a spool file is created, moved in or
// removed. (A removed perch says nothing of itself while its held files pin it.)
constexpr uint32_t kPerchMask = IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR;
constexpr std::string_view kNested = "nested";

bool is_dir(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The database's inode and its journal's size, when the database and both journal files
// are there.
struct Files {
  ino_t ino = 0;
  off_t journal = 0;
};
std::optional<Files> db_files(const fs::path& path) {
  const std::string file = path.string();
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return std::nullopt;
  struct stat wal {};
  struct stat side {};
  if (::stat((file + "-wal").c_str(), &wal) != 0 || ::stat((file + "-shm").c_str(), &side) != 0) return std::nullopt;
  return Files{st.st_ino, wal.st_size};
}

off_t journal_size(const fs::path& db_file) {
  struct stat st {};
  return ::stat((db_file.string() + "-wal").c_str(), &st) == 0 ? st.st_size : 0;
}

}  // namespace keeping
}  // namespace


struct SpoolKeeper::State {
  struct Held {
    sqlite::Db db;
    ino_t ino = 0;
  };
  fs::path root;
  std::chrono::milliseconds every;
  std::chrono::milliseconds backstop;
  bool gaps = true;  // some directory is not watched: the looks come every `every`
  Fd inotify;
  Fd wake;
  std::unordered_map<int, fs::path> watched;  // watch -> directory
  std::map<fs::path, Held> held;              // by database file
  int home_watch = -1;                        // the root's parent, while the root is not there
  size_t max_held = kMaxHeld;
  std::atomic<size_t> count{0};
  std::thread thread;

  bool watch(const fs::path& dir, uint32_t mask) {
    int wd = inotify ? ::inotify_add_watch(inotify.get(), dir.c_str(), mask) : -1;
    if (wd >= 0) watched[wd] = dir;
    else gaps = true;
    return wd >= 0;
  }

  void drop_under(const fs::path& dir) {
    for (auto it = held.begin(); it != held.end();)
      it = it->first.parent_path() == dir ? held.erase(it) : std::next(it);
    count = held.size();
  }

  // Holds the database `file` when it is there, lets go of one removed or replaced; its
  // journal's size when it is there.
  std::optional<off_t> consider(const fs::path& file) {
    const auto files = keeping::db_files(file);
    std::optional<off_t> journal;
    if (files) journal = files->journal;
    auto it = held.find(file);
    if (it != held.end()) {
      if (files && files->ino == it->second.ino) return journal;
      held.erase(it);
    }
    if (files && held.size() < max_held) {
      // Only a file that is there: never made again here.
      auto db = sqlite::Db::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
      if (db) {
        (void)db->busy_timeout_ms(100);
        (void)sqlite3_db_config(db->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        // It writes only when it folds (a schema version rewritten as it is), which
        // needs no sync of its own: a fold still syncs the journal before and the
        // database after, and the next sender's commit syncs the frame with its own.
        (void)db->exec("PRAGMA synchronous = NORMAL");
        // One read maps the journal's shared index; the connection keeps it mapped.
        if (db->exec("SELECT 1 FROM sqlite_master LIMIT 1")) held[file] = Held{std::move(*db), files->ino};
      }
    }
    count = held.size();
    return journal;
  }

  // A journal grown past kFoldAboveBytes is folded at once, over the held connection or
  // one of its own: it stays small for the senders that come while the spool is held and
  // for one that comes after it is let go, and the file is written over in place.
  void fold_if_grown(const fs::path& file, off_t journal) {
    if (journal <= kFoldAboveBytes) return;
    if (auto it = held.find(file); it != held.end()) (void)fold_journal(it->second.db);
    else (void)fold_grown_journal(file);
  }

  // The held spools whose journals grew with no sender's mark.
  void fold_held() {
    for (auto& [file, h] : held) {
      (void)settle_spans(h.db);
      if (keeping::journal_size(file) > kFoldAboveBytes) (void)fold_journal(h.db);
    }
  }

  // A drain's spans written back into their rows (spool_spans.h), over the held
  // connection or, when `own_connection`, one of its own (a look over a thousand perches
  // opens none); then a journal grown past kFoldAboveBytes is folded.
  void settle_and_fold(const fs::path& file, bool own_connection) {
    if (auto it = held.find(file); it != held.end()) (void)settle_spans(it->second.db);
    else if (own_connection) (void)settle_spans_at(file);
    fold_if_grown(file, keeping::journal_size(file));
  }

  void perch(const fs::path& dir) {
    watch(dir, keeping::kPerchMask);
    if (consider(dir / kDbFile)) settle_and_fold(dir / kDbFile, false);
    if (keeping::is_dir(dir / keeping::kNested)) nested_dir(dir / keeping::kNested);
  }

  void nested_dir(const fs::path& dir) {
    watch(dir, keeping::kRootMask);
    std::error_code ec;
    for (fs::directory_iterator n(dir, ec), end; !ec && n != end; n.increment(ec))
      if (keeping::is_dir(n->path())) perch(n->path());
  }

  // Every perch and nested perch now; holds dropped for spools gone, grown journals folded.
  void look() {
    gaps = !inotify;
    for (auto it = held.begin(); it != held.end();) {
      auto files = keeping::db_files(it->first);
      it = files && files->ino == it->second.ino ? std::next(it) : held.erase(it);
    }
    // A home whose root is not made yet: its making is watched for instead.
    if (!watch(root, keeping::kRootMask)) {
      if (inotify && home_watch < 0)
        home_watch = ::inotify_add_watch(inotify.get(), root.parent_path().c_str(), keeping::kRootMask);
      gaps = home_watch < 0;
      count = held.size();
      return;
    }
    if (home_watch >= 0) {
      (void)::inotify_rm_watch(inotify.get(), home_watch);
      home_watch = -1;
    }
    consider(root / liveregistry::kDbFile);
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      if (!keeping::is_dir(it->path())) continue;
      perch(it->path());
    }
    count = held.size();
  }

  void on_events() {
    alignas(inotify_event) char buf[8192];
    for (;;) {
      ssize_t n = ::read(inotify.get(), buf, sizeof buf);
      if (n <= 0) return;
      for (char* p = buf; p < buf + n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(p);
        p += sizeof(inotify_event) + ev->len;
        if (ev->mask & IN_Q_OVERFLOW) {
          look();
          continue;
        }
        if (ev->wd == home_watch) {
          if (ev->len && std::string_view(ev->name) == root.filename().string()) look();
          continue;
        }
        auto w = watched.find(ev->wd);
        if (w == watched.end()) continue;
        const fs::path dir = w->second;
        if (ev->mask & IN_IGNORED) {  // the directory is gone
          watched.erase(w);
          drop_under(dir);
          continue;
        }
        if (ev->len == 0) continue;
        const std::string_view name(ev->name);
        const bool in_root = dir == root;
        const bool in_nested = dir.filename() == keeping::kNested && dir.parent_path().parent_path() == root;
        if (in_root || in_nested) {
          if (ev->mask & IN_ISDIR) perch(dir / name);
          else if (in_root && name.starts_with(liveregistry::kDbFile)) consider(dir / liveregistry::kDbFile);
          continue;
        }
        if ((ev->mask & IN_ISDIR) && name == keeping::kNested) nested_dir(dir / name);
        else if (name == kMarkerFile || name.starts_with(kDbFile)) {
          auto journal = consider(dir / kDbFile);
          // A sender's mark, a listener's when it has printed a span, or a connection
          // that wrote closing (a one-shot drain that printed spans ending).
          if (journal) settle_and_fold(dir / kDbFile, name == kMarkerFile);
        }
      }
    }
  }

  void run() {
    using Clock = std::chrono::steady_clock;
    look();
    auto looked = Clock::now();
    auto folded = looked;
    auto look_every = [&] { return gaps ? every : std::max(every, backstop); };
    for (;;) {
      auto next = looked + look_every();
      if (!held.empty()) next = std::min(next, folded + every);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
      pollfd fds[2] = {{wake.get(), POLLIN, 0}, {inotify.get(), POLLIN, 0}};
      int r = ::poll(fds, inotify ? 2 : 1, static_cast<int>(std::clamp<int64_t>(left, 0, INT32_MAX)));
      if (r < 0 && errno != EINTR) return;
      if (fds[0].revents) return;
      if (r > 0 && (fds[1].revents & POLLIN)) on_events();
      const auto now = Clock::now();
      if (now - looked >= look_every()) {
        look();
        looked = folded = Clock::now();
      } else if (!held.empty() && now - folded >= every) {
        fold_held();
        folded = now;
      }
    }
  }
};

SpoolKeeper::SpoolKeeper(fs::path root, std::chrono::milliseconds every, std::chrono::milliseconds backstop)
    : state_(std::make_unique<State>()) {
  state_->root = std::move(root);
  state_->every = every;
  state_->backstop = backstop;
  // Three descriptors a spool, and never more than a sixteenth of what the process may open.
  if (rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
    state_->max_held = std::min<size_t>(kMaxHeld, lim.rlim_cur / 16 / 3);
  state_->inotify = Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  state_->wake = Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!state_->wake) return;  // no thread without a way to stop it
  state_->thread = std::thread([s = state_.get()] {
    name_this_thread("qiv-spool");
    s->run();
  });
}

SpoolKeeper::~SpoolKeeper() {
  if (!state_->thread.joinable()) return;
  uint64_t one = 1;
  (void)!::write(state_->wake.get(), &one, sizeof one);
  state_->thread.join();
}

size_t SpoolKeeper::held() const { return state_->count.load(); }

}  // namespace qiv::spool
