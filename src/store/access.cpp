/*
 * Decides whether a node may reach an endpoint, from a whitelist file and a log of recent outbound
 * contacts. An endpoint without an entry is open to everyone, while one with an entry admits just
 * its listed nodes, unless the caller says a reply window is open, which the contact log can
 * answer. Changes to the whitelist stay in memory until it is saved. A whitelist that was damaged
 * on loading refuses to be saved, whereas a damaged contact log is simply replaced.
 */
#include "store/access.h"

#include <algorithm>

#include "platform/file.h"
#include "store/atomic.h"
#include "store/perch.h"

namespace qiv::access {

namespace {

// The pointer goes stale as soon as an entry is added or removed.
AccessEntry* find(std::vector<AccessEntry>& entries, std::string_view endpoint) {
  for (auto& e : entries)
    if (e.endpoint == endpoint) return &e;
  return nullptr;
}

}  // namespace

AccessStore AccessStore::load() { return load_at(perch::access_path()); }

AccessStore AccessStore::load_at(const jsonfile::Path& path) {
  auto loaded = jsonfile::load<AccessStore>(path);
  // Kept with the store because both save_at and refuses depend on it later.
  loaded.value.damage = loaded.damage();
  return std::move(loaded.value);
}

IoResult<> AccessStore::save() const { return save_at(perch::access_path()); }

IoResult<> AccessStore::save_at(const jsonfile::Path& path) const {
  // Saving now would overwrite entries that could not be read.
  if (damage) return std::unexpected(jsonfile::damaged_save_error(path, *damage));
  return jsonfile::save(path, *this);
}

// The first node allowed closes an open endpoint to all others: after allow("a", "n1"), node "n2"
// is refused at "a".
void AccessStore::allow(std::string_view endpoint, std::string_view node) {
  if (AccessEntry* e = find(entries, endpoint)) {
    if (std::ranges::find(e->nodes, node) == e->nodes.end()) e->nodes.emplace_back(node);
    return;
  }
  entries.push_back(AccessEntry{std::string(endpoint), {std::string(node)}, {}});
}

// Revoking the last node leaves the entry with an empty list, which refuses everyone; only
// remove() opens the endpoint again.
bool AccessStore::revoke(std::string_view endpoint, std::string_view node) {
  AccessEntry* e = find(entries, endpoint);
  if (!e) return false;
  return std::erase(e->nodes, node) > 0;
}

bool AccessStore::remove(std::string_view endpoint) {
  return std::erase_if(entries, [&](const AccessEntry& e) { return e.endpoint == endpoint; }) > 0;
}

const AccessEntry* AccessStore::entry(std::string_view endpoint) const {
  for (const auto& e : entries)
    if (e.endpoint == endpoint) return &e;
  return nullptr;
}

bool AccessStore::refuses(std::string_view endpoint, std::string_view node, bool in_reply_window) const {
  // Checked before the damage, so replies still pass when the whitelist did not read.
  if (in_reply_window) return false;
  // A whitelist that did not read may have restricted anyone: lock everyone down.
  if (damage) return true;
  const AccessEntry* e = entry(endpoint);
  if (!e) return false;
  return std::ranges::find(e->nodes, node) == e->nodes.end();
}

RecentOutbound RecentOutbound::load() { return load_at(perch::recent_outbound_path()); }

RecentOutbound RecentOutbound::load_at(const jsonfile::Path& path) {
  return jsonfile::load<RecentOutbound>(path).value;
}

IoResult<> RecentOutbound::save() const { return save_at(perch::recent_outbound_path()); }

IoResult<> RecentOutbound::save_at(const jsonfile::Path& path) const { return jsonfile::save(path, *this); }

bool RecentOutbound::contains(std::string_view endpoint, std::string_view node, uint64_t now_ms,
                              uint64_t window_ms) const {
  return std::ranges::any_of(rows, [&](const OutboundRow& r) {
    // A row stamped in the future, as after the clock was set back, counts as age 0; the unsigned
    // subtraction would wrap to a huge age. An age equal to the window still counts.
    uint64_t age = r.ts_ms > now_ms ? 0 : now_ms - r.ts_ms;
    return r.endpoint == endpoint && r.node == node && age <= window_ms;
  });
}

void RecentOutbound::note(std::string_view endpoint, std::string_view node, uint64_t now_ms) {
  // Drops expired rows and the pair's older row, so the pair has one row afterwards. The first
  // comparison keeps the subtraction from wrapping for future stamps.
  std::erase_if(rows, [&](const OutboundRow& r) {
    bool expired = r.ts_ms < now_ms && now_ms - r.ts_ms > REPLY_WINDOW_MS;
    return expired || (r.endpoint == endpoint && r.node == node);
  });
  rows.push_back(OutboundRow{std::string(endpoint), std::string(node), now_ms});
}

IoResult<> RecentOutbound::note_contact_at(const jsonfile::Path& path, std::string_view endpoint,
                                           std::string_view node, uint64_t now_ms) {
  // The directory must exist before the lock file can be created in it.
  if (path.has_parent_path())
    if (auto d = file::create_dirs(path.parent_path()); !d) return d;
  jsonfile::Path lock_path = path;
  // The lock is a file of its own because the write replaces the data file, and a lock on the
  // replaced one would no longer guard the path.
  lock_path += ".lock";
  // Covers loading, changing and writing together; otherwise two senders could load the same rows
  // and the later write would lose the other's.
  auto lock = file::lock_exclusive(lock_path);
  if (!lock) return std::unexpected(lock.error());
  // A file that does not read (an empty one is what a crash may leave of the write below)
  // holds no rows worth keeping: it is replaced.
  auto recent = load_at(path);
  recent.note(endpoint, node, now_ms);
  auto text = json_pretty(rec::to_json(recent));
  if (!text) return io_fail(IoKind::InvalidData, std::move(text.error()));
  // Not flushed: every remote send writes the file, and a crash costs at most the newest
  // rows (a reply window that closes early).
  return atomic::write_atomic_unflushed(path, *text);
}

IoResult<> RecentOutbound::note_contact(std::string_view endpoint, std::string_view node, uint64_t now_ms) {
  return note_contact_at(perch::recent_outbound_path(), endpoint, node, now_ms);
}

}  // namespace qiv::access
