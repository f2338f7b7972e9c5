#include "daemon/peer/seen_filter.h"

#include <algorithm>
#include <bit>
#include <functional>

namespace qiv::peer {

namespace {

// 16 bits per id and 4 probes: about one false "maybe" in 400 while under its room.
constexpr size_t kBitsPerId = 16;
constexpr int kProbes = 4;
constexpr size_t kLeastIds = 4096;

uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// The probes' positions come from two hashes of the id (double hashing).
template <class F>
void probes(std::string_view op_id, uint64_t mask, F&& at) {
  const uint64_t h1 = mix(std::hash<std::string_view>{}(op_id));
  const uint64_t h2 = mix(h1 ^ 0x9e3779b97f4a7c15ULL) | 1;
  for (int i = 0; i < kProbes; ++i) at((h1 + static_cast<uint64_t>(i) * h2) & mask);
}

}  // namespace

SeenFilter::SeenFilter(size_t ids) {
  room_ = std::bit_ceil(std::max(ids, kLeastIds));
  const uint64_t bits = room_ * kBitsPerId;
  mask_ = bits - 1;
  words_.assign(bits / 64, 0);
}

void SeenFilter::add(std::string_view op_id) {
  probes(op_id, mask_, [&](uint64_t bit) { words_[bit >> 6] |= uint64_t{1} << (bit & 63); });
  ++added_;
}

bool SeenFilter::maybe(std::string_view op_id) const {
  bool all = true;
  probes(op_id, mask_, [&](uint64_t bit) { all = all && (words_[bit >> 6] >> (bit & 63) & 1) != 0; });
  return all;
}

}  // namespace qiv::peer
