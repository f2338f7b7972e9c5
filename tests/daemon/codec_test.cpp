/*
 * Checks the framing that carries an envelope over a byte stream: a four-byte big-endian length,
 * then a JSON body. Most cases drive the codec with an in-memory stream and then inspect its
 * bytes, read position or write count, while frame_of builds frames independently of the codec's
 * writer. Errors are checked by kind and often by exact message, column included, so rewording one
 * in the codec breaks a case here. The last two cases use real sockets, for a peer that closes and
 * for how many writes a frame takes.
 */
#include "daemon/local/codec.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "daemon/local/frame.h"
#include "platform/local_socket.h"

namespace qiv {
namespace {

using frame::Envelope;

// An in-memory stream: writes append, reads consume; an optional write limit fails
// writes beyond it.
struct MemStream {
  std::string data;
  size_t pos = 0;
  int writes = 0;
  // Zero-based index of the one write that fails, compared before the count goes up: 0 fails a
  // frame's header, 1 its body. The default of -1 matches none, as the count starts at 0.
  int fail_at_write = -1;
  IoResult<> write_all(std::string_view b) {
    if (writes++ == fail_at_write) return io_fail(IoKind::BrokenPipe, "Broken pipe (os error 32)");
    data.append(b);
    return {};
  }
  IoResult<> flush() { return {}; }
  IoResult<> read_exact(char* out, size_t n) {
    if (data.size() - pos < n) {
      // A short read uses up whatever was left before it fails, so the position then stands at the
      // end of the data.
      pos = data.size();
      return io_fail(IoKind::UnexpectedEof, "failed to fill whole buffer");
    }
    std::memcpy(out, data.data() + pos, n);
    pos += n;
    return {};
  }
};

// Puts the most significant length byte first: a body of 85 bytes gets the prefix 00 00 00 55.
std::string frame_of(std::string_view body) {
  uint32_t n = static_cast<uint32_t>(body.size());
  std::string f{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                static_cast<char>(n)};
  return f + std::string(body);
}

TEST(Codec, HelloFrameByteForByte) {
  MemStream s;
  ASSERT_TRUE(codec::write_frame(s, frame::hello_envelope(frame::Role::Brain)));
  const std::string body = R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain"}})";
  ASSERT_EQ(body.size(), 85u);
  // The explicit count of 4 keeps the zero bytes; without it the string would stop at the first
  // one and be empty. 0x55 is 85, the body size checked above.
  EXPECT_EQ(s.data, std::string("\x00\x00\x00\x55", 4) + body);
  EXPECT_EQ(s.writes, 2);  // header and body are separate writes
}

TEST(Codec, ReadsFramesBackToBackWithoutReadAhead) {
  MemStream s;
  // The second body is padded with whitespace and gives the envelope as an array, by position:
  // version 1, kind `x`, payload left out.
  s.data = frame_of(R"({"kind":"ping","protocol_version":1})") + frame_of(" [1,\"x\"] \n");
  auto a = codec::read_frame<Envelope>(s);
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->kind, "ping");
  EXPECT_TRUE(a->payload.is_null());
  auto b = codec::read_frame<Envelope>(s);
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(b->kind, "x");
  EXPECT_EQ(s.pos, s.data.size());
  // A stream that ends exactly between two frames fails with the same kind and message as one cut
  // inside a frame, so neither tells a caller which of the two happened.
  auto c = codec::read_frame<Envelope>(s);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, IoKind::UnexpectedEof);
  EXPECT_EQ(c.error().message, "failed to fill whole buffer");
}

TEST(Codec, SizeLimitOnBothSides) {
  // An envelope whose encoding is exactly the limit, then one byte more.
  const size_t overhead = std::string(R"({"protocol_version":1,"kind":"x","payload":""})").size();
  // The wrapping takes 46 of the 16777216 bytes allowed, which leaves 16777170 for the payload,
  // and each `a` encodes to one byte. The limit counts the body alone, without the four length
  // bytes.
  Envelope e = Envelope::make("x", Json(std::string(codec::MAX_FRAME_LEN - overhead, 'a')));
  MemStream s;
  ASSERT_TRUE(codec::write_frame(s, e));
  EXPECT_EQ(s.data.size(), 4 + codec::MAX_FRAME_LEN);
  auto back = codec::read_frame<Envelope>(s);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->payload.get_ref<const std::string&>().size(), codec::MAX_FRAME_LEN - overhead);

  // The size is checked before the header goes out, so a refused frame leaves the stream
  // untouched.
  e.payload = Json(std::string(codec::MAX_FRAME_LEN - overhead + 1, 'a'));
  MemStream t;
  auto r = codec::write_frame(t, e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::InvalidData);
  EXPECT_EQ(r.error().message, "frame too large: 16777217 bytes");
  EXPECT_TRUE(t.data.empty());

  MemStream u;
  // 0x01000001 is 16777217, one over the limit, so the length alone is enough to refuse the frame.
  u.data = std::string("\x01\x00\x00\x01", 4);
  auto big = codec::read_frame<Envelope>(u);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, IoKind::InvalidData);
  EXPECT_EQ(big.error().message, "frame too large: 16777217 bytes");
  EXPECT_EQ(u.pos, 4u);  // the body is never read

  MemStream w;
  w.data = std::string("\x01\x00\x00\x00", 4) + "{";
  auto waits = codec::read_frame<Envelope>(w);  // accepted header, then the body runs short
  ASSERT_FALSE(waits);
  EXPECT_EQ(waits.error().kind, IoKind::UnexpectedEof);
}

// A peer that announces the largest body and sends three bytes of it: the reader fails at
// the early end, having asked for the body piece by piece rather than taking 16 MiB up
// front for bytes that never come.
TEST(Codec, AnAnnouncedBodyIsTakenAsItArrives) {
  struct Recording : MemStream {
    size_t largest_read = 0;
    // This hides the base's read rather than overriding it, as that one is not virtual. It is
    // reached because the codec is handed the derived type.
    IoResult<> read_exact(char* out, size_t n) {
      largest_read = std::max(largest_read, n);
      return MemStream::read_exact(out, n);
    }
  } s;
  s.data = std::string("\x01\x00\x00\x00", 4) + "{\"p";
  auto r = codec::read_frame<Envelope>(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::UnexpectedEof);
  EXPECT_EQ(r.error().message, "failed to fill whole buffer");
  EXPECT_LE(s.largest_read, 64u * 1024);
}

struct BadBody {
  std::string bytes;  // the whole stream
  IoKind kind;
  std::string message;
};

TEST(Codec, ReadFailures) {
  // A stream that ends before the announced bytes arrive is UnexpectedEof; a complete frame whose
  // body does not parse is InvalidData, even when that body is empty. Columns count from 1 within
  // the body: the first object in the trailing-characters case is 33 bytes long, so the stray
  // brace is at 34, and the duplicate field is reported at the closing quote of its second name,
  // column 40.
  const BadBody cases[] = {
      {std::string("\x00\x00\x00\x00", 4), IoKind::InvalidData, "EOF while parsing a value at line 1 column 0"},
      {std::string("\x00\x00", 2), IoKind::UnexpectedEof, "failed to fill whole buffer"},
      {std::string("\x00\x00\x00\x05{\"a\"", 8), IoKind::UnexpectedEof, "failed to fill whole buffer"},
      {frame_of(R"({"protocol_version":1,"kind":"x"}{})"), IoKind::InvalidData,
       "trailing characters at line 1 column 34"},
      {frame_of(R"({"protocol_version":1,"protocol_version":1,"kind":"x"})"), IoKind::InvalidData,
       "duplicate field `protocol_version` at line 1 column 40"},
      {frame_of(R"({"protocol_version":1,"payload":{}})"), IoKind::InvalidData,
       "missing field `kind` at line 1 column 35"},
      {frame_of("[1]"), IoKind::InvalidData,
       "invalid length 1, expected struct Envelope with 3 elements at line 1 column 3"},
      {frame_of(R"([1,"x",null,4])"), IoKind::InvalidData, "trailing characters at line 1 column 13"},
  };
  for (const auto& c : cases) {
    MemStream s;
    s.data = c.bytes;
    auto r = codec::read_frame<Envelope>(s);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind, c.kind) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(Codec, NestingLimitCountsTheEnvelopeAsTheFirstLevel) {
  auto nested = [](int levels) {
    // The envelope object is level 1; the payload adds levels - 1 arrays.
    return R"({"protocol_version":1,"kind":"x","payload":)" + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}";
  };
  MemStream ok;
  // 127 levels are the envelope and 126 arrays, the deepest body accepted; one array more is
  // refused.
  ok.data = frame_of(nested(127));
  EXPECT_TRUE(codec::read_frame<Envelope>(ok));
  MemStream deep;
  deep.data = frame_of(nested(128));
  auto r = codec::read_frame<Envelope>(deep);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("recursion limit exceeded at line 1 column ")) << r.error().message;
}

TEST(Codec, WriteFailuresStopAtTheFailingStep) {
  MemStream header_fails;
  header_fails.fail_at_write = 0;
  auto a = codec::write_frame(header_fails, Envelope::make("x", nullptr));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind, IoKind::BrokenPipe);
  EXPECT_TRUE(header_fails.data.empty());

  MemStream body_fails;
  // The header is already out when the body fails, so this stream is out of step: a reader would
  // take whatever was written next as the missing body.
  body_fails.fail_at_write = 1;
  auto b = codec::write_frame(body_fails, Envelope::make("x", nullptr));
  ASSERT_FALSE(b);
  EXPECT_EQ(body_fails.data.size(), 4u);  // a bare header is left behind
}

TEST(Codec, WriterKeepsUtf8RawAndEscapesOnlyWhatItMust) {
  MemStream s;
  // The accented letter and the slash go out as they are; the quote, backslash, newline and
  // control byte are escaped.
  ASSERT_TRUE(codec::write_frame(s, Envelope::make("x", Json("é/\"\\\n\x01"))));
  EXPECT_EQ(s.data.substr(4), "{\"protocol_version\":1,\"kind\":\"x\",\"payload\":\"é/\\\"\\\\\\n\\u0001\"}");
  MemStream bad;
  // 0xff cannot occur in UTF-8. The body is encoded before anything is written, so the failure
  // leaves no header behind.
  auto r = codec::write_frame(bad, Envelope::make("x", Json(std::string("\xff"))));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::InvalidData);
  EXPECT_TRUE(bad.data.empty());
}

TEST(Codec, OverASocketPair) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  FdStream a{Fd(sv[0])}, b{Fd(sv[1])};
  // The id is the largest 64-bit unsigned value, which a signed integer or a double could not hold
  // exactly. The keys are out of alphabetical order to show that reading and writing back keep the
  // order they came in.
  Envelope e = Envelope::make("net-dial", Json::parse(R"({"op_id":18446744073709551615,"z":1,"a":2})"));
  ASSERT_TRUE(codec::write_frame(a, e));
  ASSERT_TRUE(codec::write_frame(a, frame::hello_envelope(frame::Role::Brain)));
  auto got = codec::read_frame<Envelope>(b);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->kind, "net-dial");
  EXPECT_EQ(got->payload["op_id"].get<uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(json_compact(got->payload).value(), R"({"op_id":18446744073709551615,"z":1,"a":2})");
  auto hello = codec::read_frame<Envelope>(b);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->kind, "hello");
  a.handle().reset();  // peer goes away between frames
  auto end = codec::read_frame<Envelope>(b);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind, IoKind::UnexpectedEof);
  EXPECT_EQ(end.error().message, "failed to fill whole buffer");
}

// A local socket takes a frame in one write: its reader is never woken for a length whose
// body is still to come. A packet socket keeps each write apart, so one receive shows
// what one write carried.
TEST(Codec, ALocalSocketTakesAFrameInOneWrite) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  Fd reader(sv[1]);
  local_socket::Stream a{Fd(sv[0])};
  ASSERT_TRUE(codec::write_frame(a, frame::hello_envelope(frame::Role::Brain)));
  const std::string big(100'000, 'x');
  // write_body takes a body that is already encoded and adds only the length; this one is not even
  // JSON.
  ASSERT_TRUE(codec::write_body(a, big));
  std::string buf(200'000, '\0');
  // The buffer is larger than either frame, since a packet socket discards what does not fit. Not
  // waiting turns a missing packet into a failure rather than a hang. A header sent on its own
  // would show up here as 4 bytes instead of 89.
  EXPECT_EQ(::recv(reader.get(), buf.data(), buf.size(), MSG_DONTWAIT), 4 + 85);
  buf.resize(static_cast<size_t>(::recv(reader.get(), buf.data(), buf.size(), MSG_DONTWAIT)));
  EXPECT_EQ(buf, frame_of(big));
}

}  // namespace
}  // namespace qiv
