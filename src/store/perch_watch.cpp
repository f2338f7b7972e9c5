#include "store/perch_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace qiv {

namespace {
namespace perch_watch {

constexpr uint32_t kContainerMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// No IN_MODIFY: a record is written whole and renamed into place (or, by hand, closed
// after writing), while a perch's spool journal is written in place on every message,
// and each of those writes would wake every watcher for nothing.
constexpr uint32_t kPerchMask = kContainerMask | IN_CLOSE_WRITE | IN_ATTRIB;

// The subdirectories of dir, by name; symbolic links are not followed. A file system
// that does not type its entries has each one looked at.
std::vector<std::string> subdirs(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) out.emplace_back(name);
  }
  ::closedir(d);
  return out;
}

}  // namespace perch_watch
}  // namespace

std::optional<PerchWatch> PerchWatch::open() {
  PerchWatch w;
  w.inotify.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!w.inotify) return std::nullopt;
  return w;
}

bool PerchWatch::add(const Path& dir, Kind kind) {
  if (wd_of.contains(dir)) return true;
  const int wd = ::inotify_add_watch(inotify.get(), dir.c_str(),
                                     kind == Kind::Perch ? perch_watch::kPerchMask : perch_watch::kContainerMask);
  if (wd < 0) return false;
  by_wd[wd] = {dir, kind};
  wd_of[dir] = wd;
  return true;
}

std::vector<PerchWatch::Path> PerchWatch::watch_tree(const Path& root) {
  relist = false;
  unwatched.clear();
  std::vector<Path> found;
  if (!add(root, Kind::Container)) {
    relist = true;  // no root yet
    return found;
  }
  auto perch = [&](const Path& dir) {
    if (!add(dir, Kind::Perch)) unwatched.insert(dir);
    found.push_back(dir);
  };
  for (const auto& top : perch_watch::subdirs(root)) {
    const Path dir = root / top;
    perch(dir);
    const Path nested = dir / "nested";
    struct stat st {};
    if (::lstat(nested.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (!add(nested, Kind::Container)) relist = true;  // its perches coming are not told
    for (const auto& n : perch_watch::subdirs(nested)) perch(nested / n);
  }
  return found;
}

void PerchWatch::drain() {
  alignas(inotify_event) char buf[16384];
  for (;;) {
    const ssize_t n = ::read(inotify.get(), buf, sizeof buf);
    if (n <= 0) return;  // EAGAIN: nothing more queued
    for (const char* p = buf; p < buf + n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      note(*ev);
    }
  }
}

void PerchWatch::note(const inotify_event& ev) {
  if (ev.mask & IN_Q_OVERFLOW) {
    relist = true;
    return;
  }
  auto it = by_wd.find(ev.wd);
  if (it == by_wd.end()) return;
  if (ev.mask & IN_IGNORED) {  // the directory went: its watch with it
    wd_of.erase(it->second.first);
    by_wd.erase(it);
    relist = true;
    return;
  }
  if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
    relist = true;
    return;
  }
  const std::string_view name = ev.len ? std::string_view(ev.name) : std::string_view();
  if (it->second.second == Kind::Container) {
    if (ev.mask & IN_ISDIR) relist = true;  // a perch came or went
  } else if (name == "info.json") {
    dirty.insert(it->second.first);
  } else if (name == "nested" && (ev.mask & IN_ISDIR)) {
    relist = true;
  }
}

}  // namespace qiv
