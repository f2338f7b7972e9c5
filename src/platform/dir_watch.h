// Tells a loop that something changed in a few directories, so it can sleep until then
// instead of looking every few hundred milliseconds.
//
// A thread of its own reads the kernel's change events for each directory given (not
// its subdirectories): an entry created, removed, renamed, written and closed, or its
// attributes changed. Each burst of events calls `ring` once, on that thread. A
// directory that is not there yet is watched from the first event after it appears
// (keep its parent in the list). An overflowed event queue rings too.
//
// When the kernel gives no watch (no inotify, its limit reached), start answers none
// and the loop keeps its own pace.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace qiv {

class DirWatch {
 public:
  static std::unique_ptr<DirWatch> start(std::vector<std::filesystem::path> dirs, std::function<void()> ring);
  // The same, `ring` told which directories the burst touched: bit i for dirs[i] (the
  // first 64), every bit after an overflow.
  static std::unique_ptr<DirWatch> start(std::vector<std::filesystem::path> dirs,
                                         std::function<void(uint64_t dirs)> ring);
  ~DirWatch();  // stops the thread; `ring` is never called after it returns
  DirWatch(const DirWatch&) = delete;
  DirWatch& operator=(const DirWatch&) = delete;

  struct State;

 private:
  explicit DirWatch(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace qiv
