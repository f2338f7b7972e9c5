#include "platform/tcp.h"

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace qiv {
namespace {

using namespace std::chrono_literals;

struct Pair {
  Fd client, server;
};

Pair connected() {
  Pair p;
  auto listener = tcp::listen_loopback(4);
  EXPECT_TRUE(listener);
  if (!listener) return p;
  auto where = tcp::local_address(listener->get());
  auto addr = where ? tcp::parse_addr(*where) : std::nullopt;
  EXPECT_TRUE(addr);
  if (!addr) return p;
  auto c = tcp::connect(*addr, 5s);
  EXPECT_TRUE(c);
  auto s = tcp::accept(listener->get());
  EXPECT_TRUE(s);
  if (c) p.client = std::move(*c);
  if (s) p.server = std::move(*s);
  return p;
}

// A write that finds the socket's buffer full waits for room and goes on: the bytes
// arrive whole and in order, however small the buffer.
TEST(TcpWriteAll, AWriteLargerThanTheSocketTakesWaitsForRoomAndArrivesWhole) {
  auto p = connected();
  ASSERT_TRUE(p.client && p.server);
  int small = 4096;
  ASSERT_EQ(::setsockopt(p.client.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  std::string bytes(4 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
  std::string got(bytes.size(), '\0');
  std::thread reader([&] {
    std::this_thread::sleep_for(50ms);  // the writer meets a full buffer first
    ASSERT_TRUE(tcp::read_exact(p.server.get(), got.data(), got.size(), tcp::Clock::now() + 20s));
  });
  auto wrote = tcp::write_all(p.client.get(), bytes.data(), bytes.size(), tcp::Clock::now() + 20s);
  reader.join();
  ASSERT_TRUE(wrote) << wrote.error().message;
  EXPECT_TRUE(got == bytes);
}

// Parts from several places arrive as one stream in their order, through a buffer so
// small that writes end inside a part and on a part's edge; empty parts are nothing.
TEST(TcpWriteAll, PartsFromSeveralPlacesArriveInOrderThoughWritesEndInsideThem) {
  auto p = connected();
  ASSERT_TRUE(p.client && p.server);
  int small = 4096;
  ASSERT_EQ(::setsockopt(p.client.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  std::string head = "head:", body(3 << 20, '\0'), tail(17, 't');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 13 + i / 1000);
  const std::string_view parts[] = {head, "", body, tail, ""};
  const std::string want = head + body + tail;
  std::string got(want.size(), '\0');
  std::thread reader([&] {
    std::this_thread::sleep_for(50ms);  // the writer meets a full buffer first
    ASSERT_TRUE(tcp::read_exact(p.server.get(), got.data(), got.size(), tcp::Clock::now() + 20s));
  });
  auto wrote = tcp::write_all(p.client.get(), parts, tcp::Clock::now() + 20s);
  reader.join();
  ASSERT_TRUE(wrote) << wrote.error().message;
  EXPECT_TRUE(got == want);
  // Nothing at all to write is done at once.
  const std::string_view none[] = {"", ""};
  EXPECT_TRUE(tcp::write_all(p.client.get(), none, tcp::Clock::now() + 1s));
}

// Nobody reads: the write gives up at its deadline with TimedOut; a peer gone fails it.
TEST(TcpWriteAll, AWriteNobodyReadsTimesOutAndOneToAClosedPeerFails) {
  auto p = connected();
  ASSERT_TRUE(p.client && p.server);
  std::string bytes(16 << 20, 'x');
  auto stuck = tcp::write_all(p.client.get(), bytes.data(), bytes.size(), tcp::Clock::now() + 200ms);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().kind, IoKind::TimedOut);

  auto q = connected();
  ASSERT_TRUE(q.client && q.server);
  q.server = Fd();
  std::this_thread::sleep_for(20ms);
  IoResult<> gone;
  for (int i = 0; i < 100 && gone; ++i) gone = tcp::write_all(q.client.get(), "x", 1, tcp::Clock::now() + 1s);
  EXPECT_FALSE(gone);
}

}  // namespace
}  // namespace qiv
