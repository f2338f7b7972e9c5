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

  void run() {
    std::vector<char> buf(kChunkMax);
    uint8_t state = 0;
    std::string replies;
    bool ended = false;
    while (!ended && !stop->load(std::memory_order_relaxed)) {
      auto n = reader.read(buf.data(), kReadSize, writer.get());
      if (!n) {
        if (n.error().kind == IoKind::Interrupted) continue;
        break;
      }
      if (*n == 0) break;
      // What is already waiting joins the chunk; nothing is waited for.
      size_t len = *n;
      while (len < buf.size() && reader.ready()) {
        auto more = reader.read(buf.data() + len, buf.size() - len, writer.get());
        if (!more && more.error().kind == IoKind::Interrupted) continue;
        if (!more || *more == 0) {
          ended = true;  // this chunk still goes out first
          break;
        }
        len += *more;
      }
      std::string_view chunk(buf.data(), len);
      uint64_t q = count_cursor_queries(state, chunk);
      if (q > 0) {
        // One group of replies, written as a whole before the chunk goes on.
        replies.clear();
        for (uint64_t i = 0; i < q; ++i) replies.append(kCursorReply);
        writer->write_replies(replies);
        cursor_replies->fetch_add(q, std::memory_order_relaxed);
      }
      callback(chunk);
      bytes_read->fetch_add(len, std::memory_order_relaxed);
    }
  }
};

}  // namespace

TermResult<ReaderHandle> spawn_reader(PtySurface& surface, OutputCallback callback) {
  auto reader = surface.take_reader();
  if (!reader) return std::unexpected(reader.error());
  ReaderHandle h;
  h.stop = std::make_shared<std::atomic<bool>>(false);
  h.cursor_replies = std::make_shared<std::atomic<uint64_t>>(0);
  h.bytes_read = std::make_shared<std::atomic<uint64_t>>(0);
  auto pump = std::make_unique<Pump>(Pump{std::move(*reader), surface.shared_writer(), std::move(callback), h.stop,
                                          h.cursor_replies, h.bytes_read});
  try {
    h.thread = std::thread([p = std::move(pump)]() mutable {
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

}  // namespace qiv::term
