// Transcript contract lines: a line that reads as a record writes back to a line that
// reads as the same record.
#include <cstdint>

#include "fuzz_check.h"
#include "platform/json.h"
#include "platform/record.h"
#include "term/contract.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qiv;
  auto rec = projection::parse_contract_record(fuzz::bytes(data, size));
  if (!rec) {
    (void)rec.error().message();
    return 0;
  }
  auto line = json_compact(rec::to_json(*rec));
  QIV_FUZZ_CHECK(line.has_value(), "a record read from a line can be written");
  auto back = projection::parse_contract_record(*line);
  QIV_FUZZ_CHECK(back.has_value() && *back == *rec, "a written record reads back the same");
  return 0;
}
