// The epoch counter: a persisted, ever-increasing unsigned 64-bit number kept as
// decimal text ("42", no line break). Each next() saves the new value before handing it
// out, so no value is reused across restarts.
//
// Processes that share the file (the command line and the daemon) never hand out the
// same value: next() holds an exclusive lock on "{path}.lock" while it re-reads the
// file, increments and writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/io.h"

namespace qiv::epoch {

class EpochCounter {
 public:
  // perch::epoch_path().
  static EpochCounter open();
  // Never fails: a missing, unreadable or malformed file reads as 0; nothing is written.
  static EpochCounter open_at(std::filesystem::path path);

  // The last value handed out, or the value read at opening.
  uint64_t value() const { return value_; }
  // The new value, or the error that kept it from being saved (value() unchanged).
  IoResult<uint64_t> next();

  const std::filesystem::path& path() const { return path_; }

 private:
  EpochCounter(std::filesystem::path path, uint64_t value) : path_(std::move(path)), value_(value) {}
  std::filesystem::path path_;
  uint64_t value_;
};

// The counter file's number: white space around it ignored; none when not a u64.
std::optional<uint64_t> parse_counter(std::string_view text);

}  // namespace qiv::epoch
