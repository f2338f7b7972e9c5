/*
 * Implements both ends of a one-shot readiness handshake over Unix datagram sockets. The waiting
 * end binds a randomly named abstract socket, then wait() reads datagrams until one holds the
 * ready line or the time runs out. The sending end picks a socket name up from the environment and
 * sends that line at most once. Both build their addresses with address_of.
 */
#include "daemon/local/ready_notice.h"

#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace qiv::daemon {
namespace {

struct Address {
  sockaddr_un sun{};
  socklen_t len = 0;
};

// "@name" is an abstract address, anything else a path; none when it does not fit.
std::optional<Address> address_of(std::string_view name) {
  Address a;
  a.sun.sun_family = AF_UNIX;
  // One byte stays free for a path's terminator, and abstract names share the limit: with the
  // 108-byte sun_path of Linux, 107 characters fit and 108 do not.
  if (name.empty() || name.size() >= sizeof(a.sun.sun_path)) return std::nullopt;
  std::memcpy(a.sun.sun_path, name.data(), name.size());
  if (name[0] == '@') a.sun.sun_path[0] = '\0';
  // An abstract name is exactly the bytes counted here, so a counted trailing zero would name
  // another socket: "@abc" adds 4 bytes, the path "/a/b" adds 5 with its terminator.
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '@' ? 0 : 1));
  return a;
}

// Compares whole lines, so "X=1\nREADY=1" matches and "READY=10" does not.
bool says_ready(std::string_view datagram) {
  size_t at = 0;
  while (at <= datagram.size()) {
    size_t end = datagram.find('\n', at);
    if (end == std::string_view::npos) end = datagram.size();
    if (datagram.substr(at, end - at) == "READY=1") return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

IoResult<ReadyWait> ReadyWait::open() {
  Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(io_error_from_errno(errno));
  // Each datagram then carries its sender's credentials, which the kernel fills in.
  const int on = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  for (int attempt = 0; attempt < 4; ++attempt) {
    // Straight from the kernel: the C++ random device would first probe the processor
    // for its own generator, and each probe is a trap to the hypervisor on a virtual
    // machine.
    uint32_t r[2] = {0, 0};
    if (::getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) return std::unexpected(io_error_from_errno(errno));
    std::string name = fmt::format("@qiv-daemon-ready-{}-{:08x}{:08x}", ::getpid(), r[0], r[1]);
    auto a = address_of(name);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a->sun), a->len) == 0) {
      ReadyWait w;
      w.fd_ = std::move(fd);
      w.notify_socket_ = std::move(name);
      return w;
    }
    // Only a name already in use is worth another random one; other bind errors are returned at
    // once.
    if (errno != EADDRINUSE) break;
  }
  return std::unexpected(io_error_from_errno(errno));
}

bool ReadyWait::wait(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    char buf[512];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec iov{buf, sizeof buf};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    // Reading comes before polling, so a notice already queued is taken even with a limit of zero.
    ssize_t n = ::recvmsg(fd_.get(), &m, MSG_CMSG_CLOEXEC);
    if (n >= 0) {
      if (!says_ready(std::string_view(buf, static_cast<size_t>(n)))) continue;
      vouched_ = false;
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS || c->cmsg_len < CMSG_LEN(sizeof(ucred)))
          continue;
        ucred who{};
        std::memcpy(&who, CMSG_DATA(c), sizeof who);
        // With expected_ still 0 the notice stays unvouched, so expect_from() must be called
        // before wait().
        vouched_ = expected_ > 0 && who.pid == expected_;
      }
      return true;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // Less than a whole millisecond left truncates to 0 and counts as expired.
    if (left.count() <= 0) return false;
    pollfd p{fd_.get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) return false;
  }
}

ReadyNotice ReadyNotice::take_from_environment() {
  ReadyNotice n;
  const std::string name(kNotifySocketEnv);
  // An empty value counts as unset, which leaves send() nothing to do.
  if (const char* v = std::getenv(name.c_str()); v && *v) n.target_ = v;
  ::unsetenv(name.c_str());
  return n;
}

void ReadyNotice::send() {
  if (!target_) return;
  auto a = address_of(*target_);
  target_.reset();
  if (!a) return;
  Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return;
  static constexpr char kReady[] = "READY=1\n";
  (void)::sendto(fd.get(), kReady, sizeof kReady - 1, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&a->sun),
                 a->len);
}

}  // namespace qiv::daemon
