// Update propagation: a daemon passes the self-update it holds staged on to the members
// of its roster, and pulls one from them.
//
// Serving (serve_update_stream, one inbound stream): a Query from a roster member whose
// version is older and whose channel matches is offered the staged SignedRelease as it
// lies on disk; a Fetch (FetchArtifact) with the offered upd_id gets the artifact in
// 65,536-byte Chunks and a Done. A StatusQuery gets this node's update status. A node
// that is not a roster member learns nothing: UpToDate, or a Status with only upd_id.
// Signatures are not looked at here; the asker checks.
//
// Asking (pull_update, one stream on an existing connection): the offer is verified
// against this node's keyring before a byte of the artifact is asked for, the artifact
// is verified again once whole, and only then staged (self_update.h). A release that
// names a static front for this platform (self_update::front_key) has it asked for on a
// second stream, with the same query and a FetchArtifact under that key; a peer that
// holds none leaves the whole program to be staged alone.
#pragma once

#include <cstdint>
#include <optional>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "daemon/local/brain.h"
#include "daemon/release/release.h"
#include "platform/io.h"
#include "store/roster.h"

namespace qiv::propagate {

namespace outcome {
struct Served {
  uint64_t bytes = 0;
};
struct UpToDate {};
struct Refused {};
struct Failed {
  std::string message;
};
struct Detached {};
struct StatusServed {};
}  // namespace outcome
using UpdateOutcome = std::variant<outcome::Served, outcome::UpToDate, outcome::Refused, outcome::Failed,
                                   outcome::Detached, outcome::StatusServed>;
// `Served { bytes: 5 }`, `UpToDate`, `Refused`, `Failed("...")`, `Detached`, `StatusServed`.
std::string debug(const UpdateOutcome& o);

inline constexpr size_t kChunk = 65'536;

// keys_file is identity/release-keys.json (the pinned channel of a status reply).
IoResult<UpdateOutcome> serve_update_stream(brain::BrainClient& client, uint64_t stream_id, std::string_view peer,
                                            const std::filesystem::path& staged_dir,
                                            const roster::RosterStore& roster,
                                            const std::filesystem::path& keys_file);

// What one pull from one peer came to.
struct PullResult {
  enum class Kind : uint8_t { UpToDate, Staged, Rejected, Failed };
  Kind kind = Kind::UpToDate;
  uint64_t version = 0;  // Staged: the staged release's version
  std::string detail;    // Rejected: the verification error; Failed: what went wrong
  release::ReleaseMetadata meta;  // Staged: the verified metadata
};

// Asks the peer on this connection for an update newer than this node's running (or
// already staged) release, on the node's pinned channel, and stages it when every check
// passes. `home` is the data root whose staged directory and keyring are used.
IoResult<PullResult> pull_update(brain::BrainClient& client, uint64_t conn_id, const std::filesystem::path& home);

// A peer's update status, as its one status reply gave it (every field absent: the peer
// does not count this node as a member, or knows nothing).
struct PeerStatus {
  std::optional<std::string> channel;
  std::optional<uint64_t> staged_version;
  std::optional<uint64_t> applied_version;
  std::optional<std::string> last_outcome;
};
// Sends one status query on a new stream of this connection and waits (bounded) for the
// reply.
IoResult<PeerStatus> query_status(brain::BrainClient& client, uint64_t conn_id);

}  // namespace qiv::propagate
