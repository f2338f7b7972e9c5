// The staged-update directory: a signed release this node holds for itself and passes on
// to its peers, and what became of the last one.
//
//   release.json        the SignedRelease, exactly as it was verified
//   artifact.bin        the artifact of a single release
//   artifacts/{p}.bin   one artifact per platform of an update set ({p} made file-safe)
//   applied.json        {"version": N, ...}: the release last applied here
//   last-outcome.json   {"outcome": "..."}: what the last update attempt ended with
//
// Readers never fail: a missing or broken file reads as nothing. A staged update is
// complete when release.json reads and its artifact is there (for an update set: at
// least one platform's file). Nothing here verifies a signature; staging does that
// before anything is written (self_update.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/release/release.h"
#include "platform/io.h"

namespace qiv::staged_update {

using Path = std::filesystem::path;

enum class Kind : uint8_t { Set, Single };

struct StagedUpdate {
  release::SignedRelease release;
  Kind kind = Kind::Single;
};

Path release_path(const Path& dir);
Path single_artifact_path(const Path& dir);
Path applied_path(const Path& dir);
Path last_outcome_path(const Path& dir);
// Every character but an ASCII letter, digit, "-", "." or "_" becomes "_".
std::string platform_file_stem(std::string_view platform);
// dir/artifacts/{stem}.bin
Path artifact_path(const Path& dir, std::string_view platform);

std::optional<StagedUpdate> load(const Path& dir);
// The staged update when its metadata's version is strictly greater than
// current_version and its channel is exactly `channel`.
std::optional<StagedUpdate> offer_for(const StagedUpdate& staged, uint64_t current_version, std::string_view channel);

IoResult<std::string> read_single_artifact(const Path& dir);
// A single release answers with artifact.bin whatever the platform; nothing complete
// staged is NotFound "no complete staged update".
IoResult<std::string> read_artifact(const Path& dir, std::string_view platform);

// The unsigned "version" of a metadata text read as a JSON object.
std::optional<uint64_t> release_version(std::string_view metadata_json);
std::optional<uint64_t> staged_version(const Path& dir);
std::optional<uint64_t> applied_version(const Path& dir);
std::optional<std::string> last_outcome(const Path& dir);

}  // namespace qiv::staged_update
