// Git-bundle sync: a paired peer pulls the context branches it may see ("a-{agent}",
// "p-{project}") from this node's context store as one git bundle.
//
// Serving (serve_sync_stream, one inbound stream): the first request's refs are split
// into those this peer may see and those it may not; the refused ones are named in one
// deny ("refused: not synced/visible to this origin") and the rest bundled, leaving out
// what the peer's tips say it has, and streamed in 65,536-byte chunks ending in a done.
// Every ref and tip is checked before git runs (branchstore). The bundle is a scratch
// file of this stream alone, removed once sent.
//
// Pulling (pull_sync, one stream on an existing connection): asks for the refs, takes
// the chunks in order into one file of this pull, and fetches the branches the done
// names (only ones that were asked for) into refs/peers/{node}/{branch} of this node's
// context store, never over its own branches.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "daemon/local/brain.h"
#include "platform/io.h"
#include "store/contextstore.h"
#include "store/roster.h"
#include "store/visibility.h"

namespace qiv::sync {

struct ScopeSubnet {
  std::string name;
  bool hide_new_endpoints = false;
};

struct SyncScope {
  std::vector<ScopeSubnet> subnets;
  roster::RosterStore roster;
  visibility::VisibilityStore visibility;

  static SyncScope load_at(const std::filesystem::path& subnet_path, const std::filesystem::path& roster_path,
                           const std::filesystem::path& visibility_path);
};

bool ref_visible(const SyncScope& scope, std::string_view ref, std::string_view peer);

namespace outcome {
struct Sent {
  uint64_t bytes = 0;
  std::vector<std::string> refs;
  std::vector<std::string> denied;
};
struct UpToDate {
  std::vector<std::string> denied;
};
struct Failed {
  std::string message;
};
struct Detached {};
}  // namespace outcome
using SyncOutcome = std::variant<outcome::Sent, outcome::UpToDate, outcome::Failed, outcome::Detached>;
// `Sent { bytes: 9, refs: ["a-w1"], denied: [] }`, `UpToDate { denied: [...] }`, `Failed("...")`, `Detached`.
std::string debug(const SyncOutcome& o);

inline constexpr size_t kChunk = 65'536;

// Every character but an ASCII letter, digit, "-" or "_" becomes "_".
std::string sanitize_id(std::string_view id);
// state_dir/serve-{sanitised sync id}-{stream id}.bundle
std::filesystem::path serve_bundle_path(const std::filesystem::path& state_dir, std::string_view sync_id,
                                        uint64_t stream_id);

IoResult<SyncOutcome> serve_sync_stream(brain::BrainClient& client, uint64_t stream_id, std::string_view peer,
                                        const contextstore::ContextStore& store, const SyncScope& scope,
                                        const std::filesystem::path& state_dir);

// What one pull from one peer came to.
struct PullResult {
  std::vector<std::string> fetched;  // branches now under refs/peers/{peer}/
  std::vector<std::string> denied;   // as the peer's deny named them
  std::string deny_message;
  std::optional<std::string> error;  // an err record's message, or what went wrong here
};

// The ref under which a peer's branch is kept here.
std::string peer_ref(std::string_view peer, std::string_view branch);

IoResult<PullResult> pull_sync(brain::BrainClient& client, uint64_t conn_id, std::string_view peer,
                               const contextstore::ContextStore& store, const std::vector<std::string>& refs,
                               const std::filesystem::path& state_dir);

}  // namespace qiv::sync
