// Durations as text.
#pragma once

#include <chrono>
#include <string>

namespace qiv {

// The compact debug form of a duration: the largest unit with a non-zero whole part among
// s, ms, µs and ns, then the exact remainder as decimals without trailing zeros: "30s",
// "1.5s", "250ms", "0ns".
std::string duration_debug(std::chrono::nanoseconds d);

}  // namespace qiv
