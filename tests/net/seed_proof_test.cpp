/*
 * Checks how a seed is proved and how the messages that carry the proofs are coded. A mesh key
 * comes from seed, subnet and epoch, and a proof is then computed from that key, a role and the
 * transcript of the meeting. The tests change one input at a time from a shared base, so a failure
 * points at the input that stopped counting. The codec tests send messages both ways, then feed
 * decode hand-built bytes that it must refuse.
 */
#include "net/seed_proof.h"

#include <gtest/gtest.h>

#include "net/pair_bytes.h"

namespace qiv::seedproof {
namespace {

// Derives the public key from a secret filled with b, so the same b gives the same id in each
// test.
identity::PublicKey key_of(uint8_t b) {
  identity::SecretKey s;
  s.bytes.fill(b);
  return identity::public_key(s);
}

Nonce nonce_of(uint8_t b) {
  Nonce n;
  n.fill(b);
  return n;
}

const std::string kSeed(20, '\x42');

// The two ids differ and so do the two nonces, otherwise the swaps in the transcript test would
// change nothing.
ProofTranscript transcript() { return {"lab", 2, key_of(1), key_of(2), nonce_of(0xd1), nonce_of(0xa2)}; }

std::string be32(uint32_t n) {
  std::string out;
  pairbytes::put_u32(out, n);
  return out;
}

TEST(SeedProof, MeshKeyDependsOnSeedSubnetAndEpoch) {
  const MeshKey k = mesh_key(kSeed, "lab", 2);
  EXPECT_EQ(k, mesh_key(kSeed, "lab", 2));
  EXPECT_NE(k, mesh_key(kSeed, "lab", 3));
  EXPECT_NE(k, mesh_key(kSeed, "lab2", 2));
  EXPECT_NE(k, mesh_key(std::string(20, '\x43'), "lab", 2));
  // Seeds of any length are taken.
  EXPECT_NE(mesh_key("", "lab", 2), mesh_key("x", "lab", 2));
}

TEST(SeedProof, ProofIsBoundToRoleAndTranscript) {
  const MeshKey k = mesh_key(kSeed, "lab", 2);
  const ProofTranscript t = transcript();
  const Proof dialer = seedproof_compute(t, k, SeedProofRole::Dialer);
  const std::string_view d = pairbytes::view(dialer);
  EXPECT_TRUE(seedproof_verify(t, k, SeedProofRole::Dialer, d));
  EXPECT_FALSE(seedproof_verify(t, k, SeedProofRole::Acceptor, d));
  // The transcript still says epoch 2 here and only the key is from epoch 3, so the refusal is due
  // to the key.
  EXPECT_FALSE(seedproof_verify(t, mesh_key(kSeed, "lab", 3), SeedProofRole::Dialer, d));
  // A proof is exactly 32 bytes: 31 are refused, and so are 33 whose first 32 are right.
  EXPECT_FALSE(seedproof_verify(t, k, SeedProofRole::Dialer, d.substr(0, 31)));
  EXPECT_FALSE(seedproof_verify(t, k, SeedProofRole::Dialer, std::string(d) + "x"));

  // The key stays k for all four variants, so a different proof can only come from the changed
  // transcript.
  ProofTranscript ids = t;
  std::swap(ids.dialer_id, ids.acceptor_id);
  ProofTranscript nonces = t;
  std::swap(nonces.dialer_nonce, nonces.acceptor_nonce);
  ProofTranscript epoch = t;
  epoch.epoch = 3;
  ProofTranscript subnet = t;
  subnet.subnet = "lab2";
  for (const auto* other : {&ids, &nonces, &epoch, &subnet})
    EXPECT_NE(seedproof_compute(*other, k, SeedProofRole::Dialer), dialer);
}

TEST(SeedProof, FreshNonces) { EXPECT_NE(fresh_nonce(), fresh_nonce()); }

TEST(SeedProof, MessagesRoundTrip) {
  const SeedProofMsg msgs[] = {
      msg::Nonce{nonce_of(1)},
      msg::Proof{nonce_of(2)},
      msg::Offer{nonce_of(3), {}},
      msg::Offer{nonce_of(4), {"lab", "home", "日本"}},
      msg::Proofs{},
      msg::Proofs{{{7, nonce_of(5)}}},
      msg::Proofs{{{7, nonce_of(5)}, {6, nonce_of(6)}}},
  };
  for (const auto& m : msgs) {
    const std::string bytes = encode(m);
    // The first byte is the tag and equals the variant's index, so reordering the alternatives
    // would change the wire format. The inner cast keeps a signed char from going negative.
    EXPECT_EQ(static_cast<size_t>(static_cast<uint8_t>(bytes[0])), m.index());
    EXPECT_EQ(decode(bytes), m) << m.index();
  }
  // 1 tag byte, 32 of nonce and 4 of count make 37. The next line gives its length of 5 because
  // the literal holds zero bytes.
  EXPECT_EQ(encode(msg::Offer{nonce_of(3), {}}).size(), 37u);
  EXPECT_EQ(encode(msg::Proofs{}), std::string("\x03\x00\x00\x00\x00", 5));
}

TEST(SeedProof, MalformedMessagesDecodeToNothing) {
  const std::string n32(32, '\x01');
  // One entry of a proofs message: 8 bytes of epoch, then the 32-byte proof.
  const std::string pair40 = std::string(8, '\0') + n32;
  // Most rows are a byte or so off a valid message. "proofs count 3" is well formed but over the
  // limit of two, and "offer huge count" claims 1,000,000 names with two present.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"tag 4", "\x04" + n32},
      {"nonce 31", std::string(1, '\0') + n32.substr(1)},
      {"nonce 33", std::string(1, '\0') + n32 + "x"},
      {"proof 31", "\x01" + n32.substr(1)},
      {"proof 33", "\x01" + n32 + "x"},
      {"offer body 35", "\x02" + n32 + std::string(3, '\0')},
      {"offer huge count", "\x02" + n32 + be32(1000000) + be32(3) + "lab" + be32(4) + "home"},
      {"offer name not utf-8", "\x02" + n32 + be32(1) + be32(1) + "\xff"},
      {"offer trailing byte", "\x02" + n32 + be32(1) + be32(3) + "lab" + "x"},
      {"offer short name", "\x02" + n32 + be32(1) + be32(9) + "lab"},
      {"proofs count 3", "\x03" + be32(3) + pair40 + pair40 + pair40},
      {"proofs short", "\x03" + be32(1) + pair40.substr(1)},
      {"proofs trailing", "\x03" + be32(1) + pair40 + "x"},
      {"proofs no count", std::string("\x03\x00\x00", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.bytes), std::nullopt) << c.what;
}

// An empty list is a message in its own right and must not be confused with the nullopt of a
// failed decode.
TEST(SeedProof, EmptyListsDecode) {
  auto p = decode(std::string("\x03\x00\x00\x00\x00", 5));
  ASSERT_TRUE(p);
  EXPECT_TRUE(std::get<msg::Proofs>(*p).proofs.empty());
  auto o = decode("\x02" + std::string(32, '\x07') + be32(0));
  ASSERT_TRUE(o);
  EXPECT_TRUE(std::get<msg::Offer>(*o).subnets.empty());
}

TEST(SeedProof, RoleNames) {
  EXPECT_EQ(role_name(SeedProofRole::Dialer), "dialer");
  EXPECT_EQ(role_name(SeedProofRole::Acceptor), "acceptor");
}

}  // namespace
}  // namespace qiv::seedproof
