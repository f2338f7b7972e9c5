/*
 * Schedules a new seed for a subnet after a revocation and carries it out when the time comes.
 * revokes_heard compares two rosters and names the subnets with a new tombstone, schedule_heard
 * enters them into the schedule, and rotate_due later works off what is due. The schedule keeps
 * two texts by subnet name: the due time and, optionally, the epoch the rotation is meant to
 * replace. Locks are taken in a fixed order, the schedule mutex, the schedule's file lock, then
 * the subnet store's lock; other code that needs more than one must keep to it.
 */
#include "store/rotation.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <set>

#include "platform/file.h"
#include "store/perch.h"

namespace qiv::rotation {

namespace {

// The whole text must be one decimal number that fits: "", "-1", "12x" and an overflowing value
// all give none.
std::optional<uint64_t> parse_u64(const std::string& text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// Held by every load-change-save of the schedule in this process (the pulse's rotations
// and the revokes heard of on the daemon's connections), before change_lock: threads
// then queue here rather than each on the file.
std::mutex& schedule_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::expected<Fd, std::string> change_lock(const jsonfile::Path& p) {
  return jsonfile::change_lock(p.parent_path() / "seed-rotation.lock");
}

// Runs the change between load and save with both locks held, and does not run it when the file
// lock fails. The mutex is not recursive, so the change must not call update or rotate_due.
std::expected<void, std::string> update(const jsonfile::Path& p, const std::function<void(RotationStore&)>& change) {
  std::lock_guard lock(schedule_mutex());
  const auto file_lock = change_lock(p);
  if (!file_lock) return std::unexpected(file_lock.error());
  auto sched = RotationStore::load_at(p);
  const auto before = sched;
  change(sched);
  // An unchanged schedule is not written again.
  if (sched == before) return {};
  return sched.save_at(p);
}

jsonfile::Path path() { return perch::identity_dir() / "seed-rotation.json"; }

RotationStore RotationStore::load_at(const jsonfile::Path& p) { return std::move(jsonfile::load<RotationStore>(p).value); }

std::expected<void, std::string> RotationStore::save_at(const jsonfile::Path& p) const {
  if (auto r = jsonfile::save(p, *this); !r) return std::unexpected(r.error().message);
  return {};
}

uint64_t RotationStore::schedule(std::string_view subnet, uint64_t now_ms, std::optional<uint64_t> epoch) {
  const std::string name(subnet);
  auto it = due.find(name);
  // A due time that does not parse does not count as pending and is replaced below.
  const bool pending = it != due.end() && parse_u64(it->second);
  auto noted = from_epoch.find(name);
  // A rotation without an epoch note is unconditional, and a later call with an epoch must not
  // weaken it, so a pending one stays without a note. Otherwise the note only rises: with "4"
  // noted, epoch 6 makes it "6" and epoch 3 leaves it.
  if (!epoch || (pending && noted == from_epoch.end()))
    from_epoch.erase(name);
  else if (noted == from_epoch.end() || parse_u64(noted->second).value_or(0) < *epoch)
    from_epoch[name] = std::to_string(*epoch);
  // A pending time is returned unchanged, so further revokes join the same rotation and cannot
  // keep pushing it back.
  if (it != due.end())
    if (auto at = parse_u64(it->second)) return *at;
  const uint64_t at = now_ms + COALESCE_WINDOW_MS;
  due[name] = std::to_string(at);
  return at;
}

// Both maps are cleared together: an epoch note left behind would carry over into the next
// schedule of the same subnet.
void RotationStore::cancel(std::string_view subnet) {
  due.erase(std::string(subnet));
  from_epoch.erase(std::string(subnet));
}

// Changes the record in memory; rotate_due saves the store afterwards.
void rotate(subnet::SubnetRecord& record) {
  subnet::advance_seed(record, subnet::seed_to_hex(subnet::random_seed()), record.epoch + 1);
}

std::expected<DueRotations, std::string> rotate_due(const jsonfile::Path& subnets_path,
                                                    const jsonfile::Path& rotation_path, uint64_t now_ms) {
  std::lock_guard lock(schedule_mutex());
  const auto file_lock = change_lock(rotation_path);
  if (!file_lock) return std::unexpected(file_lock.error());
  auto sched = RotationStore::load_at(rotation_path);
  if (sched.due.empty()) return DueRotations{};
  // Held from the load to the save: a seed adopted or rotated meanwhile stays.
  const auto subnet_lock = subnet::change_lock(subnets_path);
  if (!subnet_lock) return std::unexpected(subnet_lock.error());
  // A membership that did not read is not proof that a subnet was left.
  if (auto why = subnet::SubnetStore::damage_at(subnets_path)) return std::unexpected("subnet store damaged: " + *why);
  auto store = subnet::SubnetStore::load_at(subnets_path);
  DueRotations out;
  std::vector<std::string> dropped;
  for (const auto& [name, at_text] : sched.due) {
    subnet::SubnetRecord* rec = store.get(name);
    // No record means this node is no longer in the subnet, so there is no seed to change. Names
    // are collected and cancelled after the loop, because cancel erases from the map being walked
    // here.
    if (!rec) {
      dropped.push_back(name);
      continue;
    }
    auto at = parse_u64(at_text);
    // A due time equal to now is due, and so is one that does not parse.
    if (at && now_ms < *at) continue;
    auto noted = sched.from_epoch.find(name);
    const auto from = noted == sched.from_epoch.end() ? std::nullopt : parse_u64(noted->second);
    // With 4 noted, a record at epoch 5 already has a newer seed and is reported as taken; one
    // still at 4 is rotated to 5. Without a readable note the rotation goes ahead.
    if (from && rec->epoch > *from) {
      out.taken.push_back(name);
      continue;
    }
    rotate(*rec);
    out.rotated.push_back(name);
  }
  // The new seeds are saved before the schedule is cleared: a failure in between leaves the
  // rotation scheduled, where the other order could drop it undone.
  if (!out.rotated.empty())
    if (auto r = store.save_at(subnets_path); !r) return std::unexpected(r.error().message());
  if (out.rotated.empty() && out.taken.empty() && dropped.empty()) return out;
  for (const auto* names : {&out.rotated, &out.taken, &dropped})
    for (const auto& n : *names) sched.cancel(n);
  if (auto r = sched.save_at(rotation_path); !r) return std::unexpected(r.error());
  return out;
}

std::vector<std::string> revokes_heard(const roster::RosterStore& before, const roster::RosterStore& after,
                                       std::string_view own_hex) {
  // The set names a subnet once however many of its nodes were revoked. This node's own tombstones
  // are passed over, as are subnets where it is itself tombstoned.
  std::set<std::string> out;
  for (const auto& t : after.tombstones)
    if (t.pubkey_hex != own_hex && !before.is_tombstoned(t.subnet, t.pubkey_hex) &&
        !after.is_tombstoned(t.subnet, own_hex))
      out.insert(t.subnet);
  return {out.begin(), out.end()};
}

std::expected<std::vector<std::string>, std::string> schedule_heard(const jsonfile::Path& subnets_path,
                                                                    const jsonfile::Path& rotation_path,
                                                                    const std::vector<std::string>& subnets,
                                                                    uint64_t now_ms) {
  std::vector<std::string> out;
  if (subnets.empty()) return out;
  const auto store = subnet::SubnetStore::load_at(subnets_path);
  auto saved = update(rotation_path, [&](RotationStore& sched) {
    for (const auto& name : subnets)
      if (const auto* rec = store.get(name)) {
        // Must come before schedule, which adds the name. The result lists new rotations, so a
        // subnet that was already waiting is left out.
        if (!sched.due.contains(name)) out.push_back(name);
        (void)sched.schedule(name, now_ms, rec->epoch);
      }
  });
  if (!saved) return std::unexpected(saved.error());
  return out;
}

}  // namespace qiv::rotation
