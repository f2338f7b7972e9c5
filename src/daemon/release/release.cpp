/*
 * Decides whether a signed release may be accepted, and gathers the public keys that decision
 * rests on. load_keyring reads the key file and hands it to build_keyring; the resulting
 * ReleaseKeyring judges a candidate in verify_metadata, and verify_release then adds the
 * comparison of the artifact's digest. Both lean on the free functions here for hex, SHA-256 and
 * Ed25519, the last two through libsodium. No state is kept between calls. Failures come back as
 * values: a ReleaseError carries its kind plus the texts or numbers that message() and debug()
 * print.
 */
#include "daemon/release/release.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "platform/file.h"
#include "platform/hex.h"
#include "platform/utf8.h"

namespace qiv::release {

// The public halves are settings of the build (QIV_RELEASE_KEY_PRIMARY and
// QIV_RELEASE_KEY_RECOVERY), so whoever publishes releases builds with their own keys.
#ifndef QIV_RELEASE_KEY_PRIMARY
#define QIV_RELEASE_KEY_PRIMARY "a160ed87e33a46c68789d35e24d6b85991a4b67f3de51361059d7e62a566f233"
#endif
#ifndef QIV_RELEASE_KEY_RECOVERY
#define QIV_RELEASE_KEY_RECOVERY "ec3950671c52317fd82c6d41adb628ca90595addcbb44c4b6b46cb29539a7ebd"
#endif

// A record's key_id is looked up by these ids, so renaming one turns releases that name the old id
// into UnknownKey, even though the key bytes are the same.
const std::array<BuiltinKey, 2> kBuiltinKeys = {{
    {"rel-primary-2026", QIV_RELEASE_KEY_PRIMARY},
    {"rel-recovery-2026", QIV_RELEASE_KEY_RECOVERY},
}};

std::string hex_encode(std::string_view bytes) { return hex::encode(bytes); }

std::expected<uint8_t, std::string> hex_digit(unsigned char c) {
  if (auto d = hex::digit(c)) return *d;
  return std::unexpected(fmt::format("non-hex byte {:#x}", c));
}

// Two characters make one byte, the first being the high half: "4f" gives 4 * 16 + 15 = 79. The
// length is checked first, so "abc" fails as odd and "zz" as a non-hex byte. Empty text decodes to
// an empty string, which the length checks in parse_public_key and check_signature then refuse.
std::expected<std::string, std::string> hex_decode(std::string_view text) {
  if (text.size() % 2) return std::unexpected(fmt::format("hex length {} is odd", text.size()));
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    auto hi = hex_digit(static_cast<unsigned char>(text[i]));
    if (!hi) return std::unexpected(hi.error());
    auto lo = hex_digit(static_cast<unsigned char>(text[i + 1]));
    if (!lo) return std::unexpected(lo.error());
    out += static_cast<char>(*hi * 16 + *lo);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  // A true array, so the sizeof below is the digest's 32 bytes and not a pointer's size; the
  // result is 64 hex characters.
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

Result<VerifyingKey> parse_public_key(std::string_view hex) {
  auto bytes = hex_decode(hex);
  if (!bytes) return std::unexpected(ReleaseError::malformed(bytes.error()));
  // The memcpy below copies exactly 32 bytes, so this check is what keeps it within the decoded
  // string.
  if (bytes->size() != 32)
    return std::unexpected(ReleaseError::malformed(fmt::format("public key is {} bytes, want 32", bytes->size())));
  VerifyingKey key;
  std::memcpy(key.data(), bytes->data(), 32);
  // sodium_init returns 1 when the library is already initialised, so only a negative value is a
  // failure. The point check refuses 32-byte strings that decode well but are no usable curve
  // point, so a bad key is found when the ring is built and not at the first signature.
  if (sodium_init() < 0 || !crypto_core_ed25519_is_valid_point(key.data()))
    return std::unexpected(ReleaseError::malformed("Cannot decompress Edwards point"));
  return key;
}

// A signature that is not hex, or not 64 bytes long, is Malformed; one of the right shape that
// does not match the message and key is BadSignature. The message must be the very text that was
// signed: one changed space makes it fail.
Result<void> check_signature(std::string_view message, std::string_view signature_hex, const VerifyingKey& key) {
  auto sig = hex_decode(signature_hex);
  if (!sig) return std::unexpected(ReleaseError::malformed(sig.error()));
  if (sig->size() != 64)
    return std::unexpected(ReleaseError::malformed(fmt::format("signature is {} bytes, want 64", sig->size())));
  if (sodium_init() < 0 ||
      crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                  reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                  key.data()) != 0)
    return std::unexpected(ReleaseError{ReleaseError::Kind::BadSignature});
  return {};
}

// Checks against a single key given by the caller and looks at the signature alone: key_id,
// channel, expiry and version are returned unjudged. Those belong to
// ReleaseKeyring::verify_metadata.
Result<ReleaseMetadata> verify_signed_json(const SignedRelease& release, const VerifyingKey& key) {
  auto meta = rec::from_text<ReleaseMetadata>(release.metadata_json);
  if (!meta) return std::unexpected(ReleaseError::malformed(meta.error()));
  if (auto s = check_signature(release.metadata_json, release.signature_hex, key); !s)
    return std::unexpected(s.error());
  return *meta;
}

namespace {
// Touches A to Z only and ignores the locale; the digits of a hex digest pass through unchanged.
std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}
}  // namespace

Result<void> check_artifact_digest(const ReleaseMetadata& meta, std::string_view artifact) {
  std::string actual = sha256_hex(artifact);
  // sha256_hex writes lowercase, so the signed digest is lowered before comparing and one signed
  // in capitals still matches. The error keeps the signed spelling as it stood.
  if (ascii_lower(meta.artifact_sha256) == actual) return {};
  return std::unexpected(ReleaseError{ReleaseError::Kind::ArtifactMismatch, meta.artifact_sha256, actual});
}

std::string ReleaseError::message() const {
  using rec::debug_quote;
  // The meaning of text_a, text_b, num_a and num_b depends on the kind, and some messages print
  // the second before the first. A Rollback with num_a 13 and num_b 12 reads "candidate 12 not
  // greater than current 13". Whoever builds an error must fill the slots in the order release.h
  // gives.
  switch (kind) {
    case Kind::Malformed: return "malformed release: " + text_a;
    case Kind::UnknownKey: return "unknown signing key id " + debug_quote(text_a);
    case Kind::RevokedKey: return "revoked signing key id " + debug_quote(text_a);
    case Kind::BadSignature: return "signature did not verify";
    case Kind::ChannelMismatch:
      return fmt::format("channel {} does not match pinned {}", debug_quote(text_b), debug_quote(text_a));
    case Kind::Expired: return fmt::format("release metadata expired ({} > {})", num_a, num_b);
    case Kind::Rollback:
      return fmt::format("rollback rejected: candidate {} not greater than current {}", num_b, num_a);
    case Kind::ArtifactMismatch: return fmt::format("artifact digest mismatch: signed {}, actual {}", text_a, text_b);
    case Kind::NoArtifactForPlatform: return "no artifact for platform " + debug_quote(text_a);
  }
  // Reached only if `kind` holds a value outside the enum. With no default case, a compiler's
  // switch warning can point out a new Kind that has no text yet.
  return {};
}

std::string ReleaseError::debug() const {
  using rec::debug_quote;
  switch (kind) {
    case Kind::Malformed: return fmt::format("Malformed {{ message: {} }}", debug_quote(text_a));
    case Kind::UnknownKey: return fmt::format("UnknownKey {{ key_id: {} }}", debug_quote(text_a));
    case Kind::RevokedKey: return fmt::format("RevokedKey {{ key_id: {} }}", debug_quote(text_a));
    case Kind::BadSignature: return "BadSignature";
    case Kind::ChannelMismatch:
      return fmt::format("ChannelMismatch {{ pinned: {}, got: {} }}", debug_quote(text_a), debug_quote(text_b));
    case Kind::Expired: return fmt::format("Expired {{ now_ms: {}, expires_at_ms: {} }}", num_a, num_b);
    case Kind::Rollback: return fmt::format("Rollback {{ current: {}, candidate: {} }}", num_a, num_b);
    case Kind::ArtifactMismatch:
      return fmt::format("ArtifactMismatch {{ signed: {}, actual: {} }}", debug_quote(text_a), debug_quote(text_b));
    case Kind::NoArtifactForPlatform:
      return fmt::format("NoArtifactForPlatform {{ platform: {} }}", debug_quote(text_a));
  }
  return {};
}

std::string ReleaseMetadata::debug() const {
  using rec::debug_quote;
  return fmt::format(
      "ReleaseMetadata {{ version: {}, channel: {}, expires_at_ms: {}, key_id: {}, artifact_sha256: {}, "
      "brain_ipc_version: {}, broker_resource_abi: {}, product_version: {} }}",
      version, debug_quote(channel), expires_at_ms, debug_quote(key_id), debug_quote(artifact_sha256),
      brain_ipc_version, broker_resource_abi, debug_quote(product_version));
}

ReleaseKeyring build_keyring(const ReleaseKeysFile& file, std::span<const BuiltinKey> builtins) {
  ReleaseKeyring ring;
  std::set<std::string> builtin_ids;
  for (const auto& b : builtins) {
    // The id is reserved before its key is parsed: a built-in key that turns out bad is skipped,
    // yet the file still cannot supply another under that id.
    builtin_ids.insert(std::string(b.id));
    auto key = parse_public_key(b.public_hex);
    if (!key) {
      // The id is a string_view with no promised terminating zero, hence the explicit length in
      // the format.
      std::fprintf(stderr, "RELEASE_KEY_BAD:builtin:%.*s — skipped (not a valid key)\n", static_cast<int>(b.id.size()),
                   b.id.data());
      continue;
    }
    ring.keys[std::string(b.id)] = *key;
  }
  for (const auto& [id, hex] : file.keys) {
    // A file in the data root may add keys, never take over a built-in id: otherwise
    // whoever can write that file could replace the root of trust.
    if (builtin_ids.count(id)) {
      std::fprintf(stderr, "RELEASE_KEY_BAD:%s — skipped (shadows a built-in key)\n", id.c_str());
      continue;
    }
    auto key = parse_public_key(hex);
    if (!key) {
      std::fprintf(stderr, "RELEASE_KEY_BAD:%s — skipped (not a valid key)\n", id.c_str());
      continue;
    }
    ring.keys[id] = *key;
  }
  // Revocation is by id and is tested at verification, not here: a revoked key stays in `keys`,
  // and a built-in id can be revoked as well as one from the file.
  ring.revoked = file.revoked;
  ring.channel = file.channel ? *file.channel : "stable";
  return ring;
}

ReleaseKeyring load_keyring(const std::filesystem::path& keys_file, std::span<const BuiltinKey> builtins) {
  ReleaseKeysFile file;
  // An unreadable file, invalid UTF-8 and a record that does not parse all leave `file` at its
  // defaults, so the ring holds the given built-ins on channel "stable".
  if (auto text = file::read_all(keys_file); text && utf8::valid(*text)) {
    if (auto parsed = rec::from_text<ReleaseKeysFile>(*text)) file = std::move(*parsed);
  }
  return build_keyring(file, builtins);
}

Result<ReleaseMetadata> ReleaseKeyring::verify_release(const Candidate& c) const {
  auto meta = verify_metadata(c);
  if (!meta) return meta;
  // The digest comes last because for an update set verify_metadata fills in artifact_sha256 only
  // once it has picked the platform's entry.
  if (auto s = check_artifact_digest(*meta, c.artifact); !s) return std::unexpected(s.error());
  return meta;
}

Result<ReleaseMetadata> ReleaseKeyring::verify_metadata(const Candidate& c) const {
  // The caller must have set `release`; it is dereferenced without a test.
  const SignedRelease& rel = *c.release;
  ReleaseMetadata meta;
  std::optional<UpdateSetMetadata> set;
  if (c.update_set) {
    auto s = rec::from_text<UpdateSetMetadata>(rel.metadata_json);
    if (!s) return std::unexpected(ReleaseError::malformed(s.error()));
    set = std::move(*s);
    // The set's shared fields are copied so that both kinds of record pass through the same checks
    // below. The three artifact fields stay at their defaults until the platform's entry is found.
    meta.version = set->version;
    meta.channel = set->channel;
    meta.expires_at_ms = set->expires_at_ms;
    meta.key_id = set->key_id;
    meta.product_version = set->product_version;
  } else {
    auto m = rec::from_text<ReleaseMetadata>(rel.metadata_json);
    if (!m) return std::unexpected(ReleaseError::malformed(m.error()));
    meta = std::move(*m);
  }
  // Until the signature has been checked, key_id is the only field acted on, and merely to choose
  // the key. An id that is both revoked and absent from the ring is reported as UnknownKey.
  auto key = keys.find(meta.key_id);
  if (key == keys.end()) return std::unexpected(ReleaseError{ReleaseError::Kind::UnknownKey, meta.key_id});
  if (revoked.count(meta.key_id)) return std::unexpected(ReleaseError{ReleaseError::Kind::RevokedKey, meta.key_id});
  if (auto s = check_signature(rel.metadata_json, rel.signature_hex, key->second); !s)
    return std::unexpected(s.error());
  if (meta.channel != channel)
    return std::unexpected(ReleaseError{ReleaseError::Kind::ChannelMismatch, channel, meta.channel});
  // The expiry instant itself still passes: with expires_at_ms 1000, a clock at 1000 is accepted
  // and 1001 is refused.
  if (c.now_ms > meta.expires_at_ms) {
    ReleaseError e{ReleaseError::Kind::Expired};
    e.num_a = c.now_ms;
    e.num_b = meta.expires_at_ms;
    return std::unexpected(e);
  }
  // An equal version is refused too: with 13 running, 13 fails and 14 passes.
  if (meta.version <= c.running_version) {
    ReleaseError e{ReleaseError::Kind::Rollback};
    e.num_a = c.running_version;
    e.num_b = meta.version;
    return std::unexpected(e);
  }
  if (set) {
    // Looked up after the other checks, so a missing platform is reported only for a set that is
    // otherwise acceptable. The match is exact.
    auto art = set->artifacts.find(std::string(c.platform));
    if (art == set->artifacts.end())
      return std::unexpected(ReleaseError{ReleaseError::Kind::NoArtifactForPlatform, std::string(c.platform)});
    meta.artifact_sha256 = art->second.artifact_sha256;
    meta.brain_ipc_version = art->second.brain_ipc_version;
    meta.broker_resource_abi = art->second.broker_resource_abi;
  }
  return meta;
}

}  // namespace qiv::release
