// Pairing ceremony frames: a body that decodes encodes to a body that decodes as the same
// frame; the length prefix is checked before anything is allocated.
#include <array>
#include <cstdint>
#include <cstring>

#include "fuzz_check.h"
#include "net/pair_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qiv;
  auto body = fuzz::bytes(data, size);
  if (size >= 4) {
    std::array<char, 4> header;
    std::memcpy(header.data(), data, 4);
    if (auto n = pairing::frame_length(header))
      QIV_FUZZ_CHECK(*n >= 1 && *n <= pairing::MAX_PAIR_FRAME_LEN, "an accepted length is in range");
  }
  auto frame = pairing::pairing_frame_decode(body);
  if (!frame) {
    (void)frame.error().message();
    return 0;
  }
  (void)pairing::kind_name(*frame);
  auto again = pairing::encode_frame(*frame);
  QIV_FUZZ_CHECK(!again.empty() && static_cast<uint8_t>(again[0]) == frame->index(), "the tag byte leads");
  auto back = pairing::pairing_frame_decode(again);
  QIV_FUZZ_CHECK(back.has_value(), "an encoded frame decodes");
  QIV_FUZZ_CHECK(*back == *frame, "an encoded frame decodes the same");
  QIV_FUZZ_CHECK(pairing::encode_frame(*back) == again, "encoding is canonical");
  return 0;
}
