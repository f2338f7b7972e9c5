// Eight bytes at a time: tests over one 64-bit word of text, for scanners that look for
// the few bytes a long text rarely holds. Each test is exact about whether such a byte
// is in the word, not about where: a scanner that finds one looks at the word's bytes.
// Where the processor has SSE2 (every x86-64 one), the same tests over sixteen bytes at
// once, for a scanner to pass the blocks that hold none before it looks at words.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

#if defined(__SSE2__)
// The sixteen bytes of `s` from `at` (at + 16 <= s.size()).
inline __m128i load16(std::string_view s, size_t at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + at));
}

// The bytes of `b` that are `c`, as all-ones bytes.
inline __m128i eq16(__m128i b, unsigned char c) { return _mm_cmpeq_epi8(b, _mm_set1_epi8(static_cast<char>(c))); }

// The bytes of `b` below `n` (1 to 0xff), as all-ones bytes.
inline __m128i below16(__m128i b, unsigned char n) {
  const __m128i top = _mm_set1_epi8(static_cast<char>(n - 1));
  return _mm_cmpeq_epi8(_mm_max_epu8(b, top), top);
}

inline __m128i or16(__m128i a, __m128i b) { return _mm_or_si128(a, b); }

// Whether any byte of a mask is set.
inline bool any16(__m128i m) { return _mm_movemask_epi8(m) != 0; }
#endif

}  // namespace qiv::words
