#include "net/endpoint_seal.h"

#include <gnutls/crypto.h>
#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <cstring>
#include <vector>

#include "net/endpoint_tls.h"

namespace qiv::endpoint::seal {
namespace {

constexpr size_t DCID = 16;
constexpr size_t TAG = 16;

// One 1-RTT key as the transport's GnuTLS backend holds it: the algorithms named by
// their handles, a context for each.
struct Key {
  ngtcp2_crypto_aead aead{};
  ngtcp2_crypto_cipher hp{};
  ngtcp2_crypto_aead_ctx aead_ctx{};
  ngtcp2_crypto_cipher_ctx hp_ctx{};
  uint8_t key[16], hp_key[16];
  TxKeyPtr copy;

  Key() {
    EXPECT_TRUE(endpoint_tls::ensure_library());
    randombytes_buf(key, sizeof key);
    randombytes_buf(hp_key, sizeof hp_key);
    aead.native_handle = reinterpret_cast<void*>(static_cast<intptr_t>(GNUTLS_CIPHER_AES_128_GCM));
    aead.max_overhead = TAG;
    hp.native_handle = reinterpret_cast<void*>(static_cast<intptr_t>(GNUTLS_CIPHER_AES_128_CBC));
    EXPECT_EQ(ngtcp2_crypto_aead_ctx_encrypt_init(&aead_ctx, &aead, key, 12), 0);
    gnutls_datum_t k{hp_key, sizeof hp_key};
    gnutls_cipher_hd_t hd = nullptr;
    EXPECT_EQ(gnutls_cipher_init(&hd, GNUTLS_CIPHER_AES_128_CBC, &k, nullptr), 0);
    hp_ctx.native_handle = hd;
    copy = make_key(aead, hp, 12, key, sizeof key, hp_key, sizeof hp_key);
  }
  ~Key() {
    ngtcp2_crypto_aead_ctx_free(&aead_ctx);
    gnutls_cipher_deinit(static_cast<gnutls_cipher_hd_t>(hp_ctx.native_handle));
  }
};

struct Packet {
  size_t at, hdlen, payloadlen;
  std::array<uint8_t, 12> nonce;
};

// A burst of short-header packets, one after the other, with random payloads.
std::vector<uint8_t> burst_of(std::vector<Packet>& pkts, size_t count, size_t payload) {
  std::vector<uint8_t> buf;
  for (size_t i = 0; i < count; ++i) {
    const size_t pnlen = 1 + i % 4;
    Packet p{buf.size(), 1 + DCID + pnlen, payload + i, {}};
    randombytes_buf(p.nonce.data(), p.nonce.size());
    buf.resize(buf.size() + p.hdlen + p.payloadlen + TAG);
    uint8_t* h = buf.data() + p.at;
    randombytes_buf(h, p.hdlen + p.payloadlen);
    h[0] = static_cast<uint8_t>(0x40 | (pnlen - 1));
    pkts.push_back(p);
  }
  return buf;
}

// Protects each packet as the transport does when it seals inline; while a Deferral is
// in place the callbacks only note what to do for the packets inside its bounds.
void protect(Key& k, std::vector<uint8_t>& buf, const std::vector<Packet>& pkts) {
  for (const auto& p : pkts) {
    uint8_t* h = buf.data() + p.at;
    uint8_t* payload = h + p.hdlen;
    ASSERT_EQ(encrypt_cb(payload, &k.aead, &k.aead_ctx, payload, p.payloadlen, p.nonce.data(), p.nonce.size(), h, p.hdlen), 0);
    const size_t pnlen = (h[0] & 0x03u) + 1;
    const size_t pn_at = p.hdlen - pnlen;
    uint8_t mask[NGTCP2_HP_SAMPLELEN]{};
    ASSERT_EQ(hp_mask_cb(mask, &k.hp, &k.hp_ctx, h + pn_at + 4), 0);
    h[0] = static_cast<uint8_t>(h[0] ^ (mask[0] & 0x1f));
    for (size_t i = 0; i < pnlen; ++i) h[pn_at + i] ^= mask[i + 1];
  }
}

// protect() with a Deferral over `buf` from `from` on, ended before this returns.
void protect_deferred(Key& k, ConnKeys& keys, Batch& b, std::vector<uint8_t>& buf, const std::vector<Packet>& pkts,
                      size_t from = 0) {
  Deferral d(keys, b, buf.data() + from, buf.data() + buf.size());
  protect(k, buf, pkts);
}

TEST(EndpointSeal, ABurstSealedLaterIsByteForByteWhatInlineProtectionWrites) {
  Key k;
  for (size_t count : {1, 3, 64}) {
    std::vector<Packet> pkts;
    std::vector<uint8_t> inline_buf = burst_of(pkts, count, 4000);
    std::vector<uint8_t> later = inline_buf;
    protect(k, inline_buf, pkts);

    ConnKeys keys;
    keys.add(k.aead_ctx.native_handle, k.copy);
    Batch b;
    begin(b);
    protect_deferred(k, keys, b, later, pkts);
    EXPECT_EQ(b.jobs.size(), count);
    publish(b);
    ASSERT_TRUE(finish(b));
    EXPECT_TRUE(b.jobs.empty());
    EXPECT_EQ(later, inline_buf) << count << " packets";
  }
}

TEST(EndpointSeal, TheFirstKeyIsClaimedByItsHandleOnceAPacketShowsItIsThatKey) {
  Key k, other;
  std::vector<Packet> pkts;
  std::vector<uint8_t> buf = burst_of(pkts, 2, 1200);
  std::vector<uint8_t> want = buf;
  protect(k, want, pkts);

  ConnKeys keys;
  keys.unclaimed = other.copy;  // not the key the transport seals with: stays unclaimed
  Batch b;
  begin(b);
  std::vector<uint8_t> got = buf;
  protect_deferred(k, keys, b, got, {pkts[0]});
  EXPECT_TRUE(b.jobs.empty());
  EXPECT_EQ(keys.find(k.aead_ctx.native_handle), nullptr);
  EXPECT_EQ(keys.unclaimed, other.copy);

  keys.unclaimed = k.copy;
  got = buf;
  protect_deferred(k, keys, b, got, pkts);  // the first inline, claiming the key; the second noted
  ASSERT_NE(keys.find(k.aead_ctx.native_handle), nullptr);
  EXPECT_EQ(*keys.find(k.aead_ctx.native_handle), k.copy);
  EXPECT_EQ(keys.unclaimed, nullptr);
  EXPECT_EQ(b.jobs.size(), 1u);
  ASSERT_TRUE(finish(b));
  EXPECT_EQ(got, want);
}

TEST(EndpointSeal, PacketsOutsideTheBurstOrWithLongHeadersAreProtectedInline) {
  Key k;
  std::vector<Packet> pkts;
  std::vector<uint8_t> buf = burst_of(pkts, 2, 1500);
  buf[pkts[1].at] |= 0x80;  // a long header
  std::vector<uint8_t> want = buf;
  protect(k, want, pkts);

  ConnKeys keys;
  keys.add(k.aead_ctx.native_handle, k.copy);
  Batch b;
  begin(b);
  std::vector<uint8_t> got = buf;
  protect_deferred(k, keys, b, got, pkts, pkts[1].at);  // the burst's bounds leave the first packet out
  EXPECT_TRUE(b.jobs.empty());
  EXPECT_EQ(got, want);
  // Without a deferral nothing is noted either.
  std::vector<uint8_t> again = buf;
  protect(k, again, pkts);
  EXPECT_EQ(again, want);
}

TEST(EndpointSeal, EachJobKeepsTheKeyItWasMeantForAcrossAnUpdate) {
  Key first, second;
  std::vector<Packet> pkts;
  std::vector<uint8_t> buf = burst_of(pkts, 8, 3000);
  std::vector<uint8_t> want = buf;
  std::vector<Packet> a(pkts.begin(), pkts.begin() + 4), c(pkts.begin() + 4, pkts.end());
  protect(first, want, a);
  protect(second, want, c);

  ConnKeys keys;
  keys.add(first.aead_ctx.native_handle, first.copy);
  keys.add(second.aead_ctx.native_handle, second.copy);
  Batch b;
  begin(b);
  std::vector<uint8_t> got = buf;
  {
    Deferral d(keys, b, got.data(), got.data() + got.size());
    protect(first, got, a);
    publish(b);
    keys.drop(first.aead_ctx.native_handle);  // the old key retired before its packets are sealed
    protect(second, got, c);
  }
  ASSERT_TRUE(finish(b));
  EXPECT_EQ(got, want);
}

// A 1-RTT packet as the peer's library seals it: a short header, then the payload and tag.
std::vector<uint8_t> sealed_by_library(Key& k, const std::vector<uint8_t>& header, const std::vector<uint8_t>& plain,
                                       const uint8_t* nonce) {
  std::vector<uint8_t> pkt = header;
  pkt.resize(header.size() + plain.size() + TAG);
  EXPECT_EQ(ngtcp2_crypto_encrypt_cb(pkt.data() + header.size(), &k.aead, &k.aead_ctx, plain.data(), plain.size(), nonce, 12,
                                     header.data(), header.size()),
            0);
  return pkt;
}

TEST(EndpointSeal, AReceivingKeyIsClaimedByItsHandleAndThenOpensWithoutTheLibrary) {
  if (!gcm::usable()) GTEST_SKIP() << "the processor lacks the instructions";
  Key k, other;
  ngtcp2_crypto_aead_ctx dctx{};
  ASSERT_EQ(ngtcp2_crypto_aead_ctx_decrypt_init(&dctx, &k.aead, k.key, 12), 0);
  std::vector<uint8_t> header(1 + DCID + 2), plain(1300);
  randombytes_buf(header.data(), header.size());
  header[0] = 0x41;
  randombytes_buf(plain.data(), plain.size());
  uint8_t nonce[12];
  randombytes_buf(nonce, sizeof nonce);
  const auto pkt = sealed_by_library(k, header, plain, nonce);
  auto open_one = [&](const std::vector<uint8_t>& p, std::vector<uint8_t>& out) {
    out.assign(plain.size(), 0);
    return decrypt_cb(out.data(), &k.aead, &dctx, p.data() + header.size(), p.size() - header.size(), nonce, 12, p.data(),
                      header.size());
  };

  ConnKeys keys;
  keys.unclaimed = other.copy;  // not this handle's key: opened by the library, left unclaimed
  std::vector<uint8_t> got;
  {
    Opening o(keys);
    ASSERT_EQ(open_one(pkt, got), 0);
  }
  EXPECT_EQ(got, plain);
  EXPECT_EQ(keys.find(dctx.native_handle), nullptr);

  keys.unclaimed = k.copy;
  {
    Opening o(keys);
    ASSERT_EQ(open_one(pkt, got), 0);
    EXPECT_EQ(got, plain);
    ASSERT_NE(keys.find(dctx.native_handle), nullptr);
    EXPECT_EQ(keys.unclaimed, nullptr);
    // Claimed: opened with the key's own expanded form, a forgery refused as the library would.
    ASSERT_EQ(open_one(pkt, got), 0);
    EXPECT_EQ(got, plain);
    auto bad = pkt;
    bad[header.size() + 100] ^= 0x10;
    EXPECT_EQ(open_one(bad, got), NGTCP2_ERR_DECRYPT);
  }
  // Retired with its handle: the library opens again.
  keys.drop(dctx.native_handle);
  {
    Opening o(keys);
    ASSERT_EQ(open_one(pkt, got), 0);
    EXPECT_EQ(got, plain);
  }
  ngtcp2_crypto_aead_ctx_free(&dctx);
}

TEST(EndpointSeal, AReceivingHeaderKeyIsClaimedAfterTwoMatchingMasksAndThenMasksAsTheLibrary) {
  if (!gcm::usable()) GTEST_SKIP() << "the processor lacks the instructions";
  Key k, other;
  ConnKeys keys;
  keys.first = k.copy;
  auto library_mask = [](Key& key, const uint8_t* sample) {
    uint8_t m[NGTCP2_HP_SAMPLELEN]{};
    EXPECT_EQ(ngtcp2_crypto_hp_mask_cb(m, &key.hp, &key.hp_ctx, sample), 0);
    return std::vector<uint8_t>(m, m + NGTCP2_HP_MASKLEN);
  };
  auto mask = [&](Key& key, const uint8_t* sample) {
    Opening o(keys);
    uint8_t m[NGTCP2_HP_SAMPLELEN]{};
    EXPECT_EQ(hp_mask_cb(m, &key.hp, &key.hp_ctx, sample), 0);
    return std::vector<uint8_t>(m, m + NGTCP2_HP_MASKLEN);
  };
  uint8_t sample[NGTCP2_HP_SAMPLELEN];
  for (int i = 0; i < 3; ++i) {  // another key's handle (a handshake level's): never claimed
    randombytes_buf(sample, sizeof sample);
    EXPECT_EQ(mask(other, sample), library_mask(other, sample));
  }
  EXPECT_EQ(keys.hp_handle, nullptr);
  for (int i = 0; i < 4; ++i) {
    randombytes_buf(sample, sizeof sample);
    EXPECT_EQ(mask(k, sample), library_mask(k, sample));
    if (i == 0) EXPECT_EQ(keys.hp_handle, nullptr);
  }
  EXPECT_EQ(keys.hp_handle, k.hp_ctx.native_handle);
  randombytes_buf(sample, sizeof sample);
  EXPECT_EQ(mask(other, sample), library_mask(other, sample));  // a claimed handle serves only itself
}

}  // namespace
}  // namespace qiv::endpoint::seal
