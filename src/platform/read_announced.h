// Reading a body whose length the peer announced: memory is taken as the bytes arrive.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "platform/io.h"

namespace qiv {

// Reads a body of len bytes through read_exact(char*, size_t) in pieces of about 64 KiB,
// so a header that claims megabytes and sends nothing costs no more than the bytes that
// came. A tail of up to 4 KiB past a piece goes with it: a 64 KiB chunk of output with
// its few heads is one read into one buffer, not a full piece and then a copy of it
// into a grown one for the last bytes. Once a whole first piece came, the body's full
// length is reserved (address space: its pages are touched only as the bytes arrive),
// so a long body is read straight into its final buffer instead of being copied into a
// larger one each time it outgrows its own. The buffer is not zero-filled before the
// read. The error is read_exact's, as it comes.
template <class ReadExact>
IoResult<std::string> read_announced(size_t len, ReadExact&& read_exact) {
  constexpr size_t kPiece = 64 * 1024;
  constexpr size_t kTail = 4 * 1024;
  std::string body;
  IoResult<> r;
  size_t have = 0;
  while (have < len) {
    const size_t left = len - have;
    const size_t want = have + (left <= kPiece + kTail ? left : kPiece);
    // The size asked for, not the one handed to the operation: libstdc++ 12 may pass
    // the grown capacity there instead.
    body.resize_and_overwrite(want, [&](char* p, size_t) {
      r = read_exact(p + have, want - have);
      return r ? want : have;
    });
    if (!r) return std::unexpected(std::move(r.error()));
    if (have == 0 && want < len) body.reserve(len);
    have = want;
  }
  return body;
}

}  // namespace qiv
