/*
 * Declares the `qiv subnet` command family and turns a parsed command line into the typed record
 * of one subcommand. subnet_command is pure data: names, help texts and arguments. subnet_record
 * receives the matches, picks the branch by the subcommand's name and reads the values by argument
 * id. The two halves are tied together by those strings alone, so a name or id changed in one must
 * be changed in the other. Nothing here carries a command out: elevation, prompts and defaults
 * described in the help texts are left to the code that receives the record.
 */
#include "qiv/subnet/subnet_cmd.h"

#include "qiv/cli/fields.h"

namespace qiv::cli {
namespace {

// The subnet name shared by seven subcommands. The required flag must agree with how subnet_record
// reads it: create, leave, detach and attach pass true and are read with text, while status,
// show-code and join pass false and are read with optional_text. The help is a view and is not
// copied, so pass text that outlives the command tree, as the string literals below do.
Arg name_arg(bool required, std::string_view help) {
  return {.id = "name", .value_name = "NAME", .required = required, .help = help};
}

// Shared by detach and attach, so that the switch reads the same in both directions. It takes no
// value, and subnet_record reads it with flag("save").
Arg save_arg() {
  return {.id = "save",
          .long_name = "save",
          .kind = Kind::Flag,
          .help = "Also persist as the startup default (survives daemon restarts)"};
}

}  // namespace

// Builds the whole tree anew on each call. An id need be unique only within its subcommand:
// "nodes" is a switch under status but the list of targets under revoke, and subnet_record tells
// them apart by looking at the subcommand's name first. An argument without a long_name, such as
// "name" or "body", is given by position; the id is the key for reading the value, which is why
// --force-rotate-seed is looked up as force_rotate_seed.
Command subnet_command() {
  // C++ takes designated initializers only in the order the members are declared, so a field added
  // to an entry must go in its declared place. Members left out keep their defaults.
  return {
      .name = "subnet",
      .about = "Subnet membership: status, create, show-code",
      .long_about = "A subnet is a private group of paired machines — your agents reach each other across "
                    "every member node. Bare `qiv subnet` shows the membership status view.",
      .subcommands =
          {
              {.name = "status",
               .about = "Show subnet membership: name, paired nodes, endpoints",
               .long_about = "Never prints seeds, epochs, or pairing codes. Bare `qiv subnet` is the same view.",
               .args = {name_arg(false, "Limit to one subnet (all member subnets otherwise)"),
                        {.id = "nodes",
                         .long_name = "nodes",
                         .kind = Kind::Flag,
                         .help = "Per-node rows: label, online/offline, [online endpoints/total]"}}},
              {.name = "create",
               .about = "Mint a fresh subnet and print its joining material",
               .long_about = "This node becomes the sole seed-holder. Prints the current 6-digit code, the "
                             "`otpauth://` provisioning URI, and a terminal QR of it. Gated behind OS elevation "
                             "(the seed-reveal path).",
               .args = {name_arg(true, "The new subnet's name")}},
              {.name = "show-code",
               .about = "Show a subnet's current 6-digit pairing code (+ URI and QR)",
               .long_about = "The re-provisioning surface: prints the same joining material as `create` — "
                             "current code, `otpauth://` URI, terminal QR, expiry. Gated behind OS elevation (or "
                             "read the code from your authenticator app). With no name the node's sole subnet "
                             "is used; if it holds several, the name is required (never guessed).",
               .args = {name_arg(false, "Which subnet's code to show. Required only when the node holds several")}},
              {.name = "join",
               .about = "Pair this machine into an existing subnet (guided)",
               .long_about = "Finds a member machine over LAN + relay rendezvous and runs the code-authenticated "
                             "pairing ceremony against it. Prompts for the name and code when omitted "
                             "(interactive terminals). Gated behind OS elevation — joining enrolls this whole "
                             "machine.",
               .args = {name_arg(false, "The subnet to join (as named on the member machine)"),
                        {.id = "code",
                         .long_name = "code",
                         .value_name = "CODE",
                         .help = "The current 6-digit code (`qiv subnet show-code` on a member machine, or your "
                                 "authenticator app)"}}},
              {.name = "leave",
               .about = "Exit a subnet: drop its membership and trust material from this node",
               .long_about = "Removes the subnet's seed, its trust rows, its serve-state, and its registry "
                             "snapshot here. Gated behind OS elevation (membership exit destroys trust "
                             "material). The remaining members still hold the old seed — rotate it there if "
                             "this machine should not rejoin.",
               .args = {name_arg(true, "The held subnet to leave")}},
              {.name = "prune",
               .about = "Remove a dead node identity's trust rows (and registry rows)",
               .long_about = "The cleanup verb for a machine that re-paired under a new identity or is gone for "
                             "good: its stale trust rows cost a dial every pump tick. Takes a full pubkey hex, an "
                             "unambiguous prefix, or a node label. Gated behind OS elevation (trust mutation).",
               .args = {{.id = "node",
                         .value_name = "NODE",
                         .required = true,
                         .help = "The dead identity: pubkey hex, unambiguous prefix, or label"}}},
              {.name = "revoke",
               .about = "Revoke node(s) fleet-wide and rotate the subnet seed",
               .long_about = "The real revocation (vs `prune`'s local cleanup): writes a PROPAGATING roster "
                             "tombstone now — so every member drops the node within a roster round — then "
                             "schedules one seed rotation at the close of a coalescing window (default 1h); "
                             "further revokes in the window join the same rotation (one epoch bump). Benign "
                             "offliners auto-heal across the rotation (re-seed grace); the revoked node is "
                             "locked out and must re-pair. Each target is a pubkey hex, an unambiguous prefix, "
                             "or a label. Gated behind OS elevation.",
               .args = {{.id = "nodes",
                         .value_name = "NODES",
                         .arity = Arity::OneOrMore,
                         .required = true,
                         .help = "The identities to revoke: pubkey hex, unambiguous prefix, or label"},
                        {.id = "force_rotate_seed",
                         .long_name = "force-rotate-seed",
                         .kind = Kind::Flag,
                         .help = "Rotate the seed immediately instead of at the window's close — the "
                                 "compromised-node path (a benign offliner may then fall behind and must re-pair "
                                 "rather than re-seed)"}}},
              {.name = "detach",
               .about = "Stop serving a held subnet (the daemon keeps running)",
               .long_about = "The membership (seed) stays on disk, but this node neither advertises into nor "
                             "connects to the subnet — pairing responder, rendezvous meet, and registry gossip "
                             "all skip it. Takes effect within one pump cadence; `qiv subnet attach` reverses "
                             "it.",
               .args = {name_arg(true, "The held subnet to stop serving"), save_arg()}},
              {.name = "attach",
               .about = "Resume serving a detached subnet",
               .long_about = "Advertising + connecting restart within one pump cadence.",
               .args = {name_arg(true, "The held subnet to serve again"), save_arg()}},
              {.name = "notify",
               .about = "Issue a subnet-wide user notification",
               .long_about = "Produced into the replicated notification spool and first-fired at the user's "
                             "most-recently-active endpoint in that subnet. Body from the trailing arg, or stdin "
                             "when omitted. Targets the calling endpoint's HOME subnet unless `--target` names "
                             "another (M8 decision 25: no resolvable home + no `--target` = refuse).",
               .args = {{.id = "body",
                         .value_name = "BODY",
                         .help = "Notification body (read from stdin when omitted)"},
                        {.id = "target",
                         .long_name = "target",
                         .value_name = "TARGET",
                         .help = "Target subnet (defaults to the calling endpoint's home subnet)"},
                        {.id = "from",
                         .long_name = "from",
                         .value_name = "FROM",
                         .help = "Issuer endpoint id (auto-detected from session if omitted)"}}},
          },
  };
}

// Gives the record of the chosen subcommand, or an error when no branch knows the name. Branches
// that read through f finish with f.done; their fields are read while the record is built, so done
// runs after the last read. show-code, join and notify have only optional texts, take them
// straight from m and return the record directly.
Parsed<SubnetCmd> subnet_record(const Matches& m) {
  Fields f(m);
  const std::string& n = m.name;
  // The name may be absent, which the help describes as all member subnets. `status home --nodes`
  // gives the name "home" and nodes true; plain `status` gives no name and nodes false. An empty
  // subcommand name does not count as status here: it matches no branch and ends in the error at
  // the bottom.
  if (n == "status")
    return f.done<SubnetCmd>(subnet_cmd::Status{.name = f.optional_text("name"), .nodes = f.flag("nodes")});
  if (n == "create") return f.done<SubnetCmd>(subnet_cmd::Create{.name = f.text("name")});
  // A missing name is not refused here. The record carries the absence on, because whether the
  // node holds one subnet or several cannot be known from the command line.
  if (n == "show-code") return subnet_cmd::ShowCode{.name = m.optional_text("name")};
  // Both may be missing, which leaves room for the prompts the help promises. The code stays text:
  // a leading zero, as in 012345, survives, and its length and digits are not checked here.
  if (n == "join") return subnet_cmd::Join{.name = m.optional_text("name"), .code = m.optional_text("code")};
  if (n == "leave") return f.done<SubnetCmd>(subnet_cmd::Leave{.name = f.text("name")});
  // The node goes on as typed. Whether it is a pubkey, a prefix or a label is not decided here, so
  // an ambiguous prefix passes this point.
  if (n == "prune") return f.done<SubnetCmd>(subnet_cmd::Prune{.node = f.text("node")});
  // All targets travel in one record with a single switch for them together: `revoke a1 b2
  // --force-rotate-seed` gives the nodes a1 and b2 and force_rotate_seed true. Splitting them into
  // a record each would lose that they were asked for at once.
  if (n == "revoke")
    return f.done<SubnetCmd>(
        subnet_cmd::Revoke{.nodes = f.one_or_more("nodes"), .force_rotate_seed = f.flag("force_rotate_seed")});
  // Detach and attach carry the same two fields; only the record's type tells the directions
  // apart, so a handler must go by the type.
  if (n == "detach")
    return f.done<SubnetCmd>(subnet_cmd::Detach{.name = f.text("name"), .save = f.flag("save")});
  if (n == "attach")
    return f.done<SubnetCmd>(subnet_cmd::Attach{.name = f.text("name"), .save = f.flag("save")});
  // An absent body is the sign to read standard input, which does not happen here. It must stay
  // distinct from an empty body, so do not replace it by an empty string. Likewise an absent
  // target or from leaves the default to be found later from the calling session.
  if (n == "notify")
    return subnet_cmd::Notify{
        .body = m.optional_text("body"), .target = m.optional_text("target"), .from = m.optional_text("from")};
  // Each of the ten subcommands declared above has its branch, so this answers names from outside
  // the table. A subcommand added there without a branch here would be accepted by the table and
  // still end in this error.
  return std::unexpected(unknown_subcommand(n));
}

}  // namespace qiv::cli
