// Adapter manifests (TOML): text that reads and validates as a manifest writes to a TOML
// value that reads back as an equal manifest.
#include <cstdint>

#include "fuzz_check.h"
#include "runtime/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qiv;
  auto m = manifest::Manifest::parse(fuzz::bytes(data, size));
  if (!m) {
    (void)m.error().display();
    return 0;
  }
  auto value = m->to_value();
  if (!value) return 0;  // an integer above the largest TOML integer
  auto back = manifest::Manifest::from_value(*value);
  QIV_FUZZ_CHECK(back.has_value(), "a written manifest reads back");
  QIV_FUZZ_CHECK(*back == *m, "a written manifest reads back equal");
  (void)manifest::role_names(m->session);
  return 0;
}
