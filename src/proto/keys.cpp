/*
 * Makes, checks and uses Ed25519 keys through libsodium. A secret is kept as its 32-byte seed, and
 * public_key and sign expand it again on each call. Keys from outside come in through
 * pubkey_from_hex, which decodes and measures the text, and pubkey_from_bytes, which checks the
 * point and remembers the good ones in one cache shared by all threads.
 */
#include "proto/keys.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "platform/hex.h"

namespace qiv::identity {

namespace {
// sodium_init returns 1 when the library is already set up, so repeated calls are fine and only a
// negative result aborts.
void ensure_sodium() {
  if (sodium_init() < 0) std::abort();
}
}  // namespace

std::string IdentityError::message() const {
  switch (kind) {
    case Kind::InvalidHex: return "invalid hex";
    case Kind::BadLength: return fmt::format("bad length: expected {} bytes, got {}", expected, got);
    case Kind::InvalidKey: return "invalid ed25519 public key";
  }
  return {};
}

SecretKey generate_secret() {
  ensure_sodium();
  SecretKey k;
  randombytes_buf(k.bytes.data(), k.bytes.size());
  return k;
}

SecretKey secret_from_bytes(const std::array<uint8_t, 32>& bytes) { return SecretKey{bytes}; }
const std::array<uint8_t, 32>& secret_bytes(const SecretKey& key) { return key.bytes; }

PublicKey public_key(const SecretKey& key) {
  ensure_sodium();
  PublicKey pk;
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk.bytes.data(), sk, key.bytes.data());
  // The expanded key contains the seed, so it is wiped before the stack space is reused.
  sodium_memzero(sk, sizeof sk);
  return pk;
}

std::string pubkey_hex(const PublicKey& key) {
  return to_hex(std::string_view(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size()));
}

namespace {

// The keys found valid lately. The check multiplies the point by the group order (tens
// of microseconds), and the same few peer keys are read again with every request that
// names one (each message to another node names its node).
class ValidKeys {
 public:
  // Searches just the filled slots; the others hold bytes that never passed the point check.
  bool contains(const std::array<uint8_t, 32>& key) {
    std::lock_guard l(mu_);
    return std::find(keys_.begin(), keys_.begin() + static_cast<std::ptrdiff_t>(size_), key) !=
           keys_.begin() + static_cast<std::ptrdiff_t>(size_);
  }
  // Overwrites the oldest slot once all 64 are filled. Two threads that miss on the same key may
  // both add it, which merely uses a second slot.
  void add(const std::array<uint8_t, 32>& key) {
    std::lock_guard l(mu_);
    keys_[next_] = key;
    next_ = (next_ + 1) % keys_.size();
    // After the third add next_ and size_ are both 3; the 64th wraps next_ to 0, so size_ becomes
    // 64 and max keeps it there.
    size_ = std::max(size_, next_ == 0 ? keys_.size() : next_);
  }

 private:
  std::mutex mu_;
  std::array<std::array<uint8_t, 32>, 64> keys_{};
  size_t next_ = 0;
  size_t size_ = 0;
};

ValidKeys& valid_keys() {
  static ValidKeys keys;
  return keys;
}

}  // namespace

std::expected<PublicKey, IdentityError> pubkey_from_bytes(const std::array<uint8_t, 32>& bytes) {
  // A hit needs no libsodium call, because a key gets into the cache only after passing the check
  // below.
  if (valid_keys().contains(bytes)) return PublicKey{bytes};
  ensure_sodium();
  if (!crypto_core_ed25519_is_valid_point(bytes.data())) return std::unexpected(IdentityError{IdentityError::Kind::InvalidKey});
  valid_keys().add(bytes);
  return PublicKey{bytes};
}

std::expected<PublicKey, IdentityError> pubkey_from_hex(std::string_view hex) {
  auto raw = from_hex(hex);
  if (!raw) return std::unexpected(raw.error());
  // The copy below reads exactly 32 bytes; 62 hex digits decode to 31 and stop here.
  if (raw->size() != 32) return std::unexpected(IdentityError{IdentityError::Kind::BadLength, 32, raw->size()});
  std::array<uint8_t, 32> b;
  std::memcpy(b.data(), raw->data(), 32);
  return pubkey_from_bytes(b);
}

std::optional<uint8_t> hex_val(unsigned char c) { return hex::digit(c); }

std::expected<std::string, IdentityError> from_hex(std::string_view hex) {
  // Also keeps hex[i + 1] in range in the loop.
  if (hex.size() % 2) return std::unexpected(IdentityError{IdentityError::Kind::InvalidHex});
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    auto hi = hex_val(static_cast<unsigned char>(hex[i]));
    auto lo = hex_val(static_cast<unsigned char>(hex[i + 1]));
    if (!hi || !lo) return std::unexpected(IdentityError{IdentityError::Kind::InvalidHex});
    // "4f" gives 4 * 16 + 15 = 79.
    out += static_cast<char>(*hi * 16 + *lo);
  }
  return out;
}

std::string to_hex(std::string_view bytes) { return hex::encode(bytes); }

std::array<uint8_t, 64> sign(const SecretKey& key, std::string_view msg) {
  ensure_sodium();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, key.bytes.data());
  std::array<uint8_t, 64> sig;
  // The length pointer may be null because a detached signature is always 64 bytes.
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), sk);
  sodium_memzero(sk, sizeof sk);
  return sig;
}

bool verify(const PublicKey& key, std::string_view msg, const std::array<uint8_t, 64>& sig) {
  ensure_sodium();
  return crypto_sign_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                                     key.bytes.data()) == 0;
}

}  // namespace qiv::identity
