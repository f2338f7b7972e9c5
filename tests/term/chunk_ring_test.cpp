#include "term/chunk_ring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

namespace qiv::term {
namespace {

void put(ChunkRing& r, std::string_view bytes, bool wake = true, bool joined = false) {
  char* at = r.acquire();
  std::memcpy(at, bytes.data(), bytes.size());
  if (joined) {
    r.publish_joined(bytes.size(), wake);
  } else {
    r.publish(bytes.size(), wake);
  }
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

TEST(ChunkRing, JoinedPublishesFillEverySlotTheConsumerHasNotTaken) {
  ChunkRing r(4, 8);
  put(r, "a", true, true);
  auto held = r.take();
  ASSERT_TRUE(held);
  ASSERT_EQ(held->count, 1u);
  // Pieces of three while the consumer holds "a": every slot but the newest fills, so
  // six pieces go in (8 + 8 + 2 bytes) before the producer would wait for a slot, where
  // three took every slot. A piece split between two slots keeps its order.
  const std::string sent = "bcdefghijklmnopqrs";
  for (size_t i = 0; i < sent.size(); i += 3) put(r, sent.substr(i, 3), false, true);
  EXPECT_EQ(r.slot(held->first), "a");  // a taken slot is never joined
  r.release(1);
  auto s = r.take();
  ASSERT_TRUE(s);
  ASSERT_EQ(s->count, 3u);
  EXPECT_EQ(r.slot(s->first), "bcdefghi");
  EXPECT_EQ(r.slot(s->first + 1), "jklmnopq");
  EXPECT_EQ(r.slot(s->first + 2), "rs");
  r.release(3);
  // A piece that finds nothing waiting takes a slot of its own.
  put(r, "yz", true, true);
  s = r.take();
  ASSERT_TRUE(s);
  ASSERT_EQ(s->count, 1u);
  EXPECT_EQ(r.slot(s->first), "yz");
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
