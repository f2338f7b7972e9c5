// Who is shown a notification, and showing it. A new notification of subnet S goes to
// exactly one recipient: the most recently active endpoint of S that may see it, local
// or (through the subnet registry cache) on another node; a node shows it only when
// that endpoint lives here. Showing means: a "notify" EVENT frame sent to the endpoint
// (live, else spooled), the endpoint added to the row's `seen`, the row's surfacing
// stamp moved forward, and the "notif" role of every shell adapter the endpoint owns
// instances of started with the row's template variables.
//
// Nothing is kept between calls: every choice rests on the stores it reads. Store
// updates are separate statements; a failed one ends the call with its error text
// ("mark seen: {}", "touch surfaced: {}", "notif produce: {}").
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "daemon/shell/shell_context.h"
#include "msg/send.h"
#include "store/epoch.h"
#include "store/notifs.h"
#include "store/sqlite.h"
#include "store/visibility.h"

namespace qiv::notif {

struct ScopeSubnet {
  std::string name;
  bool hide_new_endpoints = false;
};

// This node's subnets (subnet.json order) and visibility settings.
struct NotifScope {
  std::vector<ScopeSubnet> subnets;
  visibility::VisibilityStore visibility;
};

NotifScope load_scope();
// Every "*.json" of `dir` parsed as one subnet's registry, named by its stem; unreadable
// files are skipped, a missing directory is an empty cache.
shellctx::RegistryCache load_registry_cache(const std::filesystem::path& dir);
// The public key of identity/node.key as hex when it exists and loads; else empty.
// Never creates a key.
std::string own_node();

// The scope holds the subnet and the endpoint is not hidden in it.
bool visible_to(const NotifScope& scope, std::string_view endpoint, std::string_view subnet);

struct NotifRecipient {
  std::string endpoint;
  std::string node;
  std::optional<std::filesystem::path> perch_dir;  // only for an endpoint of this node
  uint64_t last_active_ms = 0;
};

std::optional<NotifRecipient> choose_recipient(const std::filesystem::path& ulkery,
                                               const shellctx::RegistryCache& cache, std::string_view own_node,
                                               const NotifScope& scope, std::string_view subnet);

// <EVENT type="notify" from=".." notif_id=".." subnet="..">body</EVENT>
std::string notify_frame(const NotifRow& row);
// notif_id, notif_from, notif_subnet, notif_body.
std::map<std::string, std::string> render_vars(const NotifRow& row);

// Starts the notif role of every registered shell adapter (once per adapter) among the
// owner's instances' adapters; returns how many started. A role that cannot start
// prints "NOTIF_SHELL_RENDER_DROP:{notif id}:{adapter}: {error}" and the rest go on.
size_t deliver_to_shells(const std::filesystem::path& ulkery, std::string_view owner, const NotifRow& row);

struct Surfaced {
  std::string endpoint;
  msg::DeliverOutcome delivery;
};
struct Remote {
  NotifRecipient recipient;
};
struct NoRecipient {};
using SurfaceOutcome = std::variant<Surfaced, Remote, NoRecipient>;
using Result = std::expected<SurfaceOutcome, std::string>;

Result surface_pending(sqlite::Db& db, const NotifRow& row, const NotifScope& scope,
                       const std::filesystem::path& ulkery, std::string_view own_node,
                       const shellctx::RegistryCache& cache, uint64_t now_ms);
// surface_pending with identity/registry and own_node() loaded here.
Result surface_local(sqlite::Db& db, const NotifRow& row, const NotifScope& scope, const std::filesystem::path& ulkery,
                     uint64_t now_ms);
struct Posted {
  NotifRow row;
  SurfaceOutcome outcome;
};
std::expected<Posted, std::string> post_and_surface(sqlite::Db& db, std::string_view origin,
                                                    epoch::EpochCounter& counter, std::string_view subnet,
                                                    std::string_view kind, std::string_view from_id,
                                                    std::string_view body, const NotifScope& scope,
                                                    const std::filesystem::path& ulkery, uint64_t now_ms);

}  // namespace qiv::notif
