#include "platform/local_socket.h"

#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstring>
#include <utility>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <initializer_list>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace qiv::local_socket {

namespace {

// The abstract address of a name: a leading NUL, then the name's bytes, with the
// address length marking where it ends.
struct Address {
  sockaddr_un sun{};
  socklen_t len = 0;
};

IoResult<Address> address_of(std::string_view name) {
  Address a;
  a.sun.sun_family = AF_UNIX;
  constexpr size_t room = sizeof(a.sun.sun_path) - 1;
  if (name.empty()) return io_fail(IoKind::InvalidInput, "local socket name is empty");
  if (name.find('\0') != std::string_view::npos)
    return io_fail(IoKind::InvalidInput, "local socket name holds a NUL byte");
  if (name.size() > room)
    return io_fail(IoKind::InvalidInput,
                   fmt::format("local socket name is {} bytes long, at most {} fit", name.size(), room));
  a.sun.sun_path[0] = '\0';
  std::memcpy(a.sun.sun_path + 1, name.data(), name.size());
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return a;
}

// Sends the pieces in order as one run of bytes, gathered by the kernel (nothing is
// joined first), without SIGPIPE; a short send goes on from where it stopped. With a
// deadline the socket is never waited on past it: TimedOut then, possibly after part
// of the bytes went out. `none_if_full`: a socket that takes none of it at the first
// try is not waited on (WouldBlock, nothing written).
IoResult<> send_parts(int fd, std::span<const std::string_view> parts,
                      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                      bool none_if_full = false) {
  // A few pieces (a frame head and its body) need no allocation.
  constexpr size_t kInline = 8;
  iovec inline_iov[kInline];
  std::vector<iovec> more;
  iovec* iov = inline_iov;
  if (parts.size() > kInline) {
    more.resize(parts.size());
    iov = more.data();
  }
  size_t count = 0;
  for (std::string_view p : parts)
    if (!p.empty()) iov[count++] = iovec{const_cast<char*>(p.data()), p.size()};
  size_t first = 0;
  while (first < count) {
    msghdr m{};
    m.msg_iov = iov + first;
    m.msg_iovlen = std::min<size_t>(count - first, IOV_MAX);
    ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (deadline && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (none_if_full) return io_fail(IoKind::WouldBlock, "the socket takes nothing now");
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLOUT, 0};
        int r = left.count() <= 0 ? 0 : ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
        if (r < 0 && errno != EINTR) return std::unexpected(io_error_from_errno(errno));
        if (r == 0) return io_fail(IoKind::TimedOut, "socket write timed out");
        continue;
      }
      return std::unexpected(io_error_from_errno(errno));
    }
    if (n == 0) return io_fail(IoKind::Other, "failed to write whole buffer");
    none_if_full = false;  // part went: the rest must follow
    for (size_t sent = static_cast<size_t>(n); first < count && sent > 0;) {
      if (sent >= iov[first].iov_len) {
        sent -= iov[first].iov_len;
        ++first;
      } else {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + sent;
        iov[first].iov_len -= sent;
        sent = 0;
      }
    }
  }
  return {};
}

IoResult<> send_parts(int fd, std::initializer_list<std::string_view> parts,
                      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
  return send_parts(fd, std::span<const std::string_view>(parts.begin(), parts.size()), deadline);
}

// Waits until `fd` has something to read: bytes, the end of the stream or an error. A
// blocking read on a Unix stream socket sleeps on the socket's only wait queue, which
// the kernel also wakes whenever the peer takes in what this end wrote; a connection
// written to flat out (a flood to a terminal) would wake its reader for nothing every
// few dozen KiB, a thread hop on some CPU each time. poll waits for input alone.
// A receive timeout set on the socket (SO_RCVTIMEO) bounds the wait as it bounded a
// blocking read: past it the read fails as that read failed (EAGAIN).
// The socket's receive timeout in ms, -1 for none.
int receive_timeout_ms(int fd) {
  timeval tv{};
  socklen_t len = sizeof tv;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) == 0 && (tv.tv_sec > 0 || tv.tv_usec > 0))
    return static_cast<int>(std::min<int64_t>(int64_t{tv.tv_sec} * 1000 + (tv.tv_usec + 999) / 1000, INT32_MAX));
  return -1;
}

IoResult<> poll_readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, ms);
    if (r > 0) return {};
    if (r == 0) return std::unexpected(io_error_from_errno(EAGAIN));
    if (errno != EINTR) return std::unexpected(io_error_from_errno(errno));
  }
}

IoResult<> wait_readable(int fd) { return poll_readable(fd, receive_timeout_ms(fd)); }

// One read of what is there (0 at the end of the stream), waiting for it as above.
IoResult<size_t> receive_plain(int fd, char* data, size_t len) {
  for (;;) {
    ssize_t n = ::recv(fd, data, len, MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(io_error_from_errno(errno));
    if (auto w = wait_readable(fd); !w) return std::unexpected(w.error());
  }
}

IoResult<Fd> new_socket() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(io_error_from_errno(errno));
  return Fd(fd);
}

}  // namespace

void widen_send_buffer(int fd, size_t bytes) {
  int size = static_cast<int>(std::min<size_t>(bytes, INT_MAX));
  if (fd >= 0) (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

IoResult<PeerCred> peer_cred(int fd) {
  ucred c{};
  socklen_t len = sizeof(c);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &len) != 0) return std::unexpected(io_error_from_errno(errno));
  return PeerCred{c.pid, c.uid, c.gid};
}

IoResult<> Stream::write_all(std::string_view bytes) { return send_parts(fd(), {bytes}); }
IoResult<> Stream::write_parts(std::string_view a, std::string_view b, std::string_view c) {
  return send_parts(fd(), {a, b, c});
}
IoResult<> Stream::read_exact(char* data, size_t len) {
  while (len > 0) {
    auto n = receive_plain(fd(), data, len);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return io_fail(IoKind::UnexpectedEof, "failed to fill whole buffer");
    data += *n;
    len -= *n;
  }
  return {};
}
IoResult<size_t> Stream::read_some(char* data, size_t len) { return receive_plain(fd(), data, len); }

std::pair<RecvHalf, SendHalf> Stream::split() && {
  auto fd = std::move(fd_);
  return {RecvHalf(fd), SendHalf(fd)};
}

namespace {
IoResult<> send_with_fd(int sock, std::string_view bytes, int pass);
}  // namespace

IoResult<> Stream::write_with_fd(std::string_view bytes, int pass) { return send_with_fd(fd(), bytes, pass); }
IoResult<> SendHalf::write_with_fd(std::string_view bytes, int pass) { return send_with_fd(fd(), bytes, pass); }

namespace {
IoResult<> send_with_fd(int sock, std::string_view bytes, int pass) {
  if (bytes.empty()) return io_fail(IoKind::InvalidInput, "a descriptor needs at least one byte to travel with");
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &pass, sizeof(int));
  ssize_t n;
  do n = ::sendmsg(sock, &m, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(io_error_from_errno(errno));
  // The descriptor went with the first byte; the rest is ordinary data.
  return fd_write_all(sock, bytes.data() + n, bytes.size() - static_cast<size_t>(n));
}
}  // namespace

IoResult<> RecvHalf::wait_readable() {
  if (wait_ms_ == -2) wait_ms_ = receive_timeout_ms(fd());
  return poll_readable(fd(), wait_ms_);
}

IoResult<bool> RecvHalf::wait_for(int ms) {
  if (ahead_from_ != ahead_to_) return true;
  auto w = poll_readable(fd(), std::max(ms, 0));
  if (!w) {
    if (w.error().kind == IoKind::WouldBlock || w.error().kind == IoKind::TimedOut) return false;
    return std::unexpected(w.error());
  }
  drained_ = false;  // found readable: the read that follows need not wait first
  return true;
}

IoResult<size_t> RecvHalf::receive(char* data, size_t len) {
  // A read that left the socket empty is most often followed by a wait (a request, then
  // its answer): the wait goes first instead of a read that finds nothing.
  if (std::exchange(drained_, false))
    if (auto w = wait_readable(); !w) return std::unexpected(w.error());
  for (;;) {
    iovec iov{data, len};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassed)];
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd(), &m, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(io_error_from_errno(errno));
      if (auto w = wait_readable(); !w) return std::unexpected(w.error());
      continue;
    }
    received_ += static_cast<uint64_t>(n);
    drained_ = static_cast<size_t>(n) < len;
    // The kernel ends a read with the bytes a descriptor came with: it belongs to the
    // frame that holds the read's last byte.
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int got = -1;
        std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        Fd owned(got);
        if (passed_.size() < kMaxPassed) passed_.push_back(Passed{received_ - (n > 0 ? 1 : 0), std::move(owned)});
      }
    }
    return static_cast<size_t>(n);
  }
}

IoResult<> RecvHalf::read_exact(char* data, size_t len) {
  while (len > 0) {
    auto n = read_some(data, len);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return io_fail(IoKind::UnexpectedEof, "failed to fill whole buffer");
    data += *n;
    len -= *n;
  }
  return {};
}

IoResult<size_t> RecvHalf::read_some(char* data, size_t len) {
  if (len == 0) return size_t{0};
  if (ahead_from_ == ahead_to_) {
    if (len >= kReadAhead) {
      auto n = receive(data, len);
      if (n) taken_ += *n;
      return n;
    }
    if (!ahead_) ahead_ = std::make_unique<char[]>(kReadAhead);
    ahead_from_ = ahead_to_ = 0;
    auto n = receive(ahead_.get(), kReadAhead);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return size_t{0};
    ahead_to_ = *n;
  }
  const size_t k = std::min(len, ahead_to_ - ahead_from_);
  std::memcpy(data, ahead_.get() + ahead_from_, k);
  ahead_from_ += k;
  taken_ += k;
  return k;
}

std::optional<Fd> RecvHalf::take_passed_fd() {
  if (passed_.empty() || passed_.front().at >= taken_) return std::nullopt;
  Fd f = std::move(passed_.front().fd);
  passed_.pop_front();
  return f;
}

void RecvHalf::drop_passed_fds() {
  while (!passed_.empty() && passed_.front().at < taken_) passed_.pop_front();
}

IoResult<> SendHalf::write_all(std::string_view bytes) { return send_parts(fd(), {bytes}); }
IoResult<> SendHalf::write_parts(std::string_view a, std::string_view b, std::string_view c) {
  return send_parts(fd(), {a, b, c});
}
IoResult<> SendHalf::write_parts_until(std::chrono::steady_clock::time_point deadline, std::string_view a,
                                       std::string_view b) {
  return send_parts(fd(), {a, b}, deadline);
}
IoResult<> SendHalf::write_gathered(std::span<const std::string_view> parts,
                                    std::optional<std::chrono::steady_clock::time_point> deadline) {
  return send_parts(fd(), parts, deadline);
}

IoResult<> SendHalf::write_gathered_now(std::span<const std::string_view> parts,
                                        std::chrono::steady_clock::time_point deadline) {
  return send_parts(fd(), parts, deadline, true);
}

IoResult<Stream> Listener::accept() {
  uid_t self = ::geteuid();
  for (;;) {
    int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A client that gave up while queued is no failure of the listener.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return std::unexpected(io_error_from_errno(errno));
    }
    Fd conn(fd);
    auto cred = peer_cred(conn.get());
    if (!cred || !peer_allowed(self, cred->uid)) continue;  // dropped unread
    return Stream(std::move(conn));
  }
}

IoResult<Listener> bind(std::string_view name) {
  auto addr = address_of(name);
  if (!addr) return std::unexpected(addr.error());
  auto fd = new_socket();
  if (!fd) return std::unexpected(fd.error());
  if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&addr->sun), addr->len) != 0)
    return std::unexpected(io_error_from_errno(errno));
  if (::listen(fd->get(), SOMAXCONN) != 0) return std::unexpected(io_error_from_errno(errno));
  return Listener(std::move(*fd));
}

IoResult<Stream> connect(std::string_view name, uid_t owner) {
  auto addr = address_of(name);
  if (!addr) return std::unexpected(addr.error());
  int raw = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (raw < 0) return std::unexpected(io_error_from_errno(errno));
  Fd fd(raw);
  // Non-blocking, so a listener whose queue is full (one that never accepts) cannot
  // hold the caller: a Unix connect then fails with EAGAIN instead of waiting.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CONNECT_WAIT_MS);
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr->sun), addr->len) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EISCONN) break;  // an interrupted attempt completed
    if (errno == EAGAIN && std::chrono::steady_clock::now() < deadline) {
      ::usleep(5000);
      continue;
    }
    if (errno == EAGAIN)
      return io_fail(IoKind::TimedOut, fmt::format("local socket {} does not take connections", name));
    return std::unexpected(io_error_from_errno(errno));
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return std::unexpected(io_error_from_errno(errno));
  auto cred = peer_cred(fd.get());
  if (!cred) return std::unexpected(cred.error());
  if (!peer_allowed(owner, cred->uid))
    return io_fail(IoKind::PermissionDenied, fmt::format("local socket {} is held by uid {}, not by uid {} or root",
                                                         name, cred->uid, owner));
  return Stream(std::move(fd));
}

IoResult<Stream> connect(std::string_view name) { return connect(name, ::geteuid()); }

}  // namespace qiv::local_socket
