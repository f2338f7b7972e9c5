// Protection of 1-RTT packets off the thread that drives the transport.
//
// While a flush writes a batch, the transport's encrypt and header-protection callbacks
// only note what each short-header packet needs (the key it was meant for, its nonce,
// where its header and payload lie) and leave the bytes as they are; `finish` protects
// them all just before the batch goes to the socket, on the endpoint's sending thread
// when the batch is handed over, while the flush writes the next one. The result is
// byte for byte what protecting each packet in place would have written: the same key,
// nonce and header, the mask taken from the real sample.
//
// Each job holds its own copy of the key it was meant for, so a key update between
// noting and sealing changes nothing, and the sealing thread never touches the
// transport's own cipher handles (a handle is not safe to use from two threads): each
// thread keeps handles of its own, made from the copied key. Handshake packets (long
// headers) and any packet whose key is unknown here are protected inline as before.
//
// Where the processor allows, an AES-GCM key also carries its own expanded form
// (`net/aes_gcm.h`), which seals, opens and masks without the library's handles; keys
// are then shared by every thread as they are. The connection's receiving keys are
// kept the same way, so that packets are opened with it too while a `Opening` is
// active on the thread that reads them.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "net/aes_gcm.h"

namespace qiv::endpoint::seal {

// One 1-RTT key (sending, or receiving for `Opening`) and the connection's
// header-protection key beside it.
struct TxKey {
  TxKey() = default;
  TxKey(const TxKey&) = delete;
  TxKey& operator=(const TxKey&) = delete;
  ~TxKey();  // wipes the key bytes
  uint64_t id = 0;  // unique in the process: what the threads' own handles are kept by
  ngtcp2_crypto_aead aead{};
  ngtcp2_crypto_cipher hp{};
  size_t noncelen = 0;
  std::array<uint8_t, 64> key{};
  std::array<uint8_t, 64> hp_key{};
  // Both expanded for the processor's instructions: null where it lacks them or the
  // algorithm is not AES-GCM with a 12-byte nonce.
  std::unique_ptr<gcm::Key> fast, fast_hp;
};
using TxKeyPtr = std::shared_ptr<const TxKey>;

// A fresh key: its id drawn, the rest from the caller.
TxKeyPtr make_key(const ngtcp2_crypto_aead& aead, const ngtcp2_crypto_cipher& hp, size_t noncelen, const uint8_t* key,
                  size_t keylen, const uint8_t* hp_key, size_t hp_keylen);

// One connection's 1-RTT sending keys, by the transport's handle of each. The first key
// arrives before the transport has made its handle: it waits as `unclaimed` until a packet
// sealed under an unknown handle shows (by sealing a copy both ways) that it is that key.
struct ConnKeys {
  std::vector<std::pair<const void*, TxKeyPtr>> by_handle;
  TxKeyPtr unclaimed;
  TxKeyPtr first;  // the first key: its header-protection key serves every later one
  // Receiving: the transport's handle of the header-protection key, once masks made
  // under it matched the first key's twice in a row (a mask shows only 5 bytes).
  const void* hp_handle = nullptr;
  const void* hp_seen = nullptr;
  int hp_matches = 0;
  const TxKeyPtr* find(const void* handle) const;
  void add(const void* handle, TxKeyPtr k);
  void drop(const void* handle);
};

struct Job {
  const TxKey* key = nullptr;  // held by its batch's `keys`
  uint8_t* pkt = nullptr;  // the packet's first byte: its header, then the payload
  size_t hdlen = 0;
  size_t payloadlen = 0;  // the plaintext, without the tag
  std::array<uint8_t, 16> nonce{};
};

// The packets of one batch waiting to be sealed. A batch is filled by one thread and
// sealed by one thread at a time; handing it over orders the two.
struct Batch {
  static constexpr size_t CAPACITY = 256;  // jobs noted at most; later packets are sealed inline
  std::vector<Job> jobs;
  std::vector<TxKeyPtr> keys;  // what the jobs point to, kept alive until they are sealed
  size_t bytes = 0;
  size_t published = 0;  // jobs of finished datagrams: no later packet is written over them
};

// Starts a batch: b empty.
void begin(Batch& b);
// The datagrams written so far are finished.
void publish(Batch& b);
// Seals every job; false when one failed (the batch's bytes are then not fit to send).
// Leaves b empty.
bool finish(Batch& b);

// Sets the callbacks' target for the calling thread while it lives: packets the
// transport writes into [lo, hi) for a connection with `keys` are noted in `batch`.
struct Deferral {
  Deferral(ConnKeys& keys, Batch& batch, const uint8_t* lo, const uint8_t* hi);
  ~Deferral();
  Deferral(const Deferral&) = delete;
  Deferral& operator=(const Deferral&) = delete;

  ConnKeys* keys;
  Batch* batch;
  const uint8_t* lo;
  const uint8_t* hi;
  bool hp_pending = false;  // the last packet was noted: its header mask waits too
  Deferral* outer;          // the one this replaced on the thread
};

// Packets the transport opens on this thread while it lives are opened with `keys`
// where it holds the transport's handle (the first key is claimed by its handle as a
// sending key is); any other packet goes to the library as before.
struct Opening {
  explicit Opening(ConnKeys& keys);
  ~Opening();
  Opening(const Opening&) = delete;
  Opening& operator=(const Opening&) = delete;

  ConnKeys* keys;
  Opening* outer;
};

// The transport's callbacks: note 1-RTT packets while a Deferral is active on this
// thread, protect inline otherwise; open with the connection's own keys while an
// Opening is.
int encrypt_cb(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
               const uint8_t* plaintext, size_t plaintextlen, const uint8_t* nonce, size_t noncelen, const uint8_t* aad,
               size_t aadlen);
int decrypt_cb(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
               const uint8_t* ciphertext, size_t ciphertextlen, const uint8_t* nonce, size_t noncelen, const uint8_t* aad,
               size_t aadlen);
int hp_mask_cb(uint8_t* dest, const ngtcp2_crypto_cipher* hp, const ngtcp2_crypto_cipher_ctx* hp_ctx, const uint8_t* sample);

}  // namespace qiv::endpoint::seal
