// The daemon's pulse work beside the auto-suspend sweep: the periodic asks of services
// that run on their own, and the seed rotations that came due. Every period is read from
// daemon.json at each beat, so an edit takes effect at the next one.
//
//   every sync_pull_period     the sync-pull trigger, identity/sync-pull-now (the one a
//                              wake drops too), for the repository sync service
//   every update_check_period  the update-check trigger, identity/update-check-now,
//                              holding "full" when full_auto_update is on (fetch,
//                              verify and apply), else "check" (fetch and stage only)
//   each beat                  the scheduled seed rotations whose window closed
//                              (SEED_ROTATED:{subnet}: epoch {n} on standard error),
//                              then the roster-round trigger, so the members already
//                              connected are handed the new seed at once; one another
//                              member already made is taken instead
//                              (SEED_ROTATION_TAKEN:{subnet}: epoch {n} …)
//   every TRIM_EVERY           the allocator hands back the pages of its free chunks
//                              (malloc_trim): the daemon keeps freed memory in its heaps
//                              for reuse (a large trim threshold, sixteen arenas), where
//                              under light use a MiB or two of free chunks stayed
//                              resident while the memory in use stayed flat. The tops of
//                              the threads' heaps are not trimmed (only the main one's)
//   ROUND_AGAIN after a held    the roster-round trigger again: a round dials every
//   seed moved                  connected member afresh, and one made while the path
//                               was down (a short split that the connection itself
//                               outlives, under the idle limit) failed with nobody to
//                               try it again, so two seeds of one epoch made on the two
//                               sides would stay apart on the old connection
//
// The two asks are made only while peer_pump is on. The first ask of each kind comes
// one period after the daemon starts; a period of 0
// asks at every beat. A trigger already lying there is left as it is.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "store/jsonfile.h"

namespace qiv::schedule {

std::filesystem::path sync_pull_trigger(const std::filesystem::path& home);
std::filesystem::path update_check_trigger(const std::filesystem::path& home);

// After a held seed moved (a rotation here or a seed taken from a peer), how long until
// each roster round asked again; the last lies past the connections' idle limit, after
// which a split's connections are gone and every member is dialled anew anyway.
inline constexpr std::array<std::chrono::seconds, 4> ROUND_AGAIN{std::chrono::seconds(10), std::chrono::seconds(20),
                                                                 std::chrono::seconds(30), std::chrono::seconds(45)};

inline constexpr std::chrono::seconds TRIM_EVERY{60};

class PulseWork {
 public:
  using Clock = std::chrono::steady_clock;
  explicit PulseWork(std::filesystem::path home, Clock::time_point started = Clock::now());
  // One beat at `now` (steady) and `unix_ms` (wall clock, for rotations).
  void beat(Clock::time_point now, uint64_t unix_ms);

 private:
  std::filesystem::path home_;
  Clock::time_point last_sync_;
  Clock::time_point last_update_;
  Clock::time_point last_trim_;
  std::string last_fail_;  // reported once until it changes
  // The held seeds as last read ("name seed_hex" lines), with the file's stamp then;
  // none before the first read, which moves nothing.
  std::optional<std::string> seeds_;
  std::optional<jsonfile::Stamp> seeds_stamp_;
  std::vector<Clock::time_point> again_;  // the rounds still to ask, soonest first
  void watch_seeds(Clock::time_point now);
};

// The protection window applied to the sweep's clock: the sweep runs as of
// now - protection_window_ms, so a perch that just went dormant is never suspended
// within that window, whatever its threshold (0 included).
uint64_t sweep_clock(uint64_t now_ms, uint64_t protection_window_ms);
// How long from now_ms (wall clock) until the sweep clock reaches due_ms; none when it
// has already (a sweep at now_ms just tried it: trying again waits for the period), when
// due_ms is UINT64_MAX (nothing can come due) or when it lies further than a day.
std::optional<std::chrono::milliseconds> until_due(uint64_t due_ms, uint64_t protection_window_ms, uint64_t now_ms);

}  // namespace qiv::schedule
