// The `qiv subnet` family: this machine's subnet membership. A subnet a subcommand acts on is
// named by a positional; no subcommand takes `--subnet`. A bare `qiv subnet` parses with no
// action: the membership status view, as `qiv subnet status`.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qiv/cli/command.h"
#include "qiv/cli/matches.h"

namespace qiv::cli {

namespace subnet_cmd {
struct Status {
  std::optional<std::string> name;  // absent: every member subnet
  bool nodes = false;               // per-node rows
  bool operator==(const Status&) const = default;
};
struct Create {
  std::string name;
  bool operator==(const Create&) const = default;
};
struct ShowCode {
  std::optional<std::string> name;  // absent: the node's sole subnet
  bool operator==(const ShowCode&) const = default;
};
struct Join {
  std::optional<std::string> name;  // absent: prompted for on a terminal
  std::optional<std::string> code;  // as typed: leading zeros stay
  bool operator==(const Join&) const = default;
};
struct Leave {
  std::string name;
  bool operator==(const Leave&) const = default;
};
struct Prune {
  std::string node;
  bool operator==(const Prune&) const = default;
};
struct Revoke {
  std::vector<std::string> nodes;  // at least one, in the order given
  bool force_rotate_seed = false;
  bool operator==(const Revoke&) const = default;
};
struct Detach {
  std::string name;
  bool save = false;
  bool operator==(const Detach&) const = default;
};
struct Attach {
  std::string name;
  bool save = false;
  bool operator==(const Attach&) const = default;
};
struct Notify {
  std::optional<std::string> body;    // absent: read from standard input
  std::optional<std::string> target;  // absent: the calling endpoint's home subnet
  std::optional<std::string> from;
  bool operator==(const Notify&) const = default;
};
}  // namespace subnet_cmd

// The variants stand in the declared order of the subcommands.
using SubnetCmd = std::variant<subnet_cmd::Status, subnet_cmd::Create, subnet_cmd::ShowCode, subnet_cmd::Join,
                               subnet_cmd::Leave, subnet_cmd::Prune, subnet_cmd::Revoke, subnet_cmd::Detach,
                               subnet_cmd::Attach, subnet_cmd::Notify>;

Command subnet_command();

// Takes the Matches of the subcommand (the level below `subnet`).
Parsed<SubnetCmd> subnet_record(const Matches& m);

}  // namespace qiv::cli
