// Signed release records and their verification.
//
// A SignedRelease pairs the exact text of a metadata record with an Ed25519 signature
// over that text; the text is never re-serialised before checking. The keyring holds
// the built-in public keys plus those of identity/release-keys.json, the revoked ids
// and the pinned channel. Every operation is a plain function over values.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <span>
#include <string_view>

#include "platform/record.h"

namespace qiv::release {

struct SignedRelease {
  std::string metadata_json;
  std::string signature_hex;
  static constexpr std::string_view record_name = "SignedRelease";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("metadata_json", &SignedRelease::metadata_json),
                      rec::field("signature_hex", &SignedRelease::signature_hex)};
  }
};

struct ReleaseMetadata {
  uint64_t version = 0;
  std::string channel;
  uint64_t expires_at_ms = 0;
  std::string key_id;
  std::string artifact_sha256;
  uint32_t brain_ipc_version = 0;
  uint32_t broker_resource_abi = 0;
  std::string product_version;

  // ReleaseMetadata { version: 7, channel: "stable", ... }
  std::string debug() const;

  static constexpr std::string_view record_name = "ReleaseMetadata";
  static constexpr auto record_fields() {
    using R = ReleaseMetadata;
    return std::tuple{rec::field("version", &R::version),
                      rec::field("channel", &R::channel),
                      rec::field("expires_at_ms", &R::expires_at_ms),
                      rec::field("key_id", &R::key_id),
                      rec::field("artifact_sha256", &R::artifact_sha256),
                      rec::field("brain_ipc_version", &R::brain_ipc_version),
                      rec::field("broker_resource_abi", &R::broker_resource_abi),
                      rec::field("product_version", &R::product_version, rec::Default)};
  }
};

struct UpdateArtifactMetadata {
  std::string artifact_sha256;
  uint32_t brain_ipc_version = 0;
  uint32_t broker_resource_abi = 0;
  std::optional<std::string> asset_name;
  static constexpr std::string_view record_name = "UpdateArtifactMetadata";
  static constexpr auto record_fields() {
    using R = UpdateArtifactMetadata;
    return std::tuple{rec::field("artifact_sha256", &R::artifact_sha256),
                      rec::field("brain_ipc_version", &R::brain_ipc_version),
                      rec::field("broker_resource_abi", &R::broker_resource_abi),
                      rec::field("asset_name", &R::asset_name, rec::Default)};
  }
};

struct UpdateSetProvenance {
  std::optional<std::string> git_commit;
  std::optional<bool> git_dirty;
  std::optional<std::string> build_host;
  std::optional<uint64_t> build_timestamp_ms;
  static constexpr std::string_view record_name = "UpdateSetProvenance";
  static constexpr auto record_fields() {
    using R = UpdateSetProvenance;
    return std::tuple{rec::field("git_commit", &R::git_commit, rec::Default),
                      rec::field("git_dirty", &R::git_dirty, rec::Default),
                      rec::field("build_host", &R::build_host, rec::Default),
                      rec::field("build_timestamp_ms", &R::build_timestamp_ms, rec::Default)};
  }
};

struct UpdateSetMetadata {
  uint64_t version = 0;
  std::string channel;
  uint64_t expires_at_ms = 0;
  std::string key_id;
  std::map<std::string, UpdateArtifactMetadata> artifacts;
  std::optional<UpdateSetProvenance> provenance;
  std::string product_version;
  static constexpr std::string_view record_name = "UpdateSetMetadata";
  static constexpr auto record_fields() {
    using R = UpdateSetMetadata;
    return std::tuple{rec::field("version", &R::version),
                      rec::field("channel", &R::channel),
                      rec::field("expires_at_ms", &R::expires_at_ms),
                      rec::field("key_id", &R::key_id),
                      rec::field("artifacts", &R::artifacts),
                      rec::field("provenance", &R::provenance, rec::Default),
                      rec::field("product_version", &R::product_version, rec::Default)};
  }
};

struct ReleaseKeysFile {
  std::map<std::string, std::string> keys;
  std::set<std::string> revoked;
  std::optional<std::string> channel;
  static constexpr std::string_view record_name = "ReleaseKeysFile";
  static constexpr auto record_fields() {
    using R = ReleaseKeysFile;
    return std::tuple{rec::field("keys", &R::keys, rec::Default),
                      rec::field("revoked", &R::revoked, rec::Default),
                      rec::field("channel", &R::channel, rec::Default)};
  }
};

struct ReleaseError {
  enum class Kind : uint8_t {
    Malformed,
    UnknownKey,
    RevokedKey,
    BadSignature,
    ChannelMismatch,
    Expired,
    Rollback,
    ArtifactMismatch,
    NoArtifactForPlatform,
  };
  Kind kind = Kind::Malformed;
  std::string text_a;  // message, key id, pinned, signed, platform
  std::string text_b;  // got, actual
  uint64_t num_a = 0;  // now_ms, current
  uint64_t num_b = 0;  // expires_at_ms, candidate

  static ReleaseError malformed(std::string message) { return {Kind::Malformed, std::move(message)}; }
  std::string message() const;
  std::string debug() const;
};

template <class T>
using Result = std::expected<T, ReleaseError>;

using VerifyingKey = std::array<unsigned char, 32>;

// Hexadecimal: lowercase out; either case in; "hex length {} is odd", "non-hex byte {:#x}".
std::string hex_encode(std::string_view bytes);
std::expected<std::string, std::string> hex_decode(std::string_view text);
std::expected<uint8_t, std::string> hex_digit(unsigned char c);
std::string sha256_hex(std::string_view bytes);

Result<VerifyingKey> parse_public_key(std::string_view hex);
Result<void> check_signature(std::string_view message, std::string_view signature_hex, const VerifyingKey& key);
inline Result<void> check_signature_str(std::string_view message, std::string_view signature_hex,
                                        const VerifyingKey& key) {
  return check_signature(message, signature_hex, key);
}
Result<ReleaseMetadata> verify_signed_json(const SignedRelease& release, const VerifyingKey& key);
Result<void> check_artifact_digest(const ReleaseMetadata& meta, std::string_view artifact);

struct BuiltinKey {
  std::string_view id;
  std::string_view public_hex;
};
// The public halves of the release-signing keys, identical on every node.
extern const std::array<BuiltinKey, 2> kBuiltinKeys;

struct ReleaseKeyring {
  std::map<std::string, VerifyingKey> keys;
  std::set<std::string> revoked;
  std::string channel;

  // What a candidate is checked against.
  struct Candidate {
    const SignedRelease* release = nullptr;
    bool update_set = false;      // metadata_json holds an UpdateSetMetadata
    uint64_t running_version = 0;
    uint64_t now_ms = 0;
    std::string_view platform;    // the artifacts key of an update set
    std::string_view artifact;    // the artifact bytes
  };
  // The verified metadata; for an update set, the platform's artifact under the set's
  // version, channel, expiry and key.
  Result<ReleaseMetadata> verify_release(const Candidate& c) const;
  // Every check of verify_release but the artifact's digest: what an offer can be judged
  // by before its artifact is downloaded (the artifact field is not read).
  Result<ReleaseMetadata> verify_metadata(const Candidate& c) const;
};

// Built-in keys first, then the file's; a file key never replaces a built-in id.
// Bad keys cost only themselves, with one RELEASE_KEY_BAD line on standard error.
ReleaseKeyring build_keyring(const ReleaseKeysFile& file, std::span<const BuiltinKey> builtins = kBuiltinKeys);
// Never fails: an unreadable or malformed file counts as empty.
ReleaseKeyring load_keyring(const std::filesystem::path& keys_file,
                            std::span<const BuiltinKey> builtins = kBuiltinKeys);

}  // namespace qiv::release
