// Short turns on the processor for a thread a person waits on (a keystroke on its way to
// its echo). The scheduler gives every ordinary thread a slice of a few milliseconds
// (0.7 ms times one more than log2 of the processors, up to eight: 2.8 ms on eight or
// more) and, once it runs, lets it finish that slice: a thread woken onto a processor
// where a compiler has just begun its slice waits for the next tick (4 ms at 250 Hz)
// however little it has to do, and a key's echo that crosses several such threads pays
// it at each. With a slice of its own shorter than the one running (sched_setattr's
// sched_runtime, taken by Linux 6.12 and later from any user), a woken thread takes the
// processor at once. Its share of the processor is unchanged: a long run is only cut
// into shorter turns.
//
// prefer_short_turns() asks it once per thread and keeps the thread's policy and nice
// value; true when the kernel took the ask (a kernel before 6.12 takes it and keeps the
// ordinary slice), false when it refused; either way nothing else changes. The threads
// and programs the thread starts afterwards get the ordinary slice, and so does the
// thread itself again after end_short_turns().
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
inline constexpr int kPolicyResetOnFork = 0x40000000;  // SCHED_RESET_ON_FORK, as sched_getscheduler shows it

namespace detail {
// The calling thread's ask: -1 not made (or taken back), 0 refused, 1 granted.
inline int& short_turns_asked() {
  thread_local int asked = -1;
  return asked;
}
// The calling thread's slice set to `runtime_ns` (0: the ordinary one), its policy and
// nice value kept, not passed on to what it starts.
inline bool set_own_slice(uint64_t runtime_ns) {
  // Without the flag the answer carries once the thread has been here.
  const int policy = ::sched_getscheduler(0) & ~kPolicyResetOnFork;
  if (policy != SCHED_OTHER && policy != SCHED_BATCH) return false;  // a real-time thread has no slice
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  if (nice == -1 && errno != 0) return false;
  SchedAttr attr;
  attr.sched_policy = static_cast<uint32_t>(policy);
  attr.sched_nice = nice;
  attr.sched_runtime = runtime_ns;
  attr.sched_flags = kSchedResetOnFork;
  return ::syscall(SYS_sched_setattr, 0, &attr, 0u) == 0;
}
}  // namespace detail

inline bool prefer_short_turns() {
  int& asked = detail::short_turns_asked();
  if (asked < 0) asked = detail::set_own_slice(kShortTurnNs) ? 1 : 0;
  return asked == 1;
}

// The ordinary slice back, if the calling thread took short turns: for a thread of a
// pool, which goes on to other work once the person's is done.
inline void end_short_turns() {
  int& asked = detail::short_turns_asked();
  if (asked == 1) (void)detail::set_own_slice(0);
  asked = -1;
}

}  // namespace qiv
