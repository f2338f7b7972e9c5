/*
 * Describes the `adapter` command line and turns a parsed one into a typed record. adapter_command
 * builds the table of subcommands with their arguments and help; adapter_record takes the Matches
 * for one subcommand and returns the matching AdapterCmd alternative. The two halves are tied
 * together by plain strings: the subcommand names and the argument ids must be spelled alike in
 * both, and the compiler does not check this. Nothing is registered, fetched or run here, so the
 * effects the help texts describe are left to whoever receives the record.
 */
#include "qiv/adapter/adapter_cmd.h"

#include "qiv/cli/fields.h"

namespace qiv::cli {
namespace {

// Sets no long_name, so the argument has an id and a value name but no `--` spelling. required has
// no default here, which makes each table entry say whether the word may be left out.
Arg positional(std::string_view id, std::string_view value_name, bool required, std::string_view help = {}) {
  return {.id = id, .value_name = value_name, .required = required, .help = help};
}

// Uses the id as the long name too, so option("github", ...) is written `--github` and read back
// as "github". Help comes before required here, the reverse of positional. Neither helper sets
// kind, which is why the flags in the table are written out in full with Kind::Flag.
Arg option(std::string_view id, std::string_view value_name, std::string_view help, bool required = false) {
  return {.id = id, .long_name = id, .value_name = value_name, .required = required, .help = help};
}

}  // namespace

// A new subcommand needs an entry here, a record in adapter_cmd and a branch in adapter_record;
// with the entry alone it would be listed in the help and then end as an unknown subcommand.
// Renaming an id means changing the string read there as well. Positionals stand in the order the
// user types them, so swapping `key` and `value` of set-string would swap their meaning. Rules
// that span several arguments, such as `--tag` belonging to `--release`, are stated only in the
// help text.
Command adapter_command() {
  return {
      .name = "adapter",
      .about = "Adapter registration: what this node can drive/launch",
      .long_about = "The node-local registered set (one command for harness and shell adapters). Feeds "
                    "creation-time adapter selection, shell discovery, and the self-update ripple.",
      .subcommand_required = true,
      .subcommands =
          {
              {.name = "add",
               .about = "Register an adapter from a local path (a dir holding `manifest.toml`, or the manifest "
                        "file itself) or from GitHub (`--github user/repo`, cloned under `adapters/_github/`). "
                        "Manifest-first: an invalid manifest registers nothing. Install is the first update — the "
                        "declared `[update]` avenue is conducted once after recording",
               .args = {positional("path", "PATH", false, "Local manifest source (omit when using --github or --release)"),
                        option("github", "GITHUB",
                               "GitHub source `user/repo` — shallow-clone the repo and register the clone root. "
                               "Manifest-first, then install via the declared `[update]` avenue"),
                        option("release", "RELEASE",
                               "GitHub release source `user/repo` — fetch the adapter archive asset from the "
                               "release and register it: ships built binaries, source-free and versioned (the "
                               "pattern for a monorepo whose adapter is a subdir)"),
                        option("tag", "TAG", "Release tag for --release (default: the latest release)"),
                        option("asset", "ASSET",
                               "Release asset name for --release (default: adapter.qiv — a tar archive whose root "
                               "holds manifest.toml + strings/ + binaries)")}},
              {.name = "remove",
               .about = "Soft-deregister: hidden from new-creation/discovery; existing and live instances keep "
                        "running. The manifest's optional `uninstall` template is conducted only with --force "
                        "until quiesce detection lands",
               .args = {positional("name", "NAME", true),
                        {.id = "force",
                         .long_name = "force",
                         .kind = Kind::Flag,
                         .help = "Conduct the manifest `uninstall` template now, without waiting for quiesce"}}},
              {.name = "list",
               .about = "List registered adapters (active and soft-deregistered), each followed by its shipped + "
                        "local profiles as composite options"},
              {.name = "create-profile",
               .about = "Create (or overwrite) a **local** profile — a node-local sparse overlay registered "
                        "beside the adapter that survives `adapter add` re-registration. The overlay TOML is "
                        "read from `--from <file>` or piped stdin (empty = a placeholder profile to populate "
                        "later with `set-string`). Refuses a name shadowing a shipped profile, an invalid name, "
                        "or an overlay that loosens a consent floor — nothing is written unless every check "
                        "passes",
               .args = {positional("adapter", "ADAPTER", true, "The parent adapter (must be registered)"),
                        positional("name", "NAME", true,
                                   "The local profile name (the `:<profile>` of the composite address)"),
                        option("from", "FROM", "Read the overlay TOML from this file instead of stdin")}},
              {.name = "delete-profile",
               .about = "Delete a **local** profile. Refuses a shipped profile name (adapter-owned, immutable) "
                        "and errors if no local file exists",
               .args = {positional("adapter", "ADAPTER", true), positional("name", "NAME", true)}},
              {.name = "get-string",
               .about = "Read a `[strings]` dot-path from an adapter option's merged view (`<adapter>[:profile] "
                        "<key.path>`). Resolves through the profile overlay like every other consumer; prints "
                        "the value (strings raw, else JSON). Exit 1 if the key is unset. Strings are **data** — "
                        "never executed",
               .args = {positional("option", "OPTION", true, "`<adapter>` or `<adapter>:<profile>`"),
                        positional("key", "KEY", true,
                                   "Dot-separated key path into `[strings]` (e.g. `hook.additionalContext`)")}},
              {.name = "digest-proof",
               .about = "Prove an adapter's `[digest]` extractor against a real log sample (ADR-0019). Runs the "
                        "declared extractor over `--sample <log>` (or the declared source) and prints the parsed "
                        "contract records, the rendered digest, and **every dropped line with its reason** — the "
                        "author-time answer to \"`qiv endpoint digest` returns nothing\" (no silent empty). Exit "
                        "1 if any line drops or nothing parses",
               .args = {positional("option", "OPTION", true,
                                   "`<adapter>` or `<adapter>:<profile>` (must declare `[digest]`)"),
                        option("sample", "SAMPLE", "A real session-log sample to run the extractor over (recommended)"),
                        option("session", "SESSION",
                               "The `{session_id}` to fill into the extractor command (the daemon fills the live "
                               "one at runtime). Defaults to a placeholder so a `{session_id}`-templated "
                               "extractor — the published shape — proofs; pin a real id when the file the "
                               "extractor locates depends on it")}},
              {.name = "translate-proof",
               .about = "Prove an adapter's `[message-idle-translation-binary]` against an inbound event "
                        "(ADR-0022). Spawns and feeds the declared translation binary exactly as the daemon does "
                        "at idle-delivery — sends the `init` line then the `--event` envelope and reads back the "
                        "emitted keystroke-command stream (`{key}`/`{text}`/`{delay_ms}`/`{commit}`), printed "
                        "author-readable. This is the EMIT half ONLY: it proves the binary's spawn-feed-emit "
                        "contract; it does NOT exercise the daemon's atomic PTY apply or controller buffering. "
                        "Fills `{id}` and `{session_id}` into the envelope the same way the daemon does (use "
                        "`--session` to pin the session id). Exit 1 if the binary fails to spawn, emits nothing, "
                        "emits no commit, or emits an unparseable line",
               .args = {positional("option", "OPTION", true,
                                   "`<adapter>` or `<adapter>:<profile>` (must declare "
                                   "`[message-idle-translation-binary]`)"),
                        option("event", "EVENT",
                               "The inbound `<EVENT…>` envelope to feed (ADR-0020). `{id}` and `{session_id}` "
                               "tokens in it are filled as the daemon fills them",
                               true),
                        option("session", "SESSION",
                               "The `{session_id}` to fill into the event envelope (the daemon fills the live one "
                               "at runtime). Defaults to a placeholder; pin a real id when the binary's behavior "
                               "depends on it")}},
              {.name = "set-string",
               .about = "Set a `[strings]` dot-path on a **local** profile (`<adapter>:<profile>`). Sugar over "
                        "editing the overlay file; refuses a shipped profile and a bare option (a local target is "
                        "required — `create-profile` first)",
               .args = {positional("option", "OPTION", true, "`<adapter>:<profile>` — the local profile to edit"),
                        positional("key", "KEY", true, "Dot-separated key path into `[strings]`"),
                        positional("value", "VALUE", true, "The string value to store")}},
              {.name = "update",
               .about = "Update registered adapters that ship from their own GitHub releases: compare each "
                        "`[update] avenue = \"gh_release\"` adapter's latest release version against the "
                        "installed one and, when newer, fetch the release archive, verify it against the declared "
                        "signing key if any (else trusting HTTPS + GitHub), and re-register. With no name, sweeps "
                        "every gh_release adapter; with a name, updates just that one",
               .args = {positional("name", "NAME", false,
                                   "A single registered adapter to update (all gh_release adapters if omitted)"),
                        {.id = "allow-unsigned",
                         .long_name = "allow-unsigned",
                         .kind = Kind::Flag,
                         .help = "Accept the release of an adapter whose manifest declares no `signing_key`, "
                                 "trusting HTTPS alone. Without it such an update is refused: downloaded code is "
                                 "never installed unchecked unless you say so"}}},
              {.name = "use",
               .about = "Set or clear the **active-profile pointer** — the default `<adapter>[:profile]` a harness "
                        "session binds to when no `--adapter` is given. `qiv adapter use <adapter>[:profile]` "
                        "points every host binary the adapter declares at it (run once per host binary you "
                        "support); `--clear <adapter|binary>` drops the pointer (resolution falls back to the "
                        "freshest-registered adapter). Never changed by install or update",
               .args = {positional("target", "TARGET", true,
                                   "`<adapter>[:profile]` to make active — or, with `--clear`, the `<adapter>` or "
                                   "host `<binary>` whose pointer to drop"),
                        {.id = "clear",
                         .long_name = "clear",
                         .kind = Kind::Flag,
                         .help = "Clear the pointer for `target` instead of setting it"}}},
          },
  };
}

// Compares the subcommand name with each known one and returns from the first branch that fits.
// For `adapter remove foo --force` the name is "remove", the text "name" is "foo" and the flag is
// set, giving Remove{.name = "foo", .force = true}. Values are passed on as typed: whether an
// adapter exists, a profile is local or a key path is well formed is not looked at here.
Parsed<AdapterCmd> adapter_record(const Matches& m) {
  namespace a = adapter_cmd;
  // An initializer cannot return early, so a branch reads its values through f, completes the
  // record and lets f.done make the Parsed result from it. The reads are arguments of that call
  // and therefore have all happened before done runs. add and list do without f, having no
  // required argument.
  Fields f(m);
  const std::string& n = m.name;
  // All five values are optional and copied as given, so `adapter add` with no source, or with
  // both a path and `--github`, still yields an Add; choosing among them falls to the receiver. As
  // in the other branches, the designated initializers must keep the order in which the record
  // declares its fields.
  if (n == "add")
    return a::Add{.path = m.optional_text("path"),
                  .github = m.optional_text("github"),
                  .release = m.optional_text("release"),
                  .tag = m.optional_text("tag"),
                  .asset = m.optional_text("asset")};
  // force only records the request; without `--force` the record is still made, with the flag
  // false.
  if (n == "remove") return f.done<AdapterCmd>(a::Remove{.name = f.text("name"), .force = f.flag("force")});
  if (n == "list") return a::List{};
  // from stays optional because its absence has a meaning of its own: the overlay is then to be
  // read from stdin.
  if (n == "create-profile")
    return f.done<AdapterCmd>(
        a::CreateProfile{.adapter = f.text("adapter"), .name = f.text("name"), .from = f.optional_text("from")});
  // Adapter and profile are two separate words here and in create-profile, as in `delete-profile
  // foo bar`, whereas set-string takes them joined as `foo:bar`.
  if (n == "delete-profile")
    return f.done<AdapterCmd>(a::DeleteProfile{.adapter = f.text("adapter"), .name = f.text("name")});
  // Neither text is split: `foo:bar` stays whole in option and `hook.additionalContext` in key.
  if (n == "get-string") return f.done<AdapterCmd>(a::GetString{.option = f.text("option"), .key = f.text("key")});
  // An omitted session stays absent; the placeholder promised in the help is not filled in here.
  if (n == "digest-proof")
    return f.done<AdapterCmd>(a::DigestProof{
        .option = f.text("option"), .sample = f.optional_text("sample"), .session = f.optional_text("session")});
  // event is the one `--` option the table marks as required, so it is read with text like a
  // positional.
  if (n == "translate-proof")
    return f.done<AdapterCmd>(a::TranslateProof{
        .option = f.text("option"), .event = f.text("event"), .session = f.optional_text("session")});
  // value is kept as text, so `5` arrives as the string "5". A bare `foo` gets through this branch
  // too, as the need for a `:<profile>` part is not tested here.
  if (n == "set-string")
    return f.done<AdapterCmd>(
        a::SetString{.option = f.text("option"), .key = f.text("key"), .value = f.text("value")});
  // An absent name asks for a sweep over all gh_release adapters, so it must not be turned into an
  // empty string. The flag's id has a hyphen where the field has an underscore.
  if (n == "update")
    return f.done<AdapterCmd>(a::Update{.name = f.optional_text("name"), .allow_unsigned = f.flag("allow-unsigned")});
  // clear decides how target is to be read: `use foo:bar` names the option to activate, while `use
  // --clear foo` names an adapter or a host binary.
  if (n == "use") return f.done<AdapterCmd>(a::Use{.target = f.text("target"), .clear = f.flag("clear")});
  // Every name in the table has a branch above, so this catches names outside it.
  return std::unexpected(unknown_subcommand(n));
}

}  // namespace qiv::cli
