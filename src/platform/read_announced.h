// Reading a body whose length the peer announced: memory is taken as the bytes arrive.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "platform/io.h"

namespace qiv {

// Reads a body of len bytes through read_exact(char*, size_t) in pieces of at most
// 64 KiB, so a header that claims megabytes and sends nothing costs no more than the
// bytes that came. The error is read_exact's, as it comes.
template <class ReadExact>
IoResult<std::string> read_announced(size_t len, ReadExact&& read_exact) {
  constexpr size_t kPiece = 64 * 1024;
  std::string body;
  while (body.size() < len) {
    const size_t at = body.size();
    body.resize(at + (len - at < kPiece ? len - at : kPiece));
    if (auto r = read_exact(body.data() + at, body.size() - at); !r) return std::unexpected(std::move(r.error()));
  }
  return body;
}

}  // namespace qiv
