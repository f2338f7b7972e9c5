#include "term/reader.h"

#include <cstring>
#include <string>
#include <system_error>
#include <vector>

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

struct Pump {
  PtyReader reader;
  std::shared_ptr<PtyWriter> writer;
  OutputCallback callback;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<uint64_t>> cursor_replies;
  std::shared_ptr<std::atomic<uint64_t>> bytes_read;
  BufferCallback buffer_callback;  // set: chunks go out with their buffers
  size_t headroom = 0;

  // One chunk into `at` (room for kChunkMax): a read of kReadSize, then what is already
  // waiting (nothing is waited for). Its length (0: the output ended before it);
  // `ended` once a later read found the end, so this chunk still goes out first.
  IoResult<size_t> read_chunk(char* at, bool& ended) {
    auto n = reader.read(at, kReadSize, writer.get());
    if (!n || *n == 0) return n;
    size_t len = *n;
    while (len < kChunkMax && reader.ready()) {
      auto more = reader.read(at + len, kChunkMax - len, writer.get());
      if (!more && more.error().kind == IoKind::Interrupted) continue;
      if (!more || *more == 0) {
        ended = true;
        break;
      }
      len += *more;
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

  void run() {
    std::vector<char> buf(kChunkMax);
    uint8_t state = 0;
    std::string replies;
    bool ended = false;
    while (!ended && !stop->load(std::memory_order_relaxed)) {
      auto n = read_chunk(buf.data(), ended);
      if (!n && n.error().kind == IoKind::Interrupted) continue;
      if (!n || *n == 0) break;
      std::string_view chunk(buf.data(), *n);
      answer_queries(state, replies, chunk);
      callback(chunk);
      bytes_read->fetch_add(*n, std::memory_order_relaxed);
    }
  }

  void run_buffers() {
    std::string buf;
    uint8_t state = 0;
    std::string replies;
    bool ended = false;
    while (!ended && !stop->load(std::memory_order_relaxed)) {
      IoResult<size_t> n = 0;
      // Nothing is zero-filled: the reads write the bytes the string ends up holding.
      buf.resize_and_overwrite(headroom + kChunkMax, [&](char* p, size_t) {
        n = read_chunk(p + headroom, ended);
        return headroom + (n ? *n : 0);
      });
      if (!n && n.error().kind == IoKind::Interrupted) continue;
      if (!n || *n == 0) break;
      answer_queries(state, replies, std::string_view(buf).substr(headroom));
      // A short chunk goes in a copy of its size: a kept buffer would be mostly room.
      if (*n < kChunkMax - kChunkMax / 4)
        buffer_callback(std::string(buf), headroom);
      else
        buffer_callback(std::exchange(buf, std::string()), headroom);
      bytes_read->fetch_add(*n, std::memory_order_relaxed);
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
  auto pump = std::make_unique<Pump>(Pump{std::move(*reader), surface.shared_writer(), std::move(callback), h.stop,
                                          h.cursor_replies, h.bytes_read, std::move(buffer_callback), headroom});
  try {
    h.thread = std::thread([p = std::move(pump)]() mutable {
      if (p->buffer_callback)
        p->run_buffers();
      else
        p->run();
      // The output side goes first, then everything else the thread holds.
      p->reader = PtyReader(Fd());
      p.reset();
    });
  } catch (const std::system_error& e) {
    // The reader is gone with the pump; the session's output can no longer be read.
    return std::unexpected(TermError::from_io(IoError{IoKind::Other, std::string("failed to start the reader thread: ") + e.what()}));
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
