// What a stream has received and its reader has not taken yet, kept so that each byte is
// copied once in user space: from the transport into the buffer.
//
// The bytes lie in chunks, filled in order and never grown or moved: arriving bytes that
// do not fit the last chunk start the next one. A stream's first chunk is sized to what
// arrives (a short answer takes what it needs, not a read's whole size); each chunk
// started after a full one has twice the room, up to the room the stream's reads take
// (the last read's size), so a bulk stream reaches its large chunks within a few. A read that takes a whole chunk (from its start, at
// least HAND_OVER_MIN bytes and a quarter of the chunk's room, so that what a reader holds
// is never mostly slack) is handed the chunk itself; a smaller read copies what it takes,
// and only that. A chunk read empty is kept for the next arrival, so a stream of
// small messages reuses one allocation. Before any read has said its size the one chunk
// grows as a plain string would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/fifo.h"

namespace qiv::endpoint::detail {

// A read that takes a whole chunk of at least this much is handed the chunk instead of
// a copy; below it the copy is cheaper than the allocation the next chunk would need.
constexpr size_t HAND_OVER_MIN = 16 * 1024;
// Room a chunk starts with: what a read asked for, within these bounds (what the
// stream's window lets arrive between reads bounds it anyway).
constexpr size_t RBUF_CHUNK_MIN = 64 * 1024;
constexpr size_t RBUF_CHUNK_MAX = 1 << 20;
// The least room a chunk starts with, however little arrives.
constexpr size_t RBUF_CHUNK_FIRST = 1024;

struct RecvBuffer {
  Fifo<std::string> chunks;  // allocated at the first chunk, not with the stream
  size_t pos = 0;         // bytes of chunks.front() already read
  size_t unread = 0;      // bytes in the chunks past pos
  size_t chunk_room = 0;  // room a new chunk starts with; 0 until a read has said its size
  size_t last_room = 0;   // room of the chunk started last; 0 before the first
  std::string spare;      // a chunk read empty, its room kept for the next
};

// Appends `len` bytes.
void rbuf_append(RecvBuffer& b, const uint8_t* data, size_t len);
// Takes up to `max` bytes from the front (all unread bytes if fewer), and remembers `max`
// as the size later chunks start with.
std::string rbuf_take(RecvBuffer& b, size_t max);
// Notes the size a read asks for without taking anything (a reader about to wait).
void rbuf_expect(RecvBuffer& b, size_t max);
// Drops every unread byte.
void rbuf_clear(RecvBuffer& b);

}  // namespace qiv::endpoint::detail
