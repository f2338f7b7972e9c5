/*
 * Describes the `daemon` family as a Command tree and turns a parsed subcommand into its typed
 * record. daemon_command supplies the names, help texts, arg ids and defaults; once arguments have
 * been matched against that tree, daemon_record picks the DaemonCmd alternative by the matched
 * name and fills it from the arg ids. The two functions are tied only by strings, so a subcommand
 * name or an id changed in one must change in the other.
 */
#include "qiv/daemon/daemon_cmd.h"

#include "qiv/cli/fields.h"

namespace qiv::cli {

// An arg's id is what daemon_record looks up, while its long_name is what gets typed:
// `--start-reason crash` is read back under "start_reason". The subcommands keep the order of
// DaemonCmd's alternatives.
Command daemon_command() {
  return {
      .name = "daemon",
      .about = "The per-machine daemon: run, stop, or read node status",
      .long_about = "Bare `qiv daemon` renders the node status view — daemon state, member subnets, local "
                    "endpoints (M8 decision 25).",
      .subcommands =
          {
              {.name = "run",
               .about = "Run the per-machine daemon in the FOREGROUND — this process IS the daemon, blocking "
                        "until signalled (the service unit's ExecStart, or manual debugging). Never detaches; "
                        "for a background daemon use `start`",
               .args = {{.id = "detached",
                         .long_name = "detached",
                         .kind = Kind::Flag,
                         .hidden = true,
                         .help = "Hidden (REQ-HAZARD-WMI-DAEMON-WINDOW): set by the auto-start LADDER on every "
                                 "rung so the broker FreeConsole()s its own console at startup (the WMI/schtasks "
                                 "`start /b` rungs otherwise allocate a conhost window). Absent on a human-typed "
                                 "`qiv daemon run` → foreground console preserved"}}},
              {.name = "start",
               .about = "Ensure the daemon is up in the background (idempotent, service-aware): a registered OS "
                        "service is driven via its manager, else a detached daemon is spawned. Non-blocking"},
              {.name = "stop",
               .about = "Stop the daemon (service-aware: a managed service is stopped via its manager so it "
                        "does not auto-restart-fight; else a graceful IPC stop)"},
              {.name = "status",
               .about = "Node status: daemon state, member subnets, local endpoints (the bare `qiv daemon` "
                        "view)"},
              {.name = "brain",
               .about = "Hidden (ADR-0018 D1): the brain child process. The broker (`daemon run`) spawns + "
                        "supervises this; it connects to the broker over the local IPC, signals ready, and "
                        "idles. Not for direct user invocation",
               .long_about = "The broker stamps `--generation`/`--start-reason` at spawn (ADR-0018 V2 generation "
                             "custody + the Q4 update-vs-crash discriminator). Both are **defaulted** so an "
                             "older broker that spawns this brain with the bare old argv still parses "
                             "(generation 0 / `cold`) — the new-brain × old-broker N-1 steady state (KH-2.3 "
                             "handoff-argv-compat).",
               .hidden = true,
               .args = {{.id = "generation",
                         .long_name = "generation",
                         .value_name = "GENERATION",
                         .kind = Kind::U64,
                         .default_value = "0",
                         .help = "Broker-owned generation counter for this brain instance (KH-2.4)"},
                        {.id = "start_reason",
                         .long_name = "start-reason",
                         .value_name = "START_REASON",
                         .default_value = "cold",
                         .help = "Why the broker spawned this brain: `cold` | `crash` | `update` (parsed "
                                 "leniently — an unknown value defaults to `cold`)"}}},
          },
  };
}

// The choice rests on m.name alone, so passing the level of `daemon` itself would match no branch
// and end in the unknown-subcommand error.
Parsed<DaemonCmd> daemon_record(const Matches& m) {
  Fields f(m);
  const std::string& n = m.name;
  if (n == "run") return f.done<DaemonCmd>(daemon_cmd::Run{.detached = f.flag("detached")});
  // Start, Stop and Status declare no args in the tree, so there is nothing to read through `f`
  // and the empty record is returned directly.
  if (n == "start") return daemon_cmd::Start{};
  if (n == "stop") return daemon_cmd::Stop{};
  if (n == "status") return daemon_cmd::Status{};
  // The reason is not checked here: `--start-reason foo` is stored as "foo", and
  // brain_start_reason turns it into "cold" when the brain runs.
  if (n == "brain")
    return f.done<DaemonCmd>(
        daemon_cmd::Brain{.generation = f.u64("generation"), .start_reason = f.text("start_reason")});
  // Reached by a name that no branch above handles, so a subcommand added to daemon_command needs
  // its branch here too.
  return std::unexpected(unknown_subcommand(n));
}

}  // namespace qiv::cli
