#include "platform/file_changes.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/io.h"

namespace qiv {

namespace {

constexpr uint32_t kChangeMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB |
                           IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// The calling thread's Moments: how deep, and whether their instant took the events yet.
struct MomentState {
  int depth = 0;
  bool drained = false;
};
thread_local MomentState t_moment;

// What the calling thread's counts found, per file, at the clock they found (see
// FileChanges::State::published): inside a Moment whose events were taken, a count of
// files all found here at the clock as it stands is answered from here, with no lock.
struct Memo {
  uint64_t clock = UINT64_MAX;
  std::vector<std::pair<std::string, std::optional<uint64_t>>> files;
};
thread_local Memo t_memo;
// Files a thread remembers at most; past them it starts again.
constexpr size_t kMemoFiles = 32;

}  // namespace

std::pair<std::string_view, std::string_view> split_dir_name(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {{}, path};
  const std::string_view name = path.substr(slash + 1);
  // The separators before the name are no part of its directory, but a root stays one.
  size_t end = slash;
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return {path.substr(0, 1), name};
  return {path.substr(0, end), name};
}

FileChanges::Moment::Moment() { ++t_moment.depth; }

FileChanges::Moment::~Moment() {
  if (--t_moment.depth == 0) t_moment.drained = false;
}

// Every watched name carries the stamp of its last change, from one clock that only
// moves on, so the count for a set of files (the latest of their stamps) moves on with
// any change to one of them and with nothing else.
struct FileChanges::State {
  struct Dir {
    int wd = -1;
    std::map<std::string, uint64_t, std::less<>> names;
    bool tried = false;        // found missing when last tried
    bool hard = false;         // and the kernel refused for another reason
    uint64_t tried_at = 0;     // its parent's stamp for it then
  };

  std::mutex mu;
  Fd fd;
  // Drains begun, counted as each begins (under mu). A call that finds, once it holds
  // mu, that one began after it arrived needs none of its own: that drain read every
  // event of a change finished before the call, and is over (it ran under mu). Callers
  // that queue on the lock together so make one system call, not one each.
  std::atomic<uint64_t> drains{0};
  uint64_t clock = 0;
  // The clock as the last call left it (stored under mu, at the end of each call): while
  // it stands, no stamp moved, so what a thread found at it still holds.
  std::atomic<uint64_t> published{0};
  uint64_t all_at = 0;  // events were lost: every memo goes
  std::map<std::string, Dir, std::less<>> dirs;
  std::map<int, std::string> by_wd;

  uint64_t tick() { return ++clock; }

  // What the kernel queued, once per Moment (every call outside one), unless a drain
  // begun since `arrived` (drains as the call found it before taking mu) read it.
  void take_events(uint64_t arrived);

  void forget_watch(Dir& d) {
    d.wd = -1;
    d.tried = false;
    const uint64_t now = tick();
    for (auto& [name, at] : d.names) at = now;
  }

  void drain() {
    drains.fetch_add(1, std::memory_order_relaxed);
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      for (ssize_t at = 0; at < got;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if (ev->mask & IN_Q_OVERFLOW) {
          all_at = tick();
          continue;
        }
        auto w = by_wd.find(ev->wd);
        if (w == by_wd.end()) continue;
        Dir& d = dirs[w->second];
        if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
          // A moved directory keeps its watch under its new name: let it go.
          if (!(ev->mask & IN_IGNORED)) (void)::inotify_rm_watch(fd.get(), ev->wd);
          by_wd.erase(w);
          if (d.wd == ev->wd) forget_watch(d);
          continue;
        }
        if (ev->len == 0) continue;
        if (auto n = d.names.find(std::string_view(ev->name)); n != d.names.end()) n->second = tick();
      }
    }
  }

  std::optional<uint64_t> parent_stamp(const std::string& dir) {
    const std::filesystem::path p(dir);
    const auto parent = p.parent_path();
    if (parent.empty() || parent == p) return std::nullopt;
    return stamp(parent.string(), p.filename().string());
  }

  bool add(Dir& d, const std::string& dir) {
    const int wd = ::inotify_add_watch(fd.get(), dir.c_str(), kChangeMask);
    if (wd < 0) {
      d.hard = errno != ENOENT && errno != ENOTDIR;
      return false;
    }
    d.wd = wd;
    d.tried = d.hard = false;
    by_wd[wd] = dir;
    // What was read from its files before the watch stands no more.
    const uint64_t now = tick();
    for (auto& [name, at] : d.names) at = now;
    return true;
  }

  std::optional<uint64_t> stamp(std::string_view dir_name, std::string_view name) {
    // Looked up before it is made: a call per message, and the names are its own.
    auto found = dirs.find(dir_name);
    if (found == dirs.end()) found = dirs.emplace(std::string(dir_name), Dir{}).first;
    const std::string& dir = found->first;
    Dir& d = found->second;
    auto it = d.names.find(name);
    if (it == d.names.end()) it = d.names.emplace(std::string(name), tick()).first;
    if (d.wd >= 0) return std::max(it->second, all_at);
    std::optional<uint64_t> pv;
    if (d.tried) {
      // Missing when last tried: tried again once its parent says something came.
      pv = parent_stamp(dir);
      if (!pv) return std::nullopt;
      if (*pv == d.tried_at) {
        if (d.hard) return std::nullopt;
        return std::max({it->second, *pv, all_at});
      }
    }
    if (add(d, dir)) return std::max(it->second, all_at);
    if (!pv) {
      // First found missing: its parent is watched for it, then it is tried once more
      // (it may have come in between).
      pv = parent_stamp(dir);
      if (!pv) return std::nullopt;
      if (!d.hard && add(d, dir)) return std::max(it->second, all_at);
    }
    // Not tried again (no system call) until its parent says something changed.
    d.tried = true;
    d.tried_at = *pv;
    if (d.hard) return std::nullopt;
    return std::max({it->second, *pv, all_at});
  }
};

FileChanges& FileChanges::process() {
  static auto* changes = new FileChanges();
  return *changes;
}

FileChanges::FileChanges() : s_(new State) {
  s_->fd = Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
}

FileChanges::~FileChanges() { delete s_; }

void FileChanges::State::take_events(uint64_t arrived) {
  if (t_moment.depth == 0 || !t_moment.drained) {
    if (drains.load(std::memory_order_relaxed) == arrived) drain();
    t_moment.drained = t_moment.depth > 0;
  }
}

namespace {

// The memo's answer for these files, when the moment's events were taken and the clock
// has not moved since the memo was made: the latest stamp, or none for a file that
// cannot be watched. Not there (an outer none): the call takes the lock.
template <class Each>
std::optional<std::optional<uint64_t>> memoized(const std::atomic<uint64_t>& published, Each&& each) {
  if (t_moment.depth == 0 || !t_moment.drained) return std::nullopt;
  if (published.load(std::memory_order_acquire) != t_memo.clock) return std::nullopt;
  bool found = true, watched = true;
  uint64_t latest = 0;
  each([&](std::string_view file) {
    if (!found) return;
    auto it = std::find_if(t_memo.files.begin(), t_memo.files.end(), [&](const auto& m) { return m.first == file; });
    if (it == t_memo.files.end()) {
      found = false;
      return;
    }
    if (!it->second) watched = false;
    else latest = std::max(latest, *it->second);
  });
  if (!found) return std::nullopt;
  return watched ? std::optional<uint64_t>(latest) : std::nullopt;
}

// Under the state's lock, as a call ends: its file's stamp noted at the clock as it now
// stands, which it then publishes.
void remember(std::atomic<uint64_t>& published, uint64_t clock, std::string_view file, std::optional<uint64_t> at) {
  if (t_memo.clock != clock || t_memo.files.size() >= kMemoFiles) {
    t_memo.files.clear();
    t_memo.clock = clock;
  }
  auto it = std::find_if(t_memo.files.begin(), t_memo.files.end(), [&](const auto& m) { return m.first == file; });
  if (it == t_memo.files.end()) t_memo.files.emplace_back(std::string(file), at);
  else it->second = at;
  published.store(clock, std::memory_order_release);
}

}  // namespace

std::optional<uint64_t> FileChanges::count(std::span<const std::filesystem::path> files) {
  auto each = [&](auto&& fn) {
    for (const auto& f : files) fn(std::string_view(f.native()));
  };
  if (auto hit = memoized(s_->published, each)) return *hit;
  const uint64_t arrived = s_->drains.load(std::memory_order_relaxed);
  std::lock_guard l(s_->mu);
  if (s_->fd.get() < 0) return std::nullopt;
  s_->take_events(arrived);
  std::optional<uint64_t> latest = 0;
  // The files' stamps up to one that cannot be watched, each remembered once all are
  // taken (a stamp taken later in the call may move the clock: the memo holds them at
  // the clock the call ends with).
  thread_local std::vector<std::pair<std::string_view, std::optional<uint64_t>>> found;
  found.clear();
  for (const auto& f : files) {
    const auto [dir, name] = split_dir_name(f.native());
    auto at = s_->stamp(dir, name);
    found.emplace_back(f.native(), at);
    if (!at) {
      latest = std::nullopt;
      break;
    }
    latest = std::max(*latest, *at);
  }
  for (const auto& [file, at] : found) remember(s_->published, s_->clock, file, at);
  s_->published.store(s_->clock, std::memory_order_release);
  return latest;
}

std::optional<uint64_t> FileChanges::count(std::string_view file) {
  if (auto hit = memoized(s_->published, [&](auto&& fn) { fn(file); })) return *hit;
  const uint64_t arrived = s_->drains.load(std::memory_order_relaxed);
  std::lock_guard l(s_->mu);
  if (s_->fd.get() < 0) return std::nullopt;
  s_->take_events(arrived);
  const auto [dir, name] = split_dir_name(file);
  auto at = s_->stamp(dir, name);
  remember(s_->published, s_->clock, file, at);
  return at;
}

}  // namespace qiv
