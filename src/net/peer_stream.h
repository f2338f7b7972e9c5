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

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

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
  // write_all, then finish. A transport that can queue the end with the last bytes
  // does, so a peer that closes as soon as it has read them cannot fail the finish.
  virtual IoResult<> write_and_finish(std::string_view bytes) {
    if (auto w = write_all(bytes); !w) return w;
    return finish();
  }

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

// Any stream handle whose read(max) gives up to max bytes (empty at the end),
// write(bytes) queues them all and finish() ends the sending direction, each with an
// IoResult: the shape of the QUIC endpoint's streams.
template <class S>
concept ChunkStream = requires(S& s, std::string_view b, size_t max) {
  { s.read(max) } -> std::same_as<IoResult<std::string>>;
  { s.write(b) } -> std::same_as<IoResult<>>;
  { s.finish() } -> std::same_as<IoResult<>>;
};

template <ChunkStream S>
class StreamOf final : public Stream {
 public:
  explicit StreamOf(S s) : s_(std::move(s)) {}
  IoResult<> write_all(std::string_view bytes) override { return s_.write(bytes); }
  IoResult<size_t> read_some(char* out, size_t len) override {
    if (held_.empty()) {
      auto got = s_.read(len);
      if (!got) return std::unexpected(got.error());
      held_ = std::move(*got);
      at_ = 0;
    }
    const size_t n = std::min(len, held_.size() - at_);
    std::memcpy(out, held_.data() + at_, n);
    at_ += n;
    if (at_ == held_.size()) held_.clear();
    return n;
  }
  IoResult<> finish() override { return s_.finish(); }
  IoResult<> write_and_finish(std::string_view bytes) override {
    if constexpr (requires { { s_.write_and_finish(bytes) } -> std::same_as<IoResult<>>; })
      return s_.write_and_finish(bytes);
    else
      return Stream::write_and_finish(bytes);
  }

 private:
  S s_;
  std::string held_;  // bytes read but not yet handed out
  size_t at_ = 0;
};

// Any connection handle whose open_bi() and accept_bi() give such streams.
template <class C>
class ConnOf final : public Conn {
 public:
  explicit ConnOf(C c) : c_(std::move(c)) {}
  IoResult<std::unique_ptr<Stream>> open_bi() override { return wrap(c_.open_bi()); }
  IoResult<std::unique_ptr<Stream>> accept_bi() override { return wrap(c_.accept_bi()); }
  C& handle() { return c_; }

 private:
  template <class R>
  static IoResult<std::unique_ptr<Stream>> wrap(R opened) {
    if (!opened) return std::unexpected(opened.error());
    return std::make_unique<StreamOf<typename R::value_type>>(std::move(*opened));
  }
  C c_;
};

}  // namespace qiv::peerlink
