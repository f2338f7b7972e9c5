#include "term/chunk_ring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

namespace qiv::term {
namespace {

void put(ChunkRing& r, std::string_view bytes, bool wake = true) {
  char* at = r.acquire();
  std::memcpy(at, bytes.data(), bytes.size());
  r.publish(bytes.size(), wake);
}

TEST(ChunkRing, TakesEveryPublishedSlotInOrderThenTheEnd) {
  ChunkRing r(4, 16);
  put(r, "one");
  put(r, "two", false);
  auto s = r.take();
  ASSERT_TRUE(s);
  ASSERT_EQ(s->count, 2u);
  EXPECT_EQ(r.slot(s->first), "one");
  EXPECT_EQ(r.slot(s->first + 1), "two");
  r.release(2);
  put(r, "three");
  r.finish();
  s = r.take();
  ASSERT_TRUE(s);
  ASSERT_EQ(s->count, 1u);
  EXPECT_EQ(r.slot(s->first), "three");
  r.release(1);
  EXPECT_FALSE(r.take());
}

TEST(ChunkRing, TakeAfterAPauseMayFindNothing) {
  ChunkRing r(2, 8);
  auto s = r.take_after(std::chrono::microseconds(1));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->count, 0u);
  put(r, "x", false);
  s = r.take_after(std::chrono::microseconds(1));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->count, 1u);
  r.release(1);
  r.finish();
  EXPECT_FALSE(r.take_after(std::chrono::microseconds(1)));
}

TEST(ChunkRing, AFullRingWaitsForARelease) {
  ChunkRing r(2, 8);
  put(r, "a", false);
  put(r, "b", false);
  std::thread producer([&] { put(r, "c"); });  // waits until a slot comes back
  auto s = r.take();
  ASSERT_TRUE(s);
  ASSERT_GE(s->count, 2u);
  EXPECT_EQ(r.slot(s->first), "a");
  r.release(s->count);
  producer.join();
  s = r.take();
  ASSERT_TRUE(s);
  EXPECT_EQ(r.slot(s->first + s->count - 1), "c");
}

TEST(ChunkRing, IdleOnlyWhileTheConsumerWaitsWithNothingLeft) {
  ChunkRing r(2, 8);
  EXPECT_FALSE(r.idle());  // no consumer waits yet
  std::thread consumer([&] {
    while (auto s = r.take()) r.release(s->count);
  });
  while (!r.idle()) std::this_thread::yield();
  put(r, "a");
  r.finish();
  consumer.join();
  EXPECT_FALSE(r.idle());
}

}  // namespace
}  // namespace qiv::term
