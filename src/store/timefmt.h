// Text timestamps: UTC, ISO 8601, whole seconds, a final Z ("1970-01-01T00:00:00Z").
// The year has at least 4 digits (more beyond 9999).
#pragma once

#include <cstdint>
#include <string>

namespace qiv::timefmt {

std::string format_utc(uint64_t unix_secs);
// The system clock in whole seconds (0 before 1970).
std::string now_utc();

}  // namespace qiv::timefmt
