// Eight bytes at a time: tests over one 64-bit word of text, for scanners that look for
// the few bytes a long text rarely holds. Each test is exact about whether such a byte
// is in the word, not about where: a scanner that finds one looks at the word's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace qiv::words {

constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;

// The eight bytes of `s` from `at` (at + 8 <= s.size()).
inline uint64_t load(std::string_view s, size_t at) {
  uint64_t w;
  std::memcpy(&w, s.data() + at, 8);
  return w;
}

// Whether any byte of `w` is `c`.
constexpr bool has_byte(uint64_t w, unsigned char c) {
  const uint64_t v = w ^ (kOnes * c);
  return ((v - kOnes) & ~v & kHighs) != 0;
}

// Whether any byte of `w` is below `n` (at most 0x80).
constexpr bool has_below(uint64_t w, unsigned char n) { return ((w - kOnes * n) & ~w & kHighs) != 0; }

// Whether any byte of `w` is above 0x7f.
constexpr bool has_high(uint64_t w) { return (w & kHighs) != 0; }

}  // namespace qiv::words
