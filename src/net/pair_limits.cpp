/*
 * Decides whether a ceremony may start, from two records: one entry per admission key with the
 * running ceremony, failure count and block, and one list of failure times per subnet.
 * ratelimit_begin marks an entry active, and ratelimit_failure or ratelimit_success clears the
 * mark. A failure is written to both records by fail, while a success resets the entry alone.
 */
#include "net/pair_limits.h"

#include <limits>

#include <fmt/format.h>

namespace qiv::pairing {

namespace {

// Drops the failures that have left the window ending at now.
void age_out(std::deque<uint64_t>& times, uint64_t now) {
  while (!times.empty() && now > times.front() && now - times.front() >= CEILING_WINDOW_SECS) times.pop_front();
}

// s lives in limiter.subnets and the insertion below goes into the other map, so the reference
// stays valid throughout.
void fail(RateLimiter& limiter, std::string_view subnet, SubnetAdmission& s, uint64_t now) {
  s.active_since.reset();
  if (s.failures < std::numeric_limits<uint32_t>::max()) ++s.failures;
  const uint64_t wait = backoff_secs(s.failures);
  // Saturates, so that a now close to the largest value cannot wrap round to a block that is
  // already over.
  s.blocked_until = now > std::numeric_limits<uint64_t>::max() - wait ? std::numeric_limits<uint64_t>::max() : now + wait;

  auto it = limiter.recent_failures.find(subnet);
  if (it == limiter.recent_failures.end())
    it = limiter.recent_failures.emplace(std::string(subnet), std::deque<uint64_t>{}).first;
  age_out(it->second, now);
  it->second.push_back(now);
  while (it->second.size() > CEILING_FAILURES) it->second.pop_front();
}

// Seconds until the subnet's ceiling admits again; 0 when it does now.
uint64_t ceiling_wait(RateLimiter& limiter, std::string_view subnet, uint64_t now) {
  auto it = limiter.recent_failures.find(subnet);
  if (it == limiter.recent_failures.end()) return 0;
  age_out(it->second, now);
  if (it->second.size() < CEILING_FAILURES) return 0;
  const uint64_t oldest = it->second.front();
  const uint64_t elapsed = now > oldest ? now - oldest : 0;
  // Between 1 and the full window, since age_out has dropped anything older. With the oldest
  // failure at 1000 and now at 4000 the wait is 600; an oldest time ahead of now gives 3600.
  return CEILING_WINDOW_SECS - elapsed;
}

}  // namespace

std::string RateLimitError::message() const {
  switch (kind) {
    case Kind::Active: return "a pairing ceremony is already active for this subnet";
    case Kind::RateLimited: return fmt::format("pairing rate-limited — retry in {}s", retry_after_secs);
  }
  return {};
}

std::string admission_key(std::string_view subnet, std::string_view source) {
  if (source.empty()) return std::string(subnet);
  return fmt::format("{}\n{}", subnet, source);
}

uint64_t backoff_secs(uint32_t failures) {
  if (failures == 0) return 0;
  // Shifting a 64-bit value by 64 or more is undefined, so large counts leave here. Below that, 12
  // failures give 2048 seconds and 13 give 4096, cut to 3600.
  if (failures - 1 >= 63) return MAX_BACKOFF_SECS;
  const uint64_t wait = uint64_t{1} << (failures - 1);
  return wait < MAX_BACKOFF_SECS ? wait : MAX_BACKOFF_SECS;
}

std::expected<void, RateLimitError> ratelimit_begin(RateLimiter& limiter, std::string_view subnet, uint64_t now,
                                                    std::string_view source) {
  const std::string key = admission_key(subnet, source);
  auto it = limiter.subnets.find(key);
  if (it == limiter.subnets.end()) it = limiter.subnets.emplace(key, SubnetAdmission{}).first;
  SubnetAdmission& s = it->second;
  // For a first ceremony admitted at 100 that never reports, a call at 159 gets Active; one at 160
  // enters a failure, sets the block to 161 and is refused below with a retry of 1.
  if (s.active_since) {
    const uint64_t elapsed = now > *s.active_since ? now - *s.active_since : 0;
    if (elapsed < CEREMONY_HOLD_SECS) return std::unexpected(RateLimitError{RateLimitError::Kind::Active});
    // A ceremony that never reported back (dropped by its time limit) counts as failed.
    fail(limiter, subnet, s, now);
  }
  if (now < s.blocked_until)
    return std::unexpected(RateLimitError{RateLimitError::Kind::RateLimited, s.blocked_until - now});
  if (uint64_t wait = ceiling_wait(limiter, subnet, now); wait > 0)
    return std::unexpected(RateLimitError{RateLimitError::Kind::RateLimited, wait});
  s.active_since = now;
  return {};
}

void ratelimit_failure(RateLimiter& limiter, std::string_view subnet, uint64_t now, std::string_view source) {
  auto it = limiter.subnets.find(admission_key(subnet, source));
  if (it != limiter.subnets.end()) fail(limiter, subnet, it->second, now);
}

void ratelimit_success(RateLimiter& limiter, std::string_view subnet, std::string_view source) {
  auto it = limiter.subnets.find(admission_key(subnet, source));
  if (it == limiter.subnets.end()) return;
  it->second.active_since.reset();
  it->second.failures = 0;
  it->second.blocked_until = 0;
}

}  // namespace qiv::pairing
