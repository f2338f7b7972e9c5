// The output reader of a PTY session: a thread that reads everything the child writes
// and hands it chunk by chunk to a callback, answering cursor-position queries itself.
//
// The reading thread only reads (into reused memory) and answers queries; a second
// thread of the reader runs the callback, so the time a consumer spends on a chunk
// (copies, queue offers, wake-ups) is never time the PTY goes unread. During a flood
// that thread takes what gathered once a millisecond instead of being woken per chunk;
// a short chunk after a quiet spell (an echo) goes to the callback at once.
//
// Each ESC "[6n" in the output is answered with ESC "[1;1R" (row 1, column 1) written
// back into the pty before the chunk reaches the callback, whether or not anybody
// watches the session: programs that ask for the cursor position would otherwise wait
// for an answer that never comes. The chunk reaches the callback unchanged.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "term/pty.h"

namespace qiv::term {

inline constexpr size_t kReadSize = 8192;
// Output already waiting when a read returns joins its chunk, up to this size: a flood
// goes on in few large chunks (each costs every subscriber a frame), a lone echo at once.
inline constexpr size_t kChunkMax = 65'536;
inline constexpr std::string_view kCursorQuery = "\x1b[6n";
inline constexpr std::string_view kCursorReply = "\x1b[1;1R";

// One chunk of output (at most kChunkMax bytes), valid only during the call. Runs on
// either of the reader's threads, one call at a time, chunks in order.
using OutputCallback = std::function<void(std::string_view chunk)>;
// The same with a buffer of its own that the callback keeps: the chunk is `buffer` from
// `headroom` on, and the bytes before it are the callback's to fill (a frame head), so a
// consumer that keeps chunks takes them without copying them again. The buffer is the
// size of the chunk and its headroom. Chunks read back to back may come joined.
using BufferCallback = std::function<void(std::string buffer, size_t headroom)>;

// What spawn_reader gives back. The counters and the flag are shared with the thread,
// so the handle may be dropped at any time; dropping it neither stops nor joins it.
struct ReaderHandle {
  std::shared_ptr<std::atomic<bool>> stop;  // tested before every read
  std::shared_ptr<std::atomic<uint64_t>> cursor_replies;
  std::shared_ptr<std::atomic<uint64_t>> bytes_read;
  std::thread thread;

  ReaderHandle() = default;
  ReaderHandle(ReaderHandle&&) noexcept = default;
  ReaderHandle& operator=(ReaderHandle&& o) noexcept {
    if (thread.joinable()) thread.detach();
    stop = std::move(o.stop);
    cursor_replies = std::move(o.cursor_replies);
    bytes_read = std::move(o.bytes_read);
    thread = std::move(o.thread);
    return *this;
  }
  ~ReaderHandle() {
    if (thread.joinable()) thread.detach();
  }
  // Waits for the reader to end (the end of the output, or a read after `stop`) and
  // for everything it read to have been through the callback.
  void join() {
    if (thread.joinable()) thread.join();
  }
};

// Takes the surface's reader (ReaderTaken when it is gone) and its shared writer, and
// starts the reader thread.
TermResult<ReaderHandle> spawn_reader(PtySurface& surface, OutputCallback callback);
TermResult<ReaderHandle> spawn_reader(PtySurface& surface, size_t headroom, BufferCallback callback);

// The number of complete cursor queries that end inside `chunk`. `state` (0 to 3, the
// query bytes matched so far) carries a query split across chunks over to the next.
uint64_t count_cursor_queries(uint8_t& state, std::string_view chunk);

}  // namespace qiv::term
