/*
 * Turns IPv4 stream-socket calls into IoResult values, reading errno straight after the call that
 * failed. The timed operations work against one absolute deadline handed to a shared poll helper,
 * so retries and partial transfers use up the same allowance instead of starting a new one.
 * Transfers pass MSG_DONTWAIT on each call, so they act alike on blocking and non-blocking
 * descriptors and wait only in poll. They borrow the descriptor and leave it open on failure, when
 * part of the data may already have moved.
 */
#include "platform/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <charconv>
#include <vector>

#include <fmt/format.h>

namespace qiv::tcp {
namespace {

// Must run before any other call that could overwrite errno.
std::unexpected<IoError> os_fail() { return std::unexpected(io_error_from_errno(errno)); }

// Milliseconds left until the deadline, at least 0, at most what poll takes.
int left_ms(Clock::time_point deadline) {
  // The cast drops fractions: 0.9 ms left counts as 0, so a wait can end just under a millisecond
  // early.
  auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
  // A negative timeout would make poll wait without limit.
  if (left <= 0) return 0;
  return left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
}

// Waits for `events` on fd until the deadline; TimedOut when it passes first.
IoResult<> wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // Worked out again on each turn, so a run of signals cannot stretch the wait.
    int ms = left_ms(deadline);
    int n = ::poll(&p, 1, ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail();
    }
    // With the deadline already past, poll still looks once with a timeout of 0, so a ready
    // descriptor succeeds even then.
    if (n == 0) return io_fail(IoKind::TimedOut, "operation timed out");
    // POLLERR and POLLHUP end up here too, though not asked for; the caller's next socket call
    // brings out the actual error or end of stream.
    return {};
  }
}

}  // namespace

IoResult<Fd> listen_loopback(int backlog) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return os_fail();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 leaves the choice to the system; local_address reads back the number it picked.
  sa.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return os_fail();
  if (::listen(fd.get(), backlog) != 0) return os_fail();
  return fd;
}

IoResult<> set_nonblocking(int fd, bool on) {
  // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
  // O_NONBLOCK is changed.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return os_fail();
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (::fcntl(fd, F_SETFL, flags) != 0) return os_fail();
  return {};
}

IoResult<std::string> local_address(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return os_fail();
  char host[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &sa.sin_addr, host, sizeof host)) return os_fail();
  return fmt::format("{}:{}", host, ntohs(sa.sin_port));
}

bool wait_readable(int fd, Millis wait) {
  pollfd p{fd, POLLIN, 0};
  // Clamped for poll, where a negative value means no limit and the type is int.
  auto ms = wait.count() < 0 ? 0 : (wait.count() > 0x7fffffff ? 0x7fffffff : static_cast<int>(wait.count()));
  // Not retried on EINTR, so a signal can bring false before the wait is over.
  int n = ::poll(&p, 1, ms);
  return n == 1 && (p.revents & POLLIN) != 0;
}

IoResult<Fd> accept(int listen_fd) {
  for (;;) {
    int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return Fd(c);
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return io_fail(IoKind::WouldBlock, "no pending connection");
    return os_fail();
  }
}

std::optional<Addr4> parse_addr(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // inet_pton needs a terminated string, which a view does not promise. It takes dotted numbers
  // only, so a host name such as "localhost" gives none and no lookup happens.
  std::string host(text.substr(0, colon));
  std::string_view port = text.substr(colon + 1);
  Addr4 a;
  in_addr in{};
  if (::inet_pton(AF_INET, host.c_str(), &in) != 1) return std::nullopt;
  a.host_be = in.s_addr;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), a.port);
  // The whole port text must be digits that fit 16 bits: "80x" stops before the end and "65536" is
  // out of range, so both give none.
  if (ec != std::errc() || end != port.data() + port.size() || port.empty()) return std::nullopt;
  return a;
}

IoResult<Fd> connect(const Addr4& addr, Millis timeout) {
  // Fixed before the socket is made, so the setup counts against the timeout as well.
  auto deadline = Clock::now() + timeout;
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return os_fail();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = addr.host_be;
  sa.sin_port = htons(addr.port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS) return os_fail();
    // A non-blocking connect carries on in the background, and the socket turns writable when the
    // attempt ends, whether it worked or not.
    if (auto w = wait_for(fd.get(), POLLOUT, deadline); !w) return std::unexpected(w.error());
    int err = 0;
    socklen_t len = sizeof err;
    // SO_ERROR tells the two outcomes apart: a refused connection also wakes the poll, and only
    // this value shows it.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return os_fail();
    if (err != 0) return std::unexpected(io_error_from_errno(err));
  }
  // The descriptor is still non-blocking here, unlike one from accept.
  return fd;
}

IoResult<> read_exact(int fd, char* data, size_t len, Clock::time_point deadline) {
  while (len > 0) {
    if (auto w = wait_for(fd, POLLIN, deadline); !w) return std::unexpected(w.error());
    // Readiness is only a hint; without MSG_DONTWAIT a recv that found nothing could block past
    // the deadline. EAGAIN goes back to the poll instead.
    ssize_t n = ::recv(fd, data, len, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return os_fail();
    }
    if (n == 0) return io_fail(IoKind::UnexpectedEof, "failed to fill whole buffer");
    // If 4 of 10 bytes arrive, the next turn asks for 6 at data + 4.
    data += n;
    len -= static_cast<size_t>(n);
  }
  return {};
}

IoResult<> write_all(int fd, const char* data, size_t len, Clock::time_point deadline) {
  // Tried first: a socket most often has room, and the wait is a system call per write.
  bool wait = false;
  while (len > 0) {
    // The deadline is looked at only after a send found no room, so data that fits at once is
    // written even when the deadline has passed.
    if (auto w = wait ? wait_for(fd, POLLOUT, deadline) : IoResult<>(); !w) return std::unexpected(w.error());
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait = true;
        continue;
      }
      return os_fail();
    }
    wait = false;
    if (n == 0) return io_fail(IoKind::Other, "failed to write whole buffer");
    data += n;
    len -= static_cast<size_t>(n);
  }
  return {};
}

IoResult<> write_all(int fd, std::span<const std::string_view> parts, Clock::time_point deadline) {
  std::vector<iovec> iov;
  iov.reserve(parts.size());
  // Empty parts are left out because a sendmsg holding nothing but them would return 0, which is
  // taken as a failure below. The const_cast only suits iovec's type; sendmsg does not write to
  // the bytes.
  for (auto p : parts)
    if (!p.empty()) iov.push_back(iovec{const_cast<char*>(p.data()), p.size()});
  size_t at = 0;  // the first part not wholly written
  bool wait = false;
  while (at < iov.size()) {
    if (auto w = wait ? wait_for(fd, POLLOUT, deadline) : IoResult<>(); !w) return std::unexpected(w.error());
    msghdr m{};
    m.msg_iov = iov.data() + at;
    // The system refuses more than IOV_MAX entries in one call; the remainder goes out on later
    // turns.
    m.msg_iovlen = std::min<size_t>(iov.size() - at, IOV_MAX);
    ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait = true;
        continue;
      }
      return os_fail();
    }
    wait = false;
    if (n == 0) return io_fail(IoKind::Other, "failed to write whole buffer");
    // Moves past what was sent, which may end inside a part: with parts of 5 and 10 bytes and n =
    // 8, the first is finished and the second keeps 7 bytes, starting 3 further on.
    for (auto left = static_cast<size_t>(n); left > 0;) {
      const size_t take = std::min(left, iov[at].iov_len);
      iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + take;
      iov[at].iov_len -= take;
      left -= take;
      if (iov[at].iov_len == 0) ++at;
    }
  }
  return {};
}

}  // namespace qiv::tcp
