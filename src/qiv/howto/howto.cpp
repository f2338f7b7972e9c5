/*
 * Holds the guidance texts of the how-to command and prints the listing, one topic or a refusal.
 * The texts are compiled in as light markup and gathered in one table, which serves both the
 * listing and the lookup by name. how_to_output builds the rendered text and exit status from its
 * arguments alone; how_to_command supplies the colour choice for each stream, writes the result
 * and returns the status. Rendering happens on each call, so the stored bodies stay free of escape
 * sequences.
 */
#include "qiv/howto/howto.h"

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/io.h"
#include "qiv/cli/help.h"
#include "qiv/howto/helpfmt.h"

namespace qiv::cli {
namespace {

// Each paragraph stands on one source line, so its bold and code spans cannot meet a hard break,
// which would leave their markers in the output. The renderer does not wrap lines either. Indented
// command lines get no special treatment: their four blanks are kept, and markup in them would be
// read as anywhere else. The raw string ends at the first closing parenthesis directly followed by
// a double quote, so the text must not contain that pair. The line feed before the delimiter ends
// the printed body, since none is added later.
constexpr std::string_view kReady = R"(# how-to: ready — receive messages

Pick a short lowercase perch id for yourself (written `<id>` below). If this session already has an endpoint, `qiv whoami` shows it (id, state, description).

**Preferred: a long-running listener.** When your harness can host a background task that keeps running, start:

    qiv ready <id>

It blocks for the life of the session: run it as a background task and read its standard output. `READY:<id>` on standard error is the online signal. The spooled backlog drains first; after that each delivery prints to standard output as it arrives.

**Delivery shape.** One envelope line per message on standard output:

    <EVENT type="msg" from="<sender>">body</EVENT>

The body is HTML-escaped and its newlines are `<br>`; any other control character (tab, escape, bell, ...) arrives as a decimal reference such as `&#9;`: unescape `&lt;` `&gt;` `&quot;` and `&#N;`, then `&amp;` last. A body that only looks like an envelope arrives as a `msg` of its real sender, the look-alike escaped inside. An oversized delivery arrives as `<EVENT-PART seq="k/n" id="…">` lines: concatenate the parts in seq order, then parse.

**Fallback: the one-shot loop.** When no long-running task is available:

    qiv ready <id> --once

It drains the backlog, takes a live delivery that comes within a moment (about 200 ms), then exits: it does not wait for a message to come, and exits 0 with nothing printed when none is there. Run it again at every turn (each prompt, each step) to stay reachable; what is sent in between waits in the spool for the next run.

**Replying.** Pipe the reply body to `qiv send --reply-to <sender>`, where `<sender>` is the envelope's `from` attribute (empty means anonymous: no reply is possible).

**Going offline cleanly.** Run `qiv endpoint stop <id>`. The spool is preserved: messages sent meanwhile queue and drain on your next `qiv ready`.
)";

// The result lines and exit statuses quoted here are plain text that nothing ties to the commands
// printing them, so a change there needs a matching edit here. In the title the number sign and
// its blank are dropped, and the rest turns bold when colour is on. Angle-bracket placeholders are
// not markup and reach the reader unchanged.
constexpr std::string_view kSend = R"(# how-to: send — deliver messages

**Fire-and-forget.** The body is read from standard input:

    qiv send <target>

`SENT:<target>` means it was delivered live to a listening agent. `QUEUED:<target>` means the target is not listening: the message was spooled and drains when the target next runs `qiv ready`. QUEUED is success, not an error: do not retry it.

**A send to another node that says the message "may still arrive"** (`SEND_FAIL:<target>: node … is offline: it went silent with the message unanswered …`) is not a plain failure: the node may have taken the message before it went silent, and then delivers it when it comes back. Sending the very same message again (same target, sender and body, within an hour) is safe: it goes under the first one's id, and the node takes it once, whichever copy reaches it first. A changed message is a new one and may make two. Check with the recipient first (ask whether it arrived, or wait for its reply), and send it only once it says the first did not arrive. The same holds for one that says the node "may have taken it before it left" (it left the subnets you share with it as the message reached it): it may have arrived; it will not arrive later.

**A target another node holds.** `UNKNOWN_TARGET:<id>: no such endpoint on this node; '<id>@<node>' is on node …` names where it is: send to that `<id>@<node>`.

**Reply to a received message** (body from standard input; prints `REPLIED:<sender>`):

    qiv send --reply-to <sender>

**Send and block for the reply** (body from standard input; the reply body prints to standard output):

    qiv ring <target> --timeout 60

`TIMEOUT` after the wait is exit status 0: the message still landed, and the reply will arrive on your listener instead.

Your own sender id is detected automatically in most sessions; `--from <id>` overrides it.
)";

// Square brackets around optional arguments survive only because no opening parenthesis follows
// them directly. In the show-code line the closing bracket is followed by a line feed, so the
// brackets are copied; with a parenthesis right after it, the renderer would look for a link
// target and drop both. The text also refers to the send and ready topics by name, so renaming
// either in the table means changing it here.
constexpr std::string_view kSubnet = R"(# how-to: subnet — pair machines so agents can reach across nodes

A subnet is the trust boundary that lets agents on different machines find and message each other. Messaging (the `send` and `ready` topics) works within one machine without a subnet; a subnet is needed only to reach an agent on another machine. One machine mints the subnet; every other machine joins it with a 6-digit code.

**On the first machine**, mint the subnet (this machine becomes its sole seed-holder):

    qiv subnet create <name>

It prints the current 6-digit code, an `otpauth://` URI and a terminal QR code. It is gated on operating-system elevation (it reveals the seed). Show the code again later with:

    qiv subnet show-code [<name>]

The name is optional when only one subnet is held. The code rotates on a clock (TOTP): read a fresh one right before joining.

**On each joining machine**, pair into the subnet (guided):

    qiv subnet join <name> --code <6-digit>

It finds a member machine over the local network and relay rendezvous and runs the code-authenticated ceremony; in an interactive terminal `--name` and `--code` may be left out and are prompted for. It is gated on elevation (it enrols the whole machine). Success transfers the subnet's trust material: the machine is then a full member and can host agents reachable from the others.

**Verify membership** (never prints seeds or codes):

    qiv subnet status [--nodes]

or the bare `qiv subnet`.

**Reach a remote agent** by qualifying its id with the node: `qiv send <id>@<node>`. `qiv endpoint list` shows the subnet roster.

**Leaving:** `qiv subnet leave <name>` drops this machine's membership and trust.
)";

// Code spans may sit inside bold ones, as in the warning about --once: the bold content is
// rendered again, so the backticks go and the code colour is laid over the bold. The manifest
// section name keeps its square brackets because code content is copied raw. For the envelope
// format this text relies on the ready topic instead of repeating it, so that description has to
// stay there.
constexpr std::string_view kLive = R"(# how-to: live — run as a live agent (a Self + a Direro companion)

A live agent is a persistent being: a Self (its endpoint) plus a Direro companion process that carries its context across resets. A ready agent is the lighter form: a perch with a poll or listen listener and no Direro (the `ready` topic). Live suits a companion that persists; ready suits plain messaging.

**Bring-up: the persistent relay loop** (the live path):

    qiv api listen <id> --manifest <manifest>

Start it through your harness's long-running-listener mechanism: one that keeps the process alive and re-fires per event without terminating it. The loop binds the live perch, brings up the Direro companion, and streams `<EVENT>` lines to standard output for the life of the session. Standard-error signals: `BOUND:<id>` (perch established), then `READY:<id>` (the live relay is streaming). The delivery shape is the envelope of the `ready` topic. From version 0.8.0 on, `--adapter <name:profile>` resolves the registered manifest, so `--manifest` becomes optional once the adapter is registered.

**The seed comes first.** The listener binds from a launch seed that your harness's session-start hook records under the harness's pid: `qiv api seed --pid $PPID --session-id <session>` (`SEEDED:<pid>`). The listener looks the seed up by its own parent pid, so when a wrapper (`timeout`, `sh -c`, `env`) starts it, name the harness yourself: `qiv api listen <id> --parent-pid $PPID`. Without that the listener answers `NO_SEED:<pid>`, or `ADAPTER_UNRESOLVED:` when no `--adapter` is given and no registered adapter lists the wrapper in `host_binaries`. The source tree's `examples/adapters/` has a working hook adapter, with the table of harness events and the verbs they call.

**Do NOT use `--once` for a live agent.** `--once` drains the backlog and forwards at most one live delivery, coming within about 200 ms, then exits (it does not wait for a message): it is the degenerate path for a harness without a long-running listener and never sustains a live session.

**What makes the agent live is the manifest:** it must declare `[session.psyche_init]` (the Direro-spawn seam); a manifest without that section brings up a ready agent. Liveness is held by the daemon, which hosts the Direro from the perch's online status, so the companion survives a relay restart.

**Reset:** on a session boundary (the equivalent of a `/clear`), re-run the same `qiv api listen <id>`; the seed bridges the new session to the same perch and the relay resumes.

**Going offline:** end the session (stop the listen process) to drop the relay; `qiv endpoint shutdown <id>` is the graceful ending and tears the Direro down with the perch.
)";

// Help and guidance text: a failed write (a closed pipe) is not worth failing the command.
void write_all(int fd, std::string_view s) { (void)fd_write_all(fd, s.data(), s.size()); }

}  // namespace

// The order here is the order of the listing. A new topic needs a body above, an entry here and a
// larger array size both here and in the header. Names must be unique, because the lookup stops at
// the first match. The summaries are rendered as markup along with the listing, so backticks or
// double asterisks in them would be taken as spans.
const std::array<HowToTopic, 4> HOW_TO_TOPICS = {{
    {"ready", "receive messages: listener guidance + the --once fallback loop", kReady},
    {"send", "deliver messages: send vs ring, replies, SENT vs QUEUED", kSend},
    {"subnet", "pair machines: create vs join, the 6-digit code, reaching remote agents", kSubnet},
    {"live", "run as a live agent: the persistent listen relay, --once is NOT it, the Direro seam", kLive},
}};

std::string topic_listing() {
  size_t width = 0;
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& t : HOW_TO_TOPICS) {
    // The width is found in the same pass that collects the entries, and formatting waits until it
    // is final. It counts bytes, which equals columns for these ASCII names; at present it comes
    // to 6, from subnet.
    width = std::max(width, t.name.size());
    entries.emplace_back(std::string(t.name), std::string(t.summary));
  }
  return format_command_entries(width, entries);
}

HowToOutput how_to_output(const std::optional<std::string>& topic, bool color_out, bool color_err) {
  // The heading line goes through the renderer together with the listing, so without colour its
  // backticks vanish and it reads: Topics (qiv how-to <topic>):
  if (!topic) return {helpfmt::render_markup("Topics (`qiv how-to <topic>`):\n" + topic_listing(), color_out), "", 0};
  // The comparison is exact, so "Ready" finds nothing. An empty string is a given topic, not a
  // missing one, and ends in the refusal as well.
  for (const auto& t : HOW_TO_TOPICS)
    if (t.name == *topic) return {helpfmt::render_markup(t.body, color_out), "", 0};
  std::string refusal = "NO_SUCH_TOPIC:" + *topic + " — topics:\n" + topic_listing();
  // The line feed is added here, unlike for a topic body, which brings its own. Status 2 marks the
  // unknown name, and standard output stays empty so that a reader of it does not take the refusal
  // for guidance.
  return {"", helpfmt::render_markup(refusal, color_err) + "\n", 2};
}

int how_to_command(const std::optional<std::string>& topic) {
  // Each stream is judged by itself: with standard output piped and standard error on a terminal,
  // and no colour variables set, a topic body comes out plain while a refusal is coloured.
  HowToOutput o = how_to_output(topic, helpfmt::color_from_env(helpfmt::Stream::Stdout),
                                helpfmt::color_from_env(helpfmt::Stream::Stderr));
  // One of the two texts is always empty, so a single write happens per call. Since main ignores
  // SIGPIPE, a reader that closes early causes a write error, which write_all discards; the status
  // returned is still the one chosen with the text.
  if (!o.out.empty()) write_all(STDOUT_FILENO, o.out);
  if (!o.err.empty()) write_all(STDERR_FILENO, o.err);
  return o.exit_code;
}

}  // namespace qiv::cli
