// Admission of pairing ceremonies, per subnet: at most one ceremony at a time, and
// after failed ones an exponential wait before the next (1 s, 2 s, 4 s ... capped at
// an hour), so a guesser of the six-digit code gets few tries.
//
// Times are the caller's Unix seconds (the ceremony clock); the limiter reads no clock.
// State lives in memory for the life of its owner. It is not locked: its owner keeps
// it behind one lock for the length of a ceremony.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qiv::pairing {

// An admitted ceremony holds its subnet at most this long; past it, it counts as failed.
inline constexpr uint64_t CEREMONY_HOLD_SECS = 60;
inline constexpr uint64_t MAX_BACKOFF_SECS = 3600;

struct RateLimitError {
  enum class Kind : uint8_t { Active, RateLimited };
  Kind kind = Kind::Active;
  uint64_t retry_after_secs = 0;  // RateLimited

  // "a pairing ceremony is already active for this subnet",
  // "pairing rate-limited — retry in {}s"
  std::string message() const;
  bool operator==(const RateLimitError&) const = default;
};

struct SubnetAdmission {
  std::optional<uint64_t> active_since;  // the running ceremony's admission time
  uint64_t blocked_until = 0;            // nothing is admitted before this
  uint32_t failures = 0;                 // consecutive, saturating
  bool operator==(const SubnetAdmission&) const = default;
};

struct RateLimiter {
  std::map<std::string, SubnetAdmission, std::less<>> subnets;  // created on first use, never removed
};

// Admits a ceremony for the subnet and marks it active, or refuses it.
std::expected<void, RateLimitError> ratelimit_begin(RateLimiter& limiter, std::string_view subnet, uint64_t now);
// The subnet's ceremony failed; now is the ceremony's start. Unknown subnets are left alone.
void ratelimit_failure(RateLimiter& limiter, std::string_view subnet, uint64_t now);
// The subnet's ceremony succeeded: its count and block are cleared.
void ratelimit_success(RateLimiter& limiter, std::string_view subnet);
// 0 for none; 2^(n-1) seconds capped at MAX_BACKOFF_SECS.
uint64_t backoff_secs(uint32_t failures);

}  // namespace qiv::pairing
