#include "net/endpoint_rbuf.h"

#include <algorithm>

namespace qiv::endpoint::detail {

namespace {

// The next chunk, for `arriving` bytes: the spare if its room is about what the chunk
// should have, else a fresh one. The room grows only past a chunk that filled up: a
// stream of short messages keeps reusing one small chunk.
void start_chunk(RecvBuffer& b, size_t arriving) {
  const bool after_full = !b.chunks.empty();
  size_t room = b.last_room == 0 ? arriving : (after_full ? 2 * b.last_room : b.last_room);
  room = std::min(std::max({room, arriving, RBUF_CHUNK_FIRST}), b.chunk_room);
  b.last_room = room;
  std::string c = std::move(b.spare);
  b.spare = std::string();
  c.clear();
  if (c.capacity() < room || c.capacity() > 2 * room) {
    c = std::string();
    c.reserve(room);
  }
  b.chunks.push_back(std::move(c));
}

// The front chunk is read to its end: its room is kept for the next arrival.
void retire_front(RecvBuffer& b) {
  b.spare = std::move(b.chunks.front());
  b.spare.clear();
  b.chunks.pop_front();
  b.pos = 0;
}

}  // namespace

void rbuf_expect(RecvBuffer& b, size_t max) { b.chunk_room = std::clamp(max, RBUF_CHUNK_MIN, RBUF_CHUNK_MAX); }

void rbuf_append(RecvBuffer& b, const uint8_t* data, size_t len) {
  if (len == 0) return;
  b.unread += len;
  const char* p = reinterpret_cast<const char*>(data);
  if (b.chunk_room == 0) {
    // No read has said its size yet: one chunk, grown as it must.
    if (b.chunks.empty()) {
      b.chunks.push_back(std::move(b.spare));
      b.spare = std::string();
    }
    b.chunks.back().append(p, len);
    return;
  }
  while (len > 0) {
    if (b.chunks.empty() || b.chunks.back().size() == b.chunks.back().capacity()) start_chunk(b, len);
    std::string& c = b.chunks.back();
    const size_t k = std::min(len, c.capacity() - c.size());
    c.append(p, k);
    p += k;
    len -= k;
  }
}

std::string rbuf_take(RecvBuffer& b, size_t max) {
  rbuf_expect(b, max);
  const size_t n = std::min(max, b.unread);
  std::string out;
  if (n == 0) return out;
  b.unread -= n;
  if (std::string& f = b.chunks.front(); b.pos == 0 && f.size() <= n && f.size() >= HAND_OVER_MIN && f.size() * 4 >= f.capacity()) {
    out = std::move(f);
    b.chunks.pop_front();
    // More than one chunk's worth: the rest is copied behind it (a read larger than the
    // chunks, or one after reads of another size).
    if (out.size() < n) out.reserve(n);
  } else {
    out.reserve(n);
  }
  while (out.size() < n) {
    std::string& f = b.chunks.front();
    const size_t k = std::min(n - out.size(), f.size() - b.pos);
    out.append(f, b.pos, k);
    b.pos += k;
    if (b.pos == f.size()) retire_front(b);
  }
  return out;
}

void rbuf_clear(RecvBuffer& b) {
  b.chunks.clear();
  b.last_room = 0;
  b.pos = 0;
  b.unread = 0;
  b.spare = std::string();
}

}  // namespace qiv::endpoint::detail
