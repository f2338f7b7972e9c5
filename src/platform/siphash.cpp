/*
 * Hashes a byte stream with a key, giving the same value however the bytes are split between
 * writes. write() packs bytes into eight-byte words and mixes each full one into the four state
 * words; finish() mixes in the rest with the length, then folds the state into one value.
 */
#include "platform/siphash.h"

#include <bit>

namespace qiv::siphash {

Hasher::Hasher(uint64_t k0, uint64_t k1, int c_rounds, int d_rounds)
    : v0_(k0 ^ 0x736f6d6570736575ull),
      v1_(k1 ^ 0x646f72616e646f6dull),
      v2_(k0 ^ 0x6c7967656e657261ull),
      v3_(k1 ^ 0x7465646279746573ull),
      c_(c_rounds),
      d_(d_rounds) {}

void Hasher::round() {
  v0_ += v1_;
  v1_ = std::rotl(v1_, 13);
  v1_ ^= v0_;
  v0_ = std::rotl(v0_, 32);
  v2_ += v3_;
  v3_ = std::rotl(v3_, 16);
  v3_ ^= v2_;
  v0_ += v3_;
  v3_ = std::rotl(v3_, 21);
  v3_ ^= v0_;
  v2_ += v1_;
  v1_ = std::rotl(v1_, 17);
  v1_ ^= v2_;
  v2_ = std::rotl(v2_, 32);
}

void Hasher::compress(uint64_t m) {
  v3_ ^= m;
  for (int i = 0; i < c_; ++i) round();
  v0_ ^= m;
}

void Hasher::write(std::string_view bytes) {
  length_ += bytes.size();
  for (unsigned char b : bytes) {
    // ntail_ is 0 to 7 here, so the shift is at most 56; a part word waits in tail_ for the next
    // write or for finish().
    tail_ |= uint64_t{b} << (8 * ntail_);
    if (++ntail_ == 8) {
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
}

void Hasher::write_u64(uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
  write(std::string_view(b, 8));
}

uint64_t Hasher::finish() {
  // At most seven bytes are pending, so the top byte is free for the length, of which the shift
  // keeps the low eight bits.
  compress(tail_ | (length_ << 56));
  v2_ ^= 0xff;
  for (int i = 0; i < d_; ++i) round();
  return v0_ ^ v1_ ^ v2_ ^ v3_;
}

uint64_t sip13(uint64_t k0, uint64_t k1, std::string_view bytes) {
  Hasher h(k0, k1, 1, 3);
  h.write(bytes);
  return h.finish();
}

uint64_t sip24(uint64_t k0, uint64_t k1, std::string_view bytes) {
  Hasher h(k0, k1, 2, 4);
  h.write(bytes);
  return h.finish();
}

uint64_t path_hash(std::string_view path) {
  Hasher h(0, 0, 1, 3);
  uint64_t counter = 0;
  auto run = [&](size_t from, size_t to) {
    h.write(path.substr(from, to - from));
    // "ab/c" and "a/bc" both feed the bytes abc, but the counter ends at 2^62 + 2^61 for the first
    // and 2^63 + 2^60 for the second.
    counter = std::rotr(counter + (to - from), 2);
  };
  size_t start = 0;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    // No run between doubled separators or after a skipped ".": in "a/./b" start is already 3 when
    // i reaches 3.
    if (i > start) run(start, i);
    start = i + 1;
    // A "." step right after a separator names the same directory.
    if (start < path.size() && path[start] == '.' && (start + 1 == path.size() || path[start + 1] == '/')) ++start;
  }
  if (start < path.size()) run(start, path.size());
  h.write_u64(counter);
  return h.finish();
}

}  // namespace qiv::siphash
