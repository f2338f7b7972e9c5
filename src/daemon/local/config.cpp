#include "daemon/local/config.h"

#include "platform/file.h"

namespace qiv::config {

DaemonConfig DaemonConfig::from_file(DaemonConfigFile f) {
  DaemonConfig c;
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
  c.relay_disabled = f.relay && *f.relay == "disabled";
  if (f.relay_url && !f.relay_url->empty()) c.relay_url = std::move(f.relay_url);
  c.auto_suspend_after_ms = f.auto_suspend_after_ms;
  c.resources_blurb = std::move(f.resources_blurb);
  if (f.detached_subnets) c.detached_subnets = std::move(*f.detached_subnets);
  c.bind_loopback = f.bind_mode && *f.bind_mode == "loopback";
  if (f.bind_port && *f.bind_port >= 1 && *f.bind_port <= 65535) c.bind_port = static_cast<uint16_t>(*f.bind_port);
  if (f.no_local_discovery) c.no_local_discovery = *f.no_local_discovery;
  return c;
}

DaemonConfig DaemonConfig::read(const std::filesystem::path& path) {
  auto bytes = file::read_all(path);
  if (!bytes) return defaults();
  auto parsed = rec::from_text<DaemonConfigFile>(*bytes);
  if (!parsed) return defaults();
  return from_file(std::move(*parsed));
}

DaemonConfig DaemonConfig::load(const std::filesystem::path& home_root) { return read(daemon_json_path(home_root)); }

std::filesystem::path daemon_json_path(const std::filesystem::path& home_root) { return home_root / "daemon.json"; }

}  // namespace qiv::config
