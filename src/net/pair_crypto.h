// The hashing pieces shared by pairing and the seed proof: SHA-1 HMAC (pairing codes
// only), SHA-256, HMAC-SHA-256, HKDF-SHA-256, a constant-time compare, fresh random
// bytes, and a fixed-size secret that wipes itself.
//
// Inputs and outputs are bytes: std::string_view in, arrays out. Nothing here fails.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qiv::paircrypto {

using Digest32 = std::array<uint8_t, 32>;

// Overwrites len bytes at p in a way the compiler does not drop.
void wipe(void* p, size_t len);
// A buffer that held secret bytes.
void wipe(std::string& s);

// Key material with a lifetime: its bytes are wiped when it is dropped or overwritten.
template <size_t N>
struct Secret {
  std::array<uint8_t, N> bytes{};

  Secret() = default;
  explicit Secret(const std::array<uint8_t, N>& b) : bytes(b) {}
  Secret(const Secret& o) : bytes(o.bytes) {}
  Secret& operator=(const Secret& o) {
    bytes = o.bytes;
    return *this;
  }
  ~Secret() { wipe(bytes.data(), N); }

  std::string_view view() const { return {reinterpret_cast<const char*>(bytes.data()), N}; }
  bool operator==(const Secret& o) const { return bytes == o.bytes; }
};

std::array<uint8_t, 20> hmac_sha1(std::string_view key, std::string_view msg);
Digest32 sha256(std::string_view msg);
// The SHA-256 of a whole open file, read from its start; none when a read fails.
std::optional<Digest32> sha256_file(int fd);
Digest32 hmac_sha256(std::string_view key, std::string_view msg);
// HKDF (RFC 5869) with SHA-256 and no salt (a salt of 32 zero bytes); out.size() is
// at most 255 * 32.
void hkdf_sha256(std::string_view ikm, std::string_view info, std::span<uint8_t> out);

// Equal length and equal bytes, in time that depends only on the length.
bool ct_equal(std::string_view a, std::string_view b);

// From the operating system's secure random source.
void random_bytes(std::span<uint8_t> out);
template <size_t N>
std::array<uint8_t, N> random_array() {
  std::array<uint8_t, N> out;
  random_bytes(out);
  return out;
}

}  // namespace qiv::paircrypto
