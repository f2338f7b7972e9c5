#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "msg/frame.h"
#include "msg/handoff.h"
#include "msg/send.h"
#include "platform/io.h"
#include "platform/tcp.h"
#include "store/liveregistry.h"
#include "testutil.h"

namespace qiv::msg {
namespace {

namespace fs = std::filesystem;

// What a listener does while a frame is still being written to it, after its first
// bytes came: it speaks once, then again (a second edge for the hand-off's thread).
enum class Then { kSpeaks, kHangsUp, kResets };
struct MidWriteCase {
  const char* name;
  char first;   // the byte it sends first
  Then then;    // what follows, a moment later
  bool acked;   // what the hand-off is told
};

// Many callers hand off large frames at once to a listener that answers before the frame
// is whole, twice over: each answer wakes the hand-off's thread while the caller still
// writes. The caller owns its connection until its write is over, however many times the
// connection wakes the thread meanwhile; only then is the answer read and told. (Taken
// from under its writer, the connection was closed and freed mid-write.)
TEST(Handoff, AnswersThatComeWhileTheFrameIsWrittenWaitForTheWritersEnd) {
  const MidWriteCase cases[] = {
      {"junk, then more junk", 'x', Then::kSpeaks, false},
      {"an early answer, then a hang-up", ACK, Then::kHangsUp, true},
      {"junk, then a reset", 'x', Then::kResets, false},
  };
  constexpr int kCallers = 8;
  // More than the kernel holds for a listener that does not read.
  const std::string body(6 << 20, 'b');
  const std::string id(MSG_ID_LEN, 'i');
  const size_t frame_len = frame_with_id("north", body, id).size();
  auto soon = [] { return tcp::Clock::now() + std::chrono::seconds(10); };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    qiv::testing::TempDir dir;
    const fs::path root = dir.path() / "ulkery";
    fs::create_directories(root / "agent-1");
    qiv::testing::write_file(
        root / "agent-1" / "info.json",
        fmt::format(R"({{"id":"agent-1","started":"0","pid":{},"session_id":"s","state":"live_agent"}})", ::getpid()));
    auto server = tcp::listen_loopback(kCallers);
    ASSERT_TRUE(server);
    const int small = 4096;
    ASSERT_EQ(::setsockopt(server->get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    ASSERT_TRUE(liveregistry::register_agent("agent-1", *tcp::local_address(server->get()), root));
    auto pipe = HandoffPipe::start();
    ASSERT_TRUE(pipe);

    std::vector<std::thread> listeners;
    std::thread acceptor([&] {
      for (int i = 0; i < kCallers; ++i) {
        auto conn = tcp::accept(server->get());
        if (!conn) return ADD_FAILURE() << conn.error().message;
        listeners.emplace_back([&, fd = std::make_shared<Fd>(std::move(*conn))] {
          std::string got(frame_len, '\0');
          // Its writer is under way.
          ASSERT_TRUE(tcp::read_exact(fd->get(), got.data(), 1, soon()));
          ASSERT_TRUE(tcp::write_all(fd->get(), &tc.first, 1, soon()));
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          if (tc.then == Then::kResets) {
            const linger hard{1, 0};
            ASSERT_EQ(::setsockopt(fd->get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
            fd->reset();
            return;
          }
          if (tc.then == Then::kSpeaks) {
            const char more = 'y';
            ASSERT_TRUE(tcp::write_all(fd->get(), &more, 1, soon()));
          } else {
            ASSERT_EQ(::shutdown(fd->get(), SHUT_WR), 0);
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          // The rest of the frame, then the caller's end.
          EXPECT_TRUE(tcp::read_exact(fd->get(), got.data() + 1, frame_len - 1, soon()));
          char stray;
          (void)tcp::read_exact(fd->get(), &stray, 1, soon());
        });
      }
    });
    std::atomic<int> told_true{0}, told_false{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i)
      callers.emplace_back([&] {
        std::promise<bool> told;
        auto answer = told.get_future();
        pipe->send(root, "agent-1", "north", body, id, [&told](bool ok) { told.set_value(ok); });
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        (answer.get() ? told_true : told_false).fetch_add(1);
      });
    for (auto& c : callers) c.join();
    pipe.reset();  // closes the kept connections: the listeners see their callers end
    acceptor.join();
    for (auto& l : listeners) l.join();
    EXPECT_EQ(told_true.load(), tc.acked ? kCallers : 0);
    EXPECT_EQ(told_false.load(), tc.acked ? 0 : kCallers);
  }
}

}  // namespace
}  // namespace qiv::msg
