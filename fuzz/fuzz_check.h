// What every harness shares: a property that must hold for every input, checked in
// every build mode (an assert would vanish under NDEBUG), failing as a crash that
// libFuzzer records with its input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#define QIV_FUZZ_CHECK(cond, what)                                                   \
  do {                                                                               \
    if (!(cond)) {                                                                   \
      std::fprintf(stderr, "property failed: %s (%s:%d)\n", what, __FILE__, __LINE__); \
      std::abort();                                                                  \
    }                                                                                \
  } while (0)

namespace qiv::fuzz {

inline std::string_view bytes(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

}  // namespace qiv::fuzz
