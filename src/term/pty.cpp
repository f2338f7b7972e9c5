#include "term/pty.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "term/pty_errors.h"

namespace qiv::term {

TermSize pty_size(uint16_t rows, uint16_t cols) { return TermSize{rows, cols, 0, 0}; }

std::string TermError::display() const {
  switch (kind) {
    case TermErrorKind::Open: return "failed to open a pty: " + text;
    case TermErrorKind::Spawn: return "failed to spawn a child under the pty: " + text;
    case TermErrorKind::Io: return "surface i/o failed: " + io.message;
    case TermErrorKind::ReaderTaken: return "the surface reader was already taken";
  }
  return {};
}

namespace detail {

TermError general_io(std::string_view what) {
  return TermError::from_io(IoError{IoKind::Other, fmt::format("{}: {}", what, io_error_from_errno(errno).message)});
}

}  // namespace detail

namespace {

using detail::general_io;

IoError errno_error() { return io_error_from_errno(errno); }

// Waits up to `ms` (-1: for as long as it takes); true also when the time ran out.
bool wait_writable(int fd, bool& hung_up, int ms = -1) {
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) hung_up = true;
    return true;
  }
}

}  // namespace

// ---- the shared writer ----

IoResult<> PtyWriter::write_input(std::string_view bytes, const std::function<bool()>& stop) {
  std::lock_guard in(input_);
  std::unique_lock lk(m_);
  input_active_ = true;
  // Replies kept from before go first, then the piece, then replies that came during it.
  enum { Before, Own, After } phase = Before;
  size_t off = 0;
  bool hung_up = false;
  auto finish = [&](IoResult<> r) {
    if (!r) pending_.clear();  // the pty is gone: nothing kept can be delivered
    input_active_ = false;
    return r;
  };
  for (;;) {
    std::string_view chunk;
    if (phase == Before) {
      if (pending_.empty()) {
        phase = Own;
        continue;
      }
      chunk = pending_;
    } else if (phase == Own) {
      if (off == bytes.size()) {
        phase = After;
        continue;
      }
      chunk = bytes.substr(off);
    } else {
      if (pending_.empty()) return finish({});
      chunk = pending_;
    }
    ssize_t n = ::write(fd_.get(), chunk.data(), chunk.size());
    if (n > 0) {
      hung_up = false;
      if (phase == Own)
        off += static_cast<size_t>(n);
      else
        pending_.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (hung_up) return finish(io_fail(IoKind::BrokenPipe, "the pty was closed"));
      // Only the piece's own bytes stop: kept replies are the terminal's, not the piece's.
      if (phase == Own && stop && stop()) return finish(io_fail(IoKind::Interrupted, "the input was let go of"));
      lk.unlock();
      bool ok = wait_writable(fd_.get(), hung_up, stop ? int(kStopAsk.count()) : -1);
      lk.lock();
      if (!ok) return finish(std::unexpected(errno_error()));
      continue;
    }
    if (n == 0) return finish(io_fail(IoKind::Other, "failed to write whole buffer"));
    return finish(std::unexpected(errno_error()));
  }
}

IoResult<size_t> PtyWriter::try_write_input(std::string_view bytes) {
  std::unique_lock in(input_, std::try_to_lock);
  if (!in.owns_lock()) return 0;
  std::lock_guard lk(m_);
  flush_pending_locked();
  if (!pending_.empty()) return 0;
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd_.get(), bytes.data() + off, bytes.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if ((n < 0 && errno == EAGAIN) || n == 0) break;
    return std::unexpected(errno_error());
  }
  return off;
}

void PtyWriter::flush_pending_locked() {
  while (!pending_.empty()) {
    ssize_t n = ::write(fd_.get(), pending_.data(), pending_.size());
    if (n > 0) {
      pending_.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    pending_.clear();
    return;
  }
}

void PtyWriter::write_replies(std::string_view bytes) {
  std::lock_guard lk(m_);
  // A child that floods queries and never reads its input would otherwise grow this
  // without end; answers past the bound are dropped, as nobody is reading them.
  if (pending_.size() + bytes.size() > kMaxPendingReplies) return;
  pending_.append(bytes);
  // During a piece of input the replies wait for its end; the input writer sends them.
  if (!input_active_) flush_pending_locked();
}

bool PtyWriter::replies_stranded() const {
  std::lock_guard lk(m_);
  return !pending_.empty() && !input_active_;
}

void PtyWriter::flush_replies() {
  std::lock_guard lk(m_);
  if (!input_active_) flush_pending_locked();
}

// ---- the output reader ----

IoResult<std::optional<size_t>> PtyReader::read_written(char* buf, size_t len) {
  // The descriptor is non-blocking: the kernel hands over what its tty worker holds for
  // the reader and, when there is nothing, says so instead of waiting for output.
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf, len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return std::nullopt;
    // Linux reports the end of a pty's output (every slave side closed) as EIO.
    if (errno == EIO) return size_t{0};
    return std::unexpected(errno_error());
  }
}

IoResult<size_t> PtyReader::read(char* buf, size_t len, PtyWriter* replies) {
  for (;;) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (replies && replies->replies_stranded()) p.events |= POLLOUT;
    int r = ::poll(&p, 1, -1);
    if (r < 0) return std::unexpected(errno_error());
    if ((p.revents & POLLOUT) && replies) replies->flush_replies();
    if (!(p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
    auto n = read_written(buf, len);
    if (!n) return std::unexpected(n.error());
    if (*n) return **n;
  }
}

// ---- the surface ----

PtySurface::PtySurface(Fd master, std::shared_ptr<PtyWriter> writer, pid_t pid, PtyReader reader)
    : master_(std::move(master)), writer_(std::move(writer)), reader_(std::move(reader)), pid_(pid) {}

TermResult<PtyReader> PtySurface::take_reader() {
  std::lock_guard lk(reader_mu_);
  if (!reader_) return std::unexpected(TermError::reader_taken());
  PtyReader r = std::move(*reader_);
  reader_.reset();
  return r;
}

TermResult<> PtySurface::write_input(std::string_view bytes, const std::function<bool()>& stop) {
  auto r = writer_->write_input(bytes, stop);
  if (!r) return std::unexpected(TermError::from_io(std::move(r.error())));
  return {};
}

TermResult<> PtySurface::resize(TermSize size) {
  std::lock_guard lk(master_mu_);
  winsize ws{size.rows, size.cols, size.pixel_width, size.pixel_height};
  if (::ioctl(master_.get(), TIOCSWINSZ, &ws) < 0) return std::unexpected(general_io("failed to resize the pty"));
  return {};
}

TermResult<ExitStatus> PtySurface::wait() {
  std::lock_guard lk(child_mu_);
  if (status_) return *status_;
  // Wait without reaping, so that the pid stays ours until the killer's lock is held.
  siginfo_t si{};
  for (;;) {
    si = siginfo_t{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    int err = errno;
    IoError e = io_error_from_errno(err);
    if (err == ECHILD) {
      // Someone else reaped it: the pid may already belong to another process.
      std::lock_guard kl(killer_mu_);
      reaped_ = true;
    }
    return std::unexpected(TermError::from_io(std::move(e)));
  }
  {
    std::lock_guard kl(killer_mu_);
    siginfo_t done{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &done, WEXITED) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  ExitStatus st;
  if (si.si_code == CLD_EXITED) {
    st.code = static_cast<uint32_t>(si.si_status);
  } else {
    st.signal = si.si_status;
    st.code = 128 + static_cast<uint32_t>(si.si_status);
  }
  status_ = st;
  return st;
}

void PtySurface::kill() {
  std::lock_guard kl(killer_mu_);
  if (reaped_ || pid_ <= 0) return;
  // The child leads its own process group; until it is reaped that group id is ours.
  if (::killpg(pid_, SIGKILL) < 0) ::kill(pid_, SIGKILL);
}

}  // namespace qiv::term
