#include "proto/keys.h"

#include <gtest/gtest.h>

#include <vector>

namespace qiv::identity {
namespace {

TEST(Keys, HexAndPublicKeyTexts) {
  auto sk = generate_secret();
  auto pk = public_key(sk);
  std::string hex = pubkey_hex(pk);
  ASSERT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(pubkey_from_hex(hex).value(), pk);
  EXPECT_EQ(public_key(secret_from_bytes(secret_bytes(sk))), pk);

  struct {
    std::string in;
    std::string err;
  } cases[] = {
      {hex.substr(0, 62), "bad length: expected 32 bytes, got 31"},
      {hex.substr(0, 63), "invalid hex"},
      {hex.substr(0, 63) + "g", "invalid hex"},
  };
  for (const auto& c : cases) EXPECT_EQ(pubkey_from_hex(c.in).error().message(), c.err) << c.in;
  std::array<uint8_t, 32> not_a_point{};
  not_a_point[0] = 2;  // y = 2 has no x on the curve
  EXPECT_EQ(pubkey_from_bytes(not_a_point).error().message(), "invalid ed25519 public key");
  EXPECT_EQ(from_hex("").value(), "");
  EXPECT_EQ(to_hex(std::string("\x00\xff", 2)), "00ff");
}

// Keys read again (the few peers a node talks to) are taken from what was found valid
// before; past what is remembered a key is checked afresh, and a bad one stays refused.
TEST(Keys, KeysReadAgainStayValidAndABadOneStaysRefused) {
  std::vector<PublicKey> keys;
  for (int i = 0; i < 100; ++i) keys.push_back(public_key(generate_secret()));
  for (int round = 0; round < 2; ++round)
    for (const auto& k : keys) EXPECT_EQ(pubkey_from_bytes(k.bytes).value(), k);
  std::array<uint8_t, 32> not_a_point{};
  not_a_point[0] = 2;
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(pubkey_from_bytes(not_a_point));
}

TEST(Keys, SignAndVerify) {
  auto sk = generate_secret();
  auto sig = sign(sk, "msg");
  EXPECT_TRUE(verify(public_key(sk), "msg", sig));
  EXPECT_FALSE(verify(public_key(sk), "msG", sig));
}

}  // namespace
}  // namespace qiv::identity
