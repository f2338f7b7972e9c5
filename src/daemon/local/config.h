// The daemon configuration: daemon.json in the home root, every key optional, merged
// over built-in defaults. Loading never fails: a missing or unreadable file gives every
// default; a malformed one (bad JSON, a wrong type, a repeated key, trailing text) gives
// every default too, never a mixture, except that the node then stays off the network
// (loopback only, no multicast-DNS announcing) until the file reads again, since it
// may be asking for exactly that. Loading stays silent; `check` says what is wrong, and
// the daemon's start, its log and `qiv daemon status` print that. Nothing caches it;
// each user loads it when it needs it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/record.h"

namespace qiv::config {

// The file as written: one optional value per key, in declaration order.
struct DaemonConfigFile {
  std::optional<uint64_t> pulse_period_ms;
  std::optional<uint64_t> protection_window_ms;
  std::optional<uint64_t> crash_grace_ms;
  std::optional<bool> full_auto_update;
  std::optional<std::string> relay;
  std::optional<bool> peer_pump;
  std::optional<uint64_t> registry_pump_period_ms;
  std::optional<uint64_t> registry_evict_after_ms;
  std::optional<uint64_t> notif_pump_period_ms;
  std::optional<uint64_t> sync_pull_period_ms;
  std::optional<uint64_t> update_check_period_ms;
  std::optional<uint64_t> auto_suspend_after_ms;
  std::optional<std::string> resources_blurb;
  std::optional<std::vector<std::string>> detached_subnets;
  std::optional<std::string> bind_mode;
  std::optional<uint64_t> bind_port;
  std::optional<bool> no_local_discovery;
  std::optional<std::string> relay_url;

  static constexpr std::string_view record_name = "DaemonConfigFile";
  static constexpr auto record_fields() {
    using F = DaemonConfigFile;
    return std::tuple{rec::field("pulse_period_ms", &F::pulse_period_ms),
                      rec::field("protection_window_ms", &F::protection_window_ms),
                      rec::field("crash_grace_ms", &F::crash_grace_ms),
                      rec::field("full_auto_update", &F::full_auto_update),
                      rec::field("relay", &F::relay),
                      rec::field("peer_pump", &F::peer_pump),
                      rec::field("registry_pump_period_ms", &F::registry_pump_period_ms),
                      rec::field("registry_evict_after_ms", &F::registry_evict_after_ms),
                      rec::field("notif_pump_period_ms", &F::notif_pump_period_ms),
                      rec::field("sync_pull_period_ms", &F::sync_pull_period_ms),
                      rec::field("update_check_period_ms", &F::update_check_period_ms),
                      rec::field("auto_suspend_after_ms", &F::auto_suspend_after_ms),
                      rec::field("resources_blurb", &F::resources_blurb),
                      rec::field("detached_subnets", &F::detached_subnets),
                      rec::field("bind_mode", &F::bind_mode),
                      rec::field("bind_port", &F::bind_port),
                      rec::field("no_local_discovery", &F::no_local_discovery),
                      rec::field("relay_url", &F::relay_url)};
  }
};

using Millis = std::chrono::duration<uint64_t, std::milli>;

// The effective configuration.
struct DaemonConfig {
  Millis pulse_period{5000};
  uint64_t protection_window_ms = 2000;
  Millis crash_grace{2000};
  bool full_auto_update = false;
  bool relay_disabled = false;
  // The relay server the endpoint keeps a connection to (the URL qiv-relay printed);
  // none unless set and not empty. relay_disabled wins over it.
  std::optional<std::string> relay_url;
  bool peer_pump = true;
  Millis registry_pump_period{30'000};
  Millis registry_evict_after{300'000};
  Millis notif_pump_period{15'000};
  Millis sync_pull_period{60'000};
  Millis update_check_period{3'600'000};
  std::optional<uint64_t> auto_suspend_after_ms;
  std::optional<std::string> resources_blurb;
  std::vector<std::string> detached_subnets;
  // The peer endpoint's sockets: "loopback" binds 127.0.0.1 and ::1 only; otherwise
  // every interface, on bind_port when it is set (1 to 65535), else on ports the system
  // picks. A port outside that range is not used.
  bool bind_loopback = false;
  std::optional<uint16_t> bind_port;
  // No multicast-DNS announcing or asking on the local network.
  bool no_local_discovery = false;
  // The file is there but does not read: the defaults, held to loopback, no discovery.
  bool file_unusable = false;

  static DaemonConfig defaults() { return {}; }
  static DaemonConfig from_file(DaemonConfigFile file);
  // Never fails: any unusable file gives the defaults.
  static DaemonConfig read(const std::filesystem::path& path);
  // read(daemon_json_path(home_root)).
  static DaemonConfig load(const std::filesystem::path& home_root);
};

std::filesystem::path daemon_json_path(const std::filesystem::path& home_root);

// What is wrong with the file at `path`, as result lines without a line break: none
// when it is absent or reads with known keys only; else one
// "CONFIG_INVALID: {path}: {error} — ..." for a file that does not read, or one
// "CONFIG_UNKNOWN_KEY: {path}: `{key}` ..." per member the daemon does not know.
std::vector<std::string> check(const std::filesystem::path& path);

}  // namespace qiv::config
