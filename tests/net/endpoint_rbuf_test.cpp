#include "net/endpoint_rbuf.h"

#include <gtest/gtest.h>

#include <string>

namespace qiv::endpoint::detail {
namespace {

std::string bytes(size_t n, size_t from = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((from + i) * 7 % 251);
  return s;
}

void append(RecvBuffer& b, const std::string& s) { rbuf_append(b, reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

TEST(RecvBuffer, ReadsTakeBytesInOrderUpToTheirMax) {
  RecvBuffer b;
  const std::string all = bytes(300000);
  rbuf_expect(b, 100000);
  for (size_t at = 0; at < all.size(); at += 1452) append(b, all.substr(at, 1452));
  EXPECT_EQ(b.unread, all.size());
  std::string got;
  for (size_t max : {1, 100000, 7, 65536, 100000, 500000}) {
    std::string r = rbuf_take(b, max);
    EXPECT_EQ(r.size(), std::min(max, all.size() - got.size()));
    got += r;
  }
  EXPECT_EQ(got, all);
  EXPECT_EQ(b.unread, 0u);
  EXPECT_TRUE(rbuf_take(b, 10).empty());
}

TEST(RecvBuffer, AWholeChunkGoesToTheReadItself) {
  RecvBuffer b;
  rbuf_expect(b, 1 << 20);
  const std::string first = bytes(1 << 20), second = bytes(5000, 1 << 20);
  append(b, first);
  const char* chunk = b.chunks.front().data();
  append(b, second);  // past the first chunk's room: a second chunk
  EXPECT_EQ(b.chunks.size(), 2u);
  std::string r = rbuf_take(b, 1 << 20);
  EXPECT_EQ(r.data(), chunk);  // handed over, not copied
  EXPECT_EQ(r, first);
  EXPECT_EQ(rbuf_take(b, 1 << 20), second);
}

TEST(RecvBuffer, AMostlyEmptyChunkIsCopiedAndKept) {
  RecvBuffer b;
  rbuf_expect(b, 1 << 20);
  append(b, bytes(1 << 20));  // a full chunk: later ones start with its room
  EXPECT_EQ(rbuf_take(b, 1 << 20), bytes(1 << 20));
  append(b, bytes(20000));
  const char* chunk = b.chunks.front().data();
  std::string r = rbuf_take(b, 1 << 20);
  EXPECT_EQ(r, bytes(20000));
  EXPECT_NE(r.data(), chunk);
  EXPECT_LT(r.capacity(), size_t{1 << 20});
  append(b, bytes(300000, 20000));  // fills the kept chunk: handed over whole
  r = rbuf_take(b, 1 << 20);
  EXPECT_EQ(r, bytes(300000, 20000));
  EXPECT_EQ(r.data(), chunk);
}

// A short answer to a stream whose reader waits with a large read takes about what it
// needs, not the read's whole size.
TEST(RecvBuffer, AStreamsFirstChunkIsSizedToWhatArrives) {
  RecvBuffer b;
  rbuf_expect(b, 65536);
  append(b, bytes(100));
  ASSERT_EQ(b.chunks.size(), 1u);
  EXPECT_LT(b.chunks.front().capacity(), size_t{4096});
  EXPECT_EQ(rbuf_take(b, 65536), bytes(100));
  // A larger first arrival gets its own size, within the read's.
  RecvBuffer c;
  rbuf_expect(c, 65536);
  append(c, bytes(30000));
  EXPECT_GE(c.chunks.front().capacity(), size_t{30000});
  EXPECT_LT(c.chunks.front().capacity(), size_t{65536});
}

// Bytes that pile up grow the chunks, each twice the last, up to the reads' size: a bulk
// stream reaches its large chunks within a few, and the bytes stay whole and in order.
TEST(RecvBuffer, ChunksGrowPastFullOnesUpToTheReadsSize) {
  RecvBuffer b;
  rbuf_expect(b, 256 * 1024);
  const std::string all = bytes(2 << 20);
  for (size_t at = 0; at < all.size(); at += 1452) append(b, all.substr(at, 1452));
  size_t last = 0;
  for (const auto& c : b.chunks) {
    EXPECT_GE(c.capacity(), last);
    EXPECT_LE(c.capacity(), size_t{2 * 256 * 1024});
    last = c.capacity();
  }
  EXPECT_GE(last, size_t{256 * 1024});
  EXPECT_LE(b.chunks.size(), 8u + all.size() / (256 * 1024));
  std::string got;
  while (got.size() < all.size()) got += rbuf_take(b, 256 * 1024);
  EXPECT_EQ(got, all);
}

TEST(RecvBuffer, ChunksAreNeverGrownOrMoved) {
  RecvBuffer b;
  rbuf_expect(b, 256 * 1024);
  const char* chunk = nullptr;
  for (int i = 0; i < 100; ++i) {
    append(b, bytes(1452, i * 1452));
    if (!chunk) chunk = b.chunks.front().data();
    EXPECT_EQ(b.chunks.front().data(), chunk);
  }
}

TEST(RecvBuffer, SmallMessagesReuseOneChunk) {
  RecvBuffer b;
  rbuf_expect(b, 65536);
  append(b, bytes(200));
  const char* chunk = b.chunks.front().data();
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(rbuf_take(b, 65536), bytes(200, i));
    append(b, bytes(200, i + 1));
    EXPECT_EQ(b.chunks.front().data(), chunk);
  }
}

TEST(RecvBuffer, BeforeAnyReadOneChunkGrows) {
  RecvBuffer b;
  const std::string all = bytes(200000);
  for (size_t at = 0; at < all.size(); at += 1000) append(b, all.substr(at, 1000));
  EXPECT_EQ(b.chunks.size(), 1u);
  EXPECT_EQ(rbuf_take(b, 1 << 20), all);
}

TEST(RecvBuffer, ClearDropsEverything) {
  RecvBuffer b;
  rbuf_expect(b, 65536);
  append(b, bytes(100000));
  rbuf_clear(b);
  EXPECT_EQ(b.unread, 0u);
  EXPECT_TRUE(rbuf_take(b, 100).empty());
  append(b, bytes(10));
  EXPECT_EQ(rbuf_take(b, 100), bytes(10));
}

}  // namespace
}  // namespace qiv::endpoint::detail
