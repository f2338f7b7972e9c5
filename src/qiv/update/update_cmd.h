// The `qiv update` family: fetch a signed release and stage it, then apply the staged one;
// `status` asks member nodes what they hold.
// An action is required: a bare `qiv update` answers with the family's help.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "qiv/cli/command.h"
#include "qiv/cli/matches.h"

namespace qiv::cli {

namespace update_cmd {
struct Apply {
  bool operator==(const Apply&) const = default;
};
struct Fetch {
  std::optional<std::string> channel;  // absent: the node's pinned channel
  std::optional<std::string> tag;      // absent: the latest release
  bool operator==(const Fetch&) const = default;
};
struct Status {
  std::optional<std::string> node;  // absent: this node and every member
  bool operator==(const Status&) const = default;
};
}  // namespace update_cmd

// The variants stand in the declared order of the subcommands.
using UpdateCmd = std::variant<update_cmd::Apply, update_cmd::Fetch, update_cmd::Status>;

Command update_command();

// Takes the Matches of the subcommand (the level below `update`).
Parsed<UpdateCmd> update_record(const Matches& m);

}  // namespace qiv::cli
