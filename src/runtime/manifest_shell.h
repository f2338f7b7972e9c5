// The [shell] table of a shell adapter, its [shell.tunnel], and the vocabulary checks
// that a shell's node applies to what its owner sends and what it emits.
//
// Read and written through the record layer like every manifest table (see
// manifest_tables.h). The writer leaves out what reads back the same when absent:
// unset optionals, `require_approval` "none", `over_cap` "reject", an empty
// capability map, empty sensory and drive vocabularies, and a tunnel that is neither
// enabled nor labelled. `spawn` and the three flags are always written.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/json.h"
#include "platform/record.h"
#include "runtime/manifest_enums.h"
#include "runtime/manifest_tables.h"

namespace qiv::manifest {

// [shell.tunnel]: whether the shell has an opaque byte tunnel, and a free label of
// what it carries.
struct Tunnel {
  bool enable = false;
  std::optional<std::string> protocol;

  static constexpr std::string_view record_name = "Tunnel";
  static constexpr auto record_fields() {
    using namespace rec;
    return std::tuple{field("enable", &Tunnel::enable, Default),
                      field("protocol", &Tunnel::protocol, Default | SkipNone)};
  }
  friend bool operator==(const Tunnel&, const Tunnel&) = default;
};

// [shell]: how an instance's binary is launched, reached, closed and brought back, the
// gates on spawning instances, and the shell's vocabularies. `capabilities` is keyed
// by op name in byte order.
struct Shell {
  std::string spawn;  // command template with {id}, {adapter_name}, {link_token}
  bool ephemeral = false;
  std::optional<Broadcast> broadcast;
  std::optional<CommandReceipt> command_receipt;
  std::optional<std::string> pre_close;
  std::optional<uint64_t> close_timeout_ms;
  bool persistent = false;
  std::optional<std::string> wake_command;
  bool can_shutdown = false;
  ShellApproval require_approval = ShellApproval::None;
  std::optional<uint32_t> max_instances_per_owner;
  OverCap over_cap = OverCap::Reject;
  std::map<std::string, ShellCapability> capabilities;
  Sensory sensory;
  Drive drive;
  Tunnel tunnel;

  static constexpr std::string_view record_name = "Shell";
  static constexpr auto record_fields() {
    using namespace rec;
    constexpr unsigned opt = Default | SkipNone;
    constexpr unsigned dflt = Default | SkipDefault;
    return std::tuple{field("spawn", &Shell::spawn),
                      field("ephemeral", &Shell::ephemeral, Default),
                      field("broadcast", &Shell::broadcast, opt),
                      field("command_receipt", &Shell::command_receipt, opt),
                      field("pre_close", &Shell::pre_close, opt),
                      field("close_timeout_ms", &Shell::close_timeout_ms, opt),
                      field("persistent", &Shell::persistent, Default),
                      field("wake_command", &Shell::wake_command, opt),
                      field("can_shutdown", &Shell::can_shutdown, Default),
                      field("require_approval", &Shell::require_approval, dflt),
                      field("max_instances_per_owner", &Shell::max_instances_per_owner, opt),
                      field("over_cap", &Shell::over_cap, dflt),
                      field("capabilities", &Shell::capabilities, Default | SkipEmpty),
                      field("sensory", &Shell::sensory, dflt),
                      field("drive", &Shell::drive, dflt),
                      field("tunnel", &Shell::tunnel, dflt)};
  }
  friend bool operator==(const Shell&, const Shell&) = default;
};

static_assert(std::tuple_size_v<decltype(Shell::record_fields())> == kShellKeys.size());
static_assert(std::tuple_size_v<decltype(Tunnel::record_fields())> == kTunnelKeys.size());

// A capability command that passed the vocabulary check: its declaration (whose
// `require_approval` the caller still has to apply) and its values bound to the
// argument names in order, as a JSON object of strings.
struct BoundCommand {
  const ShellCapability* capability = nullptr;
  Json args;
};

// Checks `op` with `values` against the shell's capabilities. Refusals:
//   unknown op '{op}' — the shell's vocabulary is [{ops in byte order, ", "}]
//   op '{op}' takes at most {n} arg(s) [{names, ", "}], got {count}
std::expected<BoundCommand, std::string> check_command(const Shell& shell, std::string_view op,
                                                       std::span<const std::string> values);

// Payload types, compared exactly against the list as written. Refusals:
//   SENSORY_TYPE_UNKNOWN:{type}: the shell's sensory vocabulary is [{types}]
//   unknown drive-type '{type}' — the shell's drive vocabulary is [{types}]
std::expected<void, std::string> check_sensory_type(const Sensory& sensory, std::string_view type);
std::expected<void, std::string> check_drive_type(const Drive& drive, std::string_view type);

}  // namespace qiv::manifest
