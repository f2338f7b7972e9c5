// Node keys: Ed25519 key pairs whose public half, as 64 lowercase hex characters, is
// the node id that peers, rosters and access lists use.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qiv::identity {

// The 32-byte seed of an Ed25519 key pair (what node.key stores).
struct SecretKey {
  std::array<uint8_t, 32> bytes{};
};

struct PublicKey {
  std::array<uint8_t, 32> bytes{};
  bool operator==(const PublicKey&) const = default;
};

struct IdentityError {
  enum class Kind : uint8_t { InvalidHex, BadLength, InvalidKey };
  Kind kind = Kind::InvalidHex;
  size_t expected = 0;  // BadLength
  size_t got = 0;       // BadLength
  // "invalid hex", "bad length: expected 32 bytes, got 31", "invalid ed25519 public key"
  std::string message() const;
};

// From the operating system's secure random source.
SecretKey generate_secret();
SecretKey secret_from_bytes(const std::array<uint8_t, 32>& bytes);
const std::array<uint8_t, 32>& secret_bytes(const SecretKey& key);
PublicKey public_key(const SecretKey& key);
std::string pubkey_hex(const PublicKey& key);
std::expected<PublicKey, IdentityError> pubkey_from_bytes(const std::array<uint8_t, 32>& bytes);
std::expected<PublicKey, IdentityError> pubkey_from_hex(std::string_view hex);

// Either letter case in; an odd length or a non-digit is InvalidHex.
std::expected<std::string, IdentityError> from_hex(std::string_view hex);
std::string to_hex(std::string_view bytes);
std::optional<uint8_t> hex_val(unsigned char c);

// 64 bytes of Ed25519 signature over msg.
std::array<uint8_t, 64> sign(const SecretKey& key, std::string_view msg);
bool verify(const PublicKey& key, std::string_view msg, const std::array<uint8_t, 64>& sig);

}  // namespace qiv::identity
