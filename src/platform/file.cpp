/*
 * Wraps POSIX and std::filesystem calls so that each failure comes back as an error value built
 * from the errno code. The functions share no state. The two lock functions return the descriptor
 * they locked, and the caller keeps the lock by keeping it open.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace qiv::file {

IoResult<std::string> read_all(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(io_error_from_errno(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error_from_errno(errno));
  // Opening a directory read-only succeeds, so it is told apart here.
  if (S_ISDIR(st.st_mode)) return std::unexpected(io_error_from_errno(EISDIR));
  std::string out;
  // Only a hint: a file may report size 0 (as in /proc) or grow meanwhile, so the loop reads until
  // a read gives 0 bytes.
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    auto n = fd_read_some(fd.get(), buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

IoResult<> touch(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(io_error_from_errno(errno));
  // Set outright: whether truncating an already empty file moves its time is up to
  // the file system (and an NFS client may skip the call), and callers tell one
  // touch from the next by it.
  if (::futimens(fd.get(), nullptr) != 0) return std::unexpected(io_error_from_errno(errno));
  return {};
}

IoResult<Fd> lock_exclusive(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(io_error_from_errno(errno));
  // A signal can interrupt the wait before the lock is had; only then is it tried again.
  while (::flock(fd.get(), LOCK_EX) != 0)
    if (errno != EINTR) return std::unexpected(io_error_from_errno(errno));
  return fd;
}

IoResult<Fd> lock_exclusive_within(const std::filesystem::path& path, std::chrono::milliseconds within) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(io_error_from_errno(errno));
  const auto until = std::chrono::steady_clock::now() + within;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(io_error_from_errno(errno));
    // Checked after a failed try, so even a zero `within` makes one attempt. With 60 ms, tries
    // fall near 0, 25, 50 and 75 ms, and the last one gives up.
    if (std::chrono::steady_clock::now() >= until) return std::unexpected(io_error_from_errno(EWOULDBLOCK));
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return fd;
}

IoResult<> create_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(io_error_from_errno(ec.value()));
  return {};
}

}  // namespace qiv::file
