/*
 * Compares an AES-GCM implementation with GnuTLS, byte for byte, on inputs drawn from fixed seeds.
 * Both tests first ask usable() and skip on a processor without the instructions, then call
 * ensure_library() before they touch the library. A Key has to be filled by init() before seal,
 * open or encrypt_block takes it. Sealed data is the ciphertext with a TAG-byte tag behind it, so
 * output buffers for seal are len + TAG long.
 */
#include "net/aes_gcm.h"

#include <gnutls/crypto.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <random>
#include <vector>

#include "net/endpoint_tls.h"

namespace qiv::endpoint::gcm {
namespace {

struct LibraryAead {
  gnutls_aead_cipher_hd_t hd = nullptr;
  LibraryAead(const uint8_t* key, size_t keylen) {
    gnutls_datum_t k{const_cast<uint8_t*>(key), static_cast<unsigned>(keylen)};
    EXPECT_EQ(gnutls_aead_cipher_init(&hd, keylen == 16 ? GNUTLS_CIPHER_AES_128_GCM : GNUTLS_CIPHER_AES_256_GCM, &k), 0);
  }
  ~LibraryAead() { gnutls_aead_cipher_deinit(hd); }
  std::vector<uint8_t> seal(const uint8_t* nonce, const std::vector<uint8_t>& aad, const std::vector<uint8_t>& pt) {
    std::vector<uint8_t> out(pt.size() + TAG);
    // n goes in as the room in out and comes back as the bytes written, hence the check after the
    // call.
    size_t n = out.size();
    EXPECT_EQ(gnutls_aead_cipher_encrypt(hd, nonce, NONCE, aad.data(), aad.size(), TAG, pt.data(), pt.size(), out.data(), &n), 0);
    EXPECT_EQ(n, out.size());
    return out;
  }
};

// The generator is taken by reference so that its state moves on; a copy would give each call the
// same bytes.
std::vector<uint8_t> random_bytes(std::mt19937& r, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(r());
  return v;
}

// Every length around the 16-, 64- and 256-byte steps the code takes, and a packet's
// sizes, for both key sizes: the library's bytes exactly, in place too; the library's
// output opens, and a flipped bit anywhere is refused.
TEST(AesGcm, SealsAndOpensAsTheLibraryDoesAtEveryLengthAroundItsSteps) {
  if (!usable()) GTEST_SKIP() << "the processor lacks the instructions";
  ASSERT_TRUE(endpoint_tls::ensure_library());
  std::mt19937 r(57);
  std::vector<size_t> lens;
  // 600 is two 256-byte steps, one of 64, one of 16 and 8 bytes over, so each step is met with and
  // without a remainder.
  for (size_t n = 0; n <= 600; ++n) lens.push_back(n);
  for (size_t n : {1023u, 1024u, 1025u, 1200u, 1232u, 1252u, 1404u, 1452u, 4096u, 16383u, 16384u, 65000u}) lens.push_back(n);
  for (size_t keylen : {16u, 32u}) {
    for (size_t len : lens) {
      const auto key = random_bytes(r, keylen), nonce = random_bytes(r, NONCE);
      // Every third length goes without associated data, length 0 among them, where both inputs
      // are empty; the others get 1 to 300 bytes.
      const auto aad = random_bytes(r, len % 3 == 0 ? 0 : 1 + r() % 300), pt = random_bytes(r, len);
      LibraryAead lib(key.data(), keylen);
      const auto want = lib.seal(nonce.data(), aad, pt);
      Key k;
      ASSERT_TRUE(init(k, key.data(), keylen));
      std::vector<uint8_t> got(len + TAG);
      seal(k, nonce.data(), aad.data(), aad.size(), pt.data(), len, got.data());
      ASSERT_EQ(got, want) << "key " << keylen << " length " << len << " aad " << aad.size();
      std::vector<uint8_t> in_place = pt;
      // The buffer grows first, because seal writes the tag behind the text it overwrites.
      in_place.resize(len + TAG);
      seal(k, nonce.data(), aad.data(), aad.size(), in_place.data(), len, in_place.data());
      ASSERT_EQ(in_place, want);

      std::vector<uint8_t> back(len);
      ASSERT_TRUE(open(k, nonce.data(), aad.data(), aad.size(), want.data(), want.size(), back.data()));
      ASSERT_EQ(back, pt);
      ASSERT_TRUE(open(k, nonce.data(), aad.data(), aad.size(), in_place.data(), in_place.size(), in_place.data()));
      ASSERT_TRUE(std::equal(pt.begin(), pt.end(), in_place.begin()));

      auto bad = want;
      // The shift is 0 to 7, so the mask is never zero and the byte really changes. At length 0
      // the flip can only land in the tag.
      bad[r() % bad.size()] ^= static_cast<uint8_t>(1u << (r() % 8));
      EXPECT_FALSE(open(k, nonce.data(), aad.data(), aad.size(), bad.data(), bad.size(), back.data()));
      if (!aad.empty()) {
        auto bad_aad = aad;
        bad_aad[0] ^= 1;
        EXPECT_FALSE(open(k, nonce.data(), bad_aad.data(), bad_aad.size(), want.data(), want.size(), back.data()));
      }
    }
  }
}

TEST(AesGcm, ABlockIsTheLibrarysBlockCipherAndBadInputIsRefused) {
  if (!usable()) GTEST_SKIP() << "the processor lacks the instructions";
  ASSERT_TRUE(endpoint_tls::ensure_library());
  std::mt19937 r(9);
  for (size_t keylen : {16u, 32u}) {
    const auto key = random_bytes(r, keylen), block = random_bytes(r, 16);
    gnutls_datum_t k{const_cast<uint8_t*>(key.data()), static_cast<unsigned>(keylen)};
    gnutls_cipher_hd_t hd = nullptr;
    // CBC encrypts its first block as plaintext XOR IV, so with no IV set one block should equal
    // the bare cipher.
    ASSERT_EQ(gnutls_cipher_init(&hd, keylen == 16 ? GNUTLS_CIPHER_AES_128_CBC : GNUTLS_CIPHER_AES_256_CBC, &k, nullptr), 0);
    uint8_t want[16], got[16];
    ASSERT_EQ(gnutls_cipher_encrypt2(hd, block.data(), 16, want, 16), 0);
    gnutls_cipher_deinit(hd);
    Key ours;
    ASSERT_TRUE(init(ours, key.data(), keylen));
    encrypt_block(ours, block.data(), got);
    EXPECT_EQ(std::memcmp(got, want, 16), 0);
  }
  Key k;
  // All 24 bytes are refused as a key, while the first 16 of them are accepted. The array then
  // doubles as nonce and as an input one byte too short to hold a tag.
  const uint8_t key[24]{};
  EXPECT_FALSE(init(k, key, sizeof key));
  EXPECT_TRUE(init(k, key, 16));
  uint8_t out[16];
  EXPECT_FALSE(open(k, key, nullptr, 0, key, TAG - 1, out));
}

}  // namespace
}  // namespace qiv::endpoint::gcm
