#include "platform/io.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qiv {
namespace {

// Both ends of a pipe or of a Unix stream socket pair: [0] read, [1] written.
std::pair<Fd, Fd> channel(bool socket) {
  int fds[2];
  if (socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) : ::pipe2(fds, O_CLOEXEC)) return {};
  return {Fd(fds[0]), Fd(fds[1])};
}

std::string read_to_end(int fd) {
  std::string got;
  char buf[65536];
  for (;;) {
    auto n = fd_read_some(fd, buf, sizeof buf);
    if (!n || *n == 0) return got;
    got.append(buf, *n);
  }
}

TEST(FdWriteParts, EveryPartArrivesInOrderThroughShortWritesAndPastTheGatherLimit) {
  struct Case {
    const char* name;
    size_t parts, part_len;
  };
  // Many short parts (more than one call gathers), parts larger than the channel's
  // buffer (each write takes part of one), and empty parts between them.
  const Case cases[] = {{"many short", 3000, 7}, {"larger than the buffer", 5, 300'000}, {"one", 1, 10}};
  for (bool socket : {false, true})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (socket ? " on a socket" : " on a pipe"));
      std::vector<std::string> owned;
      std::string want;
      for (size_t i = 0; i < c.parts; ++i) {
        owned.emplace_back(c.part_len, char('a' + i % 26));
        owned.back()[0] = char('0' + i % 10);
        want += owned.back();
        owned.emplace_back();  // an empty part
      }
      std::vector<std::string_view> parts(owned.begin(), owned.end());
      auto [r, w] = channel(socket);
      ASSERT_TRUE(r && w);
      std::string got;
      std::thread reader([&, fd = r.get()] { got = read_to_end(fd); });
      EXPECT_TRUE(fd_write_parts(w.get(), parts));
      w.reset();
      reader.join();
      EXPECT_EQ(got.size(), want.size());
      EXPECT_TRUE(got == want);
    }
}

TEST(FdWriteParts, ASocketWhoseReaderIsGoneIsABrokenPipeNotASignal) {
  auto [r, w] = channel(true);
  ASSERT_TRUE(r && w);
  r.reset();
  const std::string part(100, 'x');
  const std::vector<std::string_view> parts{part, part};
  auto sent = fd_write_parts(w.get(), parts);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, IoKind::BrokenPipe);
}

TEST(FdWriteParts, NothingToWriteIsDone) {
  auto [r, w] = channel(false);
  const std::vector<std::string_view> none, empty{"", ""};
  EXPECT_TRUE(fd_write_parts(w.get(), none));
  EXPECT_TRUE(fd_write_parts(w.get(), empty));
}

// A pipe is widened towards what is asked, never narrowed; anything else is left alone.
TEST(FdWidenPipe, APipeGrowsAndNeverShrinksAndNoPipeIsLeftAlone) {
  auto [r, w] = channel(false);
  ASSERT_TRUE(r && w);
  constexpr size_t kMiB = size_t{1} << 20;
  EXPECT_EQ(fd_widen_pipe(w.get(), kMiB), kMiB);
  EXPECT_EQ(::fcntl(r.get(), F_GETPIPE_SZ), int(kMiB));  // one pipe: both ends see it
  EXPECT_EQ(fd_widen_pipe(w.get(), 4096), kMiB);
  EXPECT_EQ(::fcntl(w.get(), F_GETPIPE_SZ), int(kMiB));
  // What the widened pipe takes without a reader: a megabyte in one write.
  const std::string mib(kMiB, 'x');
  ASSERT_EQ(::fcntl(w.get(), F_SETFL, O_NONBLOCK), 0);
  EXPECT_EQ(::write(w.get(), mib.data(), mib.size()), ssize_t(kMiB));
  auto [sr, sw] = channel(true);
  ASSERT_TRUE(sr && sw);
  EXPECT_EQ(fd_widen_pipe(sw.get(), kMiB), 0u);
  EXPECT_EQ(fd_widen_pipe(-1, kMiB), 0u);
}

}  // namespace
}  // namespace qiv
