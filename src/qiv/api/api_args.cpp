/*
 * Describes the command line of `qiv api` and turns a parsed match back into a typed ApiArgs.
 * api_command() builds the description from verbs(); once a line is parsed, api_record() takes the
 * chosen subcommand and verb_record() fills the record for it. The two halves meet only through
 * strings: an argument id written in verbs() is looked up again in verb_record(), and the compiler
 * can't tell when they differ. Link tokens take an extra step, as they may come from a flag, a
 * file or the environment. Failures return as usage errors and nothing is printed here.
 */
#include "qiv/api/api_args.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "daemon/shell/shell_host.h"
#include "platform/file.h"
#include "platform/utf8.h"
#include "store/perch.h"

namespace qiv::cli {
namespace {

Arg positional(std::string_view id, std::string_view value_name, std::string_view help = {}) {
  return {.id = id, .value_name = value_name, .required = true, .help = help};
}
// The allowed values are stated only in this list; verb_record() copies the text into the record
// without checking it again.
Arg choice(std::string_view id, std::string_view value_name, std::vector<std::string_view> choices) {
  return {.id = id, .value_name = value_name, .required = true, .choices = std::move(choices)};
}
// `kind` has to agree with the accessor verb_record() uses for the same id: u32() for Kind::U32,
// text() or optional_text() for text. `required` has no default, so each caller decides it openly.
Arg option(std::string_view id, std::string_view long_name, std::string_view value_name, bool required,
           std::string_view help = {}, Kind kind = Kind::Text) {
  return {.id = id, .long_name = long_name, .value_name = value_name, .kind = kind, .required = required, .help = help};
}
Arg flag(std::string_view id, std::string_view long_name, std::string_view help = {}) {
  return {.id = id, .long_name = long_name, .kind = Kind::Flag, .help = help};
}

constexpr std::string_view kShellLinkHelp =
    "Shell link token (the per-link credential from launch; default: $QIV_LINK_TOKEN, set in every hosted shell)";
constexpr std::string_view kInstanceIdHelp = "The shell instance id (must match the link token's instance)";
constexpr std::string_view kIdHelp = "The endpoint id: the perch this verb acts on";
constexpr std::string_view kSubnetHelp =
    "Home subnet for a NEW endpoint (required on a multi-subnet node — home is assigned at creation, never guessed)";

// The relay drain's credential comes one of three ways. On the command line it can be
// read by every user of the machine (ps, /proc/*/cmdline), so a shell should take the
// file or the environment the shell host gives it.
Arg poll_link() {
  Arg a = option("link", "link", "LINK", false,
                 "Shell link token (the relay command-receipt drain). Visible to every user in the process list: "
                 "prefer `--link-env` or `--link-file`");
  // Conflicts are named by id (`link_file`), not by long name (`link-file`). Each of the three
  // forms lists the other two, so a fourth form would have to be added to all three lists.
  a.conflicts = {"link_file", "link_env"};
  return a;
}
Arg poll_link_file() {
  Arg a = option("link_file", "link-file", "PATH", false,
                 "The relay drain, its link token read from this file (yours, unreadable by group and others: "
                 "$QIV_LINK_TOKEN_FILE in every hosted shell)");
  a.conflicts = {"link", "link_env"};
  return a;
}
Arg poll_link_env() {
  // A flag and not an option with a value: the token itself stays in the environment and only the
  // wish to use it appears on the command line.
  Arg a = flag("link_env", "link-env", "The relay drain, its link token taken from $QIV_LINK_TOKEN (set in every hosted shell)");
  a.conflicts = {"link", "link_file"};
  return a;
}

// With `auth`, the two proof flags are added under the ids auth_of() reads back. Neither is
// required by the parser, so a call without proof is not a usage error; it is left to the gate in
// run(). `bind` takes the flags too, although gated() exempts it.
Command verb(std::string_view name, std::string_view about, std::vector<Arg> args, bool auth = false) {
  if (auth) {
    args.push_back(option("token", "token", "TOKEN", false, "Capability token proving association to the target perch"));
    args.push_back(option("session_id", "session-id", "SESSION_ID", false,
                          "Session id proving association (matches the perch's info.json)"));
  }
  return Command{.name = name, .about = about, .args = std::move(args)};
}

// Adding a verb takes four steps that must agree: a Command here, a record in ApiCmd, a branch in
// verb_record() under the same name, and an entry in kVerbNames at the record's position. The
// order in this list does not affect which record is filled, since verb_record() goes by name.
std::vector<Command> verbs() {
  std::vector<Command> v;
  v.push_back(verb("seed", "Harness-hosted startup: record an ephemeral seed keyed by parent pid",
                   {option("pid", "pid", "PID", true,
                           "The pid that will be the parent of `qiv api listen` (usually the harness: `$PPID` in a "
                           "hook the harness runs directly); `listen` finds the seed by it",
                           Kind::U32),
                    option("session_id", "session-id", "SESSION_ID", true,
                           "The harness's session id, bound into the perch by the `listen` that takes this seed")}));
  v.push_back(verb("listen", "Consume a seed and hold the perch + relay loop (blocks)",
                   {positional("id", "ID", "The endpoint id to bind and listen as (created on first use)"),
                    option("parent_pid", "parent-pid", "PARENT_PID", false,
                           "The pid the seed was recorded under (`seed --pid`); defaults to this process's parent, "
                           "which is wrong when a wrapper (`timeout`, `sh -c`, `env`) starts the listener",
                           Kind::U32),
                    flag("once", "once", "Drain backlog + one receive cycle, then exit (testability)"),
                    option("subnet", "subnet", "SUBNET", false, kSubnetHelp)}));
  Arg type = option("endpoint_type", "type", "ENDPOINT_TYPE", false,
                    "The endpoint type tag (info.json `state`). Defaults to `live_agent` (the agent host); a "
                    "non-agent endpoint — e.g. a `gateway` — binds with its own open-type tag (REQ-EP-1/REQ-EP-6). "
                    "A revive keeps the prior type unless this overrides it");
  // The default is why verb_record() can read this id with text(), as a value that is there even
  // when the option is left out.
  type.default_value = "live_agent";
  // Two session options meet here: `--set-session-id` is stored as bind_session, while
  // `--session-id` comes with the proof flags and lands in `auth`. Their ids differ, so both can
  // be given in one call.
  v.push_back(verb("bind", "Post-spawn bind of a session to its perch",
                   {positional("id", "ID", "The endpoint id to bind (created on first use)"),
                    option("bind_session", "set-session-id", "BIND_SESSION", false,
                           "The session id discovered post-spawn, written into the perch record"),
                    option("subnet", "subnet", "SUBNET", false, "Home subnet for a NEW endpoint (see `listen`)"), type},
                   true));
  // The token is declared optional although the verb can't run without it: a required option would
  // make the parser refuse the call before link_of() could look in the environment. The `--link`
  // options of emit, drive-poll, tunnel and owner-shutdown are declared optional for the same
  // reason.
  v.push_back(verb("bind-shell",
                   "Shell-binary bind: the type=Shell flavor of `bind`. Resolves the instance **by link token "
                   "alone** (the spawn template carries only `{link_token}` — \"owner from the link\") and flips it "
                   "online. The credential IS the auth: no token, no bind",
                   {option("link_token", "link", "LINK_TOKEN", false,
                           "The link token the broker minted at launch (default: $QIV_LINK_TOKEN, set in every hosted "
                           "shell)")}));
  v.push_back(verb("state", "Set activity state busy|idle (also arms the echo-gate sentinel)",
                   {choice("state", "STATE", {"busy", "idle"}), positional("id", "ID", kIdHelp),
                    flag("no_gate", "no-gate", "With idle: mark the session idle without arming the echo gate")},
                   true));
  v.push_back(verb("echo-gate", "Manage the echo-gate sentinel directly",
                   {choice("action", "ACTION", {"set", "clear"}), positional("id", "ID", kIdHelp)}, true));
  // The one verb that offers both kinds of proof, the auth flags and a link token. Which one
  // counts is settled later, by whether link_token_of() finds a token.
  v.push_back(verb("poll",
                   "Drain delivered messages (hook channel). With `--link` this is the shell-flavored relay drain: "
                   "the link token is the auth, and the drained rows are the shell's MAC-stamped command/text/file "
                   "frames",
                   {positional("id", "ID", kIdHelp),
                    flag("include_deferred", "include-deferred",
                         "Drain the deferred messages too (those held for the endpoint's next wake); ignored while "
                         "it rests"),
                    poll_link(),
                    poll_link_file(), poll_link_env()},
                   true));
  v.push_back(verb("worker-start", "Create a nested worker perch under a parent",
                   {positional("parent", "PARENT", "The endpoint id the worker nests under (its credentials authenticate)"),
                    positional("id", "ID", "The new worker's endpoint id")},
                   true));
  v.push_back(verb("worker-stop", "Tear down a worker perch", {positional("id", "ID", kIdHelp)}, true));
  v.push_back(verb("worker-poll", "Drain a worker perch's messages", {positional("id", "ID", kIdHelp)}, true));
  // The new session needs a flag of its own because `--session-id`, added with the proof flags,
  // already means the session the caller proves itself by.
  v.push_back(verb("boundary", "Rebind the perch to a new session_id, preserving identity (a context clear/compact boundary)",
                   {choice("mode", "MODE", {"clear", "compact"}), positional("id", "ID", kIdHelp),
                    option("to_session", "to-session-id", "TO_SESSION", true, "The new session id to rebind the perch to")},
                   true));
  v.push_back(verb("session-end", "Soft teardown (spool/history preserved); `--erase` hard-wipes",
                   {positional("id", "ID", kIdHelp),
                    flag("erase", "erase",
                         "Delete the perch with its spool and history instead of keeping them (a perch with live "
                         "workers is only soft-ended: CASCADE_GUARD)")},
                   true));
  v.push_back(verb("presence", "Report user/agent presence at this endpoint", {positional("id", "ID", kIdHelp)}, true));
  v.push_back(verb("driven-by", "Report which node (if any) is remote-driving this endpoint", {positional("id", "ID", kIdHelp)}, true));
  v.push_back(verb("history-log", "Append normalized history (body on stdin) to the native history store",
                   {positional("id", "ID", kIdHelp)}, true));
  v.push_back(verb("digest-entry",
                   "Push one digest-record (the published contract JSON line, on stdin) for a log-less adapter — "
                   "appended to the perch's digest store, tailed by the session-digest projection (ADR-0008 "
                   "amendment, REQ-TERM-4)",
                   {positional("id", "ID", kIdHelp)}, true));
  v.push_back(verb("emit",
                   "Emit a Shell sensory payload to the owner's **live** session. REST-only by definition: never "
                   "spooled, dropped with a diagnostic when the owner isn't live. The link token is the auth",
                   {positional("id", "ID", kInstanceIdHelp),
                    option("type", "type", "TYPE", true,
                           "The payload's sensory type, one of the shell's `[shell.sensory] types`"),
                    positional("payload", "PAYLOAD", "The sensory payload (descriptive text / encoded blob reference)"),
                    option("link", "link", "LINK", false, kShellLinkHelp)}));
  v.push_back(verb("drive-poll",
                   "Take-and-clear a Shell's pending drive frame: the shell-side drain of the owner→shell ephemeral "
                   "control channel. REST-only, exactly-once — the daemon serves the single latest frame and ONLY "
                   "when the link matches the slot's write-time stamp (no stale-control replay on relink). The link "
                   "token is the auth (mirrors `emit`). The frame, if any, prints to stdout",
                   {positional("id", "ID", kInstanceIdHelp), option("link", "link", "LINK", false, kShellLinkHelp)}));
  v.push_back(verb("tunnel",
                   "Use the shell end of the opaque byte TUNNEL: a held, reliable-ordered QUIC stream the channel "
                   "taxonomy never reinterprets (first consumer: USB/IP URB traffic). `send` pipes raw stdin into the "
                   "tunnel; `recv` drains buffered bytes to raw stdout. The link token is the auth (mirrors "
                   "`drive-poll`); the stream resolves only under the live link generation. Poll-drained at the "
                   "surface",
                   {positional("id", "ID", kInstanceIdHelp),
                    positional("direction", "DIRECTION", "`send` (raw stdin → tunnel) or `recv` (tunnel → raw stdout)"),
                    option("link", "link", "LINK", false, kShellLinkHelp)}));
  v.push_back(verb("capability", "Print the adapter's declared capability (`hostable_types`)", {}));
  // `--manifest` belongs to `api` itself, so this argument list can't mark it required. The record
  // carries only the session; the manifest reaches the handler through the call's context.
  v.push_back(verb("hint",
                   "Keyword hints: the full user message arrives on **stdin**; emit at most one matched hint line "
                   "(declaration order, first unseen wins) for the adapter's context channel. The per-session "
                   "seen-set fires each hint once per `--session` (a `/clear` = a new session = re-armed). Needs "
                   "`--manifest`",
                   {option("session", "session", "SESSION", true,
                           "The harness session id keying the once-per-session seen-set")}));
  v.push_back(verb("shutdown",
                   "Graceful live-agent signoff: run the final context save BEFORE teardown, then soft-stop. The `qiv "
                   "shutdown` lifecycle path",
                   {positional("id", "ID", kIdHelp)}, true));
  v.push_back(verb("owner-shutdown",
                   "A shell suspends its linked owner directly, bypassing agent comms — gated by the manifest "
                   "`can_shutdown` pre-consent grant, fail-closed. The firing shell cascades offline with its "
                   "siblings, by design",
                   {positional("id", "ID", kInstanceIdHelp), option("link", "link", "LINK", false, kShellLinkHelp)}));
  return v;
}

// A link token parked in a file: the file must be the caller's own and closed to
// everyone else, or the credential is already out and is not taken.
Parsed<std::string> link_from_file(const std::string& path) {
  // Puts the path in front of every reason, so each failure below is a usage error that names the
  // file.
  auto refuse = [&](std::string_view why) {
    return std::unexpected(UsageError{fmt::format("--link-file {}: {}", path, why)});
  };
  struct stat st{};
  // stat() follows a symbolic link, so the type, owner and mode judged below are those of the
  // target and not of the link.
  if (::stat(path.c_str(), &st) != 0) return refuse(std::strerror(errno));
  // Reading a FIFO could block and a device might never end, so both are turned away before
  // read_all().
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  // Root's files pass as well as the caller's own: for effective uid 1000, owners 1000 and 0 are
  // accepted and 1001 is refused.
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return refuse(fmt::format("owned by uid {}, not by you", st.st_uid));
  // 077 covers all group and other bits. Mode 0640 leaves 040 and is refused; 0600 and 0700 leave
  // 0 and pass. The message masks with 0777 to drop the file type bits, so 0100640 is shown as
  // 640.
  if (st.st_mode & 077)
    return refuse(fmt::format("readable or writable by others (mode {:o}): chmod 600 it", st.st_mode & 0777));
  auto text = file::read_all(path);
  if (!text) return refuse(text.error().message);
  // A file written with `echo` ends in a newline, which would otherwise become part of the token.
  // A file holding nothing but white space ends up empty and is refused.
  std::string token(utf8::trim(*text));
  if (token.empty()) return refuse("empty");
  return token;
}

// $QIV_LINK_TOKEN, which the shell host sets in every shell it launches so the credential
// need be on no command line (where every user can read it); none when unset or empty.
std::optional<std::string> link_env_token() {
  auto env = perch::process_env(shellhost::kLinkTokenEnv);
  if (!env || env->empty()) return std::nullopt;
  return std::move(*env);
}

// A shell's link token from the command line, by whichever form the verb offers: its
// `id` flag; with `file_and_env_flags`, --link-file or --link-env (none when no form was
// given); without them, $QIV_LINK_TOKEN stands in for the flag.
Parsed<std::optional<std::string>> link_token_of(const Matches& m, std::string_view id, bool file_and_env_flags) {
  // A token given by the verb's own flag wins at once; neither the file nor the environment is
  // looked at.
  if (auto v = m.optional_text(id)) return v;
  // `poll` must not fall back to the environment unasked. The variable is set in every hosted
  // shell, so a plain `poll ID --token T` run there would gain a link, gated() would turn false,
  // and the call would become a relay drain instead of a gated poll.
  if (!file_and_env_flags) return link_env_token();
  if (auto f = m.optional_text("link_file")) {
    auto t = link_from_file(*f);
    if (!t) return std::unexpected(t.error());
    return std::optional<std::string>(std::move(*t));
  }
  auto env_flag = m.flag("link_env");
  if (!env_flag) return std::unexpected(env_flag.error());
  // No form was given. That is a valid outcome: the empty link sends `poll` through the gate.
  if (!*env_flag) return std::optional<std::string>{};
  if (auto t = link_env_token()) return t;
  // Asking for the environment and finding nothing there is an error. Returning no link instead
  // would silently turn the requested relay drain into the gated poll.
  return std::unexpected(UsageError{fmt::format("--link-env: {} is not set", shellhost::kLinkTokenEnv)});
}

// bind-shell's token, which it cannot go without.
Parsed<std::string> link_of(const Matches& m, std::string_view id) {
  // Also serves emit, drive-poll, tunnel and owner-shutdown. An error passes through unchanged,
  // and a missing token becomes one. The message is worded like a missing argument because the
  // parser, told that the flag is optional, does not report it.
  auto t = link_token_of(m, id, false);
  if (!t) return std::unexpected(t.error());
  if (*t) return std::move(**t);
  return std::unexpected(UsageError{fmt::format(
      "the following required argument was not provided: --link <LINK> (or {} in the environment)", shellhost::kLinkTokenEnv)});
}

// Evaluates `expr` once, then either returns its error from the enclosing function or moves the
// value into `dst`. The do/while makes it a single statement that takes a semicolon. The local has
// a long name on purpose: the records are called `v`, and a local `v` in the macro would hide
// them, so `v.id` in `dst` would mean the wrong object.
#define QIV_TRY(dst, expr)                                \
  do {                                                    \
    auto qiv_try_v = (expr);                              \
    if (!qiv_try_v) return std::unexpected(qiv_try_v.error()); \
    dst = std::move(*qiv_try_v);                          \
  } while (0)

AuthFlags auth_of(const Matches& m) { return {m.optional_text("token"), m.optional_text("session_id")}; }

// Tells absent from wrong: a missing option gives an empty optional, while a value that u32()
// rejects stays an error and is not taken as missing.
Parsed<std::optional<uint32_t>> optional_u32(const Matches& m, std::string_view id) {
  if (!m.optional_text(id)) return std::optional<uint32_t>{};
  auto v = m.u32(id);
  if (!v) return std::unexpected(v.error());
  return std::optional<uint32_t>(*v);
}

// A verb that names one endpoint and carries the proof flags.
template <class V>
Parsed<ApiCmd> id_and_auth(const Matches& m) {
  // Fits any record with `id` and `auth` that is an alternative of ApiCmd, since returning it
  // converts it to the variant. Verbs with further arguments need their own branch in
  // verb_record().
  V v;
  QIV_TRY(v.id, m.text("id"));
  v.auth = auth_of(m);
  return v;
}

// `m` holds the matches of the verb and not those of `api`. Values the verb must have go through
// QIV_TRY and stop at the first error; optional_text() has no error to pass on, so its results are
// assigned directly.
Parsed<ApiCmd> verb_record(const Matches& m) {
  using namespace api_verb;
  const std::string& n = m.name;
  if (n == "seed") {
    Seed v;
    QIV_TRY(v.pid, m.u32("pid"));
    QIV_TRY(v.session_id, m.text("session_id"));
    return v;
  }
  if (n == "listen") {
    Listen v;
    QIV_TRY(v.id, m.text("id"));
    // An absent pid stays empty in the record; no default is put in here.
    QIV_TRY(v.parent_pid, optional_u32(m, "parent_pid"));
    QIV_TRY(v.once, m.flag("once"));
    v.subnet = m.optional_text("subnet");
    return v;
  }
  if (n == "bind") {
    Bind v;
    QIV_TRY(v.id, m.text("id"));
    v.bind_session = m.optional_text("bind_session");
    v.subnet = m.optional_text("subnet");
    QIV_TRY(v.endpoint_type, m.text("endpoint_type"));
    v.auth = auth_of(m);
    return v;
  }
  if (n == "bind-shell") {
    BindShell v;
    QIV_TRY(v.link_token, link_of(m, "link_token"));
    return v;
  }
  if (n == "state") {
    State v;
    QIV_TRY(v.state, m.text("state"));
    QIV_TRY(v.id, m.text("id"));
    QIV_TRY(v.no_gate, m.flag("no_gate"));
    v.auth = auth_of(m);
    return v;
  }
  if (n == "echo-gate") {
    EchoGate v;
    QIV_TRY(v.action, m.text("action"));
    QIV_TRY(v.id, m.text("id"));
    v.auth = auth_of(m);
    return v;
  }
  if (n == "poll") {
    Poll v;
    QIV_TRY(v.id, m.text("id"));
    QIV_TRY(v.include_deferred, m.flag("include_deferred"));
    // This optional decides the route in run(): set, the link token is checked; empty, the auth
    // flags are. The flags are copied below in both cases, but with a link present gated() is
    // false and they are not consulted.
    QIV_TRY(v.link, link_token_of(m, "link", true));
    v.auth = auth_of(m);
    return v;
  }
  if (n == "worker-start") {
    WorkerStart v;
    // `parent` is kept apart from `id` because gate_subject() authenticates the parent, while `id`
    // names the new worker.
    QIV_TRY(v.parent, m.text("parent"));
    QIV_TRY(v.id, m.text("id"));
    v.auth = auth_of(m);
    return v;
  }
  if (n == "worker-stop") return id_and_auth<WorkerStop>(m);
  if (n == "worker-poll") return id_and_auth<WorkerPoll>(m);
  if (n == "boundary") {
    Boundary v;
    QIV_TRY(v.mode, m.text("mode"));
    QIV_TRY(v.id, m.text("id"));
    QIV_TRY(v.to_session, m.text("to_session"));
    v.auth = auth_of(m);
    return v;
  }
  if (n == "session-end") {
    SessionEnd v;
    QIV_TRY(v.id, m.text("id"));
    QIV_TRY(v.erase, m.flag("erase"));
    v.auth = auth_of(m);
    return v;
  }
  if (n == "presence") return id_and_auth<Presence>(m);
  if (n == "driven-by") return id_and_auth<DrivenBy>(m);
  if (n == "history-log") return id_and_auth<HistoryLog>(m);
  if (n == "digest-entry") return id_and_auth<DigestEntry>(m);
  if (n == "emit") {
    Emit v;
    QIV_TRY(v.id, m.text("id"));
    QIV_TRY(v.type, m.text("type"));
    QIV_TRY(v.payload, m.text("payload"));
    QIV_TRY(v.link, link_of(m, "link"));
    return v;
  }
  if (n == "drive-poll") {
    DrivePoll v;
    QIV_TRY(v.id, m.text("id"));
    QIV_TRY(v.link, link_of(m, "link"));
    return v;
  }
  if (n == "tunnel") {
    Tunnel v;
    QIV_TRY(v.id, m.text("id"));
    QIV_TRY(v.direction, m.text("direction"));
    QIV_TRY(v.link, link_of(m, "link"));
    return v;
  }
  if (n == "capability") return Capability{};
  if (n == "hint") {
    Hint v;
    QIV_TRY(v.session, m.text("session"));
    return v;
  }
  if (n == "shutdown") return id_and_auth<Shutdown>(m);
  if (n == "owner-shutdown") {
    OwnerShutdown v;
    QIV_TRY(v.id, m.text("id"));
    QIV_TRY(v.link, link_of(m, "link"));
    return v;
  }
  // Reached when a name has no branch above, for instance a verb added to verbs() but forgotten
  // here.
  return std::unexpected(unknown_subcommand(n));
}

#undef QIV_TRY

// Indexed by the variant's position, so the names must stand in the order of ApiCmd's
// alternatives.
constexpr std::string_view kVerbNames[] = {
    "seed",        "listen",      "bind",        "bind-shell",   "state",      "echo-gate",
    "poll",        "worker-start", "worker-stop", "worker-poll", "boundary",   "session-end",
    "presence",    "driven-by",   "history-log", "digest-entry", "emit",       "drive-poll",
    "tunnel",      "capability",  "hint",        "shutdown",     "owner-shutdown"};
// Catches a missing or extra name but not a wrong order: two swapped entries would compile, and
// api_verb_name() would then report one verb as the other.
static_assert(std::size(kVerbNames) == std::variant_size_v<ApiCmd>);

}  // namespace

std::string_view api_verb_name(const ApiCmd& cmd) { return kVerbNames[cmd.index()]; }

// `--adapter` and `--manifest` are declared on `api` and not on the verbs, which is why
// api_record() reads them from the outer matches.
Command api_command() {
  return Command{
      .name = "api",
      .about = "Harness-contract inbound surface (hook entry points)",
      .long_about = "The entry points a harness's hooks fire to keep qiv-core's on-disk state in sync.",
      .subcommand_required = true,
      .args =
          {
              option("adapter", "adapter", "ADAPTER", false,
                     "adapter_name — the calling harness adapter. **Optional** (ADR-0021): an explicit "
                     "`name[:profile]` override for adapter dev/iteration. Omitted, `listen` resolves the owning "
                     "adapter/profile at bind from the seed's parent pid (host_binaries → active-profile pointer → "
                     "registered_at_ms)"),
              option("manifest", "manifest", "MANIFEST", false,
                     "Path to the adapter's runtime manifest (when the command needs it)", Kind::Path),
          },
      .subcommands = verbs(),
  };
}

Parsed<ApiArgs> api_record(const Matches& m) {
  const Matches* v = m.subcommand();
  // A null subcommand means that no verb was given; it is tested before verb_record() dereferences
  // the pointer.
  if (!v) return std::unexpected(missing_subcommand());
  auto cmd = verb_record(*v);
  if (!cmd) return std::unexpected(cmd.error());
  // Adapter first, then manifest: both are optional texts, so swapping them would still compile.
  return ApiArgs{m.optional_text("adapter"), m.optional_text("manifest"), std::move(*cmd)};
}

}  // namespace qiv::cli
