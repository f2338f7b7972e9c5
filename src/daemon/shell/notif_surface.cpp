/*
 * Picks one endpoint to show a notification to and, when it lives on this node, delivers it and
 * records that it was shown. post_and_surface stores the row and passes it to surface_local, which
 * gathers this node's id and the cached registries for surface_pending. That function chooses the
 * most recently active visible endpoint and either shows the row here or hands a remote choice
 * back to the caller. Showing means a message to the endpoint, two stamps in the database, then
 * the notif role of the shells it owns.
 */
#include "daemon/shell/notif_surface.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "platform/file.h"
#include "platform/io.h"
#include "platform/record.h"
#include "proto/event.h"
#include "proto/identity.h"
#include "runtime/registry.h"
#include "runtime/registry_record.h"
#include "runtime/roles.h"
#include "runtime/template.h"
#include "store/info.h"
#include "store/liveness.h"
#include "store/nodeid.h"
#include "store/perch.h"
#include "store/shellinfo.h"
#include "store/subnet.h"

namespace qiv::notif {

namespace fs = std::filesystem;

// Takes both stores once, so the visibility checks made with this scope agree with each other even
// if the files change meanwhile.
NotifScope load_scope() {
  NotifScope scope;
  for (const auto& s : subnet::SubnetStore::load().subnets) scope.subnets.push_back({s.name, s.hide_new_endpoints});
  scope.visibility = visibility::VisibilityStore::load();
  return scope;
}

shellctx::RegistryCache load_registry_cache(const fs::path& dir) {
  shellctx::RegistryCache cache;
  std::error_code ec;
  // With the error code overload, a directory that cannot be opened gives an end iterator, so the
  // cache is simply empty.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().extension() != ".json") continue;
    auto text = file::read_all(entry.path());
    // An unreadable or malformed registry is skipped, so one bad file does not hide the other
    // subnets.
    if (!text) continue;
    auto reg = rec::from_text<subnet_registry::SubnetRegistry>(*text);
    if (!reg) continue;
    // The file name is the key: home.json is stored under "home", and choose_recipient looks it up
    // by subnet name.
    cache.insert_or_assign(entry.path().stem().string(), std::move(*reg));
  }
  return cache;
}

std::string own_node() {
  auto key = nodeid::read_node_key();
  // An empty id stands for no node key; choose_recipient then excludes no registry instance as its
  // own.
  if (!key) return {};
  return identity::pubkey_hex(identity::public_key(*key));
}

bool visible_to(const NotifScope& scope, std::string_view endpoint, std::string_view subnet) {
  // The first subnet of that name decides, and its hide_new_endpoints setting goes into the check.
  // A subnet outside the scope makes the endpoint not visible.
  for (const auto& s : scope.subnets)
    if (s.name == subnet) return !scope.visibility.is_hidden(endpoint, subnet, s.hide_new_endpoints);
  return false;
}

// Local perches are judged first from their own files, then remote instances from the cached
// registry. Both replace the best so far only when strictly more active, so a tie stays with the
// earlier one: local 500 beats remote 500 but loses to remote 501.
std::optional<NotifRecipient> choose_recipient(const fs::path& ulkery, const shellctx::RegistryCache& cache,
                                               std::string_view own, const NotifScope& scope,
                                               std::string_view subnet) {
  std::optional<NotifRecipient> best;
  for (const auto& id : perch::list_perches(ulkery)) {
    if (!visible_to(scope, id, subnet)) continue;
    const fs::path dir = ulkery / id;
    auto rec = info::read_info(dir);
    if (!rec || !info::perch_is_online(dir)) continue;
    // A local perch without an activity time counts as 0, so it can still be chosen when nothing
    // more active turns up.
    uint64_t active = rec->last_active_ms.value_or(0);
    if (!best || active > best->last_active_ms) best = NotifRecipient{id, std::string(own), dir, active};
  }
  if (auto it = cache.find(std::string(subnet)); it != cache.end()) {
    for (const auto& [id, instances] : it->second.by_id) {
      if (!visible_to(scope, id, subnet)) continue;
      for (const auto& inst : instances) {
        // This node's own instances were already judged above from live local data. Remote ones
        // need an activity time, unlike local perches, and must not be marked offline.
        if ((!own.empty() && inst.node == own) || inst.status == subnet_registry::Status::Offline ||
            !inst.last_active_ms)
          continue;
        if (!best || *inst.last_active_ms > best->last_active_ms)
          best = NotifRecipient{id, inst.node, std::nullopt, *inst.last_active_ms};
      }
    }
  }
  return best;
}

std::string notify_frame(const NotifRow& row) {
  return event::format_event("notify", {{"from", row.from_id}, {"notif_id", row.notif_id}, {"subnet", row.subnet}},
                             row.body);
}

std::map<std::string, std::string> render_vars(const NotifRow& row) {
  return {{"notif_id", row.notif_id}, {"notif_from", row.from_id}, {"notif_subnet", row.subnet},
          {"notif_body", row.body}};
}

size_t deliver_to_shells(const fs::path& ulkery, std::string_view owner, const NotifRow& row) {
  auto instances = shellinfo::list_shells(ulkery, owner);
  if (instances.empty()) return 0;
  // A set, so several shells on the same adapter lead to one run for that adapter and not one per
  // shell.
  std::set<std::string> names;
  for (const auto& [name, info] : instances) names.insert(info.adapter_name);
  size_t started = 0;
  const fs::path adapters_dir = perch::adapters_dir();
  runtime::Keys keys;
  for (const auto& [k, v] : render_vars(row)) keys.emplace(k, v);
  // An adapter runs when it is of kind Shell, is used by one of the owner's shells and has a notif
  // session in its manifest.
  for (const auto& reg : registry::list_records(adapters_dir)) {
    if (reg.record.kind != manifest::AdapterKind::Shell || !names.count(reg.record.name) ||
        !reg.manifest.session.notif)
      continue;
    runtime::SessionRuntime runner(reg.manifest.session, registry::adapter_tree(adapters_dir, reg.record));
    auto pid = runner.spawn("notif", keys);
    if (pid) {
      ++started;
    } else {
      // A failed start is reported on stderr and the loop goes on, so one broken adapter does not
      // keep the others from running.
      std::string line =
          fmt::format("NOTIF_SHELL_RENDER_DROP:{}:{}: {}\n", row.notif_id, reg.record.name, pid.error().message());
      (void)std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }
  return started;
}

namespace {

// The notify frame to the endpoint, then the two stamps and the shells' roles.
std::expected<msg::DeliverOutcome, std::string> show(sqlite::Db& db, const NotifRow& row, std::string_view endpoint,
                                                     const fs::path& ulkery, uint64_t now_ms) {
  // The message goes out before the stamps. A send error becomes UnknownTarget and the stamps are
  // still written, so the caller learns of it from the outcome and not from an error.
  auto sent = msg::send(endpoint, row.from_id, notify_frame(row), ulkery);
  msg::DeliverOutcome outcome = sent ? *sent : msg::DeliverOutcome::UnknownTarget;
  // A failed stamp returns early: the message has gone out by then, but the shells' roles are not
  // started.
  if (auto r = mark_seen(db, row.notif_id, endpoint); !r)
    return std::unexpected(fmt::format("mark seen: {}", r.error().message));
  if (auto r = mark_surfaced(db, row.notif_id, static_cast<int64_t>(now_ms)); !r)
    return std::unexpected(fmt::format("touch surfaced: {}", r.error().message));
  (void)deliver_to_shells(ulkery, endpoint, row);
  return outcome;
}

}  // namespace

Result surface_pending(sqlite::Db& db, const NotifRow& row, const NotifScope& scope, const fs::path& ulkery,
                       std::string_view own, const shellctx::RegistryCache& cache, uint64_t now_ms) {
  auto who = choose_recipient(ulkery, cache, own, scope, row.subnet);
  // Finding nobody is a normal result, and the row is left unstamped.
  if (!who) return NoRecipient{};
  // A remote recipient is only named here; nothing is sent or stamped, and acting on it is up to
  // the caller.
  if (!who->perch_dir) return Remote{*who};
  auto shown = show(db, row, who->endpoint, ulkery, now_ms);
  if (!shown) return std::unexpected(shown.error());
  return Surfaced{who->endpoint, *shown};
}

Result surface_local(sqlite::Db& db, const NotifRow& row, const NotifScope& scope, const fs::path& ulkery,
                     uint64_t now_ms) {
  // The node key and registries are read from disk on this call; a caller that already has them
  // can use surface_pending directly.
  return surface_pending(db, row, scope, ulkery, own_node(), load_registry_cache(perch::identity_dir() / "registry"),
                         now_ms);
}

std::expected<Posted, std::string> post_and_surface(sqlite::Db& db, std::string_view origin,
                                                    epoch::EpochCounter& counter, std::string_view subnet,
                                                    std::string_view kind, std::string_view from_id,
                                                    std::string_view body, const NotifScope& scope,
                                                    const fs::path& ulkery, uint64_t now_ms) {
  auto row = post(db, origin, counter, subnet, kind, from_id, body);
  if (!row) return std::unexpected(fmt::format("notif produce: {}", row.error().message));
  // The row is stored by now, so an error from this step does not mean that nothing was posted.
  // NoRecipient and Remote are not errors and come back inside Posted.
  auto outcome = surface_local(db, *row, scope, ulkery, now_ms);
  if (!outcome) return std::unexpected(outcome.error());
  return Posted{std::move(*row), std::move(*outcome)};
}

}  // namespace qiv::notif
