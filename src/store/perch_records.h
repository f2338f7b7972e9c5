// Every hosted perch under an ulkery root (top-level and nested) as its info.json was
// last read, and whether it is online, kept current from the kernel's change events
// instead of being read again on a tick.
//
// A perch is online as info::perch_is_online says: by its "status" text when it has
// one, else by whether its recorded process is alive. The perch's info.json is read
// again only when an inotify watch says it changed; a process a perch's liveness rests
// on is held by a pidfd, whose readiness says it ended. A perch or process the kernel
// gives no watch or pidfd for (its limits reached), or a process ended but not yet
// reaped, is looked at once a second; a full look over every perch comes when a perch
// directory comes or goes, when the event queue overflows, and every ten minutes.
//
// A thread of its own keeps the records; `ring` is called on it whenever one changed.
#pragma once

#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "store/info.h"

namespace qiv::info {

struct PerchRecord {
  std::string id;
  std::filesystem::path dir;
  InfoJson rec;
  bool online = true;
};

class PerchRecords {
 public:
  // Reads every perch once before it returns. None when the kernel gives no change
  // events: the caller reads the perches itself.
  static std::unique_ptr<PerchRecords> start(std::filesystem::path ulkery_root, std::function<void()> ring);
  ~PerchRecords();  // stops the thread; `ring` is never called after it returns
  PerchRecords(const PerchRecords&) = delete;
  PerchRecords& operator=(const PerchRecords&) = delete;

  // Every perch whose info.json reads, each directory's top-level perch before its
  // nested ones.
  std::vector<PerchRecord> records() const;
  // Counts the changes to the records: the same count, the same records.
  uint64_t generation() const;

  struct State;

 private:
  explicit PerchRecords(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace qiv::info
