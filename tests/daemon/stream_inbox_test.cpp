#include "daemon/broker/stream_inbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "daemon/local/msg.h"

namespace qiv::broker {
namespace {

using namespace std::chrono_literals;

std::string joined(const SharedBytes& b) {
  std::string out;
  b.each_part([&](std::string_view p) { out.append(p); });
  return out;
}

TEST(StreamInbox, AReaderTakesEverythingPutInOrderAndEventsPassTheBound) {
  StreamInbox box(8);
  ASSERT_TRUE(box.put_data(7, 0, SharedBytes(std::string("0123456789"))));  // larger than the bound: an empty box takes it
  ASSERT_TRUE(box.put_event(msg::net_stream_eof_envelope(7, 1)));          // events are never held back
  std::deque<StreamInbox::Item> got;
  ASSERT_TRUE(box.take(got, 0ms));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].stream_id, 7u);
  EXPECT_EQ(joined(got[0].data), "0123456789");
  ASSERT_TRUE(got[1].event);
  EXPECT_EQ(got[1].event->kind, "net-stream-eof");
  got.clear();
  auto none = box.take(got, 0ms);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, IoKind::TimedOut);
}

// As a socket's send buffer: a writer past the bound waits until the reader takes, and
// one whose reader takes nothing by its deadline finds the inbox closed, the reader
// still getting what came before.
TEST(StreamInbox, AWriterPastTheBoundWaitsForTheReaderOrItsDeadline) {
  StreamInbox box(4);
  ASSERT_TRUE(box.put_data(1, 0, SharedBytes(std::string("abcd"))));
  std::atomic<bool> put{false};
  std::thread writer([&] {
    EXPECT_TRUE(box.put_data(1, 1, SharedBytes(std::string("efgh"))));
    put = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(put.load()) << "the bound holds the second chunk back";
  std::deque<StreamInbox::Item> got;
  ASSERT_TRUE(box.take(got));
  std::string all;
  while (all.size() < 8) {
    for (auto& it : got) all += joined(it.data);
    got.clear();
    if (all.size() < 8) ASSERT_TRUE(box.take(got, 10s));
  }
  writer.join();
  EXPECT_EQ(all, "abcdefgh");

  auto late = box.put_data(1, 2, SharedBytes(std::string("ijkl")), std::chrono::steady_clock::now());
  EXPECT_TRUE(late);  // room: no wait
  auto cut = box.put_data(1, 3, SharedBytes(std::string("mnop")), std::chrono::steady_clock::now() + 20ms);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, IoKind::TimedOut);
  ASSERT_TRUE(box.take(got, 0ms));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(joined(got[0].data), "ijkl");
  got.clear();
  auto end = box.take(got, 0ms);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind, IoKind::UnexpectedEof);
  EXPECT_EQ(box.put_event(msg::net_stream_eof_envelope(1, 4)).error().kind, IoKind::BrokenPipe);
}

// A reader that goes away closes the inbox: a writer waiting for room returns at once.
TEST(StreamInbox, ClosingWakesAWaitingWriterAndTheHandleSaysWhatItTakes) {
  auto box = std::make_shared<StreamInbox>(2);
  ASSERT_TRUE(box->put_data(1, 0, SharedBytes(std::string("ab"))));
  std::thread writer([&] {
    auto r = box->put_data(1, 1, SharedBytes(std::string("cd")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoKind::BrokenPipe);
  });
  std::this_thread::sleep_for(20ms);
  auto conn = StreamInbox::conn(box);
  EXPECT_EQ(conn->inbox(), box.get());
  EXPECT_EQ(conn->write_parts("head", "rest").error().kind, IoKind::InvalidInput);
  conn->shut_down();
  writer.join();
}

TEST(SharedBytesShare, ASharedCopyHoldsTheSameBufferNotACopy) {
  SharedBytes b(std::string(1 << 16, 'x'));
  b.share();
  SharedBytes copy = b;
  std::vector<std::string_view> mine, theirs;
  b.views(mine);
  copy.views(theirs);
  ASSERT_EQ(mine.size(), 1u);
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(mine[0].data(), theirs[0].data());
  EXPECT_EQ(copy.size(), size_t{1} << 16);
  // Own bytes around borrowed ones keep their order.
  auto owner = std::make_shared<const std::string>("--mid--");
  SharedBytes mixed;
  mixed.append("head:");
  mixed.append_shared(owner, std::string_view(*owner).substr(2, 3));
  mixed.append(":tail");
  mixed.share();
  mixed.append("!");
  EXPECT_EQ(joined(mixed), "head:mid:tail!");
  EXPECT_EQ(mixed.size(), 14u);
}

}  // namespace
}  // namespace qiv::broker
