// A byte ring in shared memory that one process writes and others read: a session's
// output written once and read by every local viewer from its own mapping, so no viewer
// costs a copy through a socket.
//
// The ring is an anonymous memory file (memfd) of a fixed size, sealed against growing
// and shrinking, and against any write mapping made after its writer's own: a reader
// handed the descriptor maps it read-only and cannot change it. Its first page is the
// head; the bytes follow. Positions count every byte ever written (they never wrap);
// the byte at position p lies at p mod capacity. Before the writer overwrites a byte it
// raises the head's `claimed` past it, so a reader that copied [p, p + n) and then finds
// p + capacity >= claimed knows that no byte of its copy was overwritten before or
// while it was copied. The same check made after a write straight from the mapping
// tells whether the bytes written could have changed under the write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/io.h"

namespace qiv {

// A position no ring holds: bytes that lie in none.
inline constexpr uint64_t kNoRingPos = UINT64_MAX;

// The writing side: created by the process that writes, handed out as a descriptor.
class ShmRingWriter {
 public:
  // A new ring of `capacity` bytes (a power of two, at least a page).
  static IoResult<std::unique_ptr<ShmRingWriter>> create(size_t capacity);
  ~ShmRingWriter();
  ShmRingWriter(const ShmRingWriter&) = delete;
  ShmRingWriter& operator=(const ShmRingWriter&) = delete;

  // Copies `bytes` in at the head; returns the position of their first byte. One writer
  // at a time (the caller serialises).
  uint64_t append(std::string_view bytes);
  // The position after the last byte written.
  uint64_t head() const;
  size_t capacity() const { return capacity_; }
  // The descriptor to hand to readers (the writer keeps it).
  int fd() const { return fd_.get(); }

 private:
  ShmRingWriter() = default;
  Fd fd_;
  char* map_ = nullptr;
  size_t capacity_ = 0;
};

// The reading side: a read-only mapping of a ring another process writes.
class ShmRingReader {
 public:
  // Maps the ring behind `fd` (taken), checking its head and size.
  static IoResult<ShmRingReader> open(Fd fd);
  ShmRingReader(ShmRingReader&& o) noexcept;
  ShmRingReader& operator=(ShmRingReader&& o) noexcept;
  ShmRingReader(const ShmRingReader&) = delete;
  ShmRingReader& operator=(const ShmRingReader&) = delete;
  ~ShmRingReader();

  // Appends the `length` bytes at `pos` to `out`: true when every one of them was still
  // there once copied; false (out as it was) when the writer had overwritten any, or
  // the range is not one the ring can hold.
  bool copy(uint64_t pos, uint64_t length, std::string& out) const;
  // Where the `length` bytes at `pos` lie in the mapping, when they lie in one piece and
  // are written and still there now. Read in place (written onward from the mapping),
  // they are what was written only if held(pos) is still true once the read is done.
  std::optional<std::string_view> find(uint64_t pos, uint64_t length) const;
  // Whether the writer has overwritten no byte at `pos` or after it yet.
  bool held(uint64_t pos) const;
  size_t capacity() const { return capacity_; }

 private:
  ShmRingReader() = default;
  const char* map_ = nullptr;
  size_t capacity_ = 0;
};

}  // namespace qiv
