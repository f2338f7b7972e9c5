/*
 * Writes and posts the update notices, and ties a consent notification to its release through one
 * small JSON file. ask_consent posts first and then stores the new row's id; settle_consent later
 * reads that file to dismiss the right notification. Both notices go through the same database,
 * and a write to the trigger file follows each change made here. Restarting the brain is separate:
 * its yes or no only picks the wording of restart_line.
 */
#include "daemon/peer/update_notice.h"

#include <fmt/format.h>

#include <chrono>
#include <system_error>
#include <tuple>

#include "daemon/local/brain.h"
#include "daemon/peer/feeds.h"
#include "daemon/peer/services.h"
#include "daemon/release/self_update.h"
#include "net/subreg_host.h"
#include "platform/file.h"
#include "platform/json.h"
#include "platform/record.h"
#include "store/atomic.h"
#include "store/epoch.h"

namespace qiv::peer::update_notice {

namespace fs = std::filesystem;

namespace {

struct ConsentRecord {
  std::string notif_id;
  uint64_t release = 0;
  static constexpr std::string_view record_name = "ConsentRecord";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("notif_id", &ConsentRecord::notif_id),
                      rec::field("release", &ConsentRecord::release)};
  }
};

// The name is fixed, so a newer consent record replaces the older one, and only the latest
// question can be settled.
fs::path consent_path(const Context& ctx) { return self_update::staged_dir(ctx.home) / "consent-notif.json"; }

// The dash keeps "version=" from being left blank: release 7 without a product version reads
// "release=7 version=-".
std::string version_text(const release::ReleaseMetadata& meta) {
  return meta.product_version.empty() ? std::string("-") : meta.product_version;
}

}  // namespace

std::string consent_text(const release::ReleaseMetadata& meta, std::string_view node) {
  return fmt::format("update-staged release={} version={} node={}\napply: `qiv update apply` on that node — or dismiss "
                     "to decline",
                     meta.version, version_text(meta), node);
}

std::string applied_text(const release::ReleaseMetadata& meta, std::string_view node, bool brain_restarted) {
  return fmt::format("update-applied release={} version={} node={}\n{}", meta.version, version_text(meta), node,
                     restart_line(brain_restarted));
}

std::optional<std::string> shared_subnet(const Context& ctx, std::string_view peer) {
  const auto view = ctx.membership();
  for (const auto& subnet : view.subnets)
    if (view.roster.is_member(subnet, peer)) return subnet;
  return std::nullopt;
}

// Only opening the database and storing the row can fail the call. Surfacing and the trigger write
// come after the row exists, and their results are dropped.
std::expected<notif::NotifRow, std::string> post(const Context& ctx, std::string_view node, std::string_view subnet,
                                                 std::string_view body) {
  auto db = notif::open_at(ctx.notifs_db());
  if (!db) return std::unexpected(db.error().message);
  auto counter = epoch::EpochCounter::open_at(ctx.epoch_path());
  auto row = notif::post(*db, node, counter, subnet, kKind, node, body);
  if (!row) return std::unexpected(row.error().message);
  (void)surface_notif(*db, *row, ctx);
  (void)registryhost::write_atomic(notify_trigger_path(ctx), "");
  return *row;
}

// The row comes first because the record needs its id. If writing the record fails, the caller
// still gets the row, but settle_consent will not know of this notification.
std::expected<notif::NotifRow, std::string> ask_consent(const Context& ctx, std::string_view node,
                                                        std::string_view subnet,
                                                        const release::ReleaseMetadata& meta) {
  auto row = post(ctx, node, subnet, consent_text(meta, node));
  if (!row) return row;
  (void)file::create_dirs(consent_path(ctx).parent_path());
  (void)atomic::write_atomic(consent_path(ctx), json_compact_lossy(rec::to_json(ConsentRecord{row->notif_id, meta.version})));
  return row;
}

std::optional<std::string> settle_consent(const Context& ctx, uint64_t release) {
  auto text = file::read_all(consent_path(ctx));
  if (!text) return std::nullopt;
  auto held = rec::from_text<ConsentRecord>(*text);
  std::error_code ec;
  // A release other than the one applied keeps its question open.
  if (held && held->release != release) return std::nullopt;
  // Reached when the releases match or the record cannot be parsed; a damaged record is dropped so
  // that it is not met again. With release 7 held and 8 applied, the return above leaves the file
  // in place. The removal comes before the dismissal, so the record is gone even if the database
  // fails to open.
  fs::remove(consent_path(ctx), ec);
  if (!held) return std::nullopt;
  auto db = notif::open_at(ctx.notifs_db());
  if (!db) return std::nullopt;
  auto dismissed = notif::dismiss(*db, held->notif_id);
  // When nothing was dismissed there is no change to announce, so the trigger stays untouched.
  if (!dismissed || !*dismissed) return std::nullopt;
  (void)registryhost::write_atomic(notify_trigger_path(ctx), "");
  return held->notif_id;
}

// Unrelated events are skipped but counted, so a busy feed ends the wait after 50 of them. One
// silent gap of 5 seconds ends it at once, which bounds the wait at about 250 seconds. False
// therefore covers a refusal, an error and no answer alike.
bool ask_brain_restart(const std::string& socket) {
  auto c = brain::BrainClient::connect(socket, brain::now_stamp());
  if (!c || !c->send_request("brain-restart", Json::object())) return false;
  for (int i = 0; i < 50; ++i) {
    auto ev = c->read_event(std::chrono::milliseconds(5000));
    if (!ev) return false;
    if (auto* e = ev->as<frame::Envelope>(); e && e->kind == "brain-restarted")
      return e->payload.is_object() && e->payload.value("honored", false);
    if (ev->as<msg::ErrorEvent>()) return false;
  }
  return false;
}

std::string restart_line(bool brain_restarted) {
  if (brain_restarted)
    return "DAEMON_BRAIN_RESTARTED: the daemon's brain runs the new program; the broker keeps its sessions and takes "
           "the new program at its next start";
  return "DAEMON_CAVEAT: the running daemon still runs the previous program; it takes the new one at its next start "
         "(`qiv daemon stop`, then any qiv command)";
}

}  // namespace qiv::peer::update_notice
