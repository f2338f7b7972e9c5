// This node's own self-update: which release it runs, how a signed release is checked
// and staged, and how the staged one is applied.
//
// A release is staged only after every check passes against this node's keyring
// (identity/release-keys.json over the built-in keys): key known and not revoked,
// signature over the exact metadata text, channel, expiry, a version greater than the
// running one, an artifact for this platform with the signed digest. `apply` checks the
// staged release the same way again before it replaces the program.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/release/release.h"
#include "daemon/release/staged_update.h"

namespace qiv::self_update {

using Path = std::filesystem::path;

// The release counter and product version of this build.
uint64_t built_release();
std::string_view product_version();
// The repository whose releases update qiv itself, and its releases page.
std::string_view self_release_repo();
std::string releases_url();
// "Updated qiv-core to v{version}." (or "Updated qiv-core (release {counter})." for an
// empty version), a line feed, "Changelog: " and the releases page.
std::string applied_message(uint64_t counter, std::string_view version);

// This platform's name in update sets: "{arch}-linux" ("x86_64-linux").
std::string platform_name();
// The asset an update set names for a platform, else "qiv-{platform}".
std::string asset_name(const release::UpdateSetMetadata& set, std::string_view platform);

// What a release carries for a platform. The platform's artifact is the whole program,
// the one that runs every command alone (linked against the shared C library, so it can
// open the HTTP library and the QR encoder); a build that knows nothing of pairs installs
// it alone. Beside it an update set may name, under the key "{platform}-front", the
// static front of the same build (program_pair.h), which is then installed as the
// program and the whole program as its companion.
std::string front_key(std::string_view platform);
// The asset of the front the set names for the platform ("qiv-{platform}-front" when the
// entry names none), or nothing when the set carries no front for it.
std::optional<std::string> front_asset_name(const release::UpdateSetMetadata& set, std::string_view platform);

Path staged_dir(const Path& home);  // home/releases
Path keys_file(const Path& home);   // home/identity/release-keys.json

// The release this node runs: the built one, or the one applied since when newer.
uint64_t running_version(const Path& home);
// What a query to peers asks to be beaten: the running release or the staged one.
uint64_t known_version(const Path& home);

uint64_t now_ms();

// Whether the metadata text is an update set (else a single release).
bool is_update_set(std::string_view metadata_json);

// The checks before the artifact is at hand, under `channel` (none: the keyring's pin).
release::Result<release::ReleaseMetadata> check_offer(const Path& home, const release::SignedRelease& rel,
                                                      const std::optional<std::string>& channel = std::nullopt);
// Every check, the artifact's digest included.
release::Result<release::ReleaseMetadata> check_release(const Path& home, const release::SignedRelease& rel,
                                                        std::string_view artifact,
                                                        const std::optional<std::string>& channel = std::nullopt);

// Checks, then replaces whatever was staged with this release and artifact, and the
// front when one is given (checked against the set's "{platform}-front" entry) (the
// artifacts first, release.json last, each written whole). The verified metadata, or
// the check's error text, or the write's.
std::expected<release::ReleaseMetadata, std::string> stage(const Path& home, const release::SignedRelease& rel,
                                                           std::string_view artifact,
                                                           const std::optional<std::string>& channel = std::nullopt,
                                                           std::optional<std::string_view> front = std::nullopt);

// Writes {"outcome": text} to last-outcome.json; failures are ignored.
void record_outcome(const Path& home, std::string_view outcome);

struct Applied {
  release::ReleaseMetadata meta;
  Path installed;
};
enum class ApplyError : uint8_t { NothingStaged, Rejected, Install };
struct ApplyFailure {
  ApplyError kind;
  std::string message;
};
// Checks the staged release again (a failed check leaves everything as it was and is
// recorded as the last outcome), then installs it, each file written beside its target
// and renamed over it, executable:
//   - with a staged front: the whole program as the companion of `program`
//     (program_pair.h), then the front over `program`: a complete pair of one build;
//   - without: the whole program over `program`, and the companion beside it, which
//     belongs to the old build, is removed. A static program with no companion in the
//     release is refused (Rejected): alone it could not load the HTTP library or the QR
//     encoder.
// Records applied.json and the outcome.
std::expected<Applied, ApplyFailure> apply(const Path& home, const Path& program);

}  // namespace qiv::self_update
