// Output written onward straight from a session's output ring: a local viewer's chunks
// leave for its pipe or terminal from the ring's mapping, with no copy of their own.
//
// The ring's writer may overwrite those bytes once the viewer is a ring behind, so no
// write of them waits: they go through a non-blocking descriptor of the viewer's own on
// the same pipe or terminal (the one it shares with its shell keeps its flags), and while
// the reader takes nothing the viewer waits for room with no write outstanding. Bytes the
// writer reached before they were written are not written: the skipped-output notice
// stands in their place (once for a run). Bytes it reached while a write was copying them
// (a ring overtaken in that very moment) are followed by the notice.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "platform/io.h"
#include "platform/shm_ring.h"

namespace qiv::attach {
class RingView;
}  // namespace qiv::attach

namespace qiv::rc {

// Bytes to show, and where in the ring they begin when they are read there in place.
struct OutPart {
  std::string_view bytes;
  uint64_t ring_pos = kNoRingPos;
};

// A non-blocking descriptor of this process's own on the pipe or pseudo-terminal `fd`
// is, or a copy of `fd` when it is a file (whose writes wait on no reader); none for
// anything else.
Fd open_own_nonblocking(int fd);

// Writes `parts` (consumed) to `fd`, a descriptor from open_own_nonblocking, in order:
// those that lie in `ring` only while it holds them, as above. `on_written` is given
// each write's bytes as it wrote them, notices included, read right after the write
// and before the check after it: what it reads is what the terminal got, and a notice
// follows whatever of it the writer may have changed.
IoResult<> write_from_ring(int fd, std::vector<OutPart>& parts, attach::RingView& ring,
                           const std::function<void(std::string_view)>& on_written = {});

}  // namespace qiv::rc
