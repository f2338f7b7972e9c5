/*
 * Puts open notifications back in front of an agent and queues its shell context. Each subnet's
 * open rows are filtered by visibility, dismissal, who has seen them and how recently they
 * surfaced, then sent by the chosen route. A row is marked only once its delivery succeeded, and
 * the ids collected on the way drive the summary line and the optional notif role, started once
 * per id after the last delivery.
 */
#include "qiv/api/resurface.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "daemon/shell/notif_surface.h"
#include "daemon/shell/shell_context.h"
#include "msg/send.h"
#include "proto/keys.h"
#include "runtime/registry.h"
#include "store/nodeid.h"
#include "proto/event.h"
#include "qiv/api/api_auth.h"
#include "store/notifs.h"
#include "store/perch.h"
#include "store/spool.h"
#include "store/subnet.h"

namespace qiv::api {

namespace fs = std::filesystem;

std::optional<runtime::SessionRuntime> notif_role_runner(const manifest::Manifest* manifest,
                                                         const std::optional<fs::path>& adapter_dir) {
  if (!manifest || !manifest->session.notif) return std::nullopt;
  if (adapter_dir) return runtime::SessionRuntime(manifest->session, *adapter_dir);
  return runtime::SessionRuntime(manifest->session);
}

namespace {

void start_notif_roles(sqlite::Db& db, const std::vector<std::string>& ids, const runtime::RoleRunner& runner) {
  for (const auto& notif_id : ids) {
    // Only ids are handed over, so the row is read again here; one that cannot be read or is gone
    // is passed over, and a failed spawn does not hold up the ids after it.
    auto row = notif::get(db, notif_id);
    if (!row || !*row) continue;
    const notif::NotifRow& r = **row;
    runtime::Keys keys{{"notif_id", r.notif_id}, {"notif_from", r.from_id}, {"notif_subnet", r.subnet},
                       {"notif_body", r.body}};
    auto pid = runner.spawn("notif", keys);
    if (pid) print_err(fmt::format("NOTIF_COMMAND:{} pid={}\n", notif_id, *pid));
    else print_err(fmt::format("NOTIF_COMMAND_FAIL:{}: {}\n", notif_id, pid.error().message()));
  }
}

}  // namespace

void queue_shell_context(std::string_view id, const fs::path& root) {
  auto adapters = registry::list_records(perch::adapters_dir());
  auto cache = notif::load_registry_cache(perch::identity_dir() / "registry");
  std::optional<std::string> own;
  // Without a node key `own` stays empty and the context is still built.
  if (auto key = nodeid::load_or_create()) own = identity::pubkey_hex(identity::public_key(*key));
  auto text = shellctx::with_subnet(root, id, adapters, cache, own);
  if (text) (void)msg::queue_deferred(id, SHELL_CONTEXT_SENDER, *text, root);
}

size_t resurface_notifs(std::string_view id, ResurfaceRoute route, const fs::path& root,
                        const runtime::RoleRunner* notif_role) {
  if (!fs::exists(perch::notifs_db_path())) return 0;
  auto db = notif::open();
  if (!db) return 0;
  const uint64_t now = notif::now_ms();
  const notif::NotifScope scope = notif::load_scope();
  std::vector<std::string> surfaced;
  for (const auto& sub : scope.subnets) {
    auto rows = notif::list_open(*db, sub.name);
    if (!rows) {
      print_err(fmt::format("NOTIF_RESURFACE_SKIP:{}: {}\n", id, rows.error().message));
      return surfaced.size();
    }
    // A hidden endpoint is shown nothing of the subnet.
    if (!notif::visible_to(scope, id, sub.name)) continue;
    for (const auto& row : *rows) {
      if (row.dismissed || row.seen.count(std::string(id))) continue;
      // The time belongs to the row, not to the agent: a row just surfaced to one agent is held
      // back from a second until the interval has passed, then reaches it because its id is not in
      // `seen`. Zero skips the wait.
      if (row.last_surfaced_ms != 0 && now - row.last_surfaced_ms < RESURFACE_INTERVAL_MS) continue;
      std::string envelope = event::format_event(
          "notify", {{"from", row.from_id}, {"notif_id", row.notif_id}, {"subnet", row.subnet}}, row.body);
      bool delivered = false;
      if (route == ResurfaceRoute::SpoolOnly) {
        delivered = spool::enqueue(perch::resolve_under(root, id, perch::ParentHint::Infer()), row.from_id, envelope)
                        .has_value();
      } else {
        auto r = msg::deliver(id, row.from_id, envelope, root);
        // An error or any other outcome counts as undelivered.
        delivered = r && (*r == msg::DeliverOutcome::Sent || *r == msg::DeliverOutcome::Queued);
      }
      // Leaving before the marks keeps the row eligible, so a later call tries it again.
      if (!delivered) continue;
      (void)notif::mark_seen(*db, row.notif_id, id);
      (void)notif::mark_surfaced(*db, row.notif_id, static_cast<int64_t>(now));
      (void)notif::deliver_to_shells(root, id, row);
      surfaced.push_back(row.notif_id);
    }
  }
  if (surfaced.empty()) return 0;
  print_err(fmt::format("NOTIFS_RESURFACED:{}:{}\n", id, surfaced.size()));
  if (notif_role) start_notif_roles(*db, surfaced, *notif_role);
  return surfaced.size();
}

}  // namespace qiv::api
