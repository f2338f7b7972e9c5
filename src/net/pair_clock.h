// The ceremony clock: the system clock corrected by an offset measured now and then
// against an SNTP server, so two machines whose clocks disagree by more than a code
// step can still pair. Only pairing reads it; the operating system's clock is never
// changed.
//
// Servers come from QIV_NTP_SERVER: "off" for none; any other value (the empty text
// included) is the one server "host:port"; unset, two public servers on port 123.
// The check can also be switched off process-wide (the network host does so when it is
// bound to loopback only). Every failure reads as an offset of 0.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qiv::pairing {

inline constexpr std::chrono::milliseconds NTP_TIMEOUT{1500};
inline constexpr std::chrono::seconds NTP_CACHE_LIFETIME{900};
inline constexpr uint64_t NTP_UNIX_EPOCH_DELTA = 2'208'988'800;  // 1900-01-01 to 1970-01-01

// The system clock in whole seconds since 1970; 0 before it.
uint64_t now_unix();

// On at process start.
void set_ntp_enabled(bool on);
bool ntp_enabled();

// The server list for a value of QIV_NTP_SERVER (none: unset).
std::vector<std::string> ntp_servers(std::optional<std::string_view> env_value);
// The server list of this process's environment (a value that is not UTF-8 counts as
// unset).
std::vector<std::string> ntp_servers_from_env();

// One SNTP exchange: the server's transmit time as Unix seconds, or none on any failure
// (resolving, sending, the time-out, a short reply, a time before 1970). Only datagrams
// from the server's own address are taken.
std::optional<uint64_t> ntp_query(std::string_view server, std::chrono::milliseconds timeout);

// Server time minus local time, from the first server that answers; none when the
// check is off or none answers.
std::optional<int64_t> ntp_offset();
// The same over the given servers, with local time from `now` (read after the reply).
std::optional<int64_t> ntp_offset_from(const std::vector<std::string>& servers,
                                       const std::function<uint64_t()>& now);

// A memoised offset: measured at most once per lifetime, failures cached like
// successes. Concurrent callers wait for one measurement.
class OffsetCache {
 public:
  using Clock = std::chrono::steady_clock;
  struct Reading {
    int64_t offset = 0;
    bool measured = false;  // this call took a new measurement
  };
  Reading get(Clock::time_point now, const std::function<std::optional<int64_t>()>& measure);

 private:
  std::mutex mu_;
  int64_t offset_ = 0;
  std::optional<Clock::time_point> fetched_at_;
};

// The process's memoised offset; a new non-zero measurement prints
// "NTP_TOTP_OFFSET: ceremony clock corrected by {}s (system clock skewed; OS clock untouched)".
int64_t ceremony_clock_offset();
// The same over a cache of the caller's.
int64_t ceremony_clock_offset(OffsetCache& cache);

struct CeremonyTime {
  uint64_t unix_secs = 0;
  int64_t offset = 0;
};
// now + offset, saturating at 0 and at the u64 maximum.
uint64_t apply_offset(uint64_t now, int64_t offset);
CeremonyTime ceremony_now();
CeremonyTime ceremony_now(OffsetCache& cache);

}  // namespace qiv::pairing
