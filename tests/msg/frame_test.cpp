#include "msg/frame.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "platform/io.h"

namespace qiv::msg {
namespace {

using namespace std::string_literals;

std::string u32be(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

struct Pair {
  Fd a, b;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
};

auto soon() { return tcp::Clock::now() + std::chrono::seconds(10); }

TEST(MsgFrame, EncodeDecodeRoundTrip) {
  std::string p = encode_frame("north", "hé there");
  EXPECT_EQ(p.substr(0, 4), u32be(5));
  auto f = decode_frame(p);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (MsgFrame{"north", "hé there"}));
  auto empty = decode_frame(encode_frame("", ""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (MsgFrame{"", ""}));
}

TEST(MsgFrame, DecodeRefusals) {
  struct Case {
    std::string payload;
    std::string error;
  } cases[] = {
      {"", "frame shorter than the 4-byte from-length prefix"},
      {"\0\0\0"s, "frame shorter than the 4-byte from-length prefix"},
      {u32be(2) + "a", "from-length prefix overruns the frame"},
      {u32be(0xFFFFFFFF) + "abc", "from-length prefix overruns the frame"},
  };
  for (const auto& c : cases) {
    auto f = decode_frame(c.payload);
    ASSERT_FALSE(f) << c.error;
    EXPECT_EQ(f.error().kind, IoKind::InvalidData);
    EXPECT_EQ(f.error().message, c.error);
  }
  auto bad_from = decode_frame(u32be(1) + "\xff" + "body");
  ASSERT_FALSE(bad_from);
  EXPECT_EQ(bad_from.error().kind, IoKind::InvalidData);
  auto bad_body = decode_frame(u32be(0) + "ok\xc3");
  ASSERT_FALSE(bad_body);
  EXPECT_EQ(bad_body.error().kind, IoKind::InvalidData);
}

// A payload decoded from its head and its body apart is the frame, or the refusal, that
// decoding it in one piece gives; the body comes out in the buffer it went in.
TEST(MsgFrame, APayloadInTwoPiecesDecodesAsInOne) {
  const std::string payload = encode_frame("north", "b\u00e9dy");
  const std::vector<std::pair<std::string, size_t>> cases{
      {payload, 9},                                    // F and "north", then the body
      {payload, 4},                                    // a head that stops short of from
      {payload, 11},                                   // one that runs into the body
      {encode_frame("", "body"), 4},                   // anonymous
      {encode_frame("north", "bad \xff"), 9},          // the body no UTF-8
      {encode_frame("n\xc3", "body"), 6},              // from no UTF-8
      {std::string("\0\0\0\x09north", 9), 9},        // F past the payload's end
      {std::string("\0\0", 2), 2},                     // shorter than F
  };
  for (const auto& [bytes, cut] : cases) {
    std::string body = bytes.substr(cut);
    auto two = decode_frame(std::string_view(bytes).substr(0, cut), std::move(body));
    auto one = decode_frame(bytes);
    ASSERT_EQ(two.has_value(), one.has_value()) << cut;
    if (one) {
      EXPECT_EQ(*two, *one);
    } else {
      EXPECT_EQ(two.error().message, one.error().message);
    }
  }
  std::string big(1 << 17, 'x');
  const char* at = big.data();
  auto two = decode_frame(std::string_view(encode_frame("north", "")), std::move(big));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->body.data(), at);  // the same buffer: nothing was copied
}

TEST(MsgFrame, WriteThenReadOverASocket) {
  Pair p;
  ASSERT_TRUE(write_frame(p.a.get(), "a", "line one\nline two", soon()));
  auto f = read_frame(p.b.get(), soon());
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (MsgFrame{"a", "line one\nline two"}));
}

TEST(MsgFrame, ZeroLengthAndShortPayloadsAreTooShort) {
  for (std::string head : {u32be(0), u32be(3) + "abc"}) {
    Pair p;
    ASSERT_TRUE(fd_write_all(p.a.get(), head.data(), head.size()));
    auto f = read_frame(p.b.get(), soon());
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message, "frame shorter than the 4-byte from-length prefix");
  }
}

TEST(MsgFrame, OversizedLengthRefusedBeforeAnyPayloadIsRead) {
  Pair p;
  // Only the length goes out: a reader that tried to allocate and fill 16 MiB + 1 would
  // wait for bytes that never come instead of refusing at once.
  std::string head = u32be(MAX_FRAME_LEN + 1);
  ASSERT_TRUE(fd_write_all(p.a.get(), head.data(), head.size()));
  auto f = read_frame(p.b.get(), soon());
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind, IoKind::InvalidData);
  EXPECT_EQ(f.error().message, "Message too large: 16777217 bytes");
}

TEST(MsgFrame, LargestLengthIsAccepted) {
  Pair p;
  std::string body(MAX_FRAME_LEN - 4, 'x');
  std::thread writer([&] { EXPECT_TRUE(write_frame(p.a.get(), "", body, soon())); });
  auto f = read_frame(p.b.get(), soon());
  writer.join();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->body.size(), body.size());
}

TEST(MsgFrame, StalledPeerTimesOut) {
  Pair p;
  std::string partial = u32be(10) + "\0\0";
  ASSERT_TRUE(fd_write_all(p.a.get(), partial.data(), partial.size()));
  auto f = read_frame(p.b.get(), tcp::Clock::now() + std::chrono::milliseconds(50));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind, IoKind::TimedOut);
}

TEST(MsgFrame, EarlyEndIsAnError) {
  Pair p;
  std::string partial = u32be(10) + "\0\0";
  ASSERT_TRUE(fd_write_all(p.a.get(), partial.data(), partial.size()));
  p.a.reset();
  auto f = read_frame(p.b.get(), soon());
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind, IoKind::UnexpectedEof);
}

TEST(MsgFrame, MessageIdsAreUniqueAndLaterOnesSortLater) {
  std::set<std::string> seen;
  std::string last;
  for (int i = 0; i < 2000; ++i) {
    std::string id = msg_id_text(new_msg_id());
    ASSERT_EQ(id.size(), 2 * MSG_ID_LEN);
    EXPECT_TRUE(seen.insert(id).second) << id;
    // The time leads: an id made in a later millisecond sorts after every earlier one.
    if (!last.empty()) EXPECT_GE(id.substr(0, 12), last.substr(0, 12));
    last = id;
  }
  std::string before = msg_id_text(new_msg_id());
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  EXPECT_LT(before, msg_id_text(new_msg_id()));
}

}  // namespace
}  // namespace qiv::msg
