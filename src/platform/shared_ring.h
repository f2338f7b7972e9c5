// A ring of bytes in shared memory: one writer in one process appends, and readers in
// other processes map it read-only and copy out a run of bytes they were told lies at a
// position, learning whether the writer had overwritten any of it meanwhile. Meant for
// output that many local readers take at once: it is written once, not once per reader.
//
// The memory is a memfd: a page of header, then `capacity` bytes of data. Before its
// descriptor is handed out it is sealed against resizing and against any write but the
// writer's own mapping, so a reader can neither shrink it under the writer (which would
// fault it) nor change what the other readers see. Positions count every byte ever
// appended, from 0; the bytes at position p lie at p % capacity while the writer has not
// gone past p + capacity.
//
// The writer announces the end of what it is about to write before it writes and
// publishes it after: a reader checks the published end before it copies and the
// announced end after, so a copy the writer may have overwritten while it was taken is
// always refused, never handed back torn.
//
// Every descriptor is close-on-exec. Not for more than one writer at a time: the
// caller keeps its appends in one order (a session's lock).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/io.h"

namespace qiv::shared_ring {

// What a reader maps first: it says how the rest is laid out.
struct Header {
  uint64_t magic = 0;
  uint64_t capacity = 0;  // data bytes, after the header page
  std::atomic<uint64_t> begun{0};    // the end of what is being written, set before
  std::atomic<uint64_t> written{0};  // the end of what is written, set after
};

inline constexpr uint64_t kMagic = 0x31676e6972766971;  // "qivring1" as little-endian bytes
inline constexpr size_t kHeaderBytes = 4096;
// The most a ring may hold, so a reader never maps more than a writer could mean.
inline constexpr size_t kMaxCapacity = size_t{1} << 30;

// A mapping of a ring's memory, unmapped when dropped.
class Mapping {
 public:
  Mapping() = default;
  Mapping(void* at, size_t size) : at_(at), size_(size) {}
  Mapping(Mapping&& o) noexcept;
  Mapping& operator=(Mapping&& o) noexcept;
  ~Mapping();
  char* at() const { return static_cast<char*>(at_); }

 private:
  void* at_ = nullptr;
  size_t size_ = 0;
};

class Writer {
 public:
  // A ring of `capacity` bytes (a multiple of the page size, at most kMaxCapacity).
  static IoResult<Writer> create(size_t capacity);

  // Appends `bytes` (at most the capacity); the position of their first byte.
  uint64_t append(std::string_view bytes);
  // The end of what is written: the position the next append starts at.
  uint64_t end() const;
  size_t capacity() const { return capacity_; }
  // The descriptor to hand to readers (over a Unix socket, SCM_RIGHTS): it maps the ring
  // read-only only.
  int fd() const { return fd_.get(); }

 private:
  Writer() = default;
  Fd fd_;
  Mapping map_;
  Header* header_ = nullptr;
  char* data_ = nullptr;
  size_t capacity_ = 0;
};

class Reader {
 public:
  // Maps the ring behind `fd` read-only; refuses one that is not sealed as the writer
  // seals it, or whose size or header does not fit.
  static IoResult<Reader> open(Fd fd);

  enum class Copy : uint8_t {
    Done,         // `out` holds the bytes
    Overwritten,  // the writer had gone past some of them: they are lost here
    NotYet,       // some were not written yet (a position from somewhere else)
  };
  // Copies the `len` bytes at `pos` into `out` (replacing what it held).
  Copy copy(uint64_t pos, size_t len, std::string& out) const;
  size_t capacity() const { return capacity_; }

 private:
  Reader() = default;
  Fd fd_;
  Mapping map_;
  const Header* header_ = nullptr;
  const char* data_ = nullptr;
  size_t capacity_ = 0;
};

}  // namespace qiv::shared_ring
