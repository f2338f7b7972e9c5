// The mesh seed proof: how two daemons on a peer connection show each other, per
// subnet, that they hold the same seed without sending it.
//
// A mesh key is derived per (seed, subnet, epoch); a proof is an HMAC under it over the
// prover's role, the subnet, the epoch, both endpoint ids and both sides' fresh nonces,
// so it is bound to one seed generation, one connection, this meeting and one role
// (a dialer's proof never passes as the acceptor's). Ids and nonces always stand
// dialer first.
//
// Messages: a tag byte and the body, integers big-endian, texts as u32 length + UTF-8.
//   tag 0 Nonce   nonce[32]
//   tag 1 Proof   proof[32]
//   tag 2 Offer   nonce[32], u32 count, names
//   tag 3 Proofs  u32 count (at most 2), each epoch u64 + proof[32]
// A malformed message decodes to nothing; a count reserves room for at most 64 names
// or 2 pairs before they arrive.
//
// No state, no I/O; the conversation around these is the connection gate's.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "net/pair_crypto.h"
#include "proto/keys.h"

namespace qiv::seedproof {

inline constexpr size_t MK_LEN = 32;
inline constexpr size_t NONCE_LEN = 32;
inline constexpr size_t PROOF_LEN = 32;
inline constexpr size_t MAX_PROOFS = 2;

using MeshKey = paircrypto::Secret<MK_LEN>;
using Nonce = std::array<uint8_t, NONCE_LEN>;
using Proof = std::array<uint8_t, PROOF_LEN>;

enum class SeedProofRole : uint8_t { Dialer, Acceptor };
// "dialer", "acceptor"
std::string_view role_name(SeedProofRole role);

struct ProofTranscript {
  std::string subnet;
  uint64_t epoch = 0;
  identity::PublicKey dialer_id;
  identity::PublicKey acceptor_id;
  Nonce dialer_nonce{};
  Nonce acceptor_nonce{};
};

// HKDF-SHA-256, no salt, over the seed with the label, subnet and epoch as info.
MeshKey mesh_key(std::string_view seed, std::string_view subnet, uint64_t epoch);
// The proof of the side whose role is given.
Proof seedproof_compute(const ProofTranscript& t, const MeshKey& key, SeedProofRole role);
// `role` is the prover's; constant-time; any length other than PROOF_LEN is false.
bool seedproof_verify(const ProofTranscript& t, const MeshKey& key, SeedProofRole role, std::string_view received);

// A fresh nonce from the secure random source.
Nonce fresh_nonce();

namespace msg {
struct Nonce {
  seedproof::Nonce value{};
  bool operator==(const Nonce&) const = default;
};
struct Proof {
  seedproof::Proof value{};
  bool operator==(const Proof&) const = default;
};
struct Offer {
  seedproof::Nonce nonce{};
  std::vector<std::string> subnets;
  bool operator==(const Offer&) const = default;
};
struct EpochProof {
  uint64_t epoch = 0;
  seedproof::Proof proof{};
  bool operator==(const EpochProof&) const = default;
};
struct Proofs {
  std::vector<EpochProof> proofs;
  bool operator==(const Proofs&) const = default;
};
}  // namespace msg

// Alternatives in tag order: index() is the wire tag.
using SeedProofMsg = std::variant<msg::Nonce, msg::Proof, msg::Offer, msg::Proofs>;

std::string encode(const SeedProofMsg& m);
std::optional<SeedProofMsg> decode(std::string_view bytes);

}  // namespace qiv::seedproof
