#include "platform/local_socket.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qiv::local_socket {
namespace {

std::pair<Stream, Stream> connected_pair() {
  const std::string name = "qiv-test-fdpass-" + std::to_string(::getpid());
  auto l = local_socket::bind(name);
  EXPECT_TRUE(l) << l.error().message;
  Stream server;
  std::thread t([&] {
    auto s = l->accept();
    ASSERT_TRUE(s);
    server = std::move(*s);
  });
  auto c = local_socket::connect(name);
  t.join();
  EXPECT_TRUE(c);
  return {std::move(*c), std::move(server)};
}

TEST(LocalSocket, PartsArriveAsOneRunInOrder) {
  auto [client, server] = connected_pair();
  const std::string big(200'000, 'b');
  std::thread w([&] { ASSERT_TRUE(client.write_parts("head:", big, ":tail")); });
  std::string got(5 + big.size() + 5, '\0');
  ASSERT_TRUE(server.read_exact(got.data(), got.size()));
  w.join();
  EXPECT_EQ(got, "head:" + big + ":tail");
  ASSERT_TRUE(client.write_parts("", "x"));
  char c = 0;
  ASSERT_TRUE(server.read_exact(&c, 1));
  EXPECT_EQ(c, 'x');
}

// More pieces than one sendmsg takes, empty ones among them, with a short send when
// the socket is full.
TEST(LocalSocket, GatheredPiecesArriveAsOneRunInOrder) {
  auto [client, server] = connected_pair();
  auto [recv, send] = std::move(client).split();
  std::vector<std::string> pieces;
  std::string want;
  for (int i = 0; i < 3000; ++i) {
    pieces.push_back(i % 7 == 0 ? std::string() : std::string(size_t(i % 300), char('a' + i % 26)));
    want += pieces.back();
  }
  std::vector<std::string_view> views(pieces.begin(), pieces.end());
  std::thread w([&] { ASSERT_TRUE(send.write_gathered(views)); });
  std::string got(want.size(), '\0');
  ASSERT_TRUE(server.read_exact(got.data(), got.size()));
  w.join();
  EXPECT_EQ(got, want);
}

TEST(LocalSocket, ADescriptorTravelsWithTheBytesAndIsKeptUntilTaken) {
  auto [client, server] = connected_pair();
  char path[] = "/tmp/qiv-fdpass-XXXXXX";
  Fd file(::mkstemp(path));
  ASSERT_TRUE(file);
  ::unlink(path);
  ASSERT_TRUE(fd_write_all(file.get(), "the file's bytes", 16));
  ASSERT_TRUE(client.write_with_fd("head", file.get()));
  ASSERT_TRUE(client.write_all("tail"));
  auto [recv, send] = std::move(server).split();
  char buf[8] = {};
  ASSERT_TRUE(recv.read_exact(buf, 8));
  EXPECT_EQ(std::string(buf, 8), "headtail");
  auto got = recv.take_passed_fd();
  ASSERT_TRUE(got);
  char back[16] = {};
  EXPECT_EQ(::pread(got->get(), back, 16, 0), 16);
  EXPECT_EQ(std::string(back, 16), "the file's bytes");
  EXPECT_FALSE(recv.take_passed_fd());
  // Plain writes bring none; one dropped unread is closed.
  ASSERT_TRUE(client.write_with_fd("x", file.get()));
  ASSERT_TRUE(recv.read_exact(buf, 1));
  recv.drop_passed_fds();
  EXPECT_FALSE(recv.take_passed_fd());
  EXPECT_FALSE(client.write_with_fd("", file.get()));
}

// A short frame comes in with its length prefix in one read: once the prefix is read,
// nothing of the frame is left in the kernel. A read as large as the buffer goes
// straight to the caller, behind what was read ahead.
TEST(LocalSocket, AShortFrameIsReadWithItsPrefixInOneRead) {
  auto [client, server] = connected_pair();
  auto [recv, send] = std::move(server).split();
  const std::string body(100, 'b');
  ASSERT_TRUE(client.write_all(std::string("\0\0\0\x64", 4) + body));
  char head[4];
  ASSERT_TRUE(recv.read_exact(head, 4));
  int queued = -1;
  ASSERT_EQ(::ioctl(recv.fd(), FIONREAD, &queued), 0);
  EXPECT_EQ(queued, 0);
  std::string got(body.size(), '\0');
  ASSERT_TRUE(recv.read_exact(got.data(), got.size()));
  EXPECT_EQ(got, body);
  // A large read: the buffered start, then the rest as it comes.
  std::string large(3 * RecvHalf::kReadAhead + 5, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 13 % 251);
  std::thread writer([&, &c = client] { ASSERT_TRUE(c.write_all("xy" + large)); });
  char two[2];
  ASSERT_TRUE(recv.read_exact(two, 2));
  EXPECT_EQ(std::string(two, 2), "xy");
  std::string back(large.size(), '\0');
  ASSERT_TRUE(recv.read_exact(back.data(), back.size()));
  writer.join();
  EXPECT_EQ(back, large);
}

// A descriptor belongs to the frame it came with, even when a read took that frame in
// behind an earlier one: it is not there for the earlier frame, nor dropped with it.
TEST(LocalSocket, ADescriptorReadAheadWaitsForItsOwnFrame) {
  auto [client, server] = connected_pair();
  char path[] = "/tmp/qiv-fdpass-ahead-XXXXXX";
  Fd file(::mkstemp(path));
  ASSERT_TRUE(file);
  ::unlink(path);
  ASSERT_TRUE(client.write_all("aaaa"));
  ASSERT_TRUE(client.write_with_fd("bbbb", file.get()));
  ASSERT_TRUE(client.write_all("cccc"));
  auto [recv, send] = std::move(server).split();
  char buf[4];
  ASSERT_TRUE(recv.read_exact(buf, 4));
  EXPECT_EQ(std::string(buf, 4), "aaaa");
  EXPECT_FALSE(recv.take_passed_fd());
  recv.drop_passed_fds();  // the first frame's: none
  ASSERT_TRUE(recv.read_exact(buf, 4));
  EXPECT_EQ(std::string(buf, 4), "bbbb");
  auto got = recv.take_passed_fd();
  ASSERT_TRUE(got);
  struct stat a {}, b {};
  ASSERT_EQ(::fstat(got->get(), &a), 0);
  ASSERT_EQ(::fstat(file.get(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  ASSERT_TRUE(recv.read_exact(buf, 4));
  EXPECT_EQ(std::string(buf, 4), "cccc");
  EXPECT_FALSE(recv.take_passed_fd());
}

// The voluntary switches of the calling thread so far.
long own_switches() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return u.ru_nvcsw;
}

// Whether thread `tid` of this process sleeps.
bool sleeping(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

// A reader waiting on a connection that its own end writes flat out to a peer that
// reads it all: the room the peer makes does not wake the reader, only its input does.
// (A blocking read is woken each time the peer's reads make room again: here up to a
// hundred times.)
TEST(LocalSocket, AWaitingReadIsWokenByInputNotByRoomForWrites) {
  auto [client, server] = connected_pair();
  auto [recv, send] = std::move(server).split();
  std::atomic<pid_t> tid{0};
  long woken = -1;
  char got = 0;
  std::thread r([&] {
    const long before = own_switches();
    tid = ::gettid();
    ASSERT_TRUE(recv.read_exact(&got, 1));
    woken = own_switches() - before;
  });
  while (tid == 0 || !sleeping(tid)) std::this_thread::yield();
  const std::string flood(32 << 20, 'f');
  std::thread w([&] { ASSERT_TRUE(send.write_all(flood)); });
  std::string back(flood.size(), '\0');
  ASSERT_TRUE(client.read_exact(back.data(), back.size()));
  w.join();
  ASSERT_TRUE(client.write_all("x"));
  r.join();
  EXPECT_EQ(got, 'x');
  EXPECT_LT(woken, 5) << "woken " << woken;
  // The end of the stream still ends a waiting read.
  std::thread e([&] {
    char c = 0;
    auto n = recv.read_some(&c, 1);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
  });
  ::shutdown(client.fd(), SHUT_WR);
  e.join();
}

// A receive timeout set on the socket still bounds a read that waits.
TEST(LocalSocket, AReceiveTimeoutEndsAWaitingRead) {
  auto [client, server] = connected_pair();
  timeval tv{0, 20'000};
  ASSERT_EQ(::setsockopt(server.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  char c = 0;
  EXPECT_FALSE(server.read_exact(&c, 1));
  auto [recv, send] = std::move(server).split();
  EXPECT_FALSE(recv.read_some(&c, 1));
  // Input that is there is read at once.
  ASSERT_TRUE(client.write_all("y"));
  ASSERT_TRUE(recv.read_exact(&c, 1));
  EXPECT_EQ(c, 'y');
  // That read left the socket empty: the next one waits first, as bounded, and then
  // reads what came.
  EXPECT_FALSE(recv.read_some(&c, 1));
  ASSERT_TRUE(client.write_all("z"));
  ASSERT_TRUE(recv.read_exact(&c, 1));
  EXPECT_EQ(c, 'z');
}

}  // namespace
}  // namespace qiv::local_socket
