#include "net/aes_gcm.h"

#include <sodium.h>

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define GCM_X86 1
#define GCM_TARGET \
  __attribute__((target("aes,pclmul,ssse3,sse4.1,avx2,avx512f,avx512bw,avx512vl,vaes,vpclmulqdq")))
#endif

namespace qiv::endpoint::gcm {

#if GCM_X86
namespace {

// The hash works on blocks with their bytes reversed, so that the carry-less multiply's
// bit order matches the field's.
GCM_TARGET inline __m128i bswap(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

GCM_TARGET inline __m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
GCM_TARGET inline void store(uint8_t* p, __m128i x) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x); }

// ---- the AES key schedule ----

GCM_TARGET inline __m128i spread(__m128i key) {
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  return _mm_xor_si128(key, _mm_slli_si128(key, 4));
}

#define QIV_GCM_ROUND128(i, rcon) \
  rk[i] = _mm_xor_si128(spread(rk[i - 1]), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(rk[i - 1], rcon), 0xff))

GCM_TARGET void expand128(__m128i* rk, const uint8_t* key) {
  rk[0] = load(key);
  QIV_GCM_ROUND128(1, 0x01);
  QIV_GCM_ROUND128(2, 0x02);
  QIV_GCM_ROUND128(3, 0x04);
  QIV_GCM_ROUND128(4, 0x08);
  QIV_GCM_ROUND128(5, 0x10);
  QIV_GCM_ROUND128(6, 0x20);
  QIV_GCM_ROUND128(7, 0x40);
  QIV_GCM_ROUND128(8, 0x80);
  QIV_GCM_ROUND128(9, 0x1b);
  QIV_GCM_ROUND128(10, 0x36);
}

// Even round keys take the rotated, substituted last word with the round constant;
// odd ones the substituted word alone.
#define QIV_GCM_EVEN(i, rcon) \
  rk[i] = _mm_xor_si128(spread(rk[(i) - 2]), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(rk[(i) - 1], rcon), 0xff))
#define QIV_GCM_ODD(i) \
  rk[i] = _mm_xor_si128(spread(rk[(i) - 2]), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(rk[(i) - 1], 0), 0xaa))

GCM_TARGET void expand256(__m128i* rk, const uint8_t* key) {
  rk[0] = load(key);
  rk[1] = load(key + 16);
  QIV_GCM_EVEN(2, 0x01);
  QIV_GCM_ODD(3);
  QIV_GCM_EVEN(4, 0x02);
  QIV_GCM_ODD(5);
  QIV_GCM_EVEN(6, 0x04);
  QIV_GCM_ODD(7);
  QIV_GCM_EVEN(8, 0x08);
  QIV_GCM_ODD(9);
  QIV_GCM_EVEN(10, 0x10);
  QIV_GCM_ODD(11);
  QIV_GCM_EVEN(12, 0x20);
  QIV_GCM_ODD(13);
  QIV_GCM_EVEN(14, 0x40);
}

#undef QIV_GCM_EVEN
#undef QIV_GCM_ODD
#undef QIV_GCM_ROUND128

// ---- AES on up to eight blocks at once ----

template <int N>
GCM_TARGET inline void aes_n(const __m128i* rk, int rounds, __m128i* b) {
  // Unrolled across the blocks, so they stay in registers and their rounds overlap.
#pragma GCC unroll 8
  for (int i = 0; i < N; ++i) b[i] = _mm_xor_si128(b[i], rk[0]);
  for (int r = 1; r < rounds; ++r) {
    const __m128i k = rk[r];
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) b[i] = _mm_aesenc_si128(b[i], k);
  }
  const __m128i last = rk[rounds];
#pragma GCC unroll 8
  for (int i = 0; i < N; ++i) b[i] = _mm_aesenclast_si128(b[i], last);
}

// ---- the hash: products summed unreduced, then one reduction ----

struct Wide {
  __m128i lo, mid, hi;
};

GCM_TARGET inline void mul_add(Wide& w, __m128i a, __m128i b) {
  w.lo = _mm_xor_si128(w.lo, _mm_clmulepi64_si128(a, b, 0x00));
  w.hi = _mm_xor_si128(w.hi, _mm_clmulepi64_si128(a, b, 0x11));
  w.mid = _mm_xor_si128(w.mid, _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01)));
}

GCM_TARGET inline Wide wide_zero() { return Wide{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()}; }

// The 256-bit sum shifted left by one (the reversed bit order's product is one bit
// short) and reduced modulo the field's polynomial x^128 + x^7 + x^2 + x + 1.
GCM_TARGET inline __m128i reduce(const Wide& w) {
  __m128i lo = _mm_xor_si128(w.lo, _mm_slli_si128(w.mid, 8));
  __m128i hi = _mm_xor_si128(w.hi, _mm_srli_si128(w.mid, 8));
  __m128i c_lo = _mm_srli_epi32(lo, 31);
  __m128i c_hi = _mm_srli_epi32(hi, 31);
  lo = _mm_slli_epi32(lo, 1);
  hi = _mm_slli_epi32(hi, 1);
  const __m128i cross = _mm_srli_si128(c_lo, 12);
  c_hi = _mm_slli_si128(c_hi, 4);
  c_lo = _mm_slli_si128(c_lo, 4);
  lo = _mm_or_si128(lo, c_lo);
  hi = _mm_or_si128(_mm_or_si128(hi, c_hi), cross);

  __m128i a = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi32(lo, 31), _mm_slli_epi32(lo, 30)), _mm_slli_epi32(lo, 25));
  const __m128i carry = _mm_srli_si128(a, 4);
  a = _mm_slli_si128(a, 12);
  lo = _mm_xor_si128(lo, a);
  __m128i b = _mm_xor_si128(_mm_xor_si128(_mm_srli_epi32(lo, 1), _mm_srli_epi32(lo, 2)), _mm_srli_epi32(lo, 7));
  b = _mm_xor_si128(b, carry);
  lo = _mm_xor_si128(lo, b);
  return _mm_xor_si128(hi, lo);
}

GCM_TARGET inline __m128i gf_mul(__m128i a, __m128i b) {
  Wide w = wide_zero();
  mul_add(w, a, b);
  return reduce(w);
}

// ---- sixteen blocks at a time, four to a 512-bit register ----

// The zero-masked forms: the plain ones start from an undefined register, which the
// compiler warns of.
GCM_TARGET inline __m512i broadcast4(__m128i x) { return _mm512_maskz_broadcast_i32x4(0xffff, x); }

GCM_TARGET inline __m512i bswap4(__m512i x) {
  return _mm512_shuffle_epi8(x, broadcast4(_mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)));
}

GCM_TARGET inline __mmask64 first_bytes(size_t n) { return n >= 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1; }

GCM_TARGET inline __m512i load_part(const uint8_t* p, size_t n) {
  return n >= 64 ? _mm512_loadu_si512(p) : _mm512_maskz_loadu_epi8(first_bytes(n), p);
}

GCM_TARGET inline void store_part(uint8_t* p, __m512i x, size_t n) {
  if (n >= 64)
    _mm512_storeu_si512(p, x);
  else if (n > 0)
    _mm512_mask_storeu_epi8(p, first_bytes(n), x);
}

struct Wide4 {
  __m512i lo, mid, hi;
};

GCM_TARGET inline void mul_add4(Wide4& w, __m512i a, __m512i b) {
  w.lo = _mm512_xor_si512(w.lo, _mm512_clmulepi64_epi128(a, b, 0x00));
  w.hi = _mm512_xor_si512(w.hi, _mm512_clmulepi64_epi128(a, b, 0x11));
  w.mid = _mm512_ternarylogic_epi64(w.mid, _mm512_clmulepi64_epi128(a, b, 0x10), _mm512_clmulepi64_epi128(a, b, 0x01), 0x96);
}

GCM_TARGET inline __m128i lanes_xor(__m512i z) {
  const __m256i t = _mm256_xor_si256(_mm512_maskz_extracti64x4_epi64(0xff, z, 0), _mm512_maskz_extracti64x4_epi64(0xff, z, 1));
  return _mm_xor_si128(_mm256_castsi256_si128(t), _mm256_extracti128_si256(t, 1));
}

// The state after `nb` (1..16) more blocks, given byte-reversed four to a register
// (absent ones zero): block j is multiplied by H^(nb-j), the state folded into the first.
// The powers are kept highest first and padded with zeros, so each register's four
// are one load whatever nb is.
GCM_TARGET inline __m128i hash_blocks(const Key& k, __m128i y, const __m512i* x, int nb) {
  const auto* pw = reinterpret_cast<const __m128i*>(k.h) + (16 - nb);
  Wide4 w{_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
  mul_add4(w, _mm512_xor_si512(x[0], _mm512_inserti32x4(_mm512_setzero_si512(), y, 0)), _mm512_loadu_si512(pw));
  for (int g = 1; 4 * g < nb; ++g) mul_add4(w, x[g], _mm512_loadu_si512(pw + 4 * g));
  return reduce(Wide{lanes_xor(w.lo), lanes_xor(w.mid), lanes_xor(w.hi)});
}

// Any number of bytes into the hash, the last block padded with zeros.
GCM_TARGET __m128i hash_bytes(const Key& k, __m128i y, const uint8_t* p, size_t n) {
  while (n > 0) {
    const size_t take = n < 256 ? n : 256;
    __m512i x[4];
#pragma GCC unroll 4
    for (int g = 0; g < 4; ++g) x[g] = bswap4(load_part(p + 64 * g, take > 64u * g ? take - 64u * g : 0));
    y = hash_blocks(k, y, x, static_cast<int>((take + 15) / 16));
    p += take;
    n -= take;
  }
  return y;
}

GCM_TARGET inline void aes4(const Key& k, __m512i* b) {
  const auto* rk = reinterpret_cast<const __m512i*>(k.rk4);
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) b[i] = _mm512_xor_si512(b[i], _mm512_loadu_si512(rk));
  for (int r = 1; r < k.rounds; ++r) {
    const __m512i key = _mm512_loadu_si512(rk + r);
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) b[i] = _mm512_aesenc_epi128(b[i], key);
  }
  const __m512i last = _mm512_loadu_si512(rk + k.rounds);
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) b[i] = _mm512_aesenclast_epi128(b[i], last);
}

// The tag over the hash so far and the lengths, masked with the first counter block.
GCM_TARGET __m128i finish_tag(const Key& k, __m128i y, __m128i j0, size_t aadlen, size_t len) {
  const __m128i lens = _mm_set_epi64x(static_cast<long long>(aadlen * 8), static_cast<long long>(len * 8));
  y = gf_mul(_mm_xor_si128(y, lens), reinterpret_cast<const __m128i*>(k.h)[15]);
  __m128i mask[1] = {j0};
  aes_n<1>(reinterpret_cast<const __m128i*>(k.rk), k.rounds, mask);
  return _mm_xor_si128(bswap(y), mask[0]);
}

// Counter mode from block 2 over `len` bytes, the hash taken over the ciphertext: the
// output when sealing, the input when opening. Counters count in the low word of the
// byte-reversed block, where a 32-bit add reaches them.
template <bool Sealing>
GCM_TARGET __m128i crypt(const Key& k, __m128i y, __m128i j0, const uint8_t* in, size_t len, uint8_t* out) {
  __m512i ctr = _mm512_add_epi32(broadcast4(bswap(j0)), _mm512_set_epi32(0, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 1));
  const __m512i four = _mm512_set_epi32(0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4);
  while (len > 0) {
    const size_t take = len < 256 ? len : 256;
    __m512i ks[4], text[4], hashed[4];
#pragma GCC unroll 4
    for (int g = 0; g < 4; ++g) {
      ks[g] = bswap4(ctr);
      ctr = _mm512_add_epi32(ctr, four);
    }
    aes4(k, ks);
#pragma GCC unroll 4
    for (int g = 0; g < 4; ++g) {
      const size_t n = take > 64u * g ? take - 64u * g : 0;
      text[g] = load_part(in + 64 * g, n);
      __m512i x = _mm512_xor_si512(ks[g], text[g]);
      if (n < 64) x = _mm512_maskz_mov_epi8(first_bytes(n), x);
      store_part(out + 64 * g, x, n);
      hashed[g] = bswap4(Sealing ? x : text[g]);
    }
    y = hash_blocks(k, y, hashed, static_cast<int>((take + 15) / 16));
    in += take;
    out += take;
    len -= take;
  }
  return y;
}

GCM_TARGET __m128i first_block(const uint8_t* nonce) {
  alignas(16) uint8_t j[16] = {};
  std::memcpy(j, nonce, NONCE);
  j[15] = 1;
  return load(j);
}

GCM_TARGET void init_x86(Key& k, const uint8_t* key, size_t keylen) {
  auto* rk = reinterpret_cast<__m128i*>(k.rk);
  if (keylen == 16) {
    expand128(rk, key);
    k.rounds = 10;
  } else {
    expand256(rk, key);
    k.rounds = 14;
  }
  auto* rk4 = reinterpret_cast<__m512i*>(k.rk4);
  for (int r = 0; r <= k.rounds; ++r) _mm512_storeu_si512(rk4 + r, broadcast4(rk[r]));
  __m128i h[1] = {_mm_setzero_si128()};
  aes_n<1>(rk, k.rounds, h);
  // Highest power first: h[16 - i] is H^i; the four after H^1 stay zero.
  auto* pw = reinterpret_cast<__m128i*>(k.h);
  pw[15] = bswap(h[0]);
  for (int i = 14; i >= 0; --i) pw[i] = gf_mul(pw[i + 1], pw[15]);
  for (int i = 16; i < 20; ++i) pw[i] = _mm_setzero_si128();
}

GCM_TARGET void seal_x86(const Key& k, const uint8_t* nonce, const uint8_t* aad, size_t aadlen, const uint8_t* in, size_t len,
                         uint8_t* out) {
  const __m128i j0 = first_block(nonce);
  __m128i y = hash_bytes(k, _mm_setzero_si128(), aad, aadlen);
  y = crypt<true>(k, y, j0, in, len, out);
  store(out + len, finish_tag(k, y, j0, aadlen, len));
}

GCM_TARGET bool open_x86(const Key& k, const uint8_t* nonce, const uint8_t* aad, size_t aadlen, const uint8_t* in, size_t len,
                         uint8_t* out) {
  const size_t n = len - TAG;
  const __m128i tag = load(in + n);  // before an in-place decryption could reach it
  const __m128i j0 = first_block(nonce);
  __m128i y = hash_bytes(k, _mm_setzero_si128(), aad, aadlen);
  y = crypt<false>(k, y, j0, in, n, out);
  const __m128i diff = _mm_xor_si128(finish_tag(k, y, j0, aadlen, n), tag);
  return _mm_testz_si128(diff, diff) != 0;
}

GCM_TARGET void block_x86(const Key& k, const uint8_t* in, uint8_t* out) {
  __m128i b[1] = {load(in)};
  aes_n<1>(reinterpret_cast<const __m128i*>(k.rk), k.rounds, b);
  store(out, b[0]);
}

bool detect() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3") &&
         __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
         __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("vaes") &&
         __builtin_cpu_supports("vpclmulqdq");
}

}  // namespace

bool usable() {
  static const bool yes = detect();
  return yes;
}

bool init(Key& k, const uint8_t* key, size_t keylen) {
  if (!usable() || (keylen != 16 && keylen != 32)) return false;
  init_x86(k, key, keylen);
  return true;
}

void seal(const Key& k, const uint8_t* nonce, const uint8_t* aad, size_t aadlen, const uint8_t* in, size_t len, uint8_t* out) {
  seal_x86(k, nonce, aad, aadlen, in, len, out);
}

bool open(const Key& k, const uint8_t* nonce, const uint8_t* aad, size_t aadlen, const uint8_t* in, size_t len, uint8_t* out) {
  if (len < TAG) return false;
  return open_x86(k, nonce, aad, aadlen, in, len, out);
}

void encrypt_block(const Key& k, const uint8_t* in, uint8_t* out) { block_x86(k, in, out); }

#else  // no x86-64: callers keep the library's cipher

bool usable() { return false; }
bool init(Key&, const uint8_t*, size_t) { return false; }
void seal(const Key&, const uint8_t*, const uint8_t*, size_t, const uint8_t*, size_t, uint8_t*) {}
bool open(const Key&, const uint8_t*, const uint8_t*, size_t, const uint8_t*, size_t, uint8_t*) { return false; }
void encrypt_block(const Key&, const uint8_t*, uint8_t*) {}

#endif

void wipe(Key& k) {
  sodium_memzero(&k, sizeof k);
}

}  // namespace qiv::endpoint::gcm
