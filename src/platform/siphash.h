// SipHash over a byte message, keyed with two 64-bit words: the 1-3 variant (one
// compression round per message word, three finalisation rounds) for stable
// identifiers, and the 2-4 variant beside it.
#pragma once

#include <cstdint>
#include <string_view>

namespace qiv::siphash {

// An incremental hasher: write() calls concatenate; finish() may be called once.
class Hasher {
 public:
  Hasher(uint64_t k0, uint64_t k1, int c_rounds, int d_rounds);
  void write(std::string_view bytes);
  void write_u64(uint64_t v);  // eight bytes, little-endian
  uint64_t finish();

 private:
  void compress(uint64_t m);
  void round();
  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;  // pending bytes, little-endian
  unsigned ntail_ = 0;
  uint64_t length_ = 0;
  int c_, d_;
};

uint64_t sip13(uint64_t k0, uint64_t k1, std::string_view bytes);
uint64_t sip24(uint64_t k0, uint64_t k1, std::string_view bytes);

// The hash (SipHash-1-3, zero keys) of a Unix path as written, by components: the
// runs between "/" separators are hashed back to back, doubled and trailing
// separators and "." steps after a separator count for nothing, then a counter of the
// runs' lengths (each step: add the run length, rotate right by 2) keeps apart paths
// whose runs join to the same bytes. Nothing is resolved against the file system.
uint64_t path_hash(std::string_view path);

}  // namespace qiv::siphash
