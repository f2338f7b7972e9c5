// I/O failures as values: a kind and a message, the way every stream and socket of the
// system reports them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace qiv {

enum class IoKind {
  Other,
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  BrokenPipe,
  AddrInUse,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  Interrupted,
  UnexpectedEof,
};

struct IoError {
  IoKind kind = IoKind::Other;
  std::string message;
  int code = 0;  // the errno behind it; 0 when it did not come from a system call
};

template <class T = void>
using IoResult = std::expected<T, IoError>;

// The failure of a system call, from errno: "{strerror} (os error {n})".
IoError io_error_from_errno(int err);
inline std::unexpected<IoError> io_fail(IoKind kind, std::string message) {
  return std::unexpected(IoError{kind, std::move(message)});
}

// Whole-buffer helpers over a file descriptor; interrupted calls are retried, SIGPIPE
// never raised (sockets use MSG_NOSIGNAL).
IoResult<> fd_write_all(int fd, const void* data, size_t len);
// The parts one after another, gathered into as few system calls as the fd takes (one,
// mostly, where a write of each part would make one per part).
IoResult<> fd_write_parts(int fd, std::span<const std::string_view> parts);
// The same at `offset` of a file (pwritev), its position left where it was.
IoResult<> fd_pwrite_parts(int fd, std::span<const std::string_view> parts, uint64_t offset);
// Reads exactly len bytes; an early end is UnexpectedEof "failed to fill whole buffer".
IoResult<> fd_read_exact(int fd, void* data, size_t len);
// One read; 0 at end of stream.
IoResult<size_t> fd_read_some(int fd, void* data, size_t len);
// A pipe holds 64 KiB unless told otherwise, so a long write into one waits on its
// reader for every 64 KiB. When `fd` is a pipe holding less than `bytes`, it is widened
// towards them (at most fs.pipe-max-size, 1 MiB by default, for a user without the
// right to more); it is never narrowed. The size it holds now; 0 when `fd` is no pipe
// or the size cannot be learnt. A refusal leaves the pipe as it was.
size_t fd_widen_pipe(int fd, size_t bytes);

// An owned file descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A blocking byte stream over a descriptor (socket, pipe or file).
class FdStream {
 public:
  FdStream() = default;
  explicit FdStream(Fd fd) : fd_(std::move(fd)) {}
  IoResult<> write_all(std::string_view bytes) { return fd_write_all(fd_.get(), bytes.data(), bytes.size()); }
  IoResult<> read_exact(char* data, size_t len) { return fd_read_exact(fd_.get(), data, len); }
  IoResult<> flush() { return {}; }
  int fd() const { return fd_.get(); }
  Fd& handle() { return fd_; }

 private:
  Fd fd_;
};

}  // namespace qiv
