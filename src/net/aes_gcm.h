// AES-GCM for packet protection (128- and 256-bit keys, 12-byte nonces, 16-byte tags)
// on the processor's AES and carry-less multiply instructions. It writes exactly the
// bytes of the TLS library's AES-GCM, in a fraction of the time on a packet of a
// kilobyte: sixteen counter blocks are encrypted at once, four to a 512-bit register,
// and sixteen blocks are folded into the hash with one reduction; a packet's last
// partial blocks take the same path through masked loads, with no per-call setup.
// On a processor without those instructions (AES-NI, PCLMULQDQ, AVX-512 with VAES and
// VPCLMULQDQ) `usable()` is false and callers keep the library's cipher. Keys are plain
// values: many threads may use one at once, since nothing writes to a key after `init`.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qiv::endpoint::gcm {

inline constexpr size_t NONCE = 12;
inline constexpr size_t TAG = 16;

struct Key {
  uint8_t rk[15 * 16]{};     // the AES round keys
  uint8_t rk4[15 * 64]{};    // each four times over, for four blocks at once
  uint8_t h[20 * 16]{};      // the hash key's powers H^16..H^1 in the multiply's byte order, then zeros
  int rounds = 0;            // 10 or 14; 0: not a key
};

// The processor has what this unit needs.
bool usable();

// Expands a 16- or 32-byte AES key; false for any other length or when !usable().
bool init(Key& k, const uint8_t* key, size_t keylen);

// Overwrites the key's material.
void wipe(Key& k);

// Encrypts `len` bytes of `in` to `out` and writes the tag after them (out holds
// len + TAG bytes). `out` may be `in`.
void seal(const Key& k, const uint8_t* nonce, const uint8_t* aad, size_t aadlen, const uint8_t* in, size_t len, uint8_t* out);

// Checks and decrypts `len` bytes of ciphertext and tag (len >= TAG) to `out`
// (len - TAG bytes). False when the tag does not match; `out` is then not to be used.
// `out` may be `in`.
bool open(const Key& k, const uint8_t* nonce, const uint8_t* aad, size_t aadlen, const uint8_t* in, size_t len, uint8_t* out);

// One AES block under the key (a QUIC header-protection mask is one).
void encrypt_block(const Key& k, const uint8_t* in, uint8_t* out);

}  // namespace qiv::endpoint::gcm
