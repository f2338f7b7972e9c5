/*
 * Wraps nettle's hashes and libsodium's wiping, comparing and random bytes behind string views and
 * arrays. Each digest is computed in a local context, so calls share no hash state, and the keyed
 * contexts are wiped before returning.
 */
#include "net/pair_crypto.h"

#include <unistd.h>

#include <cerrno>

#include <sodium.h>

#include <cstdlib>

#include <nettle/hkdf.h>
#include <nettle/hmac.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>

namespace qiv::paircrypto {

namespace {

const uint8_t* u8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// sodium_init may be called repeatedly and is negative only on failure. The callers have no way to
// report an error, so the process stops.
void ensure_sodium() {
  if (sodium_init() < 0) std::abort();
}

}  // namespace

void wipe(void* p, size_t len) { sodium_memzero(p, len); }
void wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
}

std::array<uint8_t, 20> hmac_sha1(std::string_view key, std::string_view msg) {
  hmac_sha1_ctx ctx;
  hmac_sha1_set_key(&ctx, key.size(), u8(key));
  hmac_sha1_update(&ctx, msg.size(), u8(msg));
  std::array<uint8_t, 20> out;
  hmac_sha1_digest(&ctx, out.size(), out.data());
  wipe(&ctx, sizeof ctx);
  return out;
}

Digest32 sha256(std::string_view msg) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, msg.size(), u8(msg));
  Digest32 out;
  sha256_digest(&ctx, out.size(), out.data());
  wipe(&ctx, sizeof ctx);
  return out;
}

std::optional<Digest32> sha256_file(int fd) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  std::string buf(size_t{1} << 20, '\0');
  for (off_t at = 0;;) {
    // Reading at explicit offsets ignores the descriptor's current position and leaves it
    // unchanged. A short read only advances the offset by what arrived; the loop ends at 0 bytes.
    // The descriptor must be seekable and stays open.
    ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    sha256_update(&ctx, static_cast<size_t>(n), u8(std::string_view(buf.data(), static_cast<size_t>(n))));
    at += n;
  }
  Digest32 out;
  sha256_digest(&ctx, out.size(), out.data());
  return out;
}

Digest32 hmac_sha256(std::string_view key, std::string_view msg) {
  hmac_sha256_ctx ctx;
  hmac_sha256_set_key(&ctx, key.size(), u8(key));
  hmac_sha256_update(&ctx, msg.size(), u8(msg));
  Digest32 out;
  hmac_sha256_digest(&ctx, out.size(), out.data());
  wipe(&ctx, sizeof ctx);
  return out;
}

void hkdf_sha256(std::string_view ikm, std::string_view info, std::span<uint8_t> out) {
  const uint8_t zero_salt[SHA256_DIGEST_SIZE] = {};
  uint8_t prk[SHA256_DIGEST_SIZE];
  hmac_sha256_ctx ctx;
  // The hkdf functions take callbacks with an untyped context, so the typed HMAC functions are
  // cast to that form.
  auto* update = reinterpret_cast<nettle_hash_update_func*>(&hmac_sha256_update);
  auto* digest = reinterpret_cast<nettle_hash_digest_func*>(&hmac_sha256_digest);
  hmac_sha256_set_key(&ctx, sizeof zero_salt, zero_salt);
  hkdf_extract(&ctx, update, digest, SHA256_DIGEST_SIZE, ikm.size(), u8(ikm), prk);
  // The same context serves both stages: keyed with the salt to extract prk, it must be keyed
  // again with prk before expanding.
  hmac_sha256_set_key(&ctx, sizeof prk, prk);
  hkdf_expand(&ctx, update, digest, SHA256_DIGEST_SIZE, info.size(), u8(info), out.size(), out.data());
  wipe(prk, sizeof prk);
  wipe(&ctx, sizeof ctx);
}

bool ct_equal(std::string_view a, std::string_view b) {
  // sodium_memcmp takes one length for both buffers, so unequal sizes are settled first.
  if (a.size() != b.size()) return false;
  ensure_sodium();
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void random_bytes(std::span<uint8_t> out) {
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

}  // namespace qiv::paircrypto
