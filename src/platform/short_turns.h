// Short turns on the processor for a thread a person waits on (a keystroke on its way to
// its echo). The scheduler gives every ordinary thread a slice of a few milliseconds
// (3 ms on a machine of eight processors or more) and, once it runs, lets it finish that
// slice: a thread woken onto a processor where a compiler has just begun its slice waits
// for the next tick (4 ms at 250 Hz) however little it has to do, and a key's echo that
// crosses several such threads pays it at each. With a slice of its own shorter than the
// one running (sched_setattr's sched_runtime, taken by Linux 6.12 and later from any
// user), a woken thread takes the processor at once. Its share of the processor is
// unchanged: a long run is only cut into shorter turns.
//
// prefer_short_turns() asks it once per thread and keeps the thread's policy and nice
// value; false when the kernel refused (an older one), which changes nothing else. The
// threads and programs the thread starts afterwards get the ordinary slice.
#pragma once

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace qiv {

// The slice asked for, the shortest the kernel grants.
inline constexpr uint64_t kShortTurnNs = 100'000;

// sched_setattr's argument in its first form (48 bytes; the kernel reads its size):
// <linux/sched/types.h> cannot be included beside glibc's <sched.h>.
struct SchedAttr {
  uint32_t size = sizeof(SchedAttr);
  uint32_t sched_policy = 0;
  uint64_t sched_flags = 0;
  int32_t sched_nice = 0;
  uint32_t sched_priority = 0;
  uint64_t sched_runtime = 0;
  uint64_t sched_deadline = 0;
  uint64_t sched_period = 0;
};
static_assert(sizeof(SchedAttr) == 48);
inline constexpr uint64_t kSchedResetOnFork = 0x01;  // SCHED_FLAG_RESET_ON_FORK

inline bool prefer_short_turns() {
  thread_local int asked = -1;  // -1: not yet; else the answer
  if (asked >= 0) return asked == 1;
  asked = 0;
  const int policy = ::sched_getscheduler(0);
  if (policy != SCHED_OTHER && policy != SCHED_BATCH) return false;  // a real-time thread has no slice
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  if (nice == -1 && errno != 0) return false;
  SchedAttr attr;
  attr.sched_policy = static_cast<uint32_t>(policy);
  attr.sched_nice = nice;
  attr.sched_runtime = kShortTurnNs;
  // Not passed on: a program or thread this one starts gets the ordinary slice.
  attr.sched_flags = kSchedResetOnFork;
  asked = ::syscall(SYS_sched_setattr, 0, &attr, 0u) == 0 ? 1 : 0;
  return asked == 1;
}

}  // namespace qiv
