// The loopback message frame's payload: one that decodes encodes back to the same bytes.
#include <cstdint>

#include "fuzz_check.h"
#include "msg/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto payload = qiv::fuzz::bytes(data, size);
  auto frame = qiv::msg::decode_frame(payload);
  if (!frame) return 0;
  QIV_FUZZ_CHECK(qiv::msg::encode_frame(frame->from, frame->body) == payload, "a decoded frame encodes to its bytes");
  auto whole = qiv::msg::frame_bytes(frame->from, frame->body);
  QIV_FUZZ_CHECK(whole.size() == payload.size() + 4 && whole.substr(4) == payload, "the whole frame is N and the payload");
  return 0;
}
