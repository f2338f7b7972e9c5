/*
 * Splits a nanosecond count into a whole part and a remainder in one chosen unit, then writes the
 * remainder digit by digit.
 */
#include "platform/duration.h"

#include <cstdint>

#include <fmt/format.h>

namespace qiv {

std::string duration_debug(std::chrono::nanoseconds d) {
  // A negative duration counts as zero and reads "0ns".
  uint64_t total = d.count() < 0 ? 0 : static_cast<uint64_t>(d.count());
  uint64_t secs = total / 1'000'000'000, nanos = total % 1'000'000'000;
  uint64_t whole, frac, divisor;
  const char* unit;
  if (secs > 0) {
    whole = secs, frac = nanos, divisor = 100'000'000, unit = "s";
  } else if (nanos >= 1'000'000) {
    whole = nanos / 1'000'000, frac = nanos % 1'000'000, divisor = 100'000, unit = "ms";
  } else if (nanos >= 1'000) {
    whole = nanos / 1'000, frac = nanos % 1'000, divisor = 100, unit = "µs";
  } else {
    whole = nanos, frac = 0, divisor = 1, unit = "ns";
  }
  std::string digits;
  // For 1.05 s, frac 50'000'000 over 100'000'000 gives 0, then over 10'000'000 gives 5; frac is
  // now 0, so no trailing zeros follow.
  while (frac > 0 && divisor > 0) {
    digits += static_cast<char>('0' + frac / divisor);
    frac %= divisor;
    divisor /= 10;
  }
  return digits.empty() ? fmt::format("{}{}", whole, unit) : fmt::format("{}.{}{}", whole, digits, unit);
}

}  // namespace qiv
