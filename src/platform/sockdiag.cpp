/*
 * Finds the user that owns the far end of a local IPv4 TCP connection by asking the kernel for
 * that end's own socket. A lookup sends one request over a netlink socket and reads datagrams
 * until one answers it, matching them by sequence number. The one-shot function takes both
 * addresses from the descriptor and opens a netlink socket for that call alone, while a kept
 * PeerLookup reuses its socket.
 */
#include "platform/sockdiag.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qiv::sockdiag {

IoResult<PeerLookup> PeerLookup::open() {
  int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return std::unexpected(io_error_from_errno(errno));
  PeerLookup l;
  l.nl_ = Fd(nl);
  return l;
}

IoResult<uid_t> tcp_peer_uid(int fd) {
  sockaddr_in self{}, peer{};
  socklen_t len = sizeof self;
  // An IPv6 address is cut to fit sockaddr_in, but its family still comes through, so peer_uid()
  // refuses it.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0) return std::unexpected(io_error_from_errno(errno));
  len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return std::unexpected(io_error_from_errno(errno));
  auto lookup = PeerLookup::open();
  if (!lookup) return std::unexpected(lookup.error());
  return lookup->peer_uid(self, peer);
}

// Lookups on one object must not overlap: they share seq_ and the socket, so one could read and
// drop the other's answer.
IoResult<uid_t> PeerLookup::peer_uid(const sockaddr_in& self, const sockaddr_in& peer) {
  if (self.sin_family != AF_INET || peer.sin_family != AF_INET)
    return io_fail(IoKind::InvalidInput, "not an IPv4 TCP connection");
  const int nl = nl_.get();
  ++seq_;

  // One exact lookup (no dump): the socket whose own end is the peer's address and
  // whose remote end is ours.
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST;
  ask.head.nlmsg_seq = seq_;
  ask.req.sdiag_family = AF_INET;
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = ~0u;
  // The ends are swapped because the question is about the peer's socket: for a client at port
  // 50000 connected to our port 8000, the source port is 50000 and the destination 8000. Ports and
  // addresses stay in network byte order throughout.
  ask.req.id.idiag_sport = peer.sin_port;
  ask.req.id.idiag_dport = self.sin_port;
  ask.req.id.idiag_src[0] = peer.sin_addr.s_addr;
  ask.req.id.idiag_dst[0] = self.sin_addr.s_addr;
  // No cookie is known for the peer's socket, so the kernel is told to match on addresses and
  // ports alone.
  ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  while ((sent = ::sendto(nl, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel)) < 0 &&
         errno == EINTR) {
  }
  if (sent < 0) return std::unexpected(io_error_from_errno(errno));

  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    ssize_t n;
    while ((n = ::recv(nl, buf, sizeof buf, 0)) < 0 && errno == EINTR) {
    }
    if (n < 0) return std::unexpected(io_error_from_errno(errno));
    int left = static_cast<int>(n);
    auto* first = reinterpret_cast<nlmsghdr*>(buf);
    // The socket is kept from lookup to lookup: an answer to an earlier request (one whose
    // reading failed) is passed over.
    if (NLMSG_OK(first, left) && first->nlmsg_seq != seq_) continue;
    for (auto* h = first; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
        // Netlink carries errors as negative errno values. Zero is a bare acknowledgement, which
        // names no socket and so counts as not found too.
        int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        if (err == ENOENT || err == 0) return io_fail(IoKind::NotFound, "the connecting socket is gone");
        return std::unexpected(io_error_from_errno(err));
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // The answer must be the socket asked for, not a listener that matched the ports.
      if (msg->id.idiag_sport != peer.sin_port || msg->id.idiag_dport != self.sin_port ||
          msg->id.idiag_src[0] != peer.sin_addr.s_addr || msg->id.idiag_dst[0] != self.sin_addr.s_addr)
        return io_fail(IoKind::NotFound, "the connecting socket is gone");
      return static_cast<uid_t>(msg->idiag_uid);
    }
    // Reached when the datagram held no usable message, such as one too short for its type; the
    // lookup fails here instead of waiting for another.
    return io_fail(IoKind::InvalidData, "socket diagnostics gave no answer");
  }
}

}  // namespace qiv::sockdiag
