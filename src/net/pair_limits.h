// Admission of pairing ceremonies, per subnet and source: at most one ceremony at a
// time from a source, and after its failed ones an exponential wait before its next
// (1 s, 2 s, 4 s ... capped at an hour), so a guesser of the six-digit code gets few
// tries. A source is what the host sees of the joiner (its address); one source's
// failures never hold back another, so a stranger's wrong guesses cannot lock out the
// real joiner. Over all sources of a subnet a ceiling holds: at most
// CEILING_FAILURES failed ceremonies in any CEILING_WINDOW_SECS, past which every
// source waits until the oldest of them ages out. One source alone never reaches it
// (its own back-off allows at most 12 failures an hour), so only many sources guessing
// at once meet it, and together they get no more tries than the ceiling.
//
// Times are the caller's Unix seconds (the ceremony clock); the limiter reads no clock.
// State lives in memory for the life of its owner. It is not locked: its owner keeps
// it behind one lock for the length of a ceremony.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qiv::pairing {

// An admitted ceremony holds its source at most this long; past it, it counts as failed.
inline constexpr uint64_t CEREMONY_HOLD_SECS = 60;
inline constexpr uint64_t MAX_BACKOFF_SECS = 3600;
// The subnet-wide ceiling: twice what one source's back-off lets it fail in a window.
inline constexpr size_t CEILING_FAILURES = 24;
inline constexpr uint64_t CEILING_WINDOW_SECS = 3600;

struct RateLimitError {
  enum class Kind : uint8_t { Active, RateLimited };
  Kind kind = Kind::Active;
  uint64_t retry_after_secs = 0;  // RateLimited

  // "a pairing ceremony is already active for this subnet",
  // "pairing rate-limited — retry in {}s"
  std::string message() const;
  bool operator==(const RateLimitError&) const = default;
};

// One source's standing towards one subnet.
struct SubnetAdmission {
  std::optional<uint64_t> active_since;  // the running ceremony's admission time
  uint64_t blocked_until = 0;            // nothing is admitted before this
  uint32_t failures = 0;                 // consecutive, saturating
  bool operator==(const SubnetAdmission&) const = default;
};

struct RateLimiter {
  // By admission_key (subnet and source); created on first use, never removed.
  std::map<std::string, SubnetAdmission, std::less<>> subnets;
  // Per subnet: the start times of its failed ceremonies within the ceiling's window,
  // oldest first, at most CEILING_FAILURES of them.
  std::map<std::string, std::deque<uint64_t>, std::less<>> recent_failures;
};

// The key of a subnet and source: the subnet's name alone for the empty source (a caller
// that tells no sources apart), else the name, a line break and the source (a subnet
// name never holds a line break).
std::string admission_key(std::string_view subnet, std::string_view source);

// Admits a ceremony for the subnet from the source and marks it active, or refuses it.
std::expected<void, RateLimitError> ratelimit_begin(RateLimiter& limiter, std::string_view subnet, uint64_t now,
                                                    std::string_view source = {});
// The ceremony failed; now is the ceremony's start. A subnet and source never admitted
// are left alone.
void ratelimit_failure(RateLimiter& limiter, std::string_view subnet, uint64_t now, std::string_view source = {});
// The ceremony succeeded: the source's count and block are cleared (the subnet's
// ceiling keeps counting the failures it saw).
void ratelimit_success(RateLimiter& limiter, std::string_view subnet, std::string_view source = {});
// 0 for none; 2^(n-1) seconds capped at MAX_BACKOFF_SECS.
uint64_t backoff_secs(uint32_t failures);

}  // namespace qiv::pairing
