// The strict JSON text reader: any bytes either fail with a positioned error or give a
// value whose compact text is canonical (reading it back writes it again unchanged).
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "platform/json.h"
#include "platform/json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto text = qiv::fuzz::bytes(data, size);
  auto doc = qiv::jtext::parse(text);
  if (!doc) {
    QIV_FUZZ_CHECK(doc.error().find(" at line ") != std::string::npos, "a syntax error carries its position");
    return 0;
  }
  QIV_FUZZ_CHECK(doc->root.end <= text.size() && doc->root.start <= doc->root.end, "the root lies inside the text");
  auto compact = qiv::json_compact(qiv::jtext::to_json(doc->root));
  QIV_FUZZ_CHECK(compact.has_value(), "a value read from text can be written");
  auto again = qiv::jtext::parse(*compact);
  QIV_FUZZ_CHECK(again.has_value(), "the compact text reads back");
  auto compact2 = qiv::json_compact(qiv::jtext::to_json(again->root));
  QIV_FUZZ_CHECK(compact2 && *compact2 == *compact, "the compact text is canonical");
  return 0;
}
