// The stream view over a chunked stream handle (the shape of the QUIC endpoint's
// streams): exact reads across chunk edges and the end of the stream, and the pairing
// frames running through it.
#include "net/peer_stream.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "loopback_pair.h"
#include "net/pair_frames.h"

namespace qiv::peerlink {
namespace {

// A handle that hands out at most three bytes per read, over a real socket.
struct Chunky {
  std::shared_ptr<Fd> fd;
  IoResult<std::string> read(size_t max) {
    std::string out(std::min<size_t>(max, 3), '\0');
    auto n = fd_read_some(fd->get(), out.data(), out.size());
    if (!n) return std::unexpected(n.error());
    out.resize(*n);
    return out;
  }
  IoResult<> write(std::string_view b) { return fd_write_all(fd->get(), b.data(), b.size()); }
  IoResult<> finish() {
    ::shutdown(fd->get(), SHUT_WR);
    return {};
  }
};

struct ChunkyConn {
  std::shared_ptr<Fd> fd;
  IoResult<Chunky> open_bi() { return Chunky{fd}; }
  IoResult<Chunky> accept_bi() { return Chunky{fd}; }
};

TEST(PeerStream, ChunkedStreamCarriesFrames) {
  auto [a, b] = testing_net::loopback_pair();
  ConnOf<ChunkyConn> left(ChunkyConn{std::make_shared<Fd>(std::move(a))});
  ConnOf<ChunkyConn> right(ChunkyConn{std::make_shared<Fd>(std::move(b))});
  auto w = left.open_bi().value();
  auto r = right.accept_bi().value();

  ASSERT_TRUE(pairing::pairing_frame_write(*w, pairing::encode_hello("a-longer-subnet-name", 9, std::nullopt)));
  ASSERT_TRUE(w->finish().has_value());
  auto f = pairing::pairing_frame_read(*r);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(std::get<pairing::frame::Hello>(*f).subnet, "a-longer-subnet-name");
  char c;
  auto end = r->read_exact(&c, 1);
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().kind, IoKind::UnexpectedEof);
}

}  // namespace
}  // namespace qiv::peerlink
