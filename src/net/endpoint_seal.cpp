#include "net/endpoint_seal.h"

#include <gnutls/crypto.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace qiv::endpoint::seal {
namespace {

// Cipher handles a thread keeps, for the keys it used last: the sending thread seals for
// every connection of its endpoint, and a thread sending a reply in place seals it too,
// so enough for the connections busy at once (a handle made anew costs microseconds).
constexpr size_t HANDLES_KEPT = 64;

std::atomic<uint64_t> next_key_id{1};

// ---- the calling thread's own cipher handles ----

struct Handles {
  uint64_t id = 0;
  ngtcp2_crypto_aead_ctx aead{};
  ngtcp2_crypto_cipher_ctx hp{};
};

struct HandleCache {
  std::vector<Handles> kept;
  ~HandleCache() {
    for (auto& h : kept) release(h);
  }
  static void release(Handles& h) {
    ngtcp2_crypto_aead_ctx_free(&h.aead);
    if (h.hp.native_handle) gnutls_cipher_deinit(static_cast<gnutls_cipher_hd_t>(h.hp.native_handle));
  }
  const Handles* get(const TxKey& k) {
    for (auto& h : kept)
      if (h.id == k.id) return &h;
    Handles h;
    h.id = k.id;
    if (ngtcp2_crypto_aead_ctx_encrypt_init(&h.aead, &k.aead, k.key.data(), k.noncelen) != 0) return nullptr;
    // The TLS library's own cipher behind the transport's header protection (its
    // GnuTLS backend names the algorithm by its handle), keyed as the transport keys it.
    const auto alg = static_cast<gnutls_cipher_algorithm_t>(reinterpret_cast<intptr_t>(k.hp.native_handle));
    gnutls_datum_t key{const_cast<uint8_t*>(k.hp_key.data()), static_cast<unsigned>(gnutls_cipher_get_key_size(alg))};
    gnutls_cipher_hd_t hd = nullptr;
    if (key.size == 0 || key.size > k.hp_key.size() || gnutls_cipher_init(&hd, alg, &key, nullptr) != 0) {
      ngtcp2_crypto_aead_ctx_free(&h.aead);
      return nullptr;
    }
    h.hp.native_handle = hd;
    if (kept.size() >= HANDLES_KEPT) {
      release(kept.front());
      kept.erase(kept.begin());
    }
    kept.push_back(h);
    return &kept.back();
  }
};

thread_local HandleCache handles;

bool seal_payload(const Job& j, const Handles& h) {
  uint8_t* payload = j.pkt + j.hdlen;
  if (j.key->fast) {
    gcm::seal(*j.key->fast, j.nonce.data(), j.pkt, j.hdlen, payload, j.payloadlen, payload);
    return true;
  }
  return ngtcp2_crypto_encrypt(payload, &j.key->aead, &h.aead, payload, j.payloadlen, j.nonce.data(), j.key->noncelen, j.pkt,
                               j.hdlen) == 0;
}

// A short header: the first byte, the destination id, then the packet number, whose
// length the first byte's low bits give; the sample starts four bytes past the number.
bool protect_header(const Job& j, const Handles& h) {
  const size_t pnlen = (j.pkt[0] & 0x03u) + 1;
  if (j.hdlen < 1 + pnlen) return false;
  const size_t pn_at = j.hdlen - pnlen;
  if (pn_at + 4 + NGTCP2_HP_SAMPLELEN > j.hdlen + j.payloadlen + j.key->aead.max_overhead) return false;
  uint8_t mask[NGTCP2_HP_SAMPLELEN];
  if (j.key->fast_hp)
    gcm::encrypt_block(*j.key->fast_hp, j.pkt + pn_at + 4, mask);
  else if (ngtcp2_crypto_hp_mask(mask, &j.key->hp, &h.hp, j.pkt + pn_at + 4) != 0)
    return false;
  j.pkt[0] = static_cast<uint8_t>(j.pkt[0] ^ (mask[0] & 0x1f));
  for (size_t i = 0; i < pnlen; ++i) j.pkt[pn_at + i] ^= mask[i + 1];
  return true;
}

bool seal_one(const Job& j) {
  if (j.key->fast && j.key->fast_hp) {
    static const Handles none;
    return seal_payload(j, none) && protect_header(j, none);
  }
  const Handles* h = handles.get(*j.key);
  return h && seal_payload(j, *h) && protect_header(j, *h);
}

// ---- what the callbacks note into ----

thread_local Deferral* active = nullptr;
thread_local Opening* opening = nullptr;

gnutls_cipher_algorithm_t alg_of(const void* native_handle) {
  return static_cast<gnutls_cipher_algorithm_t>(reinterpret_cast<intptr_t>(native_handle));
}

// The transport's GnuTLS backend names AES-GCM's header protection as AES-CBC, which on
// one block with a zero vector is the plain block cipher the mask is.
bool expand_fast(TxKey& k, size_t keylen, size_t hp_keylen) {
  const auto aead = alg_of(k.aead.native_handle), hp = alg_of(k.hp.native_handle);
  const bool gcm_aead = (aead == GNUTLS_CIPHER_AES_128_GCM && keylen == 16) || (aead == GNUTLS_CIPHER_AES_256_GCM && keylen == 32);
  const bool aes_hp = (hp == GNUTLS_CIPHER_AES_128_CBC && hp_keylen == 16) || (hp == GNUTLS_CIPHER_AES_256_CBC && hp_keylen == 32);
  if (!gcm::usable() || !gcm_aead || !aes_hp || k.noncelen != gcm::NONCE || k.aead.max_overhead != gcm::TAG) return false;
  k.fast = std::make_unique<gcm::Key>();
  k.fast_hp = std::make_unique<gcm::Key>();
  if (!gcm::init(*k.fast, k.key.data(), keylen) || !gcm::init(*k.fast_hp, k.hp_key.data(), hp_keylen)) {
    k.fast.reset();
    k.fast_hp.reset();
    return false;
  }
  return true;
}

// The first packet under an unknown handle of a connection whose first key waits: seals
// it inline, and a copy under that key; the same bytes show the handle is that key's.
int encrypt_and_claim(ConnKeys& keys, uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                      const uint8_t* plaintext, size_t len, const uint8_t* nonce, size_t noncelen, const uint8_t* aad,
                      size_t aadlen) {
  std::vector<uint8_t> copy(aadlen + len + aead->max_overhead);
  std::memcpy(copy.data(), aad, aadlen);
  std::memcpy(copy.data() + aadlen, plaintext, len);
  int rv = ngtcp2_crypto_encrypt_cb(dest, aead, aead_ctx, plaintext, len, nonce, noncelen, aad, aadlen);
  if (rv != 0) return rv;
  const TxKeyPtr k = keys.unclaimed;
  const Handles* h = handles.get(*k);
  if (!h || k->noncelen != noncelen || k->aead.native_handle != aead->native_handle) return 0;
  uint8_t* out = copy.data() + aadlen;
  if (ngtcp2_crypto_encrypt(out, &k->aead, &h->aead, out, len, nonce, noncelen, copy.data(), aadlen) != 0) return 0;
  if (std::memcmp(out, dest, len + aead->max_overhead) == 0) {
    keys.add(aead_ctx->native_handle, k);
    keys.unclaimed.reset();
  }
  return 0;
}

}  // namespace

TxKey::~TxKey() {
  if (fast) gcm::wipe(*fast);
  if (fast_hp) gcm::wipe(*fast_hp);
  sodium_memzero(key.data(), key.size());
  sodium_memzero(hp_key.data(), hp_key.size());
}

TxKeyPtr make_key(const ngtcp2_crypto_aead& aead, const ngtcp2_crypto_cipher& hp, size_t noncelen, const uint8_t* key,
                  size_t keylen, const uint8_t* hp_key, size_t hp_keylen) {
  auto k = std::make_shared<TxKey>();
  if (keylen > k->key.size() || hp_keylen > k->hp_key.size() || noncelen > 16) return nullptr;
  k->id = next_key_id.fetch_add(1, std::memory_order_relaxed);
  k->aead = aead;
  k->hp = hp;
  k->noncelen = noncelen;
  std::memcpy(k->key.data(), key, keylen);
  std::memcpy(k->hp_key.data(), hp_key, hp_keylen);
  expand_fast(*k, keylen, hp_keylen);
  return k;
}

const TxKeyPtr* ConnKeys::find(const void* handle) const {
  for (const auto& [h, k] : by_handle)
    if (h == handle) return &k;
  return nullptr;
}

void ConnKeys::add(const void* handle, TxKeyPtr k) {
  drop(handle);
  by_handle.emplace_back(handle, std::move(k));
}

void ConnKeys::drop(const void* handle) {
  std::erase_if(by_handle, [&](const auto& e) { return e.first == handle; });
}

Deferral::Deferral(ConnKeys& k, Batch& b, const uint8_t* l, const uint8_t* h)
    : keys(&k), batch(&b), lo(l), hi(h), outer(active) {
  active = this;
}

Deferral::~Deferral() { active = outer; }

Opening::Opening(ConnKeys& k) : keys(&k), outer(opening) { opening = this; }

Opening::~Opening() { opening = outer; }

int decrypt_cb(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
               const uint8_t* ciphertext, size_t ciphertextlen, const uint8_t* nonce, size_t noncelen, const uint8_t* aad,
               size_t aadlen) {
  Opening* o = opening;
  if (o && noncelen == gcm::NONCE) {
    if (const TxKeyPtr* k = o->keys->find(aead_ctx->native_handle); k && (*k)->fast)
      return gcm::open(*(*k)->fast, nonce, aad, aadlen, ciphertext, ciphertextlen, dest) ? 0 : NGTCP2_ERR_DECRYPT;
    // A short header under a handle not yet known: the first key is claimed once a
    // packet opens both under it and under the handle.
    const TxKeyPtr k = o->keys->unclaimed;
    if (k && k->fast && aadlen > 0 && (aad[0] & 0x80) == 0 && ciphertextlen >= gcm::TAG) {
      std::vector<uint8_t> trial(ciphertextlen);
      const bool ours = gcm::open(*k->fast, nonce, aad, aadlen, ciphertext, ciphertextlen, trial.data());
      const int rv = ngtcp2_crypto_decrypt_cb(dest, aead, aead_ctx, ciphertext, ciphertextlen, nonce, noncelen, aad, aadlen);
      if (rv == 0 && ours && std::memcmp(trial.data(), dest, ciphertextlen - gcm::TAG) == 0) {
        o->keys->add(aead_ctx->native_handle, k);
        o->keys->unclaimed.reset();
      }
      return rv;
    }
  }
  return ngtcp2_crypto_decrypt_cb(dest, aead, aead_ctx, ciphertext, ciphertextlen, nonce, noncelen, aad, aadlen);
}

int encrypt_cb(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
               const uint8_t* plaintext, size_t plaintextlen, const uint8_t* nonce, size_t noncelen, const uint8_t* aad,
               size_t aadlen) {
  Deferral* a = active;
  if (a) a->hp_pending = false;
  // Only a short header written in place inside the batch: the header, then the payload.
  if (a && dest == plaintext && aadlen > 0 && (aad[0] & 0x80) == 0 && aad + aadlen == plaintext && aad >= a->lo &&
      plaintext + plaintextlen + aead->max_overhead <= a->hi && noncelen <= 16) {
    const TxKeyPtr* k = a->batch->jobs.size() < Batch::CAPACITY ? a->keys->find(aead_ctx->native_handle) : nullptr;
    if (k) {
      // A packet written over one noted before (which then never went out) replaces it.
      auto& jobs = a->batch->jobs;
      const size_t fixed = a->batch->published;
      while (jobs.size() > fixed && jobs.back().pkt + jobs.back().hdlen + jobs.back().payloadlen + aead->max_overhead > aad) {
        a->batch->bytes -= jobs.back().payloadlen;
        jobs.pop_back();
      }
      Job j;
      if (a->batch->keys.empty() || a->batch->keys.back() != *k) a->batch->keys.push_back(*k);
      j.key = k->get();
      j.pkt = dest - aadlen;
      j.hdlen = aadlen;
      j.payloadlen = plaintextlen;
      std::memcpy(j.nonce.data(), nonce, noncelen);
      a->batch->jobs.push_back(std::move(j));
      a->batch->bytes += plaintextlen;
      a->hp_pending = true;
      return 0;
    }
    if (a->keys->unclaimed)
      return encrypt_and_claim(*a->keys, dest, aead, aead_ctx, plaintext, plaintextlen, nonce, noncelen, aad, aadlen);
  }
  return ngtcp2_crypto_encrypt_cb(dest, aead, aead_ctx, plaintext, plaintextlen, nonce, noncelen, aad, aadlen);
}

int hp_mask_cb(uint8_t* dest, const ngtcp2_crypto_cipher* hp, const ngtcp2_crypto_cipher_ctx* hp_ctx, const uint8_t* sample) {
  Deferral* a = active;
  if (a && a->hp_pending) {
    a->hp_pending = false;
    Job& j = a->batch->jobs.back();
    const uint8_t* end = j.pkt + j.hdlen + j.payloadlen + j.key->aead.max_overhead;
    const size_t pnlen = (j.pkt[0] & 0x03u) + 1;
    if (j.hdlen > pnlen && sample == j.pkt + (j.hdlen - pnlen) + 4 && sample + NGTCP2_HP_SAMPLELEN <= end) {
      // The header stays as written until the packet is sealed.
      std::memset(dest, 0, NGTCP2_HP_MASKLEN);
      return 0;
    }
    // Not that packet's sample after all: seal it now, and mask as the transport asks.
    const Handles* h = handles.get(*j.key);
    const bool ok = h && seal_payload(j, *h);
    a->batch->bytes -= j.payloadlen;
    a->batch->jobs.pop_back();
    if (!ok) return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  Opening* o = opening;
  const TxKey* f = o && !a ? o->keys->first.get() : nullptr;
  if (!f || !f->fast_hp) return ngtcp2_crypto_hp_mask_cb(dest, hp, hp_ctx, sample);
  ConnKeys& keys = *o->keys;
  uint8_t mask[NGTCP2_HP_SAMPLELEN];
  gcm::encrypt_block(*f->fast_hp, sample, mask);
  if (keys.hp_handle == hp_ctx->native_handle) {
    std::memcpy(dest, mask, NGTCP2_HP_MASKLEN);
    return 0;
  }
  const int rv = ngtcp2_crypto_hp_mask_cb(dest, hp, hp_ctx, sample);
  if (rv == 0 && !keys.hp_handle) {
    const bool same = std::memcmp(dest, mask, NGTCP2_HP_MASKLEN) == 0;
    keys.hp_matches = same && keys.hp_seen == hp_ctx->native_handle ? keys.hp_matches + 1 : same ? 1 : 0;
    keys.hp_seen = hp_ctx->native_handle;
    if (keys.hp_matches >= 2) keys.hp_handle = hp_ctx->native_handle;
  }
  return rv;
}

void begin(Batch& b) {
  b.jobs.clear();
  b.keys.clear();
  b.bytes = 0;
  b.published = 0;
}

void publish(Batch& b) { b.published = b.jobs.size(); }

bool finish(Batch& b) {
  bool ok = true;
  for (const Job& j : b.jobs) ok = seal_one(j) && ok;
  begin(b);
  return ok;
}

}  // namespace qiv::endpoint::seal
