// The broker's frames: the envelope writer puts the payload straight into the frame
// buffer, and its bytes are the codec's own.
#include <gtest/gtest.h>

#include "daemon/broker/broker_conn.h"
#include "daemon/local/codec.h"
#include "daemon/local/frame.h"
#include "daemon/local/msg.h"
#include "platform/base64.h"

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

}  // namespace
