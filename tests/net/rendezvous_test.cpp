/*
 * Checks the chain that turns a subnet name and a window number into a meeting point: name and
 * window give a value, the value gives a secret, and the secret gives an endpoint id. Each step is
 * deterministic, so two nodes holding the same name and window arrive at the same id.
 */
#include "net/rendezvous.h"

#include <set>

#include <gtest/gtest.h>

#include "net/pair_bytes.h"
#include "platform/hex.h"

namespace qiv::pairing {
namespace {

std::string hex_of(const RendezvousValue& v) { return hex::encode(pairbytes::view(v)); }

TEST(Rendezvous, DeterministicAndSensitive) {
  EXPECT_EQ(rendezvous_value("lab", 58000000), rendezvous_value("lab", 58000000));
  // A set catches a clash between any two inputs, not just neighbours. "lab " must differ from
  // "lab", so names are not trimmed.
  std::set<std::string> seen;
  for (auto [name, window] : std::initializer_list<std::pair<const char*, uint64_t>>{
           {"lab", 58000000}, {"lac", 58000000}, {"lab", 58000001}, {"lab ", 58000000}, {"", 58000000}, {"", 0}}) {
    EXPECT_TRUE(seen.insert(hex_of(rendezvous_value(name, window))).second) << name << " " << window;
  }
}

// The explicit length of two keeps the zero byte in the name; a bare literal would end at it and
// make both names equal.
TEST(Rendezvous, LengthPrefixSeparatesNameFromWindow) {
  // Without the length prefix these two inputs would hash the same bytes.
  EXPECT_NE(rendezvous_value(std::string("a\0", 2), 0), rendezvous_value("a", 0));
}

// Window 0 has no predecessor, so the first slot repeats window 0 instead of wrapping round to the
// largest uint64_t.
TEST(Rendezvous, WindowsAroundTheStep) {
  auto zero = rendezvous_windows("lab", 0);
  EXPECT_EQ(zero[0], rendezvous_value("lab", 0));
  EXPECT_EQ(zero[1], rendezvous_value("lab", 0));
  EXPECT_EQ(zero[2], rendezvous_value("lab", 1));

  // Window 1 is the lowest with a real predecessor: it gives 0, 1 and 2, all distinct.
  for (uint64_t w : {1ull, 58000000ull}) {
    auto v = rendezvous_windows("lab", w);
    EXPECT_EQ(v[0], rendezvous_value("lab", w - 1));
    EXPECT_EQ(v[1], rendezvous_value("lab", w));
    EXPECT_EQ(v[2], rendezvous_value("lab", w + 1));
    EXPECT_NE(v[0], v[1]);
    EXPECT_NE(v[1], v[2]);
    EXPECT_NE(v[0], v[2]);
  }
}

TEST(Rendezvous, MeetSecretAndIdRevealNeitherValue) {
  const auto value = rendezvous_value("lab", 58000000);
  const auto secret = rendezvous_endpoint_secret(value);
  EXPECT_NE(secret.bytes, value);
  EXPECT_EQ(secret, rendezvous_endpoint_secret(value));
  const auto id = meet_endpoint_id(value);
  EXPECT_NE(id.bytes, value);
  EXPECT_NE(id.bytes, secret.bytes);
  // The id is the public half of the secret, as the meet endpoint binds it.
  EXPECT_EQ(id, identity::public_key(identity::secret_from_bytes(secret.bytes)));
  EXPECT_TRUE(identity::pubkey_from_bytes(id.bytes));
  EXPECT_NE(meet_endpoint_id(rendezvous_value("lab", 58000001)), id);
}

// Only the protocol kind adds "protocol error" to the prefix; the endpoint kind passes its text on
// after "rendezvous meet: ".
TEST(Rendezvous, MeetErrorTexts) {
  EXPECT_EQ(MeetError::protocol("meet probe timed out").message(),
            "rendezvous meet protocol error: meet probe timed out");
  EXPECT_EQ(MeetError::endpoint("endpoint bind failed: meet endpoint closed").message(),
            "rendezvous meet: endpoint bind failed: meet endpoint closed");
}

}  // namespace
}  // namespace qiv::pairing
