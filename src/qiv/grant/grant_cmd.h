// The `qiv grant` family: the node's consent grant rows, each the tuple (capability, agent,
// qualifier). An action is required: a bare `qiv grant` answers with the family's help.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "qiv/cli/command.h"
#include "qiv/cli/matches.h"

namespace qiv::cli {

namespace grant_cmd {
struct Add {
  std::string capability;
  std::string agent;
  std::optional<std::string> qualifier;  // absent: the node-wide row
  bool operator==(const Add&) const = default;
};
struct Revoke {
  std::string capability;
  std::string agent;
  std::optional<std::string> qualifier;
  bool operator==(const Revoke&) const = default;
};
struct List {
  std::optional<std::string> agent;  // absent: every row
  bool operator==(const List&) const = default;
};
}  // namespace grant_cmd

// The variants stand in the declared order of the subcommands.
using GrantCmd = std::variant<grant_cmd::Add, grant_cmd::Revoke, grant_cmd::List>;

Command grant_command();

// Takes the Matches of the subcommand (the level below `grant`).
Parsed<GrantCmd> grant_record(const Matches& m);

}  // namespace qiv::cli
