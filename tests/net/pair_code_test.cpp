/*
 * Compares the one-time codes, the seed's text forms and the hash primitives with fixed expected
 * values. A time is divided into 30-second steps, the step is the counter for the keyed hash, and
 * the result is cut to decimal digits; the tests enter that path at the time, at the step and at
 * the counter, and expect the same code. The URI tests then check that the same seed is carried in
 * Base32 beside escaped names.
 */
#include "net/pair_code.h"

#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "net/pair_crypto.h"
#include "platform/hex.h"

namespace qiv::pairing {
namespace {

// The 20-byte SHA-1 secret of the RFC 6238 test vectors.
TotpSeed rfc_seed() {
  // The literal has as many digits as the seed has bytes, 20, so its terminating zero is not
  // copied.
  TotpSeed s;
  std::memcpy(s.data(), "12345678901234567890", s.size());
  return s;
}

TEST(PairCode, RfcVectorsAreTheLastSixDigits) {
  struct Case {
    uint64_t time;
    const char* code;  // the RFC's eight digits: 94287082, 07081804, 14050471, 89005924, 69279037, 65353130
  } cases[] = {{59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
               {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"}};
  for (const auto& c : cases) {
    // Codes are compared as strings because leading zeros count. Time 59 falls in step 59 / 30 =
    // 1, so both calls must give "287082".
    EXPECT_EQ(totp_code(rfc_seed(), c.time), c.code) << c.time;
    EXPECT_EQ(totp_code_at_step(rfc_seed(), c.time / 30), c.code) << c.time;
  }
  EXPECT_EQ(totp_hotp(rfc_seed(), 1234567890 / 30, 8), 89005924u);
  // As a number the code loses its leading zeros: 89005924 modulo 10^6 is 5924, while the string
  // form is "005924".
  EXPECT_EQ(totp_hotp(rfc_seed(), 1234567890 / 30, 6), 5924u);
}

TEST(PairCode, RfcHotpCounters) {
  // RFC 4226 appendix D, the same secret, counters 0..9.
  const uint32_t expected[] = {755224, 287082, 359152, 969429, 338314, 254676, 287922, 162583, 399871, 520489};
  for (uint64_t i = 0; i < 10; ++i) EXPECT_EQ(totp_hotp(rfc_seed(), i, 6), expected[i]) << i;
}

// The pair holds the step and the seconds already spent in it: 59 = 1 * 30 + 29. A code holds from
// second 0 to second 29 of its step and changes at 30.
TEST(PairCode, Steps) {
  EXPECT_EQ(totp_step(59), (TotpStep{1, 29}));
  EXPECT_EQ(totp_step(60), (TotpStep{2, 0}));
  EXPECT_EQ(totp_step(0), (TotpStep{0, 0}));
  const uint64_t s = 56789012;
  EXPECT_EQ(totp_code(rfc_seed(), 30 * s), totp_code(rfc_seed(), 30 * s + 29));
  EXPECT_EQ(totp_code(rfc_seed(), 30 * s + 30), totp_code_at_step(rfc_seed(), s + 1));
  EXPECT_EQ(totp_code(rfc_seed(), 30 * s).size(), 6u);
}

// Steps at most one apart match, in either direction. The kMax cases guard against wrapping: in
// unsigned arithmetic 0 - kMax is 1, which would pass for a neighbour.
TEST(PairCode, StepWindow) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t a, b;
    bool within;
  } cases[] = {{7, 8, true},  {8, 7, true},      {8, 8, true},      {7, 9, false},
               {9, 7, false}, {0, kMax, false}, {kMax, 0, false}, {kMax, kMax - 1, true}};
  for (const auto& c : cases) EXPECT_EQ(within_step_window(c.a, c.b), c.within) << c.a << " " << c.b;
}

// Escaping works byte by byte with upper-case hex, so a two-byte UTF-8 character becomes two
// escapes.
TEST(PairCode, PercentEncoding) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"lab one", "lab%20one"},   {"a:b", "a%3Ab"},     {"-._~", "-._~"},
               {"\xc3\xa9", "%C3%A9"},     {"a/b@c", "a%2Fb%40c"}, {"AZaz09", "AZaz09"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
}

// 20 bytes are 160 bits, which is exactly 32 characters of five bits, so no padding is needed.
// Five one-bits give '7'.
TEST(PairCode, Base32Secret) {
  EXPECT_EQ(totp_secret_base32(rfc_seed()), "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  TotpSeed zeros{};
  EXPECT_EQ(totp_secret_base32(zeros), std::string(32, 'A'));
  TotpSeed ones;
  ones.fill(0xff);
  EXPECT_EQ(totp_secret_base32(ones), std::string(32, '7'));
}

TEST(PairCode, ProvisioningUri) {
  EXPECT_EQ(totp_uri(rfc_seed(), "qiv", "lab"),
            "otpauth://totp/qiv:lab?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&issuer=qiv&algorithm=SHA1&digits=6&period=30");
  // The colon between issuer and account stays bare, so one inside a name must be escaped or the
  // label would split in the wrong place.
  const std::string uri = totp_uri(rfc_seed(), "qiv", "a:b");
  EXPECT_EQ(uri.substr(0, uri.find('?')), "otpauth://totp/qiv:a%3Ab");
  EXPECT_EQ(totp_uri(rfc_seed(), "my org", "x").substr(0, 36), "otpauth://totp/my%20org:x?secret=GEZ");
  EXPECT_NE(totp_uri(rfc_seed(), "my org", "x").find("&issuer=my%20org&"), std::string::npos);
}

// The primitives under the pairing and seed-proof hashes, against published vectors.
TEST(PairCrypto, PublishedVectors) {
  auto hex32 = [](const paircrypto::Digest32& d) {
    return hex::encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  };
  EXPECT_EQ(hex32(paircrypto::sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  EXPECT_EQ(hex32(paircrypto::hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // RFC 5869 test case 3: no salt, no info, 42 bytes.
  std::array<uint8_t, 42> okm{};
  // The output span sets the length. 42 bytes are more than one 32-byte SHA-256 block, so the
  // expansion has to run a second round.
  paircrypto::hkdf_sha256(std::string(22, '\x0b'), "", okm);
  EXPECT_EQ(hex::encode(std::string_view(reinterpret_cast<const char*>(okm.data()), okm.size())),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  EXPECT_TRUE(paircrypto::ct_equal("abc", "abc"));
  EXPECT_FALSE(paircrypto::ct_equal("abc", "abd"));
  EXPECT_FALSE(paircrypto::ct_equal("abc", "abcd"));
  EXPECT_TRUE(paircrypto::ct_equal("", ""));
}

}  // namespace
}  // namespace qiv::pairing
