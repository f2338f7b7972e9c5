// The `qiv notif` family: list the node's notifications and dismiss one, which latches and
// replicates subnet-wide. An action is required: a bare `qiv notif` answers with its help.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "qiv/cli/command.h"
#include "qiv/cli/matches.h"

namespace qiv::cli {

namespace notif_cmd {
struct List {
  std::optional<std::string> subnet;  // absent: every member subnet
  bool operator==(const List&) const = default;
};
struct Dismiss {
  std::string notif_id;  // as `qiv notif list` shows it: an origin, ":" and a counter
  bool operator==(const Dismiss&) const = default;
};
}  // namespace notif_cmd

// The variants stand in the declared order of the subcommands.
using NotifCmd = std::variant<notif_cmd::List, notif_cmd::Dismiss>;

Command notif_command();

// Takes the Matches of the subcommand (the level below `notif`).
Parsed<NotifCmd> notif_record(const Matches& m);

}  // namespace qiv::cli
