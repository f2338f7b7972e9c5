#include "term/reader.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/short_turns.h"
#include "platform/thread_name.h"
#include "term/chunk_ring.h"

namespace qiv::term {

uint64_t count_cursor_queries(uint8_t& state, std::string_view chunk) {
  uint64_t count = 0;
  const char* p = chunk.data();
  const char* end = p + chunk.size();
  while (p < end) {
    if (state == 0) {
      // Outside a match only an ESC matters; skip to the next one.
      p = static_cast<const char*>(std::memchr(p, kCursorQuery[0], static_cast<size_t>(end - p)));
      if (!p) break;
    }
    char c = *p++;
    if (c == kCursorQuery[state]) {
      if (++state == kCursorQuery.size()) {
        ++count;
        state = 0;
      }
    } else {
      state = c == kCursorQuery[0] ? 1 : 0;
    }
  }
  return count;
}

namespace {

// Full slots of the ring between the reading thread and the delivering one: this many
// chunks' worth (a megabyte) read ahead of what the deliverer holds before the reader
// waits. A read while the deliverer is busy joins the newest slot it has not taken, so
// the bound is in bytes: short reads (a reader that outruns its program) fill slots as
// full as a flood's. The ring has two slots more: the newest, still filling, and the one
// the next read goes into.
constexpr size_t kRingSlots = 16;
// What the deliverer takes at once for a flood (an echo is far shorter), and how long it
// lets a flood gather before it takes the next part.
constexpr size_t kFloodBytes = kReadSize;
constexpr std::chrono::microseconds kFloodTick{1000};

// What the two threads of a reader share.
struct Pump {
  PtyReader reader;
  std::shared_ptr<PtyWriter> writer;
  OutputCallback callback;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<uint64_t>> cursor_replies;
  std::shared_ptr<std::atomic<uint64_t>> bytes_read;
  BufferCallback buffer_callback;  // set: chunks go out with their buffers
  size_t headroom = 0;
  ChunkRing ring{kRingSlots + 2, kChunkMax};
  std::thread deliverer;  // runs deliver_all; joined by the reading thread

  // One chunk into `at` (room for kChunkMax): what the program has written, read after
  // a wait for it when there is none. Its length (0: the output ended before it);
  // `ended` once a later read found the end, so this chunk still goes out first.
  // `before_wait` runs only when the reader is about to wait for output.
  //
  // A flood's reads each take the few KiB the kernel's tty worker hands over, and
  // joining them fills the chunk: the reading goes on from one read to the next with no
  // readiness check between them (each such check was a system call that waited for
  // the same worker), and a flood goes on in chunks of kChunkMax. A lone echo ends its
  // chunk at once: nothing more has been written.
  // Cursor replies the pty could not take yet are written during the wait, so while
  // any are left each chunk begins with that wait.
  template <class F>
  IoResult<size_t> read_chunk(char* at, bool& ended, F&& before_wait) {
    std::optional<size_t> first;
    if (!writer->replies_stranded()) {
      auto r = reader.read_written(at, kReadSize);
      if (!r) return std::unexpected(r.error());
      first = *r;
    }
    size_t len = 0;
    if (first) {
      if (*first == 0) return size_t{0};
      len = *first;
    } else {
      before_wait();
      auto n = reader.read(at, kReadSize, writer.get());
      if (!n || *n == 0) return n;
      len = *n;
    }
    while (len < kChunkMax) {
      auto more = reader.read_written(at + len, kChunkMax - len);
      if (!more || !*more) break;  // nothing more written: the chunk goes as it is
      if (**more == 0) {
        ended = true;
        break;
      }
      len += **more;
    }
    return len;
  }

  // Answers the cursor queries that end in the chunk.
  void answer_queries(uint8_t& state, std::string& replies, std::string_view chunk) {
    uint64_t q = count_cursor_queries(state, chunk);
    if (q == 0) return;
    // One group of replies, written as a whole before the chunk goes on.
    replies.clear();
    for (uint64_t i = 0; i < q; ++i) replies.append(kCursorReply);
    writer->write_replies(replies);
    cursor_replies->fetch_add(q, std::memory_order_relaxed);
  }

  // The reading thread: chunks into the ring, queries answered, nothing else. A waiting
  // deliverer is woken when a chunk came up short (nothing more waiting: a keystroke's
  // echo goes on at once); after a full chunk only once the reader is about to wait.
  // A short chunk while the deliverer waits with nothing left to do (an echo after a
  // quiet spell) goes to the callback from here: no other thread delivers until the
  // next publish, and the echo does not wait for a thread to wake.
  // Otherwise the chunk joins what the deliverer has not taken yet: it goes out with
  // those bytes, as soon as it would have on its own.
  void read_all() {
    uint8_t state = 0;
    std::string replies;
    bool ended = false;
    bool owed = false;  // published without a wake
    while (!ended && !stop->load(std::memory_order_relaxed)) {
      char* at = ring.acquire();
      auto n = read_chunk(at, ended, [&] {
        if (!owed) return;
        ring.wake();
        owed = false;
      });
      if (!n && n.error().kind == IoKind::Interrupted) continue;
      if (!n || *n == 0) break;
      const std::string_view chunk(at, *n);
      answer_queries(state, replies, chunk);
      if (*n < kFloodBytes && ring.idle()) {
        hand_on(&chunk, 1, *n);
        continue;
      }
      owed = *n == kChunkMax && !ended;
      ring.publish_joined(*n, !owed);
    }
    ring.finish();
  }

  // Hands `count` chunks (`len` bytes in all) to the callback: a buffer callback gets
  // them as one, in a buffer of their size; a view callback takes one at a time.
  void hand_on(const std::string_view* chunks, size_t count, size_t len) {
    if (!buffer_callback) {
      for (size_t i = 0; i < count; ++i) callback(chunks[i]);
    } else {
      std::string buf;
      // Nothing is zero-filled: the copies write the bytes the string ends up holding.
      buf.resize_and_overwrite(headroom + len, [&](char* p, size_t) {
        char* to = p + headroom;
        for (size_t i = 0; i < count; ++i) to = std::copy(chunks[i].begin(), chunks[i].end(), to);
        return headroom + len;
      });
      buffer_callback(std::move(buf), headroom);
    }
    bytes_read->fetch_add(len, std::memory_order_relaxed);
  }

  // The delivering thread: every chunk to the callback, in order, until the reader ended.
  // After a flood's worth of output it comes back by itself a tick later instead of
  // waiting to be woken, so a flood costs the reader no wake-ups (each one slowed its
  // reads) and reaches the callback in few large chunks; after less it waits for the
  // next wake, so an echo goes on at once.
  void deliver_all() {
    bool flooding = false;
    std::vector<std::string_view> chunks;
    for (;;) {
      std::optional<ChunkRing::Span> s = flooding ? ring.take_after(kFloodTick) : ring.take();
      if (!s) return;
      size_t bytes = 0;
      for (size_t done = 0; done < s->count;) {
        // Chunks found waiting together go out as one, up to kChunkMax.
        chunks.clear();
        size_t len = 0;
        while (done + chunks.size() < s->count) {
          std::string_view c = ring.slot(s->first + done + chunks.size());
          if (!chunks.empty() && (!buffer_callback || len + c.size() > kChunkMax)) break;
          chunks.push_back(c);
          len += c.size();
        }
        hand_on(chunks.data(), chunks.size(), len);
        ring.release(chunks.size());
        done += chunks.size();
        bytes += len;
      }
      flooding = bytes >= kFloodBytes;
    }
  }
};

TermResult<ReaderHandle> start(PtySurface& surface, OutputCallback callback, size_t headroom,
                               BufferCallback buffer_callback) {
  auto reader = surface.take_reader();
  if (!reader) return std::unexpected(reader.error());
  ReaderHandle h;
  h.stop = std::make_shared<std::atomic<bool>>(false);
  h.cursor_replies = std::make_shared<std::atomic<uint64_t>>(0);
  h.bytes_read = std::make_shared<std::atomic<uint64_t>>(0);
  auto pump = std::make_shared<Pump>(std::move(*reader), surface.shared_writer(), std::move(callback), h.stop,
                                     h.cursor_replies, h.bytes_read, std::move(buffer_callback), headroom);
  auto failed = [](const std::system_error& e) {
    return std::unexpected(TermError::from_io(
        IoError{IoKind::Other, std::string("failed to start the reader thread: ") + e.what()}));
  };
  try {
    pump->deliverer = std::thread([pump] {
      name_this_thread("qiv-pty-out");
      pump->deliver_all();
    });
  } catch (const std::system_error& e) {
    // The reader is gone with the pump; the session's output can no longer be read.
    return failed(e);
  }
  try {
    h.thread = std::thread([p = pump]() mutable {
      name_this_thread("qiv-pty-read");
      // Woken for every read (a key's echo, each piece of a flood the terminal driver
      // hands over), it takes its processor at once instead of waiting out the slice of
      // whatever runs there; it does little each time, so its share is unchanged.
      (void)prefer_short_turns();
      p->read_all();
      // The output side goes first; the reader ends once everything read was delivered.
      p->reader = PtyReader(Fd());
      p->deliverer.join();
      p.reset();
    });
  } catch (const std::system_error& e) {
    pump->ring.finish();
    pump->deliverer.join();
    return failed(e);
  }
  return h;
}

}  // namespace

TermResult<ReaderHandle> spawn_reader(PtySurface& surface, OutputCallback callback) {
  return start(surface, std::move(callback), 0, {});
}

TermResult<ReaderHandle> spawn_reader(PtySurface& surface, size_t headroom, BufferCallback callback) {
  return start(surface, {}, headroom, std::move(callback));
}

}  // namespace qiv::term
