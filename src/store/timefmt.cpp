#include "store/timefmt.h"

#include <chrono>

#include <fmt/format.h>

namespace qiv::timefmt {

std::string format_utc(uint64_t secs) {
  uint64_t days = secs / 86400, rem = secs % 86400;
  uint64_t hour = rem / 3600, minute = rem % 3600 / 60, second = rem % 60;
  // Civil date of a day count in the proleptic Gregorian calendar, by eras of 400
  // years counted from 0000-03-01, so every division is of a non-negative number.
  uint64_t z = days + 719468;
  uint64_t era = z / 146097;
  uint64_t doe = z - era * 146097;
  uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  uint64_t year = yoe + era * 400;
  uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  uint64_t mp = (5 * doy + 2) / 153;
  uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  if (month <= 2) ++year;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, hour, minute, second);
}

std::string now_utc() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return format_utc(secs.count() < 0 ? 0 : static_cast<uint64_t>(secs.count()));
}

}  // namespace qiv::timefmt
