/*
 * Moves bytes over raw file descriptors and turns failed system calls into IoError values. The
 * read and write loops share one pattern: an interrupted call is repeated, a short count moves the
 * pointer or part index on, and another failure is returned with its errno. The gathered writers
 * both run through one loop, which differs only in whether an explicit file offset is kept. No
 * state outlives a call here; a descriptor is closed only by the owning handle.
 */
#include "platform/io.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace qiv {

// An errno without a case of its own stays Other, but its number is still kept in the code field
// and the message, so a caller can tell such failures apart.
IoError io_error_from_errno(int err) {
  IoKind kind = IoKind::Other;
  switch (err) {
    case ENOENT: kind = IoKind::NotFound; break;
    case EACCES:
    case EPERM: kind = IoKind::PermissionDenied; break;
    case ECONNREFUSED: kind = IoKind::ConnectionRefused; break;
    case ECONNRESET: kind = IoKind::ConnectionReset; break;
    case EPIPE: kind = IoKind::BrokenPipe; break;
    case EADDRINUSE: kind = IoKind::AddrInUse; break;
    case EEXIST: kind = IoKind::AlreadyExists; break;
    case EAGAIN: kind = IoKind::WouldBlock; break;
    case EINVAL: kind = IoKind::InvalidInput; break;
    case ETIMEDOUT: kind = IoKind::TimedOut; break;
    case EINTR: kind = IoKind::Interrupted; break;
    default: break;
  }
  return IoError{kind, fmt::format("{} (os error {})", std::strerror(err), err), err};
}

// A negative number means nothing is held, so it is never closed. The old descriptor is closed
// before the new one is stored, so the caller must not pass the number already held.
void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {
// A failed fstat counts as no socket; the write that follows then reports the error itself.
bool is_socket(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}
}  // namespace

IoResult<> fd_write_all(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  // MSG_NOSIGNAL exists only for socket calls, so the kind of descriptor is asked once, before the
  // loop.
  bool sock = is_socket(fd);
  while (len > 0) {
    ssize_t n = sock ? ::send(fd, p, len, MSG_NOSIGNAL) : ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_from_errno(errno));
    }
    // Nothing would move on after a zero count, and the loop would repeat forever.
    if (n == 0) return io_fail(IoKind::Other, "failed to write whole buffer");
    p += n;
    len -= static_cast<size_t>(n);
  }
  return {};
}

namespace {

// At `at` when given (pwritev), else at the descriptor's position.
IoResult<> write_parts(int fd, std::span<const std::string_view> parts, std::optional<uint64_t> at) {
  // At most IOV_MAX pieces a call; a write that took part of a piece goes on from there.
  std::vector<iovec> iov;
  iov.reserve(std::min<size_t>(parts.size(), IOV_MAX));
  const bool sock = !at && is_socket(fd);
  size_t next = 0, skip = 0;  // the first part not wholly written, and how much of it was
  while (next < parts.size()) {
    iov.clear();
    // The limit counts filled entries, not parts, so empty parts take no room in a call.
    for (size_t i = next; i < parts.size() && iov.size() < IOV_MAX; ++i) {
      const std::string_view p = i == next ? parts[i].substr(skip) : parts[i];
      if (!p.empty()) iov.push_back(iovec{const_cast<char*>(p.data()), p.size()});
    }
    // The gathering stops early only at a full list, so an empty list means that the remaining
    // parts are all empty.
    if (iov.empty()) return {};
    ssize_t n;
    if (sock) {
      msghdr m{};
      m.msg_iov = iov.data();
      m.msg_iovlen = iov.size();
      n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    } else if (at) {
      n = ::pwritev(fd, iov.data(), static_cast<int>(iov.size()), static_cast<off_t>(*at));
    } else {
      n = ::writev(fd, iov.data(), static_cast<int>(iov.size()));
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_from_errno(errno));
    }
    if (n == 0) return io_fail(IoKind::Other, "failed to write whole buffer");
    // pwritev leaves the descriptor's position alone, so the offset is moved on by hand for the
    // next round.
    if (at) *at += static_cast<uint64_t>(n);
    // Turns the byte count back into a place among the parts. With parts of 3, 0 and 5 bytes and 5
    // written, the first two are passed and skip becomes 2 in the third.
    for (auto left = static_cast<size_t>(n); left > 0 && next < parts.size();) {
      const size_t rest = parts[next].size() - skip;
      if (left < rest) {
        skip += left;
        break;
      }
      left -= rest;
      ++next;
      skip = 0;
    }
    while (next < parts.size() && parts[next].size() == skip) ++next, skip = 0;
  }
  return {};
}

}  // namespace

IoResult<> fd_write_parts(int fd, std::span<const std::string_view> parts) { return write_parts(fd, parts, std::nullopt); }

IoResult<> fd_pwrite_parts(int fd, std::span<const std::string_view> parts, uint64_t offset) {
  return write_parts(fd, parts, offset);
}

// On failure the bytes already read stay in the buffer, and their number is not reported.
IoResult<> fd_read_exact(int fd, void* data, size_t len) {
  char* p = static_cast<char*>(data);
  while (len > 0) {
    ssize_t n = ::read(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_from_errno(errno));
    }
    if (n == 0) return io_fail(IoKind::UnexpectedEof, "failed to fill whole buffer");
    p += n;
    len -= static_cast<size_t>(n);
  }
  return {};
}

size_t fd_widen_pipe(int fd, size_t bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return 0;
  const int now = ::fcntl(fd, F_GETPIPE_SZ);
  if (now < 0) return 0;
  if (size_t(now) >= bytes) return size_t(now);
  // The call returns the size really set, which the kernel may round up from the one asked for.
  const int got = ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(std::min<size_t>(bytes, INT_MAX)));
  if (got > 0) return size_t(got);
  // More than this user may have: the usual most, when that is still more.
  constexpr size_t kUsualMost = size_t{1} << 20;
  // Asking for 4 MiB on a 64 KiB pipe, when refused, is tried again with 1 MiB; a pipe already
  // that large is left alone.
  if (bytes > kUsualMost && size_t(now) < kUsualMost)
    if (const int capped = ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(kUsualMost)); capped > 0) return size_t(capped);
  return size_t(now);
}

// May give fewer bytes than asked for; only an interrupted call is repeated.
IoResult<size_t> fd_read_some(int fd, void* data, size_t len) {
  for (;;) {
    ssize_t n = ::read(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_from_errno(errno));
    }
    return static_cast<size_t>(n);
  }
}

}  // namespace qiv
