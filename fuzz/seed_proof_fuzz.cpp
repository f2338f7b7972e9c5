// Seed-proof messages: one that decodes encodes to bytes that decode as the same message.
#include <cstdint>

#include "fuzz_check.h"
#include "net/seed_proof.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qiv;
  auto m = seedproof::decode(fuzz::bytes(data, size));
  if (!m) return 0;
  auto again = seedproof::encode(*m);
  auto back = seedproof::decode(again);
  QIV_FUZZ_CHECK(back.has_value(), "an encoded message decodes");
  QIV_FUZZ_CHECK(*back == *m, "an encoded message decodes the same");
  QIV_FUZZ_CHECK(seedproof::encode(*back) == again, "encoding is canonical");
  return 0;
}
