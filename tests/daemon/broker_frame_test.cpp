// The broker's frames: the envelope writer puts the payload straight into the frame
// buffer, and its bytes are the codec's own.
#include <gtest/gtest.h>

#include "daemon/broker_conn.h"
#include "daemon/codec.h"
#include "daemon/frame.h"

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

}  // namespace
