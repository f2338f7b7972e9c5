// The kernel's change events for the perch tree under an ulkery root: the root, every
// directory under it (a perch, or a directory that may become one), their nested/
// directories and the perches in those. It says which perches' info.json changed, and
// when a perch may have come or gone (or events were lost), so that a caller reads again
// only what changed instead of looking at every perch on a tick. Nothing blocks on it:
// drain takes what the kernel queued, and fd() polls readable while something is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "platform/io.h"

struct inotify_event;

namespace qiv {

struct PerchWatch {
  using Path = std::filesystem::path;

  // None when the kernel gives no change events.
  static std::optional<PerchWatch> open();
  int fd() const { return inotify.get(); }

  // Watches root and every perch directory under it now, before any of it is read, so
  // that no change after the read is missed; the perch directories found (watched or
  // not), each top-level one before its nested ones. Clears relist, except when the root
  // itself is not there to watch (it is looked for again at the next full look).
  std::vector<Path> watch_tree(const Path& root);
  // Notes what the kernel queued since the last drain.
  void drain();
  bool watching(const Path& dir) const { return wd_of.contains(dir); }

  bool relist = true;        // a perch may have come or gone: look at every one
  std::set<Path> dirty;      // perches whose info.json changed
  std::set<Path> unwatched;  // perch directories the kernel gave no watch for

 private:
  enum class Kind : uint8_t { Container, Perch };
  bool add(const Path& dir, Kind kind);
  void note(const ::inotify_event& ev);

  Fd inotify;
  std::map<int, std::pair<Path, Kind>> by_wd;
  std::map<Path, int> wd_of;
};

}  // namespace qiv
