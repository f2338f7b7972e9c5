/*
 * Runs a byte stream over a connected socket, whose descriptor passes from the connection to the
 * one stream it hands out.
 */
#include "net/peer_stream.h"

#include <sys/socket.h>

#include <cerrno>

namespace qiv::peerlink {

IoResult<> Stream::read_exact(char* out, size_t len) {
  while (len > 0) {
    auto n = read_some(out, len);
    if (!n) return std::unexpected(n.error());
    // A read of 0 never shrinks len, so without this exit the loop would spin forever at the end
    // of the stream.
    if (*n == 0) return io_fail(IoKind::UnexpectedEof, "failed to fill whole buffer");
    out += *n;
    len -= *n;
  }
  return {};
}

IoResult<> SocketStream::write_all(std::string_view bytes) { return fd_write_all(fd_.get(), bytes.data(), bytes.size()); }

IoResult<size_t> SocketStream::read_some(char* out, size_t len) { return fd_read_some(fd_.get(), out, len); }

IoResult<> SocketStream::finish() {
  if (::shutdown(fd_.get(), SHUT_WR) != 0) return std::unexpected(io_error_from_errno(errno));
  return {};
}

IoResult<std::unique_ptr<Stream>> SocketConn::take() {
  if (!fd_) return io_fail(IoKind::ConnectionReset, "no further stream");
  // The move empties fd_, which makes the next call fail above.
  return std::make_unique<SocketStream>(std::move(fd_));
}

}  // namespace qiv::peerlink
