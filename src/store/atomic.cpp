/*
 * Replaces a file by way of a temporary one in the same directory, since a rename swaps names in
 * one step only within a filesystem. Both public writers run one sequence of create, write,
 * optional flush, close and rename. A failure on the way removes the temporary and leaves the
 * target alone. The rename is retried on transient errors, with growing pauses.
 */
#include "store/atomic.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/utf8.h"

namespace qiv::atomic {

namespace {

namespace fs = std::filesystem;

// Keeps the temporary name within NAME_MAX whatever the target's name.
constexpr size_t kMaxStemBytes = 200;

uint64_t random_tag() {
  uint64_t tag = 0;
  if (::getrandom(&tag, sizeof tag, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof tag)) {
    // No entropy yet: the clock and the pid still differ between writers, and O_EXCL
    // catches the rest.
    tag = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
          (static_cast<uint64_t>(::getpid()) << 32);
  }
  return tag;
}

// ".<name>.<16 hex digits>.tmp" in the target's directory.
fs::path temp_path_for(const fs::path& target) {
  std::string name = target.filename().string();
  if (name.empty() || !utf8::valid(name)) name = "epoch";
  // With the dots, tag and suffix the name is at most 1 + 200 + 1 + 16 + 4 = 222 bytes, under the
  // 255 of NAME_MAX.
  if (name.size() > kMaxStemBytes) name.resize(kMaxStemBytes);
  return target.parent_path() / fmt::format(".{}.{:016x}.tmp", name, random_tag());
}

IoResult<Fd> create_exclusive(const fs::path& target, mode_t mode, fs::path& temp) {
  for (int tries = 0;; ++tries) {
    temp = temp_path_for(target);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return Fd(fd);
    int err = errno;
    // A taken name is tried again under a fresh tag; the 17th such clash is returned as the error.
    if (err == EINTR || (err == EEXIST && tries < 16)) continue;
    return std::unexpected(io_error_from_errno(err));
  }
}

}  // namespace

bool is_transient_rename_error(const IoError& e) {
  if (e.code != 0) return e.code == EINTR || e.code == EAGAIN || e.code == EBUSY;
  return e.kind == IoKind::PermissionDenied;
}

// Ten failing tries pause nine times, 2 + 4 + ... + 18 = 90 ms in all; the cap of 50 takes hold
// from attempt 25.
std::chrono::milliseconds retry_delay(int attempt) { return std::chrono::milliseconds(std::min(2 * attempt, 50)); }

IoResult<> rename_with_retry(const fs::path& from, const fs::path& to) {
  return retry_transient(RENAME_ATTEMPTS, [&]() -> IoResult<> {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(io_error_from_errno(errno));
    return {};
  });
}

namespace {

IoResult<> write_replacing(const fs::path& target, std::string_view content, mode_t mode, bool flush) {
  fs::path temp;
  auto fd = create_exclusive(target, mode, temp);
  if (!fd) return std::unexpected(fd.error());
  auto fail = [&](IoError e) -> IoResult<> {
    fd->reset();
    ::unlink(temp.c_str());
    return std::unexpected(std::move(e));
  };
  if (auto w = fd_write_all(fd->get(), content.data(), content.size()); !w) return fail(w.error());
  // Flushed before the rename, so a crash cannot leave an empty file under the name.
  while (flush && ::fsync(fd->get()) != 0) {
    if (errno != EINTR) return fail(io_error_from_errno(errno));
  }
  // A late write error can surface at close, so it is checked before the rename. EINTR is passed
  // over because Linux has already let go of the descriptor by then.
  if (::close(fd->release()) != 0 && errno != EINTR) return fail(io_error_from_errno(errno));
  if (auto r = rename_with_retry(temp, target); !r) return fail(r.error());
  return {};
}

}  // namespace

IoResult<> write_atomic(const fs::path& target, std::string_view content, mode_t mode) {
  return write_replacing(target, content, mode, true);
}

IoResult<> write_atomic_unflushed(const fs::path& target, std::string_view content, mode_t mode) {
  return write_replacing(target, content, mode, false);
}

}  // namespace qiv::atomic
