// Threads for tasks that come and go (a local connection's server, a meet's answerer):
// each runs on a thread an earlier task ended on, which then waits for the next,
// rather than on a thread started for it and ended after it. A new thread takes the
// next of the allocator's arenas round its list (glibc), so a thread per task spread
// every kind of short allocation over all of them, and each kept holes of its own: a
// daemon's heap grew by some hundred KiB a minute under light use. Kept threads keep
// their arenas, and their stacks stay mapped instead of being unmapped and mapped again.
// At most KEPT_IDLE threads wait at a time; a thread finding as many waiting ends.
#pragma once

#include <cstddef>
#include <functional>

namespace qiv {

inline constexpr size_t KEPT_IDLE = 8;

// Runs `fn` on a kept thread named `name` (an idle one, else a new one) and returns at
// once: nothing waits for it, as for a detached thread. False when no thread could be
// had (`fn` is not run).
bool run_kept(const char* name, std::function<void()> fn);

// Threads now waiting for a task.
size_t kept_idle();

}  // namespace qiv
