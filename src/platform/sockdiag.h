// Who is at the other end of a loopback TCP connection: the kernel knows the owner of
// every socket on the machine and tells it through the socket-diagnostics netlink
// interface (NETLINK_SOCK_DIAG, the uid that `ss -e` shows). A TCP listener on
// 127.0.0.1 is reachable by every local user; this is how it tells its own user's
// connections from anyone else's before it reads a byte of them.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>

#include "platform/io.h"

namespace qiv::sockdiag {

// The uid that owns the connecting socket at the other end of `fd`, an accepted IPv4
// TCP connection whose peer is on this machine. NotFound when the kernel knows no such
// socket (its peer is gone, or it is not local); the system's error when the interface
// cannot be asked.
IoResult<uid_t> tcp_peer_uid(int fd);

// The same lookup over one netlink socket kept open, for a listener that asks for every
// connection it accepts: two system calls a lookup instead of six. `self` is the
// accepted connection's own address (the listener's), `peer` the address accept gave.
class PeerLookup {
 public:
  static IoResult<PeerLookup> open();
  IoResult<uid_t> peer_uid(const sockaddr_in& self, const sockaddr_in& peer);

 private:
  PeerLookup() = default;
  Fd nl_;
  uint32_t seq_ = 0;
};

}  // namespace qiv::sockdiag
