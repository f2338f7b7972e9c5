// The shared writer over a non-blocking pipe, where the test can fill the far side and
// see exactly which bytes went out in which order.
#include "term/pty.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace qiv::term {
namespace {

bool writable(int fd) {
  pollfd pf{fd, POLLOUT, 0};
  return ::poll(&pf, 1, 0) == 1;
}

struct Pipe {
  Fd r, w;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = Fd(fds[0]);
    w = Fd(fds[1]);
    ::fcntl(w.get(), F_SETFL, ::fcntl(w.get(), F_GETFL) | O_NONBLOCK);
  }
  size_t buffered() const {
    int n = 0;
    ::ioctl(r.get(), FIONREAD, &n);
    return static_cast<size_t>(n);
  }
  size_t capacity() const { return static_cast<size_t>(::fcntl(w.get(), F_GETPIPE_SZ)); }
  std::string read_n(size_t n) {
    std::string out(n, '\0');
    EXPECT_TRUE(fd_read_exact(r.get(), out.data(), n).has_value());
    return out;
  }
};

TEST(PtyWriter, RepliesNeverWaitBehindABlockedInputAndNeverSplitIt) {
  Pipe p;
  size_t cap = p.capacity();
  int wfd = p.w.get();
  PtyWriter w(std::move(p.w));
  w.write_replies("R1");
  const std::string input(4 * cap, 'A');
  IoResult<> wrote;
  std::thread t([&] { wrote = w.write_input(input); });
  // Once the pipe is full the input writer waits for room, holding its piece open.
  while (writable(wfd)) std::this_thread::yield();
  w.write_replies("R2");  // returns at once; the reply waits for the piece to end
  EXPECT_FALSE(w.replies_stranded());
  std::string got = p.read_n(2 + input.size() + 2);
  t.join();
  ASSERT_TRUE(wrote.has_value());
  EXPECT_EQ(got, "R1" + input + "R2");
}

TEST(PtyWriter, RepliesThatFindThePipeFullWaitForRoom) {
  Pipe p;
  size_t cap = p.capacity();
  int wfd = p.w.get();
  PtyWriter w(std::move(p.w));
  std::string filler(cap, 'f');
  ASSERT_EQ(::write(wfd, filler.data(), filler.size()), static_cast<ssize_t>(cap));
  w.write_replies("R");
  EXPECT_TRUE(w.replies_stranded());
  EXPECT_EQ(p.read_n(cap), filler);
  w.flush_replies();
  EXPECT_FALSE(w.replies_stranded());
  EXPECT_EQ(p.read_n(1), "R");
  // Kept replies also go out ahead of the next piece of input.
  ASSERT_EQ(::write(wfd, filler.data(), filler.size()), static_cast<ssize_t>(cap));
  w.write_replies("S");
  std::thread t([&] { EXPECT_TRUE(w.write_input("in").has_value()); });
  EXPECT_EQ(p.read_n(cap + 3), filler + "Sin");
  t.join();
}

TEST(PtyWriter, KeptRepliesAreBounded) {
  Pipe p;
  size_t cap = p.capacity();
  int wfd = p.w.get();
  PtyWriter w(std::move(p.w));
  std::string filler(cap, 'f');
  ASSERT_EQ(::write(wfd, filler.data(), filler.size()), static_cast<ssize_t>(cap));
  std::string reply(6, 'r');
  for (size_t i = 0; i < 2 * PtyWriter::kMaxPendingReplies / reply.size(); ++i) w.write_replies(reply);
  p.read_n(cap);
  size_t total = 0;
  while (w.replies_stranded()) {
    w.flush_replies();
    size_t n = p.buffered();
    p.read_n(n);
    total += n;
  }
  EXPECT_LE(total, PtyWriter::kMaxPendingReplies);
  EXPECT_EQ(total % reply.size(), 0u);  // only whole replies are kept
}

}  // namespace
}  // namespace qiv::term
