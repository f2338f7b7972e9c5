#include "qiv/rc/ring_out.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "daemon/peer/attach.h"

namespace qiv::rc {

namespace {

// Where the kernel numbers the slave sides of pseudo-terminals (8 majors from 136).
bool is_pty_slave(const struct stat& st) {
  return S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 && major(st.st_rdev) < 144;
}

}  // namespace

Fd open_own_nonblocking(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Fd();
  // A file's writes wait on no reader: its own descriptor (and offset) serves.
  if (S_ISREG(st.st_mode)) return Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!S_ISFIFO(st.st_mode) && !is_pty_slave(st)) return Fd();
  // Opened again through /proc: a new open file on the same pipe or terminal, whose flags
  // are this process's alone.
  Fd own(::open(fmt::format("/proc/self/fd/{}", fd).c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat got{};
  if (!own || ::fstat(own.get(), &got) != 0 || got.st_dev != st.st_dev || got.st_ino != st.st_ino) return Fd();
  return own;
}

IoResult<> write_from_ring(int fd, std::vector<OutPart>& parts, attach::RingView& ring,
                           const std::function<void(std::string_view)>& on_written) {
  std::vector<iovec> iov;
  std::vector<OutPart> written;  // what one write took, part by part
  size_t i = 0;  // the first part not wholly written
  for (;;) {
    // Ring bytes the writer has reached are not written: the notice in their place. A
    // part the ring still holds means every later one is held too (they lie after it).
    for (size_t j = i; j < parts.size(); ++j) {
      if (parts[j].ring_pos == kNoRingPos) continue;
      if (ring.held(parts[j].ring_pos)) break;
      parts[j] = OutPart{ring.lost()};
    }
    while (i < parts.size() && parts[i].bytes.empty()) ++i;
    if (i == parts.size()) return {};
    iov.clear();
    for (size_t j = i; j < parts.size() && iov.size() < IOV_MAX; ++j)
      if (!parts[j].bytes.empty()) iov.push_back(iovec{const_cast<char*>(parts[j].bytes.data()), parts[j].bytes.size()});
    const ssize_t n = ::writev(fd, iov.data(), int(iov.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return std::unexpected(io_error_from_errno(errno));
      continue;
    }
    if (n < 0) return std::unexpected(io_error_from_errno(errno));
    if (n == 0) return io_fail(IoKind::Other, "failed to write whole buffer");
    std::optional<uint64_t> first;  // where the write's first ring bytes began
    written.clear();
    for (size_t left = size_t(n); left > 0 && i < parts.size();) {
      OutPart& p = parts[i];
      const size_t took = std::min(left, p.bytes.size());
      if (p.ring_pos != kNoRingPos) {
        if (!first && took > 0) first = p.ring_pos;
        p.ring_pos += took;
      }
      if (took > 0 && on_written) written.push_back(OutPart{p.bytes.substr(0, took)});
      p.bytes.remove_prefix(took);
      left -= took;
      if (p.bytes.empty()) ++i;
    }
    // Read before the check below, which then tells whether they were what was written.
    if (on_written)
      for (const OutPart& w : written) on_written(w.bytes);
    // Once bytes of the write came from the ring, what it wrote comes after any notice
    // before it: a loss from here on is a run of its own, which a notice must tell.
    const bool whole = !first || ring.held(*first);  // every byte written is the session's
    if (first) ring.shown();
    // The write copied bytes the writer was overwriting: they may not be the session's.
    if (!whole) parts.insert(parts.begin() + std::ptrdiff_t(i), OutPart{ring.lost()});
  }
}

}  // namespace qiv::rc
