/*
 * Checks that a channel keeps the order of its items, hands out what is queued before it reports
 * Closed, and gives an item back when no receiver is left. Each copy of tx counts as a sender, so
 * closing takes the last reset.
 */
#include "platform/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace qiv::channel {
namespace {

using namespace std::chrono_literals;

TEST(Channel, ItemsArriveInOrderAndSurviveTheLastSender) {
  auto [tx, rx] = make<int>();
  auto tx2 = tx;
  tx.send(1);
  tx2.send(2);
  tx.reset();
  tx2.reset();
  EXPECT_EQ(rx.recv(), 1);
  auto second = rx.recv_timeout(1h);
  ASSERT_TRUE(std::holds_alternative<int>(second));
  EXPECT_EQ(std::get<int>(second), 2);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(std::get<RecvError>(rx.recv_timeout(1h)), RecvError::Closed);
}

TEST(Channel, TimedReceiveTellsTimeOutFromClosed) {
  auto [tx, rx] = make<std::string>();
  EXPECT_EQ(std::get<RecvError>(rx.recv_timeout(1ms)), RecvError::TimedOut);
  // try_recv does not wait, yet it too says TimedOut for a channel that is empty but still open.
  EXPECT_EQ(std::get<RecvError>(rx.try_recv()), RecvError::TimedOut);
  tx.reset();
  EXPECT_EQ(std::get<RecvError>(rx.recv_timeout(1ms)), RecvError::Closed);
  EXPECT_EQ(std::get<RecvError>(rx.try_recv()), RecvError::Closed);
}

TEST(Channel, AWaitingReceiverWakesWhenTheLastSenderLeavesFromAnotherThread) {
  auto [tx, rx] = make<int>();
  std::thread t([tx = std::move(tx)]() mutable {
    tx.send(7);
    tx.reset();
  });
  EXPECT_EQ(rx.recv(), 7);
  // With an hour's limit, a missed wake-up would stall the test instead of passing as a time-out.
  EXPECT_EQ(std::get<RecvError>(rx.recv_timeout(1h)), RecvError::Closed);
  t.join();
}

TEST(Channel, SendAfterTheReceiverIsGoneHandsTheItemBack) {
  auto [tx, rx] = make<int>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.receiver_alive());
  EXPECT_EQ(tx.send(5), 5);
}

}  // namespace
}  // namespace qiv::channel
