// An in-process byte pipe with two ends, each able to read what the other writes: the
// transport of the node's connection to itself. A writer waits until its direction
// holds less than PIPE_BUFFER bytes, then puts its whole write in (so a direction holds
// at most PIPE_BUFFER bytes and one write); a reader waits for bytes. Shutting one end's
// writing side makes the other end read the end of the stream once the buffer is
// drained; closing an end (both sides) also makes writes towards it fail.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/io.h"

namespace qiv::nethost {

inline constexpr size_t PIPE_BUFFER = 65'536;

namespace detail {
struct PipeDir;
}

class PipeEnd {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  PipeEnd() = default;
  // Up to `max` bytes as soon as any are there; empty at the end of the stream. When
  // all that is held fits, it is handed over without a copy.
  IoResult<std::string> read(size_t max);
  // All of `bytes`, waiting for room; BrokenPipe once this side was shut down or the
  // other end closed, TimedOut at the deadline (then none of the bytes are written).
  IoResult<> write(std::string_view bytes, Deadline deadline = Deadline::max());
  // Ends this end's writing side; a second call does nothing.
  void shutdown_write();
  // Ends both sides: the other end reads the end of the stream and its writes fail;
  // a read blocked here returns the end of the stream.
  void close();

 private:
  friend std::pair<PipeEnd, PipeEnd> make_pipe();
  PipeEnd(std::shared_ptr<detail::PipeDir> in, std::shared_ptr<detail::PipeDir> out)
      : in_(std::move(in)), out_(std::move(out)) {}
  std::shared_ptr<detail::PipeDir> in_, out_;
};

std::pair<PipeEnd, PipeEnd> make_pipe();

}  // namespace qiv::nethost
