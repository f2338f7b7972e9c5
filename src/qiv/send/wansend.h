// Reaching endpoints on other nodes from the command line: a message (`qiv send
// id@node`), a rest event (`qiv endpoint suspend|wake id@node`), a shell-link action
// (`qiv shell cmd|drive|relink ref@node`, sent to the owner's endpoint on that node). The target is resolved
// against this node's registry snapshots (never guessed: an ambiguous target is refused
// with copy-paste candidates), then the local broker carries one record to the target's
// node on a new peer stream. A target found only in a subnet this node does not serve
// (detached here, or revoked from) is refused at once, with the reason.
//
// A message is confirmed by the receiving node: it answers each message it stored or
// handed on with an acknowledgement line (saying whether it went into the target's
// spool). Without one (the broker or the peer went away, the peer restarted), the same
// record, with the same op id, is sent again on a new connection; the receiver's
// duplicate check makes the repetition harmless. A stream that ends without an
// acknowledgement, on a connection still standing, means the peer did not take the
// message (its access gate, or no such endpoint there): no retry.
//
// A message goes first on the connection the broker already holds to the node (no
// handshake to pay); when that try fails short of the peer's answer, the record is sent
// again at once on a connection dialled for it, and every later try dials afresh, so a
// connection that went stale when the peer restarted is tried once, never again.
//
// Answers in time: a node that shows no sign of being there (no acknowledgement, no
// connection made to it) within `offline_after` of the broker taking the send is
// offline, and the send says so then ("node {name} is offline: ..."), however long the
// host would go on trying. A node that did show itself gets `ack_bound` for its answer.
// A long record crosses only as fast as the node takes it: its node's answer is awaited
// carry_time(its size) longer once the broker has written it, and, from 4 MiB on, so is
// the broker's answer on a connection the host holds to the node (the broker asked
// first; a shorter record fits in what a stream of the host queues unacknowledged, so
// the broker's write of it never waits for the node). Reaching the node gets no longer:
// where the broker must dial, a node with no path to it is offline at the same bound,
// whatever the size.
// A broker that goes away mid-send (this node's daemon restarting) is waited for up to
// `broker_wait`, and the node then gets `offline_after` again, for the mesh to come up.
// A node that may hold the record already is never called offline early: one that ended
// the connection the record went on before answering (a daemon stopping) gets
// `restart_wait` to come back, and one a dial reached only after a try's deadline gets
// `offline_after` again (each of the two once per send, so a node that shows itself and
// never answers is given up on); a later try under the same op id is answered by its
// first copy. A node that answers that it could not keep the record (its spool's disk is
// full) says why, and the send fails with that at once. A node that is stopping says so
// when it did not take the record (it refused the stream, or closed the connection with
// everything it took answered): the send says at once that it is offline. A node that went silent after a try's record went onto a
// connection to it (neither an answer nor the stream's end came) is called offline at the
// same bound, but not said to have been reached by nothing: a node that froze holding the
// record takes it when it runs again, so the failure says the message may still arrive.
// Unless the node's transport acknowledged none of the record though the node was heard
// on that connection since, by when it would have (the path died one way, as when the
// node moved behind a NAT): the broker then takes the record back, so it cannot arrive
// later, and the try counts as one that reached nothing.
// Unless the try right after reached the node and it proved outside every subnet shared
// with it (it detached or left): it ran throughout, so no copy waits in it for later, but
// it may have taken the record just before it left (its acknowledgement lost as it cut
// the connection), and the failure says so: a record that went onto a connection to the
// node is never said to have been reached by nothing.
// Rest and shell-link questions keep the same bounds on reaching the node.
//
// A message goes to the broker as one request (dial or take the held connection, open,
// subscribe, send); a broker that lacks it answers "unknown command kind ..." and gets
// the four requests it stands for, on the same connection.
//
// Op ids: "{node}:cli:{n}", n the next value of identity/cli-ops.json; rest and
// shell-link sends pass n as the op number of their stream open. The broker connection
// is made first, so the broker takes it while the identity and snapshots load and the
// target resolves; the daemon is started only when its broker does not answer.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "daemon/local/brain.h"
#include "platform/json.h"
#include "qiv/send/cli_ops.h"
#include "qiv/endpoint/endpoint_handlers.h"
#include "qiv/send/snapshots.h"

namespace qiv::wansend {

namespace sent {
struct Sent {
  std::string node;
  bool queued = false;  // the node spooled it for its target, which was not listening
};
struct Ambiguous {
  std::string detail;
};
struct NotFound {};
struct Failed {
  std::string error;
  // A try's record went onto a connection to the node unanswered: the node may hold it
  // (unanswered_text, left_text).
  bool may_hold = false;
  // The last try failed on this node's own broker: its connection lost, or no reply to
  // it in time (the node's own answer not the cause).
  bool broker_silent = false;
};
}  // namespace sent
using WanSendOutcome = std::variant<sent::Sent, sent::Ambiguous, sent::NotFound, sent::Failed>;
using cli::WanOpOutcome;

using DialSource = std::function<std::expected<Json, std::string>(std::string_view node)>;

// The target's node, or the outcome that ends the send before anything is dialled. Live
// instances are preferred; when none matches, offline ones are resolved by the same rules
// (an endpoint whose listener is away still has its perch and spool on its node).
struct Resolved {
  std::string id;    // the address's endpoint id
  std::string node;  // the node to dial
  Json addr;
  std::optional<std::string> node_label;  // the node's gossiped label, for the lines that name it
};

// How a line names the node: "{label} ({first 8}…)", or "{first 8}…" without a label.
std::string node_shown(const Resolved& to);
// "node {shown} is offline: nothing reached it within {bound}" and, when known, why (": {why}",
// as the broker said when it took a try's record back) and what the last try met.
std::string offline_text(const Resolved& to, std::chrono::milliseconds bound, std::string_view last = {},
                         std::string_view why = {});
// The same bound run out after a try whose record went onto a connection to the node and
// was neither answered nor ended (the node froze or died holding it, or took it just
// before): "node {shown} is offline: it went silent with the message unanswered (...), so
// it may still arrive should the node come back". The same message sent again goes under
// the same op id (qiv/send/resend.h), so it is delivered once.
std::string unanswered_text(const Resolved& to, std::chrono::milliseconds bound, std::string_view last = {});
// A try's record went onto a connection to the node unanswered, and the try right after
// found it outside every subnet shared with it: "node {shown} is offline: it left the
// subnets it shares with this node with the message unanswered (...), so it may have
// taken it before it left; it takes nothing from this node now". The same message sent
// again goes under the same op id, as above.
std::string left_text(const Resolved& to, std::chrono::milliseconds bound, std::string_view last = {});
// The last try reached the node, which proved a member of no subnet shared with it, and
// no earlier try's record can be with it: "node {shown} is offline: it answers, but serves no
// subnet it shares with this node (...)". Not that nothing reached it: it is up, and
// sending again changes nothing until it serves the subnet again.
std::string refused_text(const Resolved& to, std::string_view last = {});
std::variant<Resolved, WanSendOutcome> resolve(const Snapshots& snapshots, std::string_view own_node,
                                               std::string_view target, const DialSource& dial_addr,
                                               const std::function<bool(std::string_view, std::string_view)>& is_hidden);

// The time a node has to show it is there before a command calls it offline.
inline constexpr std::chrono::milliseconds kOfflineAfter{2'500};
// A long record takes its time to cross once it is on its way: the node has that much
// longer to answer it, counted at this modest rate.
inline constexpr uint64_t kCarryBytesPerSec = 4u << 20;
// The time added for a record of `bytes`: nothing for short ones.
std::chrono::milliseconds carry_time(size_t bytes);

struct MessageOptions {
  std::chrono::milliseconds offline_after = kOfflineAfter;
  std::chrono::milliseconds ack_bound{10'000};  // the wait for the answer of a node that showed itself
  // Try first on a connection the host already holds to the node; its wait for the
  // answer is shorter, since a stale one is followed by a fresh dial at once.
  bool reuse_held = true;
  std::chrono::milliseconds held_ack_bound{1'500};
  // How long a broker that went away (its daemon restarting) is waited for.
  std::chrono::milliseconds broker_wait{10'000};
  // How long a node that ended the connection a try's record went on, before it
  // answered, is given to come back (a restart) and answer a try again: it may have taken
  // the record, so it is not called offline sooner. Under the 10 s a command may take at
  // most, though a node that ended the connection before the record left waits it too.
  std::chrono::milliseconds restart_wait{8'000};
  // Let go of each try's stream once it is answered (or given up on), so the host drops
  // it at once: a sender that stays up would otherwise keep every stream it sent on for
  // as long as its broker connection lasts. One that is about to close its connection
  // saves the round trip.
  bool release_streams = true;
  // Run once on the calling thread when the record first reaches the broker, before its
  // answer is awaited: work that needs doing around the send overlaps the network trip.
  std::function<void()> while_travelling;
};

// The first attempt goes over `client` (a sender that stays up keeps one); every later
// one over a fresh broker connection from `reconnect`.
WanSendOutcome send_message(brain::BrainClient& client, const std::function<IoResult<brain::BrainClient>()>& reconnect,
                            const Resolved& to, std::string_view from, std::string_view body, std::string_view op_id,
                            const MessageOptions& options = {});

// A rest or shell-link question goes first on the connection the host holds to the node,
// waiting `held_bound`; should that try fail short of the node's answer, once more on a
// connection dialled for it, under a new open-op number from `fresh_open_op` and the
// same op id in the record (the node answers a repeated op id with its first answer
// and acts once).
struct AskOptions {
  bool reuse_held = true;
  std::chrono::milliseconds held_bound{1'500};
  std::chrono::milliseconds offline_after = kOfflineAfter;  // to reach the node at all
  std::chrono::milliseconds bound{30'000};  // the wait on a connection dialled for it
  std::function<IoResult<uint64_t>()> fresh_open_op = cli::next_cli_op_number;
};

WanOpOutcome send_rest(brain::BrainClient& client, const Resolved& to, std::string_view event, std::string_view op_id,
                       uint64_t open_op, const AskOptions& options = {});

// One shell-link request for the owner `to.id` to its node, answered by one reply:
// "ok" is Edge, "no_shell" NoEdge, any other outcome RemoteFail, a stream that ended
// without a reply NoReply (the peer's access gate).
WanOpOutcome send_shell_link(brain::BrainClient& client, const Resolved& to, std::string_view shell_ref,
                             std::string_view action, const std::vector<std::string>& args, std::string_view op_id,
                             uint64_t open_op, const AskOptions& options = {});

// The dial address of a node from this home root's roster and kept peer addresses, or
// the node id alone (net/roster_addr.h); an error for an id that is not a node key or an
// address told of another node.
std::expected<Json, std::string> node_dial_addr(std::string_view node);

// ---- the command line's entry points: identity, snapshots, daemon, broker, op id ----

// True when the text names another node's endpoint ("@" in it).
bool is_remote_target(std::string_view target);

// A message that failed as one the node may hold is noted (qiv/send/resend.h): the same
// message sent again by this node takes the same op id, so the node takes it once.
WanSendOutcome send_message_op(std::string_view target, std::string_view from, std::string_view body);
// The target resolved the way the sends above resolve it, with this node's id.
std::variant<std::pair<Resolved, std::string>, WanSendOutcome> resolve_op(std::string_view target);
// Why this node can no longer reach a target it resolved before: it now serves none of
// the subnets that hold the target (revoked from them, or detached), in the words a send
// is refused with; none while a served subnet still holds it. For a command that keeps
// trying (a transfer), so that it stops at once, saying why.
std::optional<std::string> no_longer_served(std::string_view target);

// Why this node no longer counts the node that `node` names (a node id, a prefix of one,
// or its label) among the members it shares a subnet with, for a line that says what
// became of something of that node: "node {shown} was revoked from subnet '{s}'" (its
// key is tombstoned there, and a live member of no subnet this node holds), or "node
// {short}… was pruned from this node's roster ..."; none while it is a member, or when
// no such node is known here.
std::optional<std::string> membership_gone(std::string_view node);
// The line for a target that resolves nowhere: "NO_ENDPOINT:{target}: no routable remote
// instance in any visible subnet", and "; " with membership_gone's reason when the target
// names a node that is no member any more.
std::string no_endpoint_line(std::string_view target);

// The node that holds a qualified target and its dial address, for a command that then
// talks to that node itself; the refusal text otherwise: the candidates of an ambiguous
// target, "no endpoint '{}' is known on any paired node", or the failure.
std::expected<Resolved, std::string> locate_target(std::string_view target);
// Where the registry has an endpoint `id` that this node does not hold, as the rest of
// an unknown-target refusal: "; '{id}@{node}' is on node {node shown}" for one node
// (the target that picks it), the candidates when several hold it; empty when no other
// node is known to hold it. Reads only: no node key is made for it.
std::string held_elsewhere(std::string_view id);
WanOpOutcome send_rest_op(std::string_view target, std::string_view event);
// `target` is "{owner}@{node}".
WanOpOutcome send_shell_link_op(std::string_view target, std::string_view shell_ref, std::string_view action,
                                const std::vector<std::string>& args);

}  // namespace qiv::wansend
