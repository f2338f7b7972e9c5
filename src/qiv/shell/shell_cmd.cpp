/*
 * Declares the argument tree of the `shell` family, turns the matches of one subcommand into a
 * typed ShellCmd, and tests the few shapes the tree cannot refuse. Tree and conversion meet only
 * through strings: the subcommand names and argument ids written in shell_command are the keys
 * shell_record looks up, so the two must change together. The finished record then goes to
 * shell_usage_error, which checks its shape, and to shell_owner, which reads the owner out of
 * whichever action the variant holds.
 */
#include "qiv/shell/shell_cmd.h"

#include <fmt/format.h>

#include "qiv/cli/fields.h"

namespace qiv::cli {
namespace {

// Marked required, so shell_record can read `shell_ref` into a plain string.
Arg ref_arg(std::string_view help = "Canonical id or alias") {
  return {.id = "shell_ref", .value_name = "SHELL_REF", .required = true, .help = help};
}

// Not marked required: the record keeps the owner as an optional, and an absent one is settled
// later by the handler.
Arg owner_arg(std::string_view help = {}) {
  return {.id = "owner", .long_name = "owner", .value_name = "OWNER", .help = help};
}

}  // namespace

// A new subcommand here also needs an alternative in ShellCmd and a branch in shell_record. Three
// shapes pass the tree and are left to shell_usage_error: `cmd` without an op, `send` with neither
// text nor file, and a `direction` of any wording. The op of `cmd` takes the rest of the words, so
// it has to stand after the reference.
Command shell_command() {
  return {
      .name = "shell",
      .about = "Shell instances: mint, list, drive, tear down owned surfaces",
      .long_about = "The driven surfaces this agent owns. `spawn` MINTS a new instance identity (`<adapter>-<n>`) "
                    "— it is not the online switch; bringing an existing offline instance back is `relink` / "
                    "`persistent` / wake.",
      .subcommand_required = true,
      .subcommands =
          {
              {.name = "spawn",
               .about = "Mint a NEW shell instance of a registered `kind=\"shell\"` adapter: canonical id "
                        "`<adapter>-<n>` (smallest free n; teardown frees slots), starting offline (the launch + "
                        "bind handshake brings it online)",
               .args = {{.id = "adapter",
                         .value_name = "ADAPTER",
                         .required = true,
                         .help = "The providing shell adapter (must be registered + active)"},
                        {.id = "alias",
                         .long_name = "alias",
                         .value_name = "ALIAS",
                         .help = "Optional owner-unique friendly label (interchangeable with the canonical id "
                                 "for addressing; never obscures the adapter)"},
                        owner_arg("Owning endpoint id (auto-detected from session if omitted)")}},
              {.name = "list",
               .about = "List this owner's instances: canonical id, alias, adapter, status",
               .args = {owner_arg()}},
              {.name = "teardown",
               .about = "Destroy an instance (perch removed; mint slot + alias freed)",
               .args = {ref_arg(), owner_arg()}},
              {.name = "rename",
               .about = "Set/replace an instance's alias (owner-unique)",
               .args = {ref_arg("Canonical id or current alias"),
                        {.id = "alias", .value_name = "ALIAS", .required = true, .help = "The new alias"},
                        owner_arg()}},
              {.name = "cmd",
               .about = "Drive the shell with a typed capability command (the durable command channel): the op + "
                        "positional args are vocabulary-checked against the manifest's `[shell.capabilities]`, "
                        "spooled on the shell perch, and drained by the manifest's `command_receipt` mode (relay "
                        "/ stdin)",
               .args = {ref_arg(),
                        {.id = "op",
                         .value_name = "OP",
                         .arity = Arity::Rest,
                         .help = "The capability op + args (vocabulary-checked against the manifest); `--owner` "
                                 "after them is still the option: put `--` before an arg spelt like it"},
                        owner_arg()}},
              {.name = "drive",
               .about = "Drive the shell with a typed, EPHEMERAL control payload: the owner→shell mirror of "
                        "sensory. The drive-type is vocabulary-checked against `[shell.drive]`, held in a single "
                        "latest-wins in-memory slot on the daemon, and drained by the shell's `api drive-poll "
                        "--link`. NEVER spooled — an offline shell drops the payload with a diagnostic (control "
                        "is live-or-drop, never replayed)",
               .args = {ref_arg(),
                        {.id = "drive_type",
                         .long_name = "type",
                         .value_name = "DRIVE_TYPE",
                         .required = true,
                         .help = "The drive payload type (vocabulary-checked against `[shell.drive]`)"},
                        {.id = "payload",
                         .value_name = "PAYLOAD",
                         .required = true,
                         .help = "The opaque control payload (descriptive text / encoded blob reference)"},
                        owner_arg()}},
              {.name = "tunnel",
               .about = "Use the shell's opaque byte TUNNEL: a held, reliable-ordered QUIC stream the channel "
                        "taxonomy never reinterprets (first consumer: USB/IP URB traffic). `send` pipes raw stdin "
                        "bytes into the tunnel; `recv` drains buffered bytes to stdout. The shell opts in via "
                        "`[shell.tunnel]`; the tunnel lives for the link (a link-break closes it). Poll-drained "
                        "at the surface",
               .args = {ref_arg(),
                        {.id = "direction",
                         .value_name = "DIRECTION",
                         .required = true,
                         .help = "`send` (raw stdin → tunnel) or `recv` (tunnel → raw stdout)"},
                        owner_arg()}},
              {.name = "send",
               .about = "Send a text and/or file payload down the durable 2-way text+file channel (agent→shell; "
                        "the shell answers via ordinary `qiv send`). File transfers are progress-queryable by "
                        "xfer id",
               .args = {ref_arg(),
                        {.id = "text", .value_name = "TEXT", .help = "The text payload"},
                        {.id = "file",
                         .long_name = "file",
                         .value_name = "FILE",
                         .kind = Kind::Path,
                         .help = "A file to transfer to the shell"},
                        owner_arg()}},
              {.name = "relink",
               .about = "Bring an existing offline (persistent) instance back online: re-spawns the binary with a "
                        "fresh link token; the perch onlines at its bind",
               .args = {ref_arg(), owner_arg()}},
          },
  };
}

// Picks the action by the subcommand's name. The reads give plain values, so a branch with
// required fields passes its finished record through `f.done`, which yields the Parsed result; a
// call's arguments are evaluated first, so every read of the branch is over by then. Values are
// taken as given: alias syntax, adapter and direction are not tested here.
Parsed<ShellCmd> shell_record(const Matches& m) {
  namespace s = shell_cmd;
  Fields f(m);
  const std::string& n = m.name;
  // Read once for all branches, since every action carries the same optional owner.
  auto owner = m.optional_text("owner");
  if (n == "spawn")
    return f.done<ShellCmd>(s::Spawn{.adapter = f.text("adapter"), .alias = f.optional_text("alias"), .owner = owner});
  // With no required field to read, the record needs no `f.done`.
  if (n == "list") return s::List{.owner = owner};
  if (n == "teardown") return f.done<ShellCmd>(s::Teardown{.shell_ref = f.text("shell_ref"), .owner = owner});
  if (n == "rename")
    return f.done<ShellCmd>(s::Rename{.shell_ref = f.text("shell_ref"), .alias = f.text("alias"), .owner = owner});
  // `shell cmd term-1` still makes a record, with shell_ref "term-1" and an empty `op`;
  // shell_usage_error turns that into the usage line.
  if (n == "cmd")
    return f.done<ShellCmd>(s::Cmd{.shell_ref = f.text("shell_ref"), .op = f.texts("op"), .owner = owner});
  if (n == "drive")
    return f.done<ShellCmd>(s::Drive{.shell_ref = f.text("shell_ref"),
                                     .drive_type = f.text("drive_type"),
                                     .payload = f.text("payload"),
                                     .owner = owner});
  if (n == "tunnel")
    return f.done<ShellCmd>(
        s::Tunnel{.shell_ref = f.text("shell_ref"), .direction = f.text("direction"), .owner = owner});
  if (n == "send")
    return f.done<ShellCmd>(s::Send{.shell_ref = f.text("shell_ref"),
                                    .text = f.optional_text("text"),
                                    .file = f.optional_path("file"),
                                    .owner = owner});
  if (n == "relink") return f.done<ShellCmd>(s::Relink{.shell_ref = f.text("shell_ref"), .owner = owner});
  // All nine names of the tree have a branch above, so this answers a name the tree does not
  // declare, or one added there without a branch here.
  return std::unexpected(unknown_subcommand(n));
}

// The result refers into `cmd`: it is valid only while that variant lives and keeps its current
// action, so it must not be kept from a temporary.
const std::optional<std::string>& shell_owner(const ShellCmd& cmd) {
  // The return type is spelled out because a deduced one would copy the optional and leave the
  // outer reference dangling. The visit compiles only while every alternative has an `owner`.
  return std::visit([](const auto& action) -> const std::optional<std::string>& { return action.owner; }, cmd);
}

// The variant holds one action, so at most one of these tests can apply; get_if gives null for the
// others.
std::optional<std::string> shell_usage_error(const ShellCmd& cmd) {
  if (const auto* c = std::get_if<shell_cmd::Cmd>(&cmd); c && c->op.empty())
    return "USAGE: shell cmd <ref> <op> [args…]";
  // The match is exact and case-sensitive: `Send` is refused with "(got 'Send')", while `send` and
  // `recv` pass.
  if (const auto* t = std::get_if<shell_cmd::Tunnel>(&cmd); t && t->direction != "send" && t->direction != "recv")
    return fmt::format("USAGE: shell tunnel <ref> <send|recv> (got '{}')", t->direction);
  // Tests presence, not content: a text set to the empty string counts as given, and a path is not
  // checked for an existing file.
  if (const auto* s = std::get_if<shell_cmd::Send>(&cmd); s && !s->text && !s->file)
    return "USAGE: shell send <ref> [text] [--file <path>]";
  return std::nullopt;
}

}  // namespace qiv::cli
