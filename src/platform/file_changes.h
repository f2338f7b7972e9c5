// Whether any of a few files changed, told by the kernel's change events instead of by
// looking at each file: what a caller read from them stands while the count this gives
// is the one it read them at. A change finished before a call is counted by that call
// (the kernel queues its event within the change itself, and each call takes what is
// queued: one system call however many files are watched). Thread-safe.
//
// Inside a Moment (one message's intake, say) a thread takes what the kernel queued at
// its first call only: the later calls of that moment answer from the stamps as they
// stand, as though the moment were one instant. A change finished after the moment's
// first call is counted by the next moment's, or by any call outside one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace qiv {

class FileChanges {
 public:
  // The process's own, made at first use and never destroyed (a thread may ask at exit).
  static FileChanges& process();

  // The count now, after taking what the kernel queued: it moves on at every change to a
  // watched file (written, created, removed, renamed to or from, its attributes), to the
  // directories holding them, or to a missing directory's parent under its name, and
  // when `files` names one not watched before. Each file's directory is watched from the
  // first call that names it. None when one cannot be watched (no change events here,
  // the limit reached, no directory above it): the caller looks at the files itself.
  std::optional<uint64_t> count(std::span<const std::filesystem::path> files);
  // As count, for one file named by its text: no path is built from it.
  std::optional<uint64_t> count(std::string_view file);

  // While one lives, the calling thread's counts take the kernel's events once. Moments
  // nest: the outermost one is the instant.
  class Moment {
   public:
    Moment();
    ~Moment();
    Moment(const Moment&) = delete;
    Moment& operator=(const Moment&) = delete;
  };

  struct State;
  ~FileChanges();

 private:
  FileChanges();
  State* s_;
};

// A path's directory and last name as parent_path() and filename() tell them, without
// building either (the counts are asked for at every message): "/a/b" is "/a" and "b",
// "/a" is "/" and "a", "a" is "" and "a", "a/b/" is "a/b" and "".
std::pair<std::string_view, std::string_view> split_dir_name(std::string_view path);

}  // namespace qiv
