// The three one-way feeds peers open to this node, and the intake of one message from
// another node.
//
//   message feed       WanMessage lines: each is delivered to its local endpoint, live
//                      when its listener is up, else into its spool
//   notification feed  NotifRecord rows: admitted (held subnet, live member sender),
//                      merged, and each new undismissed one shown to the one endpoint
//                      chosen for it, when that endpoint lives here
//   registry feed      RegistryFeedRecord lines: handed to the registry host, labels of
//                      a batch before its instances; an endpoint that turned active on
//                      another node makes this node's perch of the same id dormant; a
//                      taken label line's `holds` is kept as the peer's word on what it
//                      holds of this node's records (RegistryHost::note_report)
//
// Each runs on its stream's dispatcher thread over a broker client of its own and ends
// when the peer ends the stream ("{wan|notif|registry} feed: {n} record(s)"), or with
// the failure that stopped it. A message feed the host already holds whole (a message
// and its end) is served from those bytes instead, its answer written by the dispatcher.
//
// Acknowledgements: the message feed answers every message it took in (delivered,
// queued, or a duplicate of one taken before) with one line {"kind":"ack","op_id":...}
// once it is stored or handed on, with "queued":true when it went into the target's
// spool (no listener took it), and ends its own direction when the peer's ends. A
// sender that reads the ack knows the message arrived; one that sees the end without it
// knows it was not taken; one that sees neither retries with the same op id, which the
// duplicate check makes safe. Nothing else is reported to the sender. Every feed ends its
// own direction once the peer's has ended.
//
// Message intake checks, in order: the access gate (with the target's reply window),
// the target id and its perch, the duplicate check, then who the sender may claim to
// be. The sender is always shown qualified by the node that sent it ("{from}@{short
// node}"), so a reply to it routes back there; the from attribute of an EVENT body is
// rewritten to the checked sender. A user-msg EVENT (or EVENT-PART) from anyone but a gateway endpoint of
// the sending node is turned into a plain msg. Two feeds carrying one op id for one
// perch at once are serialised, so a retried message is delivered or spooled once; and
// a copy delivered again (the mark of the first lost with a killed daemon) carries the
// first one's message id, which the listener does not print twice.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "daemon/local/brain.h"
#include "daemon/peer/context.h"
#include "daemon/peer/dispatch.h"
#include "daemon/shell/notif_surface.h"
#include "net/feed_records.h"
#include "net/subreg_host.h"
#include "store/notifs.h"

namespace qiv::peer {

// SpoolFailed: the target's perch is here, but its spool could not be read or written
// (a full disk, say): the message is not kept, and its answer says so.
enum class WanIntakeOutcome : uint8_t { Delivered, Queued, Duplicate, Refused, Failed, SpoolFailed };

// One line of the message feed's answer.
std::string ack_line(std::string_view op_id, bool queued = false);
struct Ack {
  std::string op_id;
  bool queued = false;  // spooled for the target: no listener of it took the message
};
// What an answer line acknowledges; none for any other line. A sender of an older build
// never says queued.
std::optional<Ack> parse_ack(std::string_view line);
// The answer line to a message this node could not keep, with the reason: {"kind":
// "fail", "op_id", "error"}. A sender of an older build skips it and sees the stream end
// unanswered, as it did before.
std::string fail_line(std::string_view op_id, std::string_view error);
struct Fail {
  std::string op_id;
  std::string error;
};
std::optional<Fail> parse_fail(std::string_view line);

// The message id (msg::MSG_ID_LEN bytes) that every live hand-off of the message
// `peer_node` sent under `op_id`, and its spooled copy, carry: the listener prints one
// id once, so a message handed on again (a kill -9 between the hand-off and the seen
// mark, a retry, an answer after the wait) reaches its reader once.
std::string wan_msg_id(std::string_view peer_node, std::string_view op_id);

// The sender as this node shows it: "{from}@{first 8 of peer}", the address a reply
// (`qiv send --reply-to`) reaches it by; the node part is the one the peer proved.
std::string checked_sender(std::string_view from, std::string_view peer_node);
// The body as delivered: the EVENT's from attribute set to the checked sender, and a
// user-msg turned into a msg unless the sender is a gateway.
std::string delivered_body(std::string_view body, std::string_view sender, bool gateway);
// The same, a body delivered as it came handed back itself, not copied.
std::string delivered_body_taken(std::string&& body, std::string_view sender, bool gateway);

// A message handed off live is marked seen in its perch's spool, so a retry is answered
// without another hand-off. With `marks_later`, the mark only counts in memory at once
// (a retry is known all the same) and its perch is added there, for write_seen_marks
// after the answer: the answer does not wait for a write it does not depend on, since
// the listener's own record of printed ids, not the mark, keeps a retry from printing
// twice.
// The message is taken: its body goes on without a copy.
WanIntakeOutcome deliver_wan_message(wire::WanMessage message, std::string_view peer_node, const Context& ctx,
                                     const registryhost::RegistryHost& registry,
                                     std::vector<std::filesystem::path>* marks_later = nullptr);
// A message past deliver_wan_message's checks and its duplicate look, ready to be
// handed off: its op stays held (no other copy of it is taken in meanwhile) until the
// last copy of this goes.
struct WanHandoff {
  std::string target;
  std::string sender;  // the checked sender
  std::string text;    // the body as delivered
  std::string msg_id;  // wan_msg_id
  std::string op_id;
  std::filesystem::path root;
  std::filesystem::path perch_dir;
  std::unique_ptr<void, void (*)(void*)> held{nullptr, nullptr};  // the op's lock
};
// The steps of deliver_wan_message around its hand-off: the outcome of a message settled
// before one (refused, failed, a duplicate), else the hand-off to make; then, told
// whether the listener took it, the mark (see marks_later) or the spooled copy.
std::variant<WanIntakeOutcome, WanHandoff> prepare_wan_message(wire::WanMessage message, std::string_view peer_node,
                                                              const Context& ctx,
                                                              const registryhost::RegistryHost& registry);
WanIntakeOutcome finish_wan_message(const WanHandoff& handoff, bool handed_off,
                                    std::vector<std::filesystem::path>* marks_later = nullptr);
// The answer line to a message's outcome: an acknowledgement, a fail line for one whose
// spool could not be written, empty for one refused or failed otherwise. A duplicate is
// acknowledged queued while no listener is there, or while its first copy waits in the
// spool all the same (`peer_node`, the sender, names that copy).
std::string wan_answer(WanIntakeOutcome outcome, std::string_view op_id, std::string_view target,
                       const std::filesystem::path& ulkery_root, std::string_view peer_node = {});
// Writes the seen marks noted for these perches soon, on a thread of their own, never
// the caller's (one transaction per perch, with every other noted meanwhile): at once
// when many wait, else within about 10 ms, so a flow of messages does not write one
// transaction each. A daemon killed before they are written leaves those messages
// unmarked, which the listener's record of printed ids covers as it covers one killed
// right after the answer.
void write_seen_marks(const std::vector<std::filesystem::path>& perches);
// The seen marks noted for the perch and not yet written (nor given up on). Until its
// mark is, an id counts as seen from this process's memory, whatever the spool says: the
// spool alone answers once this is 0.
size_t unwritten_seen_marks(const std::filesystem::path& perch_dir);

// Whether messages from `peer_node` are taken: it is this node, or a live member of a
// subnet this node serves (held, attached, and not revoked from). Kept for each peer
// while the files it rests on (node key, subnets, roster, attachment) stay as they were;
// takes_messages_from_files reads them every time.
bool takes_messages_from(const Context& ctx, std::string_view peer_node);
bool takes_messages_from_files(const Context& ctx, std::string_view peer_node);

using FeedResult = std::expected<std::string, std::string>;

// Every message of the stream through deliver_wan_message, each answered with its ack;
// from a peer takes_messages_from refuses, none is taken or answered.
FeedResult wan_feed(brain::BrainClient& client, uint64_t stream_id, const std::string& peer_node, const Context& ctx,
                    const registryhost::RegistryHost& registry);
// The same for a stream the host held whole (its records, then the peer's end): the
// acknowledgement lines to answer with, written by the dispatcher with the stream's end.
std::expected<dispatch::WholeAnswer, std::string> wan_feed_whole(std::string_view bytes, const std::string& peer_node,
                                                                 const Context& ctx,
                                                                 const registryhost::RegistryHost& registry);

// ---- notifications ----

enum class NotifMerge : uint8_t { Inserted, Updated, Unchanged, ForeignSubnet, SenderNotMember };

// Admission, then the store's merge; "notif join {id}: {error}" when the store fails.
std::expected<NotifMerge, std::string> merge_row(const registryhost::MembershipView& view, std::string_view peer,
                                                 sqlite::Db& db, const notif::NotifRow& row);
// Row by row, stopping at the first failure.
std::expected<std::vector<NotifMerge>, std::string> merge_notif_rows(sqlite::Db& db, std::string_view peer,
                                                                     const std::vector<notif::NotifRow>& rows,
                                                                     const registryhost::MembershipView& view);
// This node's view of who may see a notification: its subnets and visibility settings.
notif::NotifScope notif_scope(const Context& ctx);
// Shows a new row to exactly one endpoint: the most recently active of its subnet that
// may see it, here or (through the registry cache) on another node. Here, it gets the
// notify envelope (live, else spooled), is marked seen, the row surfaced, and the notif
// role of each shell adapter it owns instances of runs; on another node, nothing is done
// here (that node's intake shows it). A failure is written as
// "NOTIF_FEED_SURFACE_FAIL:{id}: {error}" and gives none.
std::optional<notif::SurfaceOutcome> surface_notif(sqlite::Db& db, const notif::NotifRow& row, const Context& ctx);

FeedResult notif_feed(brain::BrainClient& client, uint64_t stream_id, const std::string& peer_node, const Context& ctx);

// ---- registry ----

FeedResult registry_feed(brain::BrainClient& client, uint64_t stream_id, const std::string& peer_node,
                         const Context& ctx, registryhost::RegistryHost& registry);

}  // namespace qiv::peer
