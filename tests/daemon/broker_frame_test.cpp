// The broker's frames: the envelope writer puts the payload straight into the frame
// buffer, and its bytes are the codec's own.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "daemon/broker/broker_conn.h"
#include "daemon/local/codec.h"
#include "daemon/local/frame.h"
#include "daemon/local/msg.h"
#include "platform/base64.h"
#include "testutil.h"

using namespace std::chrono_literals;

namespace {

using qiv::Json;
using qiv::frame::Envelope;

struct Sink {
  std::string data;
  qiv::IoResult<> write_all(std::string_view b) {
    data.append(b);
    return {};
  }
  qiv::IoResult<> flush() { return {}; }
};

TEST(BrokerFrame, EncodedFramesAreTheCodecsBytes) {
  const Envelope cases[] = {
      Envelope::make("x", nullptr),
      Envelope::make("output", Json{{"session_id", 1}, {"seq", 42}, {"data_b64", std::string(1 << 20, 'A')}}),
      Envelope::make("k\xc3\xa9\"y", Json::array({1, -2, 2.5, true, "t\n\x01", Json::object()})),
      Envelope{7, "v", Json{{"b", Json{{"z", 1}, {"a", 2}}}, {"a", nullptr}}},
  };
  for (const auto& e : cases) {
    Sink want;
    ASSERT_TRUE(qiv::codec::write_frame(want, e));
    auto got = qiv::broker::encode_frame(e, "test");
    ASSERT_TRUE(got.wire);
    EXPECT_EQ(*got.wire, want.data);
  }
}

TEST(BrokerFrame, AnOutputFrameIsTheOutputEnvelopesFrame) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  const std::string cases[] = {"", "a", "ab", "abc", "abcd", all, std::string(1 << 20, '\xff')};
  for (const auto& bytes : cases) {
    for (auto [session, seq] : {std::pair<uint64_t, uint64_t>{0, 0}, {1, 42}, {UINT64_MAX, UINT64_MAX - 1}}) {
      auto want = qiv::broker::encode_frame(qiv::msg::output_envelope(session, seq, bytes), "test");
      auto got = qiv::broker::encode_output_frame(session, seq, bytes);
      ASSERT_TRUE(got.wire);
      EXPECT_EQ(*got.wire, *want.wire) << bytes.size();
    }
  }
}

TEST(BrokerFrame, StreamDataFramesAndSendBodiesAreTheirEnvelopes) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  const std::string cases[] = {"", "a", "ab", "abc", all, std::string(1 << 20, '\x01')};
  for (const auto& bytes : cases) {
    for (auto [id, seq] : {std::pair<uint64_t, uint64_t>{0, 0}, {7, 42}, {UINT64_MAX, UINT64_MAX - 1}}) {
      auto want = qiv::broker::encode_frame(qiv::msg::net_stream_data_envelope(id, seq, bytes), "test");
      auto got = qiv::broker::encode_stream_data_frame(id, seq, bytes);
      ASSERT_TRUE(got.wire);
      EXPECT_EQ(*got.wire, *want.wire) << bytes.size();
    }
    for (bool finish : {false, true}) {
      qiv::msg::NetStreamSendReq req;
      req.stream_id = 9;
      req.data_b64 = qiv::base64::encode(bytes);
      req.finish = finish;
      auto want = qiv::broker::encode_frame(qiv::msg::envelope("net-stream-send", req), "test");
      EXPECT_EQ(qiv::msg::net_stream_send_body(9, bytes, finish), want.wire->substr(4)) << bytes.size();
    }
  }
}

TEST(BrokerFrame, EofAndDialSentFramesAreTheirEnvelopes) {
  const uint64_t numbers[] = {0, 1, 9, 10, 42, 1ull << 32, UINT64_MAX - 1, UINT64_MAX};
  for (uint64_t a : numbers) {
    for (uint64_t b : numbers) {
      for (bool flag : {false, true}) {
        for (bool cut : {false, true}) {
          auto want = qiv::broker::encode_frame(qiv::msg::net_stream_eof_envelope(a, b, flag, cut), "test");
          EXPECT_EQ(*qiv::broker::encode_stream_eof_frame(a, b, flag, cut).wire, *want.wire)
              << a << " " << b << " " << flag << " " << cut;
          // Appended after what a buffer holds already, its length prefix its own.
          std::string out = "before";
          qiv::broker::append_stream_eof_frame(out, a, b, flag, cut);
          EXPECT_EQ(out, "before" + *want.wire);
        }
        for (bool releases : {false, true}) {
          auto sent = qiv::broker::encode_frame(
              qiv::msg::envelope("net-dial-sent", qiv::msg::NetDialSent{a, b, flag, releases}), "test");
          EXPECT_EQ(*qiv::broker::encode_dial_sent_frame(a, b, flag, releases).wire, *sent.wire)
              << a << " " << b << " " << flag << " " << releases;
          std::string held = "held";
          qiv::broker::append_dial_sent_frame(held, a, b, flag, releases);
          EXPECT_EQ(held, "held" + *sent.wire);
        }
      }
    }
  }
}

}  // namespace

// A bulk reader's connection may hold more unread frames in the kernel than the
// default; the kernel's own maximum caps the request without an error.
TEST(BrokerConn, ABulkReadersConnectionGetsAWiderSendBuffer) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  qiv::Fd keep(fds[1]);
  auto [recv, send] = qiv::transport::LocalStream(qiv::Fd(fds[0])).split();
  (void)recv;
  qiv::broker::ConnWriter writer(std::move(send));
  auto sndbuf = [&] {
    int v = 0;
    socklen_t len = sizeof v;
    EXPECT_EQ(::getsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &v, &len), 0);
    return static_cast<size_t>(v);
  };
  const size_t before = sndbuf();
  size_t cap = 0;
  std::ifstream("/proc/sys/net/core/wmem_max") >> cap;
  writer.widen_send_buffer();
  // The kernel keeps twice what it grants (its bookkeeping on top of the bytes).
  EXPECT_GE(sndbuf(), std::max(before, std::min(qiv::broker::kBulkSendBuffer, cap)));
  EXPECT_TRUE(writer.write_parts("ab", "cd"));
}

namespace {

// Everything the other end of a socket pair has to read now, without waiting.
std::string readable_now(int fd) {
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) got.append(buf, static_cast<size_t>(n));
  return got;
}

}  // namespace

// A held frame goes in front of whatever is written next, by any of the writes, and
// alone once released; one held after a write it should have preceded goes at once.
TEST(BrokerConn, AHeldFrameGoesInFrontOfTheNextWriteOrAloneOnceReleased) {
  using Writer = qiv::broker::ConnWriter;
  const qiv::broker::Frame held{std::make_shared<const std::string>("HELD")};
  const qiv::broker::Frame more{std::make_shared<const std::string>("MORE")};
  const auto later = std::chrono::steady_clock::now() + std::chrono::hours(1);
  const struct {
    const char* name;
    std::function<void(Writer&)> write;
  } writes[] = {
      {"frame", [](Writer& w) { EXPECT_TRUE(w.write(qiv::broker::Frame{std::make_shared<const std::string>("ab")})); }},
      {"parts", [](Writer& w) { EXPECT_TRUE(w.write_parts("a", "b")); }},
      {"parts until", [](Writer& w) { EXPECT_TRUE(w.write_parts_until(std::chrono::steady_clock::now() + 1s, "a", "b")); }},
      {"gathered", [](Writer& w) {
         const std::string_view parts[] = {"a", "b"};
         EXPECT_TRUE(w.write_gathered(parts));
       }},
      {"gathered now", [](Writer& w) {
         const std::string_view parts[] = {"a", "b"};
         EXPECT_TRUE(w.try_write_gathered(parts));
       }},
      {"while", [](Writer& w) {
         auto r = w.write_while([] { return true; }, qiv::broker::Frame{std::make_shared<const std::string>("ab")});
         EXPECT_TRUE(r && *r);
       }},
  };
  for (const auto& c : writes) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    qiv::Fd peer(fds[1]);
    auto [recv, send] = qiv::transport::LocalStream(qiv::Fd(fds[0])).split();
    (void)recv;
    Writer w(std::move(send));
    const uint64_t since = w.writes();
    ASSERT_TRUE(w.hold(held, since, later));
    ASSERT_TRUE(w.hold(more, since, later + 1s));
    EXPECT_EQ(readable_now(peer.get()), "");
    EXPECT_EQ(w.held_until(), later);  // the oldest's time
    c.write(w);
    EXPECT_EQ(readable_now(peer.get()), "HELDMOREab");
    EXPECT_FALSE(w.held_until());
    EXPECT_EQ(w.writes(), since + 1);
    // Released alone, once.
    ASSERT_TRUE(w.hold(held, w.writes(), later));
    ASSERT_TRUE(w.release_held());
    ASSERT_TRUE(w.release_held());
    EXPECT_EQ(readable_now(peer.get()), "HELD");
    // A write came since the count: the frame goes now.
    const uint64_t before = w.writes();
    c.write(w);
    ASSERT_TRUE(w.hold(held, before, later));
    EXPECT_FALSE(w.held_until());
    EXPECT_EQ(readable_now(peer.get()), "abHELD");
  }
}

// A write that must not wait, to a socket with no room: nothing goes, what is held stays
// held and the count of writes stands; once the reader has read, the held frame and the
// write go together, each byte once.
TEST(BrokerConn, AWriteThatMustNotWaitLeavesAFullSocketAndWhatIsHeldAsTheyWere) {
  using Writer = qiv::broker::ConnWriter;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  qiv::Fd peer(fds[1]);
  const size_t filler = qiv::testing::fill_socket(fds[0]);
  auto [recv, send] = qiv::transport::LocalStream(qiv::Fd(fds[0])).split();
  (void)recv;
  Writer w(std::move(send));
  const auto later = std::chrono::steady_clock::now() + std::chrono::hours(1);
  ASSERT_TRUE(w.hold(qiv::broker::Frame{std::make_shared<const std::string>("HELD")}, w.writes(), later));
  const uint64_t before = w.writes();
  const std::string_view parts[] = {"a", "b"};
  for (int i = 0; i < 3; ++i) {
    auto r = w.try_write_gathered(parts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, qiv::IoKind::WouldBlock);
  }
  EXPECT_EQ(w.writes(), before);
  EXPECT_EQ(w.held_until(), later);
  std::string got;
  while (got.size() < filler) {
    std::string more = readable_now(peer.get());
    ASSERT_FALSE(more.empty());
    got += more;
  }
  EXPECT_EQ(got, std::string(filler, 'f'));
  ASSERT_TRUE(w.try_write_gathered(parts));
  EXPECT_EQ(readable_now(peer.get()), "HELDab");
  EXPECT_EQ(w.writes(), before + 1);
  EXPECT_FALSE(w.held_until());
}
