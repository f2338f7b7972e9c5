#include "net/pair_limits.h"

#include <limits>

#include <fmt/format.h>

namespace qiv::pairing {

namespace {

void fail(SubnetAdmission& s, uint64_t now) {
  s.active_since.reset();
  if (s.failures < std::numeric_limits<uint32_t>::max()) ++s.failures;
  const uint64_t wait = backoff_secs(s.failures);
  s.blocked_until = now > std::numeric_limits<uint64_t>::max() - wait ? std::numeric_limits<uint64_t>::max() : now + wait;
}

}  // namespace

std::string RateLimitError::message() const {
  switch (kind) {
    case Kind::Active: return "a pairing ceremony is already active for this subnet";
    case Kind::RateLimited: return fmt::format("pairing rate-limited — retry in {}s", retry_after_secs);
  }
  return {};
}

uint64_t backoff_secs(uint32_t failures) {
  if (failures == 0) return 0;
  if (failures - 1 >= 63) return MAX_BACKOFF_SECS;
  const uint64_t wait = uint64_t{1} << (failures - 1);
  return wait < MAX_BACKOFF_SECS ? wait : MAX_BACKOFF_SECS;
}

std::expected<void, RateLimitError> ratelimit_begin(RateLimiter& limiter, std::string_view subnet, uint64_t now) {
  auto it = limiter.subnets.find(subnet);
  if (it == limiter.subnets.end()) it = limiter.subnets.emplace(std::string(subnet), SubnetAdmission{}).first;
  SubnetAdmission& s = it->second;
  if (s.active_since) {
    const uint64_t elapsed = now > *s.active_since ? now - *s.active_since : 0;
    if (elapsed < CEREMONY_HOLD_SECS) return std::unexpected(RateLimitError{RateLimitError::Kind::Active});
    // A ceremony that never reported back (dropped by its time limit) counts as failed.
    fail(s, now);
  }
  if (now < s.blocked_until)
    return std::unexpected(RateLimitError{RateLimitError::Kind::RateLimited, s.blocked_until - now});
  s.active_since = now;
  return {};
}

void ratelimit_failure(RateLimiter& limiter, std::string_view subnet, uint64_t now) {
  auto it = limiter.subnets.find(subnet);
  if (it != limiter.subnets.end()) fail(it->second, now);
}

void ratelimit_success(RateLimiter& limiter, std::string_view subnet) {
  auto it = limiter.subnets.find(subnet);
  if (it == limiter.subnets.end()) return;
  it->second.active_since.reset();
  it->second.failures = 0;
  it->second.blocked_until = 0;
}

}  // namespace qiv::pairing
