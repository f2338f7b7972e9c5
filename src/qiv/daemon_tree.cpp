/*
 * Builds the command tree of the `daemon` family and turns a matched subcommand into one of the
 * DaemonCmd records. The two halves are tied together by plain strings: the name of a Command and
 * the id of an Arg must be spelled the same in daemon_command and daemon_record. A value that
 * cannot be read comes back as an error in place of a record. The brain's start reason travels as
 * raw text and gets its meaning from brain_start_reason.
 */
#include "qiv/daemon_tree.h"

namespace qiv::cli {

Command daemon_command() {
  // `hidden` keeps the flag out of sight, but it is still parsed and ends up in
  // DaemonRun::detached.
  Command run{
      .name = "run",
      .about = "Run the per-machine daemon in the FOREGROUND — this process IS the daemon, blocking until "
               "signalled (the service unit's ExecStart, or manual debugging). Never detaches; for a background "
               "daemon use `start`",
      .args = {Arg{.id = "detached",
                   .long_name = "detached",
                   .kind = Kind::Flag,
                   .hidden = true,
                   .help = "Hidden (REQ-HAZARD-WMI-DAEMON-WINDOW): set by the auto-start LADDER on every rung so the "
                           "broker FreeConsole()s its own console at startup (the WMI/schtasks `start /b` rungs "
                           "otherwise allocate a conhost window). Absent on a human-typed `qiv daemon run` → "
                           "foreground console preserved"}}};
  Command start{.name = "start",
                .about = "Ensure the daemon is up in the background (idempotent, service-aware): a registered OS "
                         "service is driven via its manager, else a detached daemon is spawned. Non-blocking"};
  Command stop{.name = "stop",
               .about = "Stop the daemon (service-aware: a managed service is stopped via its manager so it does "
                        "not auto-restart-fight; else a graceful IPC stop)"};
  Command status{.name = "status",
                 .about = "Node status: daemon state, member subnets, local endpoints (the bare `qiv daemon` view)"};
  // The defaults are text and are read like given values: with no options, "0" goes through u64
  // and becomes generation 0. DaemonBrain repeats both defaults in the header, so change them
  // together.
  Command brain{
      .name = "brain",
      .about = "Hidden (ADR-0018 D1): the brain child process. The broker (`daemon run`) spawns + supervises this; "
               "it connects to the broker over the local IPC, signals ready, and idles. Not for direct user "
               "invocation",
      .long_about = "The broker stamps `--generation`/`--start-reason` at spawn (ADR-0018 V2 generation custody + "
                    "the Q4 update-vs-crash discriminator). Both are **defaulted** so an older broker that spawns "
                    "this brain with the bare old argv still parses (generation 0 / `cold`) — the new-brain × "
                    "old-broker N-1 steady state (KH-2.3 handoff-argv-compat).",
      .hidden = true,
      .args = {Arg{.id = "generation",
                   .long_name = "generation",
                   .value_name = "GENERATION",
                   .kind = Kind::U64,
                   .default_value = "0",
                   .help = "Broker-owned generation counter for this brain instance (KH-2.4)"},
               Arg{.id = "start_reason",
                   .long_name = "start-reason",
                   .value_name = "START_REASON",
                   .kind = Kind::Text,
                   .default_value = "cold",
                   .help = "Why the broker spawned this brain: `cold` | `crash` | `update` (parsed leniently — an "
                           "unknown value defaults to `cold`)"}}};
  return Command{.name = "daemon",
                 .about = "The per-machine daemon: run, stop, or read node status",
                 .long_about = "Bare `qiv daemon` renders the node status view — daemon state, member subnets, "
                               "local endpoints (M8 decision 25).",
                 .subcommands = {std::move(run), std::move(start), std::move(stop), std::move(status),
                                 std::move(brain)}};
}

Parsed<DaemonCmd> daemon_record(const Matches& m) {
  if (m.name == "run") {
    auto detached = m.flag("detached");
    if (!detached) return std::unexpected(detached.error());
    return DaemonRun{*detached};
  }
  if (m.name == "start") return DaemonStart{};
  if (m.name == "stop") return DaemonStop{};
  if (m.name == "status") return DaemonStatus{};
  // The reason is not checked here: `--generation 7 --start-reason restart` gives DaemonBrain{7,
  // "restart"}, which brain_start_reason reads as "cold". Generation is read first, so its error
  // wins when both reads fail.
  if (m.name == "brain") {
    auto generation = m.u64("generation");
    if (!generation) return std::unexpected(generation.error());
    auto reason = m.text("start_reason");
    if (!reason) return std::unexpected(reason.error());
    return DaemonBrain{*generation, std::move(*reason)};
  }
  // Reached when a subcommand is added to daemon_command without a branch above.
  return std::unexpected(unknown_subcommand(m.name));
}

// The match is exact, so "Crash" reads as "cold". A recognised reason is returned as a view into
// the caller's text, which must outlive the result; "cold" is a literal.
std::string_view brain_start_reason(std::string_view given) {
  if (given == "crash" || given == "update") return given;
  return "cold";
}

}  // namespace qiv::cli
