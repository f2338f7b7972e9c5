/*
 * Derives a key per subnet and epoch from the seed, computes and checks proofs under it, and
 * converts the four messages to and from bytes. mesh_key() supplies the key and a ProofTranscript
 * the context for seedproof_compute(); seedproof_verify() runs the same computation and compares.
 * encode() and decode() must mirror each other field by field. Decoding moves one Cursor forward
 * through the input and accepts a message only when it is used up exactly.
 */
#include "net/seed_proof.h"

#include "net/pair_bytes.h"
#include "platform/utf8.h"

namespace qiv::seedproof {

namespace {

// Domain-separation labels. Changing either cuts this node off from every other.
constexpr std::string_view kMeshKeyLabel = "qiv-core/mesh-key/v1";
constexpr std::string_view kProofLabel = "qiv-core/seed-proof/v1";

// Room reserved before entries arrive, whatever a count says.
constexpr size_t kReserveNames = 64;

using pairbytes::Cursor;

std::optional<SeedProofMsg> decode_offer(Cursor& c) {
  // Nonce and count take 36 bytes together; with that many present, the two reads below can be
  // dereferenced unchecked.
  if (c.remaining() < NONCE_LEN + 4) return std::nullopt;
  msg::Offer offer;
  offer.nonce = *c.array<NONCE_LEN>();
  const uint32_t count = *c.u32();
  // The count is the sender's word, so it does not set the memory reserved. A huge count with no
  // names behind it reserves 64 places and ends at the first missing length.
  offer.subnets.reserve(count < kReserveNames ? count : kReserveNames);
  for (uint32_t i = 0; i < count; ++i) {
    auto len = c.u32();
    if (!len) return std::nullopt;
    auto name = c.take(*len);
    if (!name || !utf8::valid(*name)) return std::nullopt;
    offer.subnets.emplace_back(*name);
  }
  // Bytes left after the last name make the whole message malformed.
  if (!c.empty()) return std::nullopt;
  return offer;
}

std::optional<SeedProofMsg> decode_proofs(Cursor& c) {
  auto count = c.u32();
  // Checked before the reserve below, which trusts the count. Zero proofs is a valid message.
  if (!count || *count > MAX_PROOFS) return std::nullopt;
  msg::Proofs out;
  out.proofs.reserve(*count);
  for (uint32_t i = 0; i < *count; ++i) {
    auto epoch = c.u64();
    if (!epoch) return std::nullopt;
    auto proof = c.array<PROOF_LEN>();
    if (!proof) return std::nullopt;
    out.proofs.push_back({*epoch, *proof});
  }
  if (!c.empty()) return std::nullopt;
  return out;
}

}  // namespace

// These words go into the HMAC input, so changing one changes the proofs of that role.
std::string_view role_name(SeedProofRole role) { return role == SeedProofRole::Dialer ? "dialer" : "acceptor"; }

MeshKey mesh_key(std::string_view seed, std::string_view subnet, uint64_t epoch) {
  std::string info;
  pairbytes::put(info, kMeshKeyLabel);
  // The subnet is the one part of varying length, so it carries its length; the label is constant
  // and the epoch always eight bytes.
  pairbytes::put_lp(info, subnet);
  pairbytes::put_u64(info, epoch);
  MeshKey key;
  paircrypto::hkdf_sha256(seed, info, key.bytes);
  return key;
}

Proof seedproof_compute(const ProofTranscript& t, const MeshKey& key, SeedProofRole role) {
  std::string input;
  pairbytes::put(input, kProofLabel);
  // The role needs no length, as neither word begins with the other. Ids and nonces have fixed
  // sizes, and both sides must append them in this same order or their proofs differ.
  pairbytes::put(input, role_name(role));
  pairbytes::put_lp(input, t.subnet);
  pairbytes::put_u64(input, t.epoch);
  pairbytes::put(input, pairbytes::view(t.dialer_id.bytes));
  pairbytes::put(input, pairbytes::view(t.acceptor_id.bytes));
  pairbytes::put(input, pairbytes::view(t.dialer_nonce));
  pairbytes::put(input, pairbytes::view(t.acceptor_nonce));
  return paircrypto::hmac_sha256(key.view(), input);
}

bool seedproof_verify(const ProofTranscript& t, const MeshKey& key, SeedProofRole role, std::string_view received) {
  // The role must be that of the side that sent the proof: given the receiver's own role, a
  // genuine proof from the other side would fail.
  const Proof expected = seedproof_compute(t, key, role);
  return paircrypto::ct_equal(pairbytes::view(expected), received);
}

Nonce fresh_nonce() { return paircrypto::random_array<NONCE_LEN>(); }

std::string encode(const SeedProofMsg& m) {
  std::string out;
  // The variant's index is the tag, so reordering its alternatives changes the wire format, and a
  // new one needs its own branch here and a case in decode().
  pairbytes::put_u8(out, static_cast<uint8_t>(m.index()));
  if (auto* n = std::get_if<msg::Nonce>(&m)) {
    pairbytes::put(out, pairbytes::view(n->value));
  } else if (auto* p = std::get_if<msg::Proof>(&m)) {
    pairbytes::put(out, pairbytes::view(p->value));
  } else if (auto* o = std::get_if<msg::Offer>(&m)) {
    pairbytes::put(out, pairbytes::view(o->nonce));
    pairbytes::put_u32(out, static_cast<uint32_t>(o->subnets.size()));
    for (const auto& name : o->subnets) pairbytes::put_lp(out, name);
  } else if (auto* ps = std::get_if<msg::Proofs>(&m)) {
    // No limit is applied here: three pairs would be written, and decode() would refuse them, as
    // it takes at most MAX_PROOFS.
    pairbytes::put_u32(out, static_cast<uint32_t>(ps->proofs.size()));
    for (const auto& p : ps->proofs) {
      pairbytes::put_u64(out, p.epoch);
      pairbytes::put(out, pairbytes::view(p.proof));
    }
  }
  return out;
}

std::optional<SeedProofMsg> decode(std::string_view bytes) {
  Cursor c(bytes);
  auto tag = c.u8();
  if (!tag) return std::nullopt;
  switch (*tag) {
    case 0:
    case 1: {
      // Tags 0 and 1 share one layout, which works because NONCE_LEN and PROOF_LEN are both 32;
      // such a message is exactly 33 bytes with its tag.
      if (c.remaining() != NONCE_LEN) return std::nullopt;
      const auto value = *c.array<NONCE_LEN>();
      if (*tag == 0) return msg::Nonce{value};
      return msg::Proof{value};
    }
    case 2: return decode_offer(c);
    case 3: return decode_proofs(c);
    default: return std::nullopt;
  }
}

}  // namespace qiv::seedproof
