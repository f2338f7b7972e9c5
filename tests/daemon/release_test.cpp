/*
 * Exercises the release-verification code from the bottom up: hex coding and hashing, signature
 * checks, JSON records, then keyrings that judge whole signed releases. Real Ed25519 key pairs are
 * made at run time, so a metadata string is built, signed over its exact bytes and handed to the
 * keyring as a candidate. The Keyring fixture supplies one usable and one unusable built-in key,
 * and its tests build a ring from these plus an optional key file. Refusals are mostly compared by
 * their full message, so rewording an error breaks these tests.
 */
#include "daemon/release/release.h"

#include <sodium.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "testutil.h"

namespace qiv::release {
namespace {

// The cast to unsigned char matters because std::toupper is undefined for negative values, which a
// plain char can hold.
std::string ascii_upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

struct KeyPair {
  unsigned char pk[32];
  unsigned char sk[64];
  KeyPair() {
    // sodium_init returns 1 when the library is already initialised, so every pair after the first
    // still passes; only a negative result is a failure.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
  }
  std::string public_hex() const { return hex_encode(std::string_view(reinterpret_cast<const char*>(pk), 32)); }
  // Signs the bytes exactly as given and returns the 64-byte detached signature as 128 hex digits.
  std::string sign_hex(std::string_view msg) const {
    unsigned char sig[64];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), sk);
    return hex_encode(std::string_view(reinterpret_cast<const char*>(sig), 64));
  }
};

TEST(ReleaseHex, CodecAndItsTexts) {
  // The explicit length 3 is needed because the text starts with a NUL byte, which would otherwise
  // end the string at once.
  EXPECT_EQ(hex_encode(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(hex_decode("00ABff").value(), std::string("\x00\xab\xff", 3));
  EXPECT_EQ(hex_decode("").value(), "");
  // Length is judged before content: 127 z's are reported as odd, not as non-hex. Within an
  // even-length text the first bad byte is named, so "gz" gives 0x67, and a tab prints as 0x9
  // without padding.
  struct {
    std::string in;
    std::string err;
  } cases[] = {
      {std::string(127, 'z'), "hex length 127 is odd"},
      {"0g", "non-hex byte 0x67"},
      {"gz", "non-hex byte 0x67"},
      {"0 ", "non-hex byte 0x20"},
      {"\t0", "non-hex byte 0x9"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_decode(c.in).error(), c.err) << c.in;
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ReleaseSignature, LengthsAndVerification) {
  KeyPair kp;
  auto key = parse_public_key(kp.public_hex());
  ASSERT_TRUE(key);
  std::string sig = kp.sign_hex("hello");
  EXPECT_TRUE(check_signature_str("hello", sig, *key));
  EXPECT_EQ(check_signature("hellO", sig, *key).error().message(), "signature did not verify");
  // The newline is not trimmed: 128 digits plus one make 129, which fails as odd before any
  // verification.
  EXPECT_EQ(check_signature("hello", sig + "\n", *key).error().message(), "malformed release: hex length 129 is odd");
  // An even count passes the hex decoder, so 126 digits become 63 bytes and reach the size check.
  EXPECT_EQ(check_signature("hello", sig.substr(0, 126), *key).error().message(),
            "malformed release: signature is 63 bytes, want 64");
  EXPECT_EQ(parse_public_key(kp.public_hex().substr(0, 62)).error().message(),
            "malformed release: public key is 31 bytes, want 32");
  // These digits decode to the right 32 bytes, so the refusal depends on the key's value and not
  // on its length.
  EXPECT_EQ(parse_public_key(std::string(64, 'f')).error().kind, ReleaseError::Kind::Malformed);
  for (const auto& b : kBuiltinKeys) EXPECT_TRUE(parse_public_key(b.public_hex)) << b.id;
}

TEST(ReleaseRecords, ReadingRules) {
  // The unknown "comment" field is ignored, and the absent product_version reads as empty.
  auto ok = rec::from_text<ReleaseMetadata>(
      R"({"version":7,"channel":"stable","expires_at_ms":1,"key_id":"k","artifact_sha256":"x","brain_ipc_version":1,"broker_resource_abi":2,"comment":"hi"})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->product_version, "");
  // key_id is absent too, but only version is named. Column 101 is the closing brace, where the
  // reader learns that the field never came.
  EXPECT_EQ(rec::from_text<ReleaseMetadata>(R"({"channel":"s","expires_at_ms":1,"artifact_sha256":"x","brain_ipc_version":1,"broker_resource_abi":2})")
                .error(),
            "missing field `version` at line 1 column 101");
  // The bad value is reported even though the other required fields are absent as well.
  EXPECT_TRUE(rec::from_text<ReleaseMetadata>(R"({"version":-7})").error().starts_with("invalid value: integer `-7`"));
  auto set = rec::from_text<UpdateSetMetadata>(
      R"({"version":1,"channel":"c","expires_at_ms":1,"key_id":"k","artifacts":{},"provenance":null})");
  ASSERT_TRUE(set) << set.error();
  EXPECT_FALSE(set->provenance);
  EXPECT_TRUE(set->artifacts.empty());
  auto keys = rec::from_text<ReleaseKeysFile>(R"({"revoked":["a","a"]})");
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->revoked.size(), 1u);
  // A null list is refused here, while a null provenance above reads as absent.
  EXPECT_FALSE(rec::from_text<ReleaseKeysFile>(R"({"revoked":null})"));
  // A record may also be an array of its fields in order; the trailing asset_name can be left off.
  auto arr = rec::from_text<UpdateArtifactMetadata>(R"(["ab",1,2])");
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_FALSE(arr->asset_name);
}

class Keyring : public ::testing::Test {
 protected:
  KeyPair primary, extra;
  std::array<BuiltinKey, 2> builtins;
  std::string primary_hex;
  std::string artifact = "the artifact";
  void SetUp() override {
    primary_hex = primary.public_hex();
    // "zz" is not hex, so each ring built from this table skips the second entry and warns on
    // stderr.
    builtins = {{{"rel-primary-2026", primary_hex}, {"rel-recovery-2026", "zz"}}};
  }
  SignedRelease sign(const KeyPair& kp, const std::string& meta) { return {meta, kp.sign_hex(meta)}; }
  // An empty digest stands for the hash of the fixture's artifact; passing one lets a test sign a
  // differing digest.
  std::string meta(uint64_t version, std::string_view key_id = "rel-primary-2026", std::string_view channel = "stable",
                   uint64_t expires = 1000, std::string digest = "") {
    if (digest.empty()) digest = sha256_hex(artifact);
    return fmt::format(
        R"({{"version":{},"channel":"{}","expires_at_ms":{},"key_id":"{}","artifact_sha256":"{}","brain_ipc_version":1,"broker_resource_abi":1}})",
        version, channel, expires, key_id, digest);
  }
};

TEST_F(Keyring, FileKeysAddButNeverShadowBuiltins) {
  ::testing::internal::CaptureStderr();
  ReleaseKeysFile file;
  file.keys["rel-primary-2026"] = extra.public_hex();
  file.keys["extra"] = extra.public_hex();
  file.keys["bad"] = "nothex";
  auto ring = build_keyring(file, builtins);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("RELEASE_KEY_BAD:builtin:rel-recovery-2026 — skipped (not a valid key)\n"), std::string::npos);
  EXPECT_NE(err.find("RELEASE_KEY_BAD:bad — skipped (not a valid key)\n"), std::string::npos);
  EXPECT_EQ(ring.keys.size(), 2u);  // primary (built-in, kept) and extra
  // The file offered the extra key under this id, so finding the primary bytes shows that the
  // built-in won.
  EXPECT_EQ(std::memcmp(ring.keys.at("rel-primary-2026").data(), primary.pk, 32), 0);
  EXPECT_EQ(ring.channel, "stable");
}

TEST_F(Keyring, LoadTreatsABadFileAsEmpty) {
  qiv::testing::TempDir dir;
  auto path = dir.path() / "release-keys.json";
  EXPECT_EQ(load_keyring(path, builtins).channel, "stable");
  qiv::testing::write_file(path, "{not json");
  EXPECT_EQ(load_keyring(path, builtins).keys.size(), 1u);
  qiv::testing::write_file(path, R"({"channel":null})");
  EXPECT_EQ(load_keyring(path, builtins).channel, "stable");
  // An empty channel is a value in its own right and is kept, unlike a null or absent one.
  qiv::testing::write_file(path, R"({"channel":""})");
  EXPECT_EQ(load_keyring(path, builtins).channel, "");
}

TEST_F(Keyring, VerifyReleaseRefusals) {
  ::testing::internal::CaptureStderr();
  ReleaseKeysFile file;
  file.keys["extra"] = extra.public_hex();
  // The revoked id is also listed as a key, so its refusal can be told apart from that of an
  // unknown id.
  file.revoked = {"extra"};
  auto ring = build_keyring(file, builtins);
  ::testing::internal::GetCapturedStderr();

  struct Case {
    SignedRelease rel;
    uint64_t running;
    uint64_t now;
    std::string error;  // empty: verifies
  };
  SignedRelease good = sign(primary, meta(8));
  SignedRelease resigned = good;
  resigned.metadata_json = " " + good.metadata_json;  // other white space: the signature no longer covers it
  // Expiry is inclusive: 1000 still passes at 1000 and fails at 1001. The version must be strictly
  // greater, so 7 over 7 is a rollback. The "{}" case carries a one-byte signature yet reports a
  // missing field, so metadata is parsed before the signature is checked. An upper-case digest
  // matches, but a trailing space does not.
  Case cases[] = {
      {good, 7, 1000, ""},
      {good, 7, 1001, "release metadata expired (1001 > 1000)"},
      {sign(primary, meta(7)), 7, 0, "rollback rejected: candidate 7 not greater than current 7"},
      {sign(primary, meta(8, "k7")), 7, 0, "unknown signing key id \"k7\""},
      {sign(extra, meta(8, "extra")), 7, 0, "revoked signing key id \"extra\""},
      {sign(extra, meta(8)), 7, 0, "signature did not verify"},
      {resigned, 7, 0, "signature did not verify"},
      {sign(primary, meta(8, "rel-primary-2026", "beta")), 7, 0, "channel \"beta\" does not match pinned \"stable\""},
      {SignedRelease{"{}", "00"}, 7, 0, "malformed release: missing field `version` at line 1 column 2"},
      {sign(primary, meta(8, "rel-primary-2026", "stable", 1000, ascii_upper(sha256_hex(artifact)))), 7, 0, ""},
      {sign(primary, meta(8, "rel-primary-2026", "stable", 1000, sha256_hex(artifact) + " ")), 7, 0,
       "artifact digest mismatch: signed " + sha256_hex(artifact) + " , actual " + sha256_hex(artifact)},
  };
  for (const auto& c : cases) {
    ReleaseKeyring::Candidate cand{&c.rel, false, c.running, c.now, "", artifact};
    auto r = ring.verify_release(cand);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST_F(Keyring, UpdateSetsPickThePlatformsArtifact) {
  ::testing::internal::CaptureStderr();
  auto ring = build_keyring({}, builtins);
  ::testing::internal::GetCapturedStderr();
  std::string set = fmt::format(
      R"({{"version":9,"channel":"stable","expires_at_ms":50,"key_id":"rel-primary-2026","artifacts":{{"linux-x86_64":{{"artifact_sha256":"{}","brain_ipc_version":3,"broker_resource_abi":4}}}}}})",
      sha256_hex(artifact));
  SignedRelease rel = sign(primary, set);
  // The true flag has the metadata read as an update set, and the platform then picks the entry
  // whose digest and versions apply.
  ReleaseKeyring::Candidate c{&rel, true, 1, 10, "linux-x86_64", artifact};
  auto ok = ring.verify_release(c);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->brain_ipc_version, 3u);
  c.platform = "windows-x86_64";
  EXPECT_EQ(ring.verify_release(c).error().message(), "no artifact for platform \"windows-x86_64\"");
}


TEST_F(Keyring, AnOfferIsJudgedWithoutItsArtifact) {
  ::testing::internal::CaptureStderr();
  auto ring = build_keyring({}, builtins);
  ::testing::internal::GetCapturedStderr();
  SignedRelease good = sign(primary, meta(8));
  // The artifact is wrong on purpose: verify_metadata must accept the offer regardless, while
  // verify_release must refuse it.
  ReleaseKeyring::Candidate c{&good, false, 7, 0, "", "not the artifact"};
  EXPECT_TRUE(ring.verify_metadata(c));
  EXPECT_TRUE(ring.verify_release(c).error().message().starts_with("artifact digest mismatch: "));
  SignedRelease forged = good;
  // Swaps the first digit for another valid one, so the signature still decodes to 64 bytes and
  // fails in verification, not in parsing.
  forged.signature_hex[0] = forged.signature_hex[0] == '0' ? '1' : '0';
  c.release = &forged;
  EXPECT_EQ(ring.verify_metadata(c).error().message(), "signature did not verify");
}

}  // namespace
}  // namespace qiv::release
