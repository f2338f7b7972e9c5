// Keeps one idle connection open to every perch spool under the ulkery root (perches and
// their nested perches), for the daemon.
//
// Why: a connection that opens a spool while no other process has it open cannot trust
// the shared index of its journal (`spool.db-shm`): it throws the index away and rebuilds
// it by reading and checksumming the whole journal (`spool.db-wal`) before its one
// insert. Spooled sends come exactly when no listener holds the spool, so each of them
// paid a read of everything spooled since the last fold. While the keeper holds the
// spool, a sender maps the index as it is and reads nothing of the journal.
//
// A spool is taken up when the keeper starts, on every look, and as soon as a sender
// marks the perch (its marker file closed after writing) or the file is made. It is let
// go when its file is removed or replaced. The keeper opens only spools whose database
// and journal files are all there: it makes no file. Its connections hold no
// transaction, so they never stand in the way of a writer or a fold. At most kMaxHeld
// spools are held (three descriptors each), fewer where the process may open few descriptors.
//
// The keeper also keeps the journals small, so that no sender has to fold one: a journal
// grown past kFoldAboveBytes is folded (spool::fold_journal) when a sender's mark finds
// it so, held or not, when a look finds it so, and, for the spools held, within `every`
// of growing without a mark (a consumer's or the daemon's own writes).
//
// Looks over every perch are a backstop to the kernel's change events: one every
// `every` while some directory has no watch (no inotify, or its limit reached), else one
// every `backstop`. An idle keeper with nothing held wakes for nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>

namespace qiv::spool {

inline constexpr size_t kMaxHeld = 128;

class SpoolKeeper {
 public:
  // Starts the keeper's thread over `root`; a backstop shorter than `every` is `every`.
  explicit SpoolKeeper(std::filesystem::path root, std::chrono::milliseconds every = std::chrono::seconds(5),
                       std::chrono::milliseconds backstop = std::chrono::milliseconds(0));
  ~SpoolKeeper();  // stops the thread and closes every connection
  SpoolKeeper(const SpoolKeeper&) = delete;
  SpoolKeeper& operator=(const SpoolKeeper&) = delete;

  // The spools held right now.
  size_t held() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qiv::spool
