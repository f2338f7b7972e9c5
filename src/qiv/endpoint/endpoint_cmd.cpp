/*
 * Declares the `endpoint` command tree and converts what was matched against it into typed
 * EndpointCmd records. endpoint_command describes the verbs, with access and description built by
 * their own functions because they have verbs of their own; endpoint_record follows the same
 * shape, handing those two to access_record and description_record. Tree and records meet through
 * strings: a verb's name and an argument's id must be spelled alike on both sides, and the
 * compiler does not check it. Nothing here touches an endpoint; the records carry the request as
 * typed, and rules that need the node's state are left to the handlers.
 */
#include "qiv/endpoint/endpoint_cmd.h"

#include "qiv/cli/fields.h"

namespace qiv::cli {
namespace {

// Shared by suspend and wake, the two verbs whose id may name a peer's endpoint. The verbs that
// work on this node alone word their own help or use kLocalIdHelp.
constexpr std::string_view kQualifiedIdHelp = "The endpoint id (qualified `id@node` reaches a paired peer)";
constexpr std::string_view kLocalIdHelp = "Which local endpoint (auto-detected from the session if omitted)";

// A positional id: it has no long_name, unlike the `--id` option that run, role and `description
// set` spell out in full. Both kinds use the key "id", so the record code reads them the same way.
// The designators here must keep the order in which Arg declares its members, or the code does not
// compile.
Arg id_arg(bool required, std::string_view help) {
  return {.id = "id", .value_name = "ID", .required = required, .help = help};
}

// The id doubles as the long option name, so this helper fits flags whose key and spelling are
// equal. `--delete-source` is written out by hand because its key is delete_source, with an
// underscore. Conflicts are given as ids of other arguments of the same command: in `run`, start,
// attach and view each list the other two, while the clash of create with resume is declared on
// create alone. Callers pass literals, which outlive whatever keeps the views; a temporary string
// would not.
Arg flag_arg(std::string_view id, std::string_view help, std::vector<std::string_view> conflicts = {}) {
  return {.id = id, .long_name = id, .kind = Kind::Flag, .conflicts = std::move(conflicts), .help = help};
}

// Used by the access verbs, where the positional is keyed "endpoint" and not "id". `list` passes
// false, so leaving the endpoint out there is valid and means no filter.
Arg endpoint_arg(bool required, std::string_view help = {}) {
  return {.id = "endpoint", .value_name = "ENDPOINT", .required = required, .help = help};
}

// A verb is mandatory here, unlike in description_command, since there is no bare view to fall
// back on. endpoint_record makes the same demand when it finds no nested verb, so relaxing
// subcommand_required means changing that branch too. Note that revoke does not undo allow: after
// `allow e A` and `revoke e A` the restriction on e remains with no node in it, and it takes `open
// e` to lift it.
Command access_command() {
  return {
      .name = "access",
      .about = "Endpoint access whitelist for unsolicited off-node inbound",
      .long_about = "Controls which origin nodes may send an endpoint unsolicited off-node inbound. Absent entry "
                    "= open; `allow` flips the endpoint to restricted; revoking the last node leaves it locked "
                    "down; `open` deletes the restriction.",
      .subcommand_required = true,
      .subcommands =
          {
              {.name = "allow",
               .about = "Whitelist a node for an endpoint (creates the restriction if absent)",
               .args = {endpoint_arg(true, "The endpoint to restrict"),
                        {.id = "node",
                         .value_name = "NODE",
                         .required = true,
                         .help = "The origin node's pubkey hex (as shown by `qiv endpoint list` / pairing)"}}},
              {.name = "revoke",
               .about = "Remove a node from an endpoint's whitelist. Never widens: revoking the last node "
                        "leaves the endpoint locked down (all unsolicited refused)",
               .args = {endpoint_arg(true), {.id = "node", .value_name = "NODE", .required = true}}},
              {.name = "open",
               .about = "Delete an endpoint's restriction entirely — back to default-open",
               .args = {endpoint_arg(true)}},
              {.name = "list", .about = "List restrictions (all endpoints, or one)", .args = {endpoint_arg(false)}},
          },
  };
}

// subcommand_required is left unset because bare `description` is a valid request; endpoint_record
// turns it into a Description without an action. The two verbs take the endpoint id differently:
// `set` has its positional taken by the text and needs `--id`, while `show` takes the id as its
// positional.
Command description_command() {
  return {
      .name = "description",
      .about = "The endpoint's service-description blurb (ex-`resources`)",
      .long_about = "Bare `description` shows your own; `set` authors it. The cross-node projection over every "
                    "visible endpoint is `endpoint list --detail`.",
      .subcommands =
          {
              {.name = "set",
               .about = "Author this endpoint's blurb (the agent refines its own at runtime; an empty string "
                        "clears it back to the node-config seed)",
               .args = {{.id = "text", .value_name = "TEXT", .required = true, .help = "The blurb text (\"\" clears)"},
                        {.id = "id", .long_name = "id", .value_name = "ID", .help = kLocalIdHelp}}},
              {.name = "show",
               .about = "Show a local endpoint's authored blurb (the bare `description` view)",
               .args = {id_arg(false, "The local endpoint id (auto-detected if omitted)")}},
          },
  };
}

// Expects the Matches of the verb below `access`, not those of `access` itself. The fields inside
// the braces are read before done is called, from left to right, so done sees the outcome of those
// reads and decides between the record and an error. It also wraps the record in the AccessCmd
// variant.
Parsed<AccessCmd> access_record(const Matches& m) {
  Fields f(m);
  const std::string& n = m.name;
  if (n == "allow") return f.done<AccessCmd>(access_cmd::Allow{.endpoint = f.text("endpoint"), .node = f.text("node")});
  if (n == "revoke")
    return f.done<AccessCmd>(access_cmd::Revoke{.endpoint = f.text("endpoint"), .node = f.text("node")});
  if (n == "open") return f.done<AccessCmd>(access_cmd::Open{.endpoint = f.text("endpoint")});
  // The endpoint is optional, so this reads straight from the matches and has no required value
  // for done to check. An absent one stays distinct from a given one, which is how the handler can
  // tell all endpoints from a single one.
  if (n == "list") return access_cmd::List{.endpoint = m.optional_text("endpoint")};
  return std::unexpected(unknown_subcommand(n));
}

// Works like access_record, one level below `description`. The text of `set` is required and its
// id optional: `description set "runs builds"` yields that text with no id, and finding the
// endpoint from the session is left to the handler.
Parsed<DescriptionCmd> description_record(const Matches& m) {
  Fields f(m);
  if (m.name == "set")
    return f.done<DescriptionCmd>(description_cmd::Set{.text = f.text("text"), .id = f.optional_text("id")});
  // An absent id is passed on as absent, so `description show` asks for the same view as bare
  // `description`, though the two arrive as different records.
  if (m.name == "show") return description_cmd::Show{.id = m.optional_text("id")};
  return std::unexpected(unknown_subcommand(m.name));
}

}  // namespace

// The tree is built afresh on each call and returned by value. Long help texts are adjacent string
// literals, which the compiler joins with nothing between them, so the space at the end of a piece
// must survive an edit. Adding a verb takes an entry here and a branch in endpoint_record; with
// the entry alone, the verb parses and then ends in the unknown-subcommand error.
Command endpoint_command() {
  return {
      .name = "endpoint",
      .about = "Endpoint operations: list, lifecycle, fork, digest, access",
      .long_about = "The noun home for per-endpoint verbs (M8 decision 1). Bare `qiv endpoint` renders the merged "
                    "listing — every member subnet's endpoints grouped by subnet, this session's own endpoint "
                    "pinned distinctly at the top.",
      .subcommands =
          {
              {.name = "list",
               .about = "Merged endpoint listing (the bare `qiv endpoint` view)",
               .long_about = "Every member subnet's endpoints grouped by subnet, with this session's own endpoint "
                             "pinned at the top, AND this node's local perches merged in (so a just-online "
                             "endpoint not yet advertised still shows — `qiv whoami` is a thin alias and must see "
                             "its own perch). `--subnet` filters the subnet view to one subnet; `--detail` adds "
                             "each endpoint's description blurb (the resource-registry yellow-pages projection).",
               .args = {{.id = "subnet",
                         .long_name = "subnet",
                         .value_name = "SUBNET",
                         .help = "Limit the subnet view to one subnet"},
                        flag_arg("detail", "Add each endpoint's description blurb to the rows")}},
              {.name = "run",
               .about = "Bring up an qiv-hosted harness endpoint into a broker-held PTY",
               .long_about = "Spawns the adapter's `[session.self]` command into a broker-owned PTY (the harness "
                             "self-registers its perch on bind), then starts / attaches / views per the "
                             "terminal-action flag. The endpoint id rides argv so the harness binds to exactly "
                             "it. This is the non-interactive core (the interactive picker lands in a later "
                             "wave); the flags cover every terminal action so a `qiv-<id>` shortcut can bake a "
                             "fully non-interactive launch.",
               .args = {{.id = "adapter",
                         .long_name = "adapter",
                         .value_name = "ADAPTER",
                         .help = "The harness adapter to host: `<adapter>[:profile]` (must be a registered "
                                 "`kind=\"harness\"` adapter on this node). Omit (with --id) to launch the "
                                 "interactive picker"},
                        {.id = "id",
                         .long_name = "id",
                         .value_name = "ID",
                         .help = "The endpoint id to bring up (charset: alphanumeric, `-`, `_`). Omit (with "
                                 "--adapter) to launch the interactive picker"},
                        flag_arg("create",
                                 "Mint a fresh session (the default; explicit so a non-interactive shortcut can "
                                 "bake create-vs-resume). Conflicts with --resume",
                                 {"resume"}),
                        {.id = "resume",
                         .long_name = "resume",
                         .value_name = "RESUME",
                         .help = "Resume a prior session id instead of minting a fresh one"},
                        flag_arg("start", "Start the endpoint and return immediately (no attach)", {"attach", "view"}),
                        flag_arg("attach", "Attach a local terminal after bringup (the default action)",
                                 {"start", "view"}),
                        flag_arg("view", "Attach read-only after bringup (watch; forward no input)",
                                 {"start", "attach"})}},
              {.name = "fork",
               .about = "Fork an endpoint into another subnet as a NEW identity",
               .long_about = "Home subnets are immutable — fork is the cross-subnet move, never a re-home. Seeds "
                             "the fork with a one-time copy of the source's mind (live + project tiers); the two "
                             "diverge immediately (no ongoing sync). The source is untouched unless "
                             "--delete-source. Same-node only today (one node holds one perch per name, so a "
                             "local fork needs a new id).",
               .args = {{.id = "src",
                         .value_name = "SRC",
                         .required = true,
                         .help = "The source endpoint (must exist on this node)"},
                        {.id = "new_id",
                         .value_name = "NEW_ID",
                         .required = true,
                         .help = "The fork's id (must differ from the source on the same node)"},
                        {.id = "subnet",
                         .long_name = "subnet",
                         .value_name = "SUBNET",
                         .required = true,
                         .help = "The fork's home subnet — the target (must be a member)"},
                        {.id = "delete_source",
                         .long_name = "delete-source",
                         .kind = Kind::Flag,
                         .help = "Delete the source endpoint (perch + tracked mind) after the copy"}}},
              {.name = "suspend",
               .about = "Rest an endpoint cold (the suspend edge)",
               .long_about = "The resting state machine's suspend edge. From dormant — or straight from active, "
                             "in which case the final context save still fires first. Accepts a qualified "
                             "`id@node` to suspend an instance on a paired peer.",
               .args = {id_arg(true, kQualifiedIdHelp)}},
              {.name = "wake",
               .about = "Wake a resting endpoint in place",
               .long_about = "Re-activates the existing seat (state's already there — no fresh spawn), "
                             "resurfaces undismissed notifications, and requests an immediate context freshness "
                             "pull from trusted peers. Accepts a qualified `id@node` for an instance on a paired "
                             "peer.",
               .args = {id_arg(true, kQualifiedIdHelp)}},
              {.name = "shutdown",
               .about = "Gracefully shut down an agent's own endpoint",
               .long_about = "Soft-stops the listener, then the suspend edge — the final context save fires and "
                             "persistent shells cascade offline with it.",
               .args = {id_arg(false, "The endpoint id (defaults to the session's own perch)")}},
              {.name = "stop",
               .about = "Soft-stop a perch (spool preserved)",
               .long_about = "Removes the ready marker and unregisters the perch; the spool is preserved.",
               .args = {id_arg(true, "Perch id to stop")}},
              {.name = "rename",
               .about = "Rename an endpoint's logical id across its on-disk state",
               .long_about = "Rippled everywhere the id appears: the endpoint's perch dir, its nested "
                             "companion/worker perches, and every record naming it. Refuses while the perch is "
                             "live (stop it first).",
               .args = {{.id = "old_id",
                         .value_name = "OLD_ID",
                         .required = true,
                         .help = "The endpoint's current (bare) id"},
                        {.id = "new_id",
                         .value_name = "NEW_ID",
                         .required = true,
                         .help = "The new (bare) id — charset-validated; `:`/`@` are reserved"}}},
              {.name = "purge",
               .about = "Permanently remove an endpoint and every record keyed on it",
               .long_about = "Deletes the perch tree (including its nested companion/worker perches and shells), "
                             "the registry address, the endpoint's context branches, and its node-local trust "
                             "rows. Local only. Offline-only: refuses while the endpoint is online — stop it "
                             "first, or pass `--force` to stop-then-purge. Irreversible; confirms interactively "
                             "unless `--yes`.",
               .args = {id_arg(true, "The endpoint id to remove"),
                        flag_arg("yes", "Skip the interactive confirmation (for scripts / CI)"),
                        flag_arg("force", "Stop the endpoint first if it is online, then purge")}},
              {.name = "digest",
               .about = "Show a session's live activity buffer (session digest)",
               .long_about = "The at-a-glance \"what is this agent doing now\" view — a projection of the "
                             "endpoint's normalized session logs. Pulls a snapshot, or `--follow`s the "
                             "delta-stream. Local endpoints only.",
               .args = {id_arg(true, "The (local) endpoint id to read"),
                        flag_arg("follow", "Stream live changes instead of a one-shot snapshot (Ctrl-C to stop)"),
                        flag_arg("json", "Emit structured JSON instead of the human-glanceable render")}},
              access_command(),
              description_command(),
              {.name = "role",
               .about = "Show or set the endpoint's durable **role** — a broad statement of purpose stored in the "
                        "mind (`tracked/agents/<id>/live-role.md`), which replicates with the agent and renders "
                        "FIRST at start-transition context injection. Bare `role` prints the current role; "
                        "`--overwrite <file>` replaces it from a file. This is the **sole writer** of the role — "
                        "no automated path (reconcile / echo-commune / signoff) ever mutates it",
               .args = {{.id = "id", .long_name = "id", .value_name = "ID", .help = kLocalIdHelp},
                        {.id = "overwrite",
                         .long_name = "overwrite",
                         .value_name = "OVERWRITE",
                         .kind = Kind::Path,
                         .help = "Replace the role with the contents of <file> (the only writer)"}}},
          },
  };
}

// Takes the Matches of the verb below `endpoint`. Each branch names its record's fields
// explicitly, which matters because many of them share a type and a swap would compile unnoticed
// if they were given by position. Options left out are passed on as absent or false; defaults
// promised in the help texts are applied by the handlers.
Parsed<EndpointCmd> endpoint_record(const Matches& m) {
  namespace e = endpoint_cmd;
  // Reads from this verb's own matches. The nested verbs of access and description have separate
  // Matches, so their record functions make their own Fields.
  Fields f(m);
  const std::string& n = m.name;
  // dispatch default-constructs a List for bare `qiv endpoint` without coming through here, so a
  // field added to List needs a default that suits the bare view as well.
  if (n == "list")
    return f.done<EndpointCmd>(e::List{.subnet = f.optional_text("subnet"), .detail = f.flag("detail")});
  // adapter and id are optional because leaving out both asks for the picker; having just one of
  // them is not refused here. Nor is the default action filled in: `run --adapter a --id b` gives
  // create, start, attach and view all false and no resume, and the handler has to read that as a
  // fresh session with a terminal attached.
  if (n == "run")
    return f.done<EndpointCmd>(e::Run{.adapter = f.optional_text("adapter"),
                                      .id = f.optional_text("id"),
                                      .create = f.flag("create"),
                                      .resume = f.optional_text("resume"),
                                      .start = f.flag("start"),
                                      .attach = f.flag("attach"),
                                      .view = f.flag("view")});
  // Values are looked up by id, so the key is delete_source although the user types
  // --delete-source. That new_id differs from src, and that the subnet is one this node belongs
  // to, is not checked at this point.
  if (n == "fork")
    return f.done<EndpointCmd>(e::Fork{.src = f.text("src"),
                                       .new_id = f.text("new_id"),
                                       .subnet = f.text("subnet"),
                                       .delete_source = f.flag("delete_source")});
  // The id is handed on whole: `suspend a@b` yields the id "a@b", and splitting off the node is
  // the handler's work. The same holds for wake.
  if (n == "suspend") return f.done<EndpointCmd>(e::Suspend{.id = f.text("id")});
  if (n == "wake") return f.done<EndpointCmd>(e::Wake{.id = f.text("id")});
  // The one lifecycle verb that works without an id, since it defaults to the session's own perch.
  // The absence is kept in the record, so the handler can tell it from an id that was typed.
  if (n == "shutdown") return e::Shutdown{.id = m.optional_text("id")};
  // The id is required here, unlike for shutdown: stop does not fall back to the session's own
  // perch.
  if (n == "stop") return f.done<EndpointCmd>(e::Stop{.id = f.text("id")});
  // Both ids are passed as typed; the ban on `:` and `@` and the refusal for a live perch are not
  // applied here.
  if (n == "rename") return f.done<EndpointCmd>(e::Rename{.old_id = f.text("old_id"), .new_id = f.text("new_id")});
  // The two flags answer separate questions and do not imply each other: `purge x --force` leaves
  // yes false, so it permits stopping an online endpoint but does not waive the confirmation. A
  // script working on an endpoint that may be online needs both.
  if (n == "purge")
    return f.done<EndpointCmd>(e::Purge{.id = f.text("id"), .yes = f.flag("yes"), .force = f.flag("force")});
  // follow and json are independent and may be combined, as neither declares a conflict in the
  // tree.
  if (n == "digest")
    return f.done<EndpointCmd>(e::Digest{.id = f.text("id"), .follow = f.flag("follow"), .json = f.flag("json")});
  if (n == "access") {
    const Matches* verb = m.subcommand();
    // The tree already requires a verb, but the pointer is dereferenced on the next line, so this
    // keeps a null from getting there if the two ever disagree.
    if (!verb) return std::unexpected(missing_subcommand());
    auto action = access_record(*verb);
    // The error has to be wrapped again, because a Parsed<AccessCmd> is a different type from the
    // Parsed<EndpointCmd> returned here. The error itself passes through unchanged.
    if (!action) return std::unexpected(action.error());
    return e::Access{std::move(*action)};
  }
  if (n == "description") {
    const Matches* verb = m.subcommand();
    // Here a missing verb is a valid request and not an error, in contrast to access: the empty
    // action stands for the bare view of one's own blurb.
    if (!verb) return e::Description{};
    auto action = description_record(*verb);
    if (!action) return std::unexpected(action.error());
    return e::Description{std::move(*action)};
  }
  if (n == "role") return e::Role{.id = m.optional_text("id"), .overwrite = f.optional_path("overwrite")};
  // Reached when the name matches no branch, which for a parsed command line means the tree has a
  // verb this function does not know. Returning an error keeps such a verb from running as
  // something else.
  return std::unexpected(unknown_subcommand(n));
}

}  // namespace qiv::cli
