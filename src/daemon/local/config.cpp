/*
 * Turns the text of daemon.json into the settings the daemon runs with, and separately into
 * messages about what is wrong with it. For settings, load finds the path, read parses the bytes
 * into a record of optionals, and from_file lays those over the defaults. check reads and parses
 * the file anew, so it shares no state with a load and can run before or after one.
 */
#include "daemon/local/config.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/file.h"
#include "platform/json_text.h"

namespace qiv::config {

namespace {

// Held to loopback and silent on the local network: a file that does not read may be
// the one asking for exactly that.
DaemonConfig unusable() {
  DaemonConfig c;
  c.file_unusable = true;
  c.bind_loopback = true;
  c.no_local_discovery = true;
  return c;
}

// Taken from the record's own field list, so a field added there is at once known to check and
// offered as a suggestion.
std::vector<std::string_view> known_keys() {
  std::vector<std::string_view> keys;
  std::apply([&](const auto&... f) { (keys.push_back(f.name), ...); }, DaemonConfigFile::record_fields());
  return keys;
}

// Levenshtein distance kept in one row: before row[j] is overwritten it holds the value for one
// character less of a, and diag holds that row's value at j - 1.
size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// The known key a misspelling most likely meant, when one is close.
std::string_view nearest_key(std::string_view key) {
  std::string_view best;
  // Starting at 3 admits distances up to 2: "bind_prot" is two substitutions from "bind_port", so
  // that key is suggested. On a tie the earlier declared key stays, and with none close the result
  // is empty.
  size_t best_d = 3;
  for (auto k : known_keys()) {
    const size_t d = edit_distance(key, k);
    if (d < best_d) best_d = d, best = k;
  }
  return best;
}

}  // namespace

DaemonConfig DaemonConfig::from_file(DaemonConfigFile f) {
  DaemonConfig c;
  // Only presence counts: an absent key keeps the default already in c, while a written 0 replaces
  // it.
  auto period = [](const std::optional<uint64_t>& v, Millis& out) {
    if (v) out = Millis(*v);
  };
  period(f.pulse_period_ms, c.pulse_period);
  period(f.crash_grace_ms, c.crash_grace);
  period(f.registry_pump_period_ms, c.registry_pump_period);
  period(f.registry_evict_after_ms, c.registry_evict_after);
  period(f.notif_pump_period_ms, c.notif_pump_period);
  period(f.sync_pull_period_ms, c.sync_pull_period);
  period(f.update_check_period_ms, c.update_check_period);
  if (f.protection_window_ms) c.protection_window_ms = *f.protection_window_ms;
  if (f.full_auto_update) c.full_auto_update = *f.full_auto_update;
  if (f.peer_pump) c.peer_pump = *f.peer_pump;
  // Only the exact text "disabled" turns the relay off; any other value leaves it on.
  c.relay_disabled = f.relay && *f.relay == "disabled";
  if (f.relay_url && !f.relay_url->empty()) c.relay_url = std::move(f.relay_url);
  c.auto_suspend_after_ms = f.auto_suspend_after_ms;
  c.resources_blurb = std::move(f.resources_blurb);
  if (f.detached_subnets) c.detached_subnets = std::move(*f.detached_subnets);
  c.bind_loopback = f.bind_mode && *f.bind_mode == "loopback";
  // The range is tested before the narrowing cast, which would otherwise turn 65537 into port 1.
  if (f.bind_port && *f.bind_port >= 1 && *f.bind_port <= 65535) c.bind_port = static_cast<uint16_t>(*f.bind_port);
  if (f.no_local_discovery) c.no_local_discovery = *f.no_local_discovery;
  return c;
}

DaemonConfig DaemonConfig::read(const std::filesystem::path& path) {
  auto bytes = file::read_all(path);
  if (!bytes) return defaults();
  auto parsed = rec::from_text<DaemonConfigFile>(*bytes);
  if (!parsed) return unusable();
  return from_file(std::move(*parsed));
}

DaemonConfig DaemonConfig::load(const std::filesystem::path& home_root) { return read(daemon_json_path(home_root)); }

std::filesystem::path daemon_json_path(const std::filesystem::path& home_root) { return home_root / "daemon.json"; }

}  // namespace qiv::config

namespace qiv::config {

std::vector<std::string> check(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  auto bytes = file::read_all(path);
  if (!bytes) return lines;
  if (auto parsed = rec::from_text<DaemonConfigFile>(*bytes); !parsed) {
    lines.push_back(fmt::format("CONFIG_INVALID: {}: {} — every setting is at its default, and the daemon binds "
                                "loopback only and announces nothing until the file reads (fix it, then restart "
                                "the daemon: `qiv daemon stop`, `qiv daemon start`)",
                                path.string(), parsed.error()));
    return lines;
  }
  // The typed record has no place for unknown members, so the text is parsed again as a plain
  // document to see their names.
  auto doc = jtext::parse(*bytes);
  if (!doc || doc->root.type != jtext::Type::Object) return lines;
  const auto keys = known_keys();
  for (const auto& [key, value] : doc->root.members) {
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    auto near = nearest_key(key);
    lines.push_back(fmt::format("CONFIG_UNKNOWN_KEY: {}: `{}` is not a daemon.json key and is skipped{}", path.string(),
                                key, near.empty() ? std::string() : fmt::format(" (did you mean `{}`?)", near)));
  }
  return lines;
}

}  // namespace qiv::config
