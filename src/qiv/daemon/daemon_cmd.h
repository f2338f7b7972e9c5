// The `qiv daemon` family: run the daemon in the foreground, start or stop it in the
// background, the node status view, and the hidden entry point of the broker's brain child.
// A bare `qiv daemon` parses with no action: the status view, as `qiv daemon status`.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "qiv/cli/command.h"
#include "qiv/cli/matches.h"

namespace qiv::cli {

namespace daemon_cmd {
struct Run {
  bool detached = false;  // set by the detached start: the daemon gives up its console
  bool operator==(const Run&) const = default;
};
struct Start {
  bool operator==(const Start&) const = default;
};
struct Stop {
  bool operator==(const Stop&) const = default;
};
struct Status {
  bool operator==(const Status&) const = default;
};
// `qiv daemon brain --generation <n> --start-reason <reason>`, as the broker spawns it. The
// reason is kept as typed; its reader maps anything but "crash" and "update" to "cold".
struct Brain {
  uint64_t generation = 0;
  std::string start_reason = "cold";
  bool operator==(const Brain&) const = default;
};
}  // namespace daemon_cmd

// The variants stand in the declared order of the subcommands.
using DaemonCmd =
    std::variant<daemon_cmd::Run, daemon_cmd::Start, daemon_cmd::Stop, daemon_cmd::Status, daemon_cmd::Brain>;

Command daemon_command();

// Takes the Matches of the subcommand (the level below `daemon`).
Parsed<DaemonCmd> daemon_record(const Matches& m);

}  // namespace qiv::cli
