// Who is at the other end of a loopback TCP connection: the kernel knows the owner of
// every socket on the machine and tells it through the socket-diagnostics netlink
// interface (NETLINK_SOCK_DIAG, the uid that `ss -e` shows). A TCP listener on
// 127.0.0.1 is reachable by every local user; this is how it tells its own user's
// connections from anyone else's before it reads a byte of them.
#pragma once

#include <sys/types.h>

#include "platform/io.h"

namespace qiv::sockdiag {

// The uid that owns the connecting socket at the other end of `fd`, an accepted IPv4
// TCP connection whose peer is on this machine. NotFound when the kernel knows no such
// socket (its peer is gone, or it is not local); the system's error when the interface
// cannot be asked.
IoResult<uid_t> tcp_peer_uid(int fd);

}  // namespace qiv::sockdiag
