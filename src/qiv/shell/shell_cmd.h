// The `qiv shell` family: the hosted shell instances one owner holds. Every action takes the
// optional `--owner` (absent: the calling session's endpoint, resolved by the handler). An
// action is required: a bare `qiv shell` answers with the family's help.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qiv/cli/command.h"
#include "qiv/cli/matches.h"

namespace qiv::cli {

// `shell_ref` names one of the owner's instances: its canonical id (`<adapter>-<n>`) or alias.
namespace shell_cmd {
struct Spawn {
  std::string adapter;  // `<adapter>[:profile]`
  std::optional<std::string> alias;
  std::optional<std::string> owner;
  bool operator==(const Spawn&) const = default;
};
struct List {
  std::optional<std::string> owner;
  bool operator==(const List&) const = default;
};
struct Teardown {
  std::string shell_ref;
  std::optional<std::string> owner;
  bool operator==(const Teardown&) const = default;
};
struct Rename {
  std::string shell_ref;
  std::string alias;
  std::optional<std::string> owner;
  bool operator==(const Rename&) const = default;
};
// The op and its arguments: every word after the reference, dashes and all.
struct Cmd {
  std::string shell_ref;
  std::vector<std::string> op;  // may be empty: the handler refuses it
  std::optional<std::string> owner;
  bool operator==(const Cmd&) const = default;
};
struct Drive {
  std::string shell_ref;
  std::string drive_type;  // given as --type
  std::string payload;
  std::optional<std::string> owner;
  bool operator==(const Drive&) const = default;
};
struct Tunnel {
  std::string shell_ref;
  std::string direction;  // the handler takes exactly "send" or "recv"
  std::optional<std::string> owner;
  bool operator==(const Tunnel&) const = default;
};
struct Send {
  std::string shell_ref;
  std::optional<std::string> text;
  std::optional<std::filesystem::path> file;
  std::optional<std::string> owner;
  bool operator==(const Send&) const = default;
};
struct Relink {
  std::string shell_ref;
  std::optional<std::string> owner;
  bool operator==(const Relink&) const = default;
};
}  // namespace shell_cmd

// The variants stand in the declared order of the subcommands.
using ShellCmd = std::variant<shell_cmd::Spawn, shell_cmd::List, shell_cmd::Teardown, shell_cmd::Rename,
                              shell_cmd::Cmd, shell_cmd::Drive, shell_cmd::Tunnel, shell_cmd::Send,
                              shell_cmd::Relink>;

Command shell_command();

// Takes the Matches of the subcommand (the level below `shell`).
Parsed<ShellCmd> shell_record(const Matches& m);

// The `--owner` of any action; absent: the owner is the calling session's endpoint.
const std::optional<std::string>& shell_owner(const ShellCmd& cmd);

// What the tree lets through and the handler refuses once the owner is resolved: the
// "USAGE:" line (exit status 2) of an empty op list, a tunnel direction other than exactly
// "send" or "recv", or a send with neither text nor file; none when the action is whole.
std::optional<std::string> shell_usage_error(const ShellCmd& cmd);

}  // namespace qiv::cli
