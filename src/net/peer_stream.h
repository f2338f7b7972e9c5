// The small view of a peer connection that the pairing ceremony, the rendezvous probe
// and the seed-proof gate run over: bidirectional byte streams, opened or accepted on a
// connection. The QUIC endpoint's streams plug in behind it; so does a plain connected
// socket, which carries exactly one stream (loopback tools and tests).
//
// A connection's facts (the peer's endpoint id, the own id) are not asked of it: the
// callers pass them alongside, as the endpoint layer gives them.
//
// Streams block the calling thread; one side reads and writes strictly in turn, so a
// stream needs no locking of its own.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "platform/io.h"

namespace qiv::peerlink {

class Stream {
 public:
  virtual ~Stream() = default;
  virtual IoResult<> write_all(std::string_view bytes) = 0;
  // Up to len bytes as soon as any are there; 0 at the end of the stream.
  virtual IoResult<size_t> read_some(char* out, size_t len) = 0;
  // Ends the sending direction; the peer's reads then see the end of the stream.
  virtual IoResult<> finish() = 0;

  // Exactly len bytes; an early end is UnexpectedEof "failed to fill whole buffer".
  IoResult<> read_exact(char* out, size_t len);
};

class Conn {
 public:
  virtual ~Conn() = default;
  virtual IoResult<std::unique_ptr<Stream>> open_bi() = 0;
  // The next stream the peer opened.
  virtual IoResult<std::unique_ptr<Stream>> accept_bi() = 0;
};

// A connected stream socket (blocking); finish shuts down its write side.
class SocketStream final : public Stream {
 public:
  explicit SocketStream(Fd fd) : fd_(std::move(fd)) {}
  IoResult<> write_all(std::string_view bytes) override;
  IoResult<size_t> read_some(char* out, size_t len) override;
  IoResult<> finish() override;
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
};

// A connected socket seen as a connection of one stream: the first open_bi or accept_bi
// hands the socket out; a second one fails with ConnectionReset "no further stream".
class SocketConn final : public Conn {
 public:
  explicit SocketConn(Fd fd) : fd_(std::move(fd)) {}
  IoResult<std::unique_ptr<Stream>> open_bi() override { return take(); }
  IoResult<std::unique_ptr<Stream>> accept_bi() override { return take(); }

 private:
  IoResult<std::unique_ptr<Stream>> take();
  Fd fd_;
};

}  // namespace qiv::peerlink
