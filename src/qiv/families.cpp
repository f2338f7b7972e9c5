#include "qiv/families.h"

namespace qiv::cli {
namespace {

// An empty slot: the family's about texts, a required action and no actions yet.
Command slot(std::string_view name, std::string_view about, std::string_view long_about) {
  return Command{.name = name, .about = about, .long_about = long_about, .subcommand_required = true};
}

template <class T>
Parsed<T> no_actions(const Matches& m) {
  return std::unexpected(unknown_subcommand(m.name));
}

}  // namespace

// `subnet`, `endpoint` and `daemon` take an optional action (the bare verb is their view)
// once their trees are declared; as empty slots they refuse like the others.
Command subnet_command() {
  return slot("subnet", "Subnet membership: status, create, show-code",
              "A subnet is a private group of paired machines — your agents reach each other across "
              "every member node. Bare `qiv subnet` shows the membership status view.");
}

Command endpoint_command() {
  return slot("endpoint", "Endpoint operations: list, lifecycle, fork, digest, access",
              "The noun home for per-endpoint verbs (M8 decision 1). Bare `qiv endpoint` renders the "
              "merged listing — every member subnet's endpoints grouped by subnet, this session's own "
              "endpoint pinned distinctly at the top.");
}

Command grant_command() {
  return slot("grant", "Consent grant store: gated capabilities held on this node",
              "Default-deny (the access whitelist's opposite polarity). An ungranted ask escalates "
              "interactively; `add` is the durable allow-always answer.");
}

Command adapter_command() {
  return slot("adapter", "Adapter registration: what this node can drive/launch",
              "The node-local registered set (one command for harness and shell adapters). Feeds "
              "creation-time adapter selection, shell discovery, and the self-update ripple.");
}

Command shell_command() {
  return slot("shell", "Shell instances: mint, list, drive, tear down owned surfaces",
              "The driven surfaces this agent owns. `spawn` MINTS a new instance identity "
              "(`<adapter>-<n>`) — it is not the online switch; bringing an existing offline instance "
              "back is `relink` / `persistent` / wake.");
}

Command notif_command() {
  return slot("notif", "Inspect and acknowledge notifications",
              "Dismissal is the explicit ack — it latches and replicates subnet-wide.");
}

Command update_command() {
  return slot("update", "Self-update operations",
              "`apply` is the explicit ack named by the update-consent notification; it re-verifies the "
              "staged release before touching the live daemon.");
}

Command daemon_command() {
  return slot("daemon", "The per-machine daemon: run, stop, or read node status",
              "Bare `qiv daemon` renders the node status view — daemon state, member subnets, local "
              "endpoints (M8 decision 25).");
}

Parsed<SubnetCmd> subnet_record(const Matches& m) { return no_actions<SubnetCmd>(m); }
Parsed<EndpointCmd> endpoint_record(const Matches& m) { return no_actions<EndpointCmd>(m); }
Parsed<GrantCmd> grant_record(const Matches& m) { return no_actions<GrantCmd>(m); }
Parsed<AdapterCmd> adapter_record(const Matches& m) { return no_actions<AdapterCmd>(m); }
Parsed<ShellCmd> shell_record(const Matches& m) { return no_actions<ShellCmd>(m); }
Parsed<NotifCmd> notif_record(const Matches& m) { return no_actions<NotifCmd>(m); }
Parsed<UpdateCmd> update_record(const Matches& m) { return no_actions<UpdateCmd>(m); }
Parsed<DaemonCmd> daemon_record(const Matches& m) { return no_actions<DaemonCmd>(m); }

}  // namespace qiv::cli
