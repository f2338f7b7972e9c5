// Loopback TCP: the few socket operations of a listener on 127.0.0.1 and of a client that
// connects to one, with every wait bounded by a deadline so no peer can hold a caller.
//
// Every descriptor is close-on-exec; writes never raise SIGPIPE.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/io.h"

namespace qiv::tcp {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// A listening socket on 127.0.0.1 at a port the system picks, with the given backlog.
// Blocking; see set_nonblocking. The errors are the system's.
IoResult<Fd> listen_loopback(int backlog);
IoResult<> set_nonblocking(int fd, bool on);
// The local address of a bound socket as "127.0.0.1:<port>".
IoResult<std::string> local_address(int fd);

// Waits up to `wait` for fd to become readable; false when the wait expired, the fd
// reported something other than readable data, or the wait failed.
bool wait_readable(int fd, Millis wait);

// Accepts one pending connection (close-on-exec, blocking). WouldBlock when none is
// pending on a non-blocking listener.
IoResult<Fd> accept(int listen_fd);

// Parses "a.b.c.d:port" (IPv4 only: the channel is loopback); none otherwise.
struct Addr4 {
  uint32_t host_be = 0;  // network order
  uint16_t port = 0;
};
std::optional<Addr4> parse_addr(std::string_view text);

// Connects within `timeout`; TimedOut when it runs out.
IoResult<Fd> connect(const Addr4& addr, Millis timeout);

// Whole-buffer transfers that give up with TimedOut at `deadline`. Interrupted calls are
// retried; an early end of stream is UnexpectedEof "failed to fill whole buffer".
IoResult<> read_exact(int fd, char* data, size_t len, Clock::time_point deadline);
IoResult<> write_all(int fd, const char* data, size_t len, Clock::time_point deadline);
// The same for bytes that lie in several places, written in order as one stream and
// gathered by the kernel (no buffer of them all is made); empty parts are passed over.
IoResult<> write_all(int fd, std::span<const std::string_view> parts, Clock::time_point deadline);

}  // namespace qiv::tcp
