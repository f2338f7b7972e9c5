// Connections a long-lived process (the daemon) keeps to the spools it writes into for
// senders, so a spooled message costs one insert and its sync instead of an open that
// reads the whole schema first.
//
// Safe from any thread: each connection is used by one caller at a time. A connection is
// used only while its file is the one it opened (same device and inode); a file that was
// removed or replaced gets a fresh connection, a missing one is made by spool::enqueue
// as a sender would. A connection whose insert fails is dropped. At most `max_held`
// are kept (three descriptors each); the one used longest ago goes first.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>

#include "store/sqlite.h"

namespace qiv::spool {

class HeldWriters {
 public:
  explicit HeldWriters(size_t max_held = 32);
  ~HeldWriters();
  HeldWriters(const HeldWriters&) = delete;
  HeldWriters& operator=(const HeldWriters&) = delete;

  // spool::enqueue into the perch's spool, over a kept connection where there is one.
  // Returns once the insert has committed and synced, or with nothing written.
  sqlite::Result<> enqueue(const std::filesystem::path& perch, std::string_view from, std::string_view body,
                           std::string_view msg_id);

  size_t held() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qiv::spool
