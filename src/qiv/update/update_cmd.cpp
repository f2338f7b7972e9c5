/*
 * Declares the command tree for the update family and turns a finished parse of it into a typed
 * action. The parser works from the tree that update_command returns; update_record then reads the
 * resulting Matches and picks the matching alternative of UpdateCmd. The two halves are tied
 * together by plain strings, so a renamed subcommand or argument id has to change in both.
 */
#include "qiv/update/update_cmd.h"

#include "qiv/cli/fields.h"

namespace qiv::cli {

// The ids "channel", "tag" and "node" are the keys update_record looks up, while long_name and
// value_name concern the command line and its help.
Command update_command() {
  return {
      .name = "update",
      .about = "Self-update operations",
      .long_about = "`apply` is the explicit ack named by the update-consent notification; it re-verifies the "
                    "staged release before touching the live daemon.",
      .subcommand_required = true,
      .subcommands =
          {
              {.name = "apply", .about = "Apply the staged, verified self-update now"},
              {.name = "fetch",
               .about = "Fetch the latest signed release from the GitHub origin and stage it (then `qiv update "
                        "apply`). Bootstraps a node with no peer to pull from",
               .args = {{.id = "channel",
                         .long_name = "channel",
                         .value_name = "CHANNEL",
                         .help = "Accept a release on this channel instead of the node's pin (e.g. `beta`). "
                                 "Default: the node's pinned channel"},
                        {.id = "tag",
                         .long_name = "tag",
                         .value_name = "TAG",
                         .help = "Fetch a specific release tag (e.g. `v0.3.1`) instead of the latest"}}},
              {.name = "status",
               .about = "Show the update status of this node and of every member node, each asked over the mesh "
                        "(or only NODE): pinned channel, staged and applied release, last outcome",
               .args = {{.id = "node",
                         .value_name = "NODE",
                         .help = "One member node: pubkey hex, unambiguous prefix, or label"}}},
          },
  };
}

// A subcommand declared above but given no branch here parses and then ends in the
// unknown_subcommand error.
Parsed<UpdateCmd> update_record(const Matches& m) {
  if (m.name == "apply") return update_cmd::Apply{};
  if (m.name == "fetch")
    return update_cmd::Fetch{.channel = m.optional_text("channel"), .tag = m.optional_text("tag")};
  if (m.name == "status") return update_cmd::Status{.node = m.optional_text("node")};
  return std::unexpected(unknown_subcommand(m.name));
}

}  // namespace qiv::cli
