// The wall clock in milliseconds since the Unix epoch, for deadlines and stamps that
// cross processes on one machine (a monotonic clock is per process only). A clock set
// before 1970 reads as 0.
#pragma once

#include <chrono>
#include <cstdint>

namespace qiv::clock {

inline uint64_t wall_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ms.count() < 0 ? 0 : static_cast<uint64_t>(ms.count());
}

}  // namespace qiv::clock
