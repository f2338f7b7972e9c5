// Big-endian byte building and reading for the binary messages of pairing and of the
// seed proof. Buffers are std::string (bytes, not text); fixed-size values are arrays.
//
// The cursor never reads past its end: every take that cannot be satisfied gives
// nothing and leaves the cursor where it was.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qiv::pairbytes {

template <size_t N>
std::string_view view(const std::array<uint8_t, N>& a) {
  return {reinterpret_cast<const char*>(a.data()), N};
}

inline void put_u8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }
inline void put_u32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}
inline void put_u64(std::string& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}
inline void put(std::string& out, std::string_view bytes) { out.append(bytes); }
// A u32 big-endian byte length, then the bytes.
inline void put_lp(std::string& out, std::string_view bytes) {
  put_u32(out, static_cast<uint32_t>(bytes.size()));
  out.append(bytes);
}

inline uint32_t get_u32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : rest_(bytes) {}

  size_t remaining() const { return rest_.size(); }
  bool empty() const { return rest_.empty(); }

  std::optional<std::string_view> take(size_t n) {
    if (n > rest_.size()) return std::nullopt;
    std::string_view out = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return out;
  }
  std::optional<uint8_t> u8() {
    auto b = take(1);
    if (!b) return std::nullopt;
    return static_cast<uint8_t>((*b)[0]);
  }
  std::optional<uint32_t> u32() {
    auto b = take(4);
    if (!b) return std::nullopt;
    return get_u32(reinterpret_cast<const unsigned char*>(b->data()));
  }
  std::optional<uint64_t> u64() {
    auto b = take(8);
    if (!b) return std::nullopt;
    uint64_t v = 0;
    for (char c : *b) v = (v << 8) | static_cast<unsigned char>(c);
    return v;
  }
  template <size_t N>
  std::optional<std::array<uint8_t, N>> array() {
    auto b = take(N);
    if (!b) return std::nullopt;
    std::array<uint8_t, N> out;
    for (size_t i = 0; i < N; ++i) out[i] = static_cast<uint8_t>((*b)[i]);
    return out;
  }

 private:
  std::string_view rest_;
};

}  // namespace qiv::pairbytes
