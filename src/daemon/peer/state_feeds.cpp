// The notification and registry feeds: replicated state other nodes send this one,
// read once per change, not per message (see feeds.h).
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "daemon/peer/feed_read.h"
#include "daemon/peer/feeds.h"
#include "daemon/session/resting.h"
#include "daemon/shell/notif_surface.h"
#include "proto/identity.h"
#include "store/perch.h"

namespace qiv::peer {

// ---- notifications ----

std::expected<NotifMerge, std::string> merge_row(const registryhost::MembershipView& view, std::string_view peer,
                                                 sqlite::Db& db, const notif::NotifRow& row) {
  // Both checks run before the database is touched, so a refused row leaves nothing behind. A
  // subnet missing from the view is reported as ForeignSubnet whoever sent the row, since this
  // check comes first.
  if (std::find(view.subnets.begin(), view.subnets.end(), row.subnet) == view.subnets.end())
    return NotifMerge::ForeignSubnet;
  // Membership counts per row: a peer that is on the roster of subnet A but not of B gets its A
  // rows merged and its B rows answered SenderNotMember, even within one batch.
  if (!view.roster.is_member(row.subnet, peer)) return NotifMerge::SenderNotMember;
  auto merged = notif::merge_remote(db, row);
  // Only a failed merge is an error. Refusals are ordinary outcomes, so one refused row does not
  // stop those after it.
  if (!merged) return std::unexpected(fmt::format("notif join {}: {}", row.notif_id, merged.error().message));
  switch (*merged) {
    case notif::MergeOutcome::Inserted: return NotifMerge::Inserted;
    case notif::MergeOutcome::Updated: return NotifMerge::Updated;
    case notif::MergeOutcome::Unchanged: return NotifMerge::Unchanged;
  }
  return NotifMerge::Unchanged;
}

// Gives one outcome per row in the order of rows, which lets notif_feed pair the two by index. The
// first failed merge ends the loop, and the outcomes gathered so far are not returned.
std::expected<std::vector<NotifMerge>, std::string> merge_notif_rows(sqlite::Db& db, std::string_view peer,
                                                                     const std::vector<notif::NotifRow>& rows,
                                                                     const registryhost::MembershipView& view) {
  std::vector<NotifMerge> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto r = merge_row(view, peer, db, row);
    if (!r) return std::unexpected(r.error());
    out.push_back(*r);
  }
  return out;
}

notif::NotifScope notif_scope(const Context& ctx) {
  notif::NotifScope scope;
  for (const auto& s : ctx.subnets().subnets) scope.subnets.push_back({s.name, s.hide_new_endpoints});
  scope.visibility = ctx.visibility();
  return scope;
}

// A failure is printed and becomes nullopt instead of an error, so a row that was merged but could
// not be surfaced does not end the feed.
std::optional<notif::SurfaceOutcome> surface_notif(sqlite::Db& db, const notif::NotifRow& row, const Context& ctx) {
  auto out = notif::surface_pending(db, row, notif_scope(ctx), ctx.ulkery_root(),
                                    access::own_node_id_at(ctx.node_key()).value_or(""),
                                    notif::load_registry_cache(ctx.registry_dir()), registryhost::now_ms());
  if (!out) {
    fmt::print(stderr, "NOTIF_FEED_SURFACE_FAIL:{}: {}\n", row.notif_id, out.error());
    return std::nullopt;
  }
  return *out;
}

FeedResult notif_feed(brain::BrainClient& client, uint64_t stream_id, const std::string& peer_node, const Context& ctx) {
  auto db = notif::open_at(ctx.notifs_db());
  if (!db) return std::unexpected(db.error().message);
  // Taken once, so all batches of this feed are judged by the same membership.
  const auto view = ctx.membership();
  auto n = read_feed<wire::NotifRecord>(client, stream_id, [&](const std::vector<wire::NotifRecord>& batch)
                                                               -> std::expected<void, std::string> {
    std::vector<notif::NotifRow> rows;
    rows.reserve(batch.size());
    for (const auto& rec : batch) rows.push_back(std::get<wire::NotifRowRecord>(rec).row);
    auto merged = merge_notif_rows(*db, peer_node, rows, view);
    if (!merged) return std::unexpected(merged.error());
    // Peers send the same rows again at later pushes, so only a first insertion is surfaced; a
    // repeat comes back Updated or Unchanged. With outcomes Inserted, Inserted (dismissed) and
    // Unchanged, only the first row is surfaced, though the dismissed one is stored too.
    for (size_t i = 0; i < rows.size(); ++i)
      if ((*merged)[i] == NotifMerge::Inserted && !rows[i].dismissed) (void)surface_notif(*db, rows[i], ctx);
    return {};
  });
  (void)client.net_stream_send(stream_id, "", std::nullopt, true);
  // The read's result is checked only after the closing send, so that send happens for a failed
  // feed as well.
  if (!n) return std::unexpected(n.error());
  // The count is read_feed's own; rows that merge_row refused are not subtracted here.
  return fmt::format("notif feed: {} record(s)", *n);
}

// ---- registry ----

FeedResult registry_feed(brain::BrainClient& client, uint64_t stream_id, const std::string& peer_node,
                         const Context& ctx, registryhost::RegistryHost& registry) {
  const auto view = ctx.membership();
  auto n = read_feed<wire::RegistryFeedRecord>(client, stream_id, [&](const std::vector<wire::RegistryFeedRecord>& batch)
                                                                      -> std::expected<void, std::string> {
    // Splitting keeps the order within each kind but not between them: a batch of update, label,
    // update applies the label first, then both updates.
    std::vector<replicate::NodeLabelUpdate> labels;
    std::vector<replicate::RegistryUpdate> updates;
    for (const auto& rec : batch) {
      if (const auto* l = std::get_if<replicate::NodeLabelUpdate>(&rec)) labels.push_back(*l);
      else updates.push_back(std::get<replicate::RegistryUpdate>(rec));
    }
    if (!labels.empty()) {
      // Outcomes pair with labels by index. The test against Stale relies on the declaration order
      // of ApplyOutcome: whatever is declared up to and including Stale counts as taken, so a new
      // refusal must be declared after it. A label without holds reports nothing.
      auto taken = registry.apply_labels(peer_node, labels, view);
      // The peer's word on what it holds of this node's records, from a line that was
      // taken (a refused one is no member's word).
      for (size_t i = 0; i < labels.size() && i < taken.size(); ++i)
        if (labels[i].holds && taken[i] <= registryhost::ApplyOutcome::Stale)
          registry.note_report(peer_node, labels[i].subnet, *labels[i].holds);
    }
    auto applied = registry.apply_updates(peer_node, updates, view);
    const Path root = ctx.ulkery_root();
    for (const auto& id : applied.shifts) {
      // The id is about to become a path, so one that fails validation is skipped before
      // resolve_under sees it.
      if (!validate_endpoint_id(id)) continue;
      const Path dir = perch::resolve_under(root, id, perch::ParentHint::Infer());
      std::error_code ec;
      // Only endpoints with an info.json under this root are moved. With the error_code overload a
      // filesystem error does not throw but counts as absent.
      if (!std::filesystem::exists(dir / "info.json", ec)) continue;
      auto moved = resting::transition(id, resting::RestEvent::registry_shift(), std::nullopt);
      // The updates are already applied at this point, so a failed transition is logged and the
      // remaining shifts still run.
      if (!moved) fmt::print(stderr, "REST_SHIFT_FAIL:{}:{}\n", id, moved.error());
    }
    return {};
  });
  (void)client.net_stream_send(stream_id, "", std::nullopt, true);
  if (!n) return std::unexpected(n.error());
  return fmt::format("registry feed: {} record(s)", *n);
}

}  // namespace qiv::peer
