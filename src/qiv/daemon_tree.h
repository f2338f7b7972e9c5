// The `daemon` family: run, start, stop, status and the hidden brain child.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "qiv/cli/command.h"
#include "qiv/cli/matches.h"

namespace qiv::cli {

struct DaemonRun {
  bool detached = false;
};
struct DaemonStart {};
struct DaemonStop {};
struct DaemonStatus {};
struct DaemonBrain {
  uint64_t generation = 0;
  std::string start_reason = "cold";  // kept as given; read with brain_start_reason
};

using DaemonCmd = std::variant<DaemonRun, DaemonStart, DaemonStop, DaemonStatus, DaemonBrain>;

Command daemon_command();
// Takes the Matches of the subcommand below `daemon`.
Parsed<DaemonCmd> daemon_record(const Matches& m);

// How a brain reads its start reason: "crash" and "update" as themselves, any other
// text as "cold".
std::string_view brain_start_reason(std::string_view given);

}  // namespace qiv::cli
