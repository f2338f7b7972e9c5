#include "daemon/run/schedule.h"

#include <malloc.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "daemon/local/config.h"
#include "daemon/net/peer_pump.h"
#include "store/atomic.h"
#include "store/rotation.h"
#include "store/subnet.h"

namespace qiv::schedule {

namespace fs = std::filesystem;

namespace {

// Durations past a day read as a day: the steady clock must not overflow.
std::chrono::milliseconds bounded(config::Millis period) {
  return std::chrono::milliseconds(std::min<uint64_t>(period.count(), 86'400'000ULL * 365));
}

// The trigger's own directory is made when missing, never the home above it: a daemon
// whose home was removed must not make it again.
void ask(const fs::path& trigger, std::string_view content) {
  std::error_code ec;
  if (fs::exists(trigger, ec)) return;
  fs::create_directory(trigger.parent_path(), ec);
  (void)atomic::write_atomic(trigger, content);
}

}  // namespace

fs::path sync_pull_trigger(const fs::path& home) { return home / "identity" / "sync-pull-now"; }
fs::path update_check_trigger(const fs::path& home) { return home / "identity" / "update-check-now"; }

PulseWork::PulseWork(fs::path home, Clock::time_point started)
    : home_(std::move(home)), last_sync_(started), last_update_(started), last_trim_(started) {}

void PulseWork::watch_seeds(Clock::time_point now) {
  const fs::path path = home_ / "identity" / "subnet.json";
  auto stamp = jsonfile::stamp(path);
  if (seeds_ && stamp == seeds_stamp_) return;
  seeds_stamp_ = stamp;
  // A subnet joined or left counts as a move too: a few more rounds, which cost little.
  std::string held;
  for (const auto& r : subnet::SubnetStore::load_at(path).subnets) held += r.name + ' ' + r.seed_hex + '\n';
  const bool moved = seeds_ && *seeds_ != held;
  seeds_ = std::move(held);
  if (!moved) return;
  again_.clear();
  for (auto after : ROUND_AGAIN) again_.push_back(now + after);
}

void PulseWork::beat(Clock::time_point now, uint64_t unix_ms) {
  if (now - last_trim_ >= TRIM_EVERY) {
    ::malloc_trim(0);
    last_trim_ = now;
  }
  const auto cfg = config::DaemonConfig::load(home_);
  if (cfg.peer_pump && now - last_sync_ >= bounded(cfg.sync_pull_period)) {
    ask(sync_pull_trigger(home_), "");
    last_sync_ = now;
  }
  if (cfg.peer_pump && now - last_update_ >= bounded(cfg.update_check_period)) {
    ask(update_check_trigger(home_), cfg.full_auto_update ? "full" : "check");
    last_update_ = now;
  }
  watch_seeds(now);
  if (!again_.empty() && now >= again_.front()) {
    if (cfg.peer_pump) ask(mesh::roster_round_trigger(home_), "");
    std::erase_if(again_, [&](Clock::time_point t) { return t <= now; });
  }
  const fs::path identity = home_ / "identity";
  auto rotated = rotation::rotate_due(identity / "subnet.json", identity / "seed-rotation.json", unix_ms);
  if (!rotated) {
    if (rotated.error() != last_fail_) fmt::print(stderr, "SEED_ROTATION_FAIL: {}\n", rotated.error());
    last_fail_ = rotated.error();
    return;
  }
  last_fail_.clear();
  if (rotated->rotated.empty() && rotated->taken.empty()) return;
  auto store = subnet::SubnetStore::load_at(identity / "subnet.json");
  for (const auto& name : rotated->taken)
    if (const auto* rec = store.get(name))
      fmt::print(stderr, "SEED_ROTATION_TAKEN:{}: epoch {} (another member rotated the seed since this node's revoke; "
                 "no second rotation)\n", name, rec->epoch);
  if (rotated->rotated.empty()) return;
  for (const auto& name : rotated->rotated)
    if (const auto* rec = store.get(name)) fmt::print(stderr, "SEED_ROTATED:{}: epoch {}\n", name, rec->epoch);
  // The members' connections outlive the rotation: a roster round hands them the new
  // seed now, on a fresh exchange each, rather than at their next reconnect.
  ask(mesh::roster_round_trigger(home_), "");
}

uint64_t sweep_clock(uint64_t now_ms, uint64_t protection_window_ms) {
  return now_ms > protection_window_ms ? now_ms - protection_window_ms : 0;
}

std::optional<std::chrono::milliseconds> until_due(uint64_t due_ms, uint64_t protection_window_ms, uint64_t now_ms) {
  constexpr uint64_t kDay = 86'400'000;
  const uint64_t clock = sweep_clock(now_ms, protection_window_ms);
  if (due_ms <= clock) return std::nullopt;  // the sweep just looked at it
  if (due_ms - clock > kDay) return std::nullopt;
  return std::chrono::milliseconds(due_ms - clock);
}

}  // namespace qiv::schedule
