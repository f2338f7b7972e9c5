/*
 * Keeps a map of perch records in memory on a thread of its own. The thread waits in epoll on a
 * wake eventfd, the inotify descriptor and a pidfd per followed process. File events lead to read,
 * process events to recheck, and lost or structural events to look_all; a pass that changed
 * something raises the generation and then rings. The mutex covers the map alone, since the watch
 * and the pid sets belong to the thread once it runs. start does the first full look before it
 * creates the thread, and the destructor wakes and joins it.
 */
#include "store/perch_records.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/io.h"
#include "platform/thread_name.h"
#include "store/perch.h"
#include "store/perch_watch.h"
#include "store/proc.h"

namespace qiv::info {

namespace fs = std::filesystem;

namespace {
namespace perch_records {

constexpr uint64_t kWakeTag = 0;
constexpr uint64_t kInotifyTag = 1;
// The offset keeps pids clear of the two fixed tags: pid 1 gets tag 3, and run subtracts 2 to get
// it back.
constexpr uint64_t kPidTag = 2;  // a pidfd's tag is its pid plus this
constexpr auto kLookAgain = std::chrono::seconds(1);
constexpr auto kFullEvery = std::chrono::minutes(10);

// What decides a perch's liveness: its status text, else its recorded process.
std::optional<uint32_t> deciding_pid(const InfoJson& rec) {
  if (rec.status) return std::nullopt;
  if (const uint32_t* pid = rec.pid.number()) return *pid;
  return std::nullopt;
}

// Any status other than "online" means offline, even if the recorded process runs. With neither a
// status nor a numeric pid the perch counts as online.
bool online_of(const InfoJson& rec) {
  if (rec.status) return *rec.status == "online";
  if (auto pid = deciding_pid(rec)) return proc::pid_alive(*pid);
  return true;
}

}  // namespace perch_records
}  // namespace

namespace pr = perch_records;

struct PerchRecords::State {
  // Identifies one version of info.json without comparing contents: a file renamed into place
  // normally differs in inode, and a rewrite in place shows in the size or the times.
  struct Stamp {
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{}, ctime{};
    bool operator==(const Stamp& o) const {
      return ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
             ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
  };
  static std::optional<Stamp> stamp_of(const fs::path& dir) {
    struct stat st {};
    if (::stat(perch::info_path_in(dir).c_str(), &st) != 0) return std::nullopt;
    return Stamp{st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }
  struct Entry {
    std::string id;
    InfoJson rec;
    bool online = true;
    Stamp stamp;
  };
  fs::path root;
  std::function<void()> ring;
  PerchWatch watch;
  Fd wake, epoll;
  std::thread thread;

  mutable std::mutex mu;  // guards entries; the thread alone writes them
  // Path order compares component by component, so a perch sorts before those under its nested
  // directory, which gives records() its order.
  std::map<fs::path, Entry> entries;
  std::atomic<uint64_t> generation{0};

  // A pid is in pidfds or in looked_at, not in both: follow skips a pid found in either, and
  // recheck moves it from one to the other.
  std::map<uint32_t, Fd> pidfds;    // the processes perches' liveness rests on
  std::set<uint32_t> looked_at;     // those with no pidfd, or ended but not yet reaped
  size_t max_pidfds = 256;          // never more than a quarter of what the process may open
  std::chrono::steady_clock::time_point last_full{};

  // Holds a pidfd for each process a perch's liveness rests on, while it runs.
  void follow(uint32_t pid) {
    if (pidfds.contains(pid) || looked_at.contains(pid)) return;
    if (!proc::pid_alive(pid)) return;
    // At the limit the process is still followed, only by the once-a-second look, which leaves
    // descriptors for the rest of the program.
    if (pidfds.size() >= max_pidfds) {
      looked_at.insert(pid);
      return;
    }
    Fd fd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = pr::kPidTag + pid;
    if (!fd || ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd.get(), &ev) != 0) {
      if (errno != ESRCH) looked_at.insert(pid);
      return;
    }
    pidfds.emplace(pid, std::move(fd));
  }

  // Reads the perch at dir again; whether what is kept of it changed.
  bool read(const fs::path& dir, const std::string& id, bool known_changed) {
    // Taken before the file is read: if a write lands in between, the kept stamp is the older one
    // and the next comparison sees a difference.
    auto stamp = stamp_of(dir);
    std::optional<InfoJson> rec;
    if (stamp) rec = read_info(dir);
    // Locked only after the disk work, so records() does not wait for file reads.
    std::lock_guard l(mu);
    auto it = entries.find(dir);
    // A missing or unreadable info.json drops the perch, which is a change only if it was listed.
    if (!rec) {
      if (it == entries.end()) return false;
      entries.erase(it);
      return true;
    }
    // An equal stamp means no change, unless an event has already said the file changed.
    if (it != entries.end() && !known_changed && it->second.stamp == *stamp) return false;
    Entry e{id, std::move(*rec), true, *stamp};
    e.online = pr::online_of(e.rec);
    if (auto pid = pr::deciding_pid(e.rec); pid && e.online) follow(*pid);
    entries[dir] = std::move(e);
    return true;
  }

  // Every perch now, watched before it is read so no change after the read is missed.
  bool look_all() {
    // Pending marks can go because every perch is read below. Events that arrive meanwhile stay
    // queued in inotify until the next drain.
    watch.dirty.clear();
    last_full = std::chrono::steady_clock::now();
    const auto dirs = watch.watch_tree(root);
    const std::set<fs::path> found(dirs.begin(), dirs.end());
    bool changed = false;
    {
      std::lock_guard l(mu);
      for (auto it = entries.begin(); it != entries.end();)
        if (found.contains(it->first)) {
          ++it;
        } else {
          it = entries.erase(it);
          changed = true;
        }
    }
    // read stands on the left of || so that it runs for every directory even after one has
    // changed. It takes the mutex itself, so the lock above must be released by now.
    for (const auto& dir : dirs) changed = read(dir, dir.filename().string(), false) || changed;
    return changed;
  }

  // The perches whose liveness rests on pid, looked at again: whether one changed.
  bool recheck(uint32_t pid) {
    // A dead pid is dropped from both sets. One that still counts as alive although its pidfd
    // fired loses the pidfd, which would otherwise stay readable and make every epoll_wait return
    // at once.
    const bool alive = proc::pid_alive(pid);
    if (!alive) {
      if (auto it = pidfds.find(pid); it != pidfds.end()) {
        (void)::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, it->second.get(), nullptr);
        pidfds.erase(it);
      }
      looked_at.erase(pid);
    } else if (auto it = pidfds.find(pid); it != pidfds.end()) {
      // Ended, not yet reaped: its pidfd says so for good, and a look once a second
      // sees the reaping.
      (void)::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, it->second.get(), nullptr);
      pidfds.erase(it);
      looked_at.insert(pid);
    }
    bool changed = false;
    std::lock_guard l(mu);
    for (auto& [dir, e] : entries) {
      // An empty optional never equals a pid, so perches decided by their status text are passed
      // over.
      if (pr::deciding_pid(e.rec) != pid || e.online == alive) continue;
      e.online = alive;
      changed = true;
    }
    return changed;
  }

  void run() {
    epoll_event evs[64];
    for (;;) {
      // relist stays set when the root does not exist yet, so the root is looked for again every
      // second until it appears.
      const bool polling = !watch.unwatched.empty() || !looked_at.empty() || watch.relist;
      const auto full_in = std::chrono::duration_cast<std::chrono::milliseconds>(
          last_full + pr::kFullEvery - std::chrono::steady_clock::now());
      int timeout = static_cast<int>(std::max<int64_t>(0, full_in.count()));
      if (polling) timeout = std::min<int>(timeout, static_cast<int>(std::chrono::milliseconds(pr::kLookAgain).count()));
      const int n = ::epoll_wait(epoll.get(), evs, 64, timeout);
      // An interrupted wait goes on with n at -1: no events are handled, but the due checks below
      // still run.
      if (n < 0 && errno != EINTR) return;
      bool changed = false;
      std::vector<uint32_t> ended;
      for (int i = 0; i < n; ++i) {
        const uint64_t tag = evs[i].data.u64;
        // Returns at once, leaving the rest of the batch, so ring is not called again after the
        // wake is seen.
        if (tag == pr::kWakeTag) return;
        if (tag == pr::kInotifyTag) watch.drain();
        else ended.push_back(static_cast<uint32_t>(tag - pr::kPidTag));
      }
      // Unwatched perches are marked dirty without proof of a change. They are read below with
      // known_changed false, so the stamp decides and an untouched file does not ring every
      // second.
      if (n == 0 && polling) {
        // The once-a-second look at what the kernel tells nothing of.
        for (const auto& dir : watch.unwatched) watch.dirty.insert(dir);
        const std::vector<uint32_t> looked(looked_at.begin(), looked_at.end());
        ended.insert(ended.end(), looked.begin(), looked.end());
      }
      if (watch.relist || std::chrono::steady_clock::now() - last_full >= pr::kFullEvery) {
        changed = look_all();
      } else {
        // Emptied before the reads; the clear is needed because a moved-from set has no specified
        // contents.
        const std::set<fs::path> changed_dirs = std::move(watch.dirty);
        watch.dirty.clear();
        for (const auto& dir : changed_dirs)
          changed = read(dir, dir.filename().string(), !watch.unwatched.contains(dir)) || changed;
      }
      // Runs after the reads, so liveness is applied to the newest records. ended holds copies of
      // the pids, which lets recheck edit looked_at during the loop.
      for (uint32_t pid : ended) changed = recheck(pid) || changed;
      if (changed) {
        // Raised once per pass, after the map is updated and before ring, so the callback sees the
        // new count. The mutex is free here, so ring may call records().
        generation.fetch_add(1);
        ring();
      }
    }
  }
};

std::unique_ptr<PerchRecords> PerchRecords::start(fs::path ulkery_root, std::function<void()> ring) {
  auto watch = PerchWatch::open();
  if (!watch) return nullptr;
  auto s = std::make_unique<State>();
  s->watch = std::move(*watch);
  s->root = std::move(ulkery_root);
  // A quarter of the soft limit, at most 4096: a limit of 1024 allows 256 pidfds, and 65536 allows
  // 4096.
  if (rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
    s->max_pidfds = std::min<size_t>(4096, lim.rlim_cur / 4);
  else
    s->max_pidfds = 4096;
  s->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  s->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!s->wake || !s->epoll) return nullptr;
  for (auto [fd, tag] : {std::pair{s->wake.get(), pr::kWakeTag}, std::pair{s->watch.fd(), pr::kInotifyTag}}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    if (::epoll_ctl(s->epoll.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return nullptr;
  }
  // Needs the epoll descriptor already open, because follow adds pidfds to it. No other thread
  // exists yet, and the generation is still 0 after this look.
  s->look_all();
  s->ring = std::move(ring);
  // The State stays at the same heap address when its unique_ptr moves into the PerchRecords, so
  // the thread's pointer remains valid until the destructor has joined.
  State* raw = s.get();
  s->thread = std::thread([raw] {
    name_this_thread("qiv-perches");
    raw->run();
  });
  return std::unique_ptr<PerchRecords>(new PerchRecords(std::move(s)));
}

PerchRecords::PerchRecords(std::unique_ptr<State> s) : s_(std::move(s)) {}

// The write makes the eventfd readable, which ends run; the join must come before the State is
// freed. Do not destroy the object from inside ring, as the thread would then join itself.
PerchRecords::~PerchRecords() {
  const uint64_t one = 1;
  (void)!::write(s_->wake.get(), &one, sizeof one);
  if (s_->thread.joinable()) s_->thread.join();
}

uint64_t PerchRecords::generation() const { return s_->generation.load(); }

// Copies everything under the lock, so the caller's list does not change with later events. A
// caller that reads generation() first can at worst fetch the same records twice, not miss a
// change.
std::vector<PerchRecord> PerchRecords::records() const {
  std::lock_guard l(s_->mu);
  std::vector<PerchRecord> out;
  out.reserve(s_->entries.size());
  for (const auto& [dir, e] : s_->entries) out.push_back(PerchRecord{e.id, dir, e.rec, e.online});
  return out;
}

}  // namespace qiv::info
