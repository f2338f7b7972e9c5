#include "platform/read_announced.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qiv {
namespace {

// A source of bytes read as read_exact reads them: exactly what is asked, or an early end.
struct Source {
  std::string bytes;
  size_t at = 0;
  IoResult<> read_exact(char* p, size_t n) {
    if (bytes.size() - at < n) return io_fail(IoKind::UnexpectedEof, "failed to fill whole buffer");
    bytes.copy(p, n, at);
    at += n;
    return {};
  }
};

TEST(ReadAnnounced, TakesExactlyTheAnnouncedBytesAndLeavesTheRest) {
  // Short bodies (past the string's inline room) and one past a piece: a read
  // beyond the body would swallow the next frame's bytes.
  for (size_t len : {size_t{0}, size_t{1}, size_t{20}, size_t{65'553}, size_t{700'000}}) {
    Source s;
    for (size_t i = 0; i < len; ++i) s.bytes += static_cast<char>('a' + i % 26);
    s.bytes += "NEXT";
    auto body = read_announced(len, [&](char* p, size_t n) { return s.read_exact(p, n); });
    ASSERT_TRUE(body) << len;
    EXPECT_EQ(*body, s.bytes.substr(0, len));
    EXPECT_EQ(s.at, len);
  }
}

// Past its first piece a long body goes straight into the buffer it is handed back in:
// no read after the first lands in a buffer that is then outgrown and copied.
TEST(ReadAnnounced, ALongBodyIsReadIntoItsFinalBufferOnceItsFirstPieceCame) {
  Source s;
  for (size_t i = 0; i < 1'000'000; ++i) s.bytes += static_cast<char>('a' + i % 26);
  std::vector<const char*> starts;  // where the body began at each read
  std::vector<size_t> asked;
  auto body = read_announced(s.bytes.size(), [&](char* p, size_t n) {
    starts.push_back(p - s.at);
    asked.push_back(n);
    return s.read_exact(p, n);
  });
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, s.bytes);
  ASSERT_GT(starts.size(), 2u);
  EXPECT_LE(asked[0], size_t{64 * 1024});  // nothing taken ahead of the bytes that came
  for (size_t i = 1; i < starts.size(); ++i) EXPECT_EQ(starts[i], body->data()) << "read " << i;
}

TEST(ReadAnnounced, AnEarlyEndIsTheReadersError) {
  Source s{std::string(10, 'x')};
  auto body = read_announced(300'000, [&](char* p, size_t n) { return s.read_exact(p, n); });
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, IoKind::UnexpectedEof);
}

}  // namespace
}  // namespace qiv
