// The broker socket's records of the network host: its status, dials and streams to
// other nodes, pairing joins, stream listings, stream data and presence. Read and
// written as the other records of the broker socket are (daemon/local/msg.h, which
// includes this one); fields in wire order.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/record.h"

namespace qiv::msg {

// ---- network dial, streams and pairing ----

// One peer connection the host holds (the loopback connection is no peer).
struct NetConnInfo {
  uint64_t conn_id = 0;
  std::string remote_id_hex;
  // The connection's current path: "direct" or "relayed"; absent from older daemons.
  std::optional<std::string> path;
  // How long ago the peer was last heard on it, in ms (a live one is heard at least once
  // per keep-alive; one that left without a word stays listed until the idle limit);
  // absent from older daemons.
  std::optional<uint64_t> heard_ms;

  bool operator==(const NetConnInfo&) const = default;
  static constexpr std::string_view record_name = "NetConnInfo";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("conn_id", &NetConnInfo::conn_id),
                      rec::field("remote_id_hex", &NetConnInfo::remote_id_hex),
                      rec::field("path", &NetConnInfo::path, rec::Default | rec::SkipNone),
                      rec::field("heard_ms", &NetConnInfo::heard_ms, rec::Default | rec::SkipNone)};
  }
};

// The relay server the node keeps a connection to.
struct NetRelayInfo {
  std::string url;
  bool connected = false;
  std::string reflexive;   // this node's address as the relay sees it; empty before the first connection
  std::string last_error;  // why the last connection or attempt ended; empty if none did

  bool operator==(const NetRelayInfo&) const = default;
  static constexpr std::string_view record_name = "NetRelayInfo";
  static constexpr auto record_fields() {
    using namespace rec;
    return std::tuple{field("url", &NetRelayInfo::url), field("connected", &NetRelayInfo::connected, Default),
                      field("reflexive", &NetRelayInfo::reflexive, Default),
                      field("last_error", &NetRelayInfo::last_error, Default)};
  }
};

// Another daemon proves this node's key (a copied home): a peer closed this node's
// connection for a newer one that node key dialled from elsewhere, while this node held
// no other connection to that peer nor dialled it. The latest such word.
struct NetKeyElsewhere {
  std::string peer;     // the peer's node id hex
  std::string there;    // where the peer saw the other daemon dial it from
  std::string here;     // where the peer saw this node
  uint64_t ago_ms = 0;  // how long ago the peer said so

  bool operator==(const NetKeyElsewhere&) const = default;
  static constexpr std::string_view record_name = "NetKeyElsewhere";
  static constexpr auto record_fields() {
    using namespace rec;
    return std::tuple{field("peer", &NetKeyElsewhere::peer), field("there", &NetKeyElsewhere::there),
                      field("here", &NetKeyElsewhere::here, Default), field("ago_ms", &NetKeyElsewhere::ago_ms, Default)};
  }
};

// What the node's network endpoint has done since it started, for measurements (the
// status view shows none of it).
struct NetEndpointCounts {
  uint64_t datagrams_sent = 0;
  uint64_t datagrams_received = 0;
  uint64_t send_calls = 0;          // system calls that sent them
  uint64_t control_datagrams = 0;   // sent with no stream bytes or end: acknowledgements, credit, PINGs
  uint64_t probe_pings = 0;         // PINGs sent to probe an idle connection's round trip
  uint64_t idle_probes = 0;         // those probes started while nothing waited to be sent
  uint64_t lent_rounds = 0;         // rounds of threads lent to the endpoint that ran completions

  bool operator==(const NetEndpointCounts&) const = default;
  static constexpr std::string_view record_name = "NetEndpointCounts";
  static constexpr auto record_fields() {
    using namespace rec;
    using C = NetEndpointCounts;
    return std::tuple{field("datagrams_sent", &C::datagrams_sent, Default),
                      field("datagrams_received", &C::datagrams_received, Default),
                      field("send_calls", &C::send_calls, Default),
                      field("control_datagrams", &C::control_datagrams, Default),
                      field("probe_pings", &C::probe_pings, Default),
                      field("idle_probes", &C::idle_probes, Default),
                      field("lent_rounds", &C::lent_rounds, Default)};
  }
};

struct NetStatusReply {
  bool enabled = false;
  std::optional<std::string> node_id_hex;
  Json addr;  // the node's own endpoint address, or null
  uint64_t conn_count = 0;
  // The peer connections held when the reply was made, oldest first: a snapshot of the
  // host's table, so a status view needs no replay of the presence log.
  std::optional<std::vector<NetConnInfo>> conns;
  // When the peer pump last ticked (Unix ms); absent before its first tick.
  std::optional<uint64_t> pump_tick_ms;
  // The relay, when one is configured.
  std::optional<NetRelayInfo> relay;
  // The endpoint's counts; absent from a daemon that does not tell them.
  std::optional<NetEndpointCounts> endpoint;
  // Another daemon proves this node's key; absent when none was seen (and from older
  // daemons).
  std::optional<NetKeyElsewhere> key_elsewhere;
  // A peer two daemons prove one key from (`peer` the node, `there` and `here` its two
  // addresses); absent when none was seen (and from older daemons).
  std::optional<NetKeyElsewhere> peer_key_twice;

  static constexpr std::string_view record_name = "NetStatusReply";
  static constexpr auto record_fields() {
    using namespace rec;
    return std::tuple{field("enabled", &NetStatusReply::enabled),
                      field("node_id_hex", &NetStatusReply::node_id_hex, Default | SkipNone),
                      field("addr", &NetStatusReply::addr, Default),
                      field("conn_count", &NetStatusReply::conn_count, Default),
                      field("conns", &NetStatusReply::conns, Default | SkipNone),
                      field("pump_tick_ms", &NetStatusReply::pump_tick_ms, Default | SkipNone),
                      field("relay", &NetStatusReply::relay, Default | SkipNone),
                      field("endpoint", &NetStatusReply::endpoint, Default | SkipNone),
                      field("key_elsewhere", &NetStatusReply::key_elsewhere, Default | SkipNone),
                      field("peer_key_twice", &NetStatusReply::peer_key_twice, Default | SkipNone)};
  }
};

struct NetDialReq {
  Json addr;  // an endpoint address, carried unread
  std::optional<uint64_t> op_id;
  // Answer with the newest connection already held to the address's node when there is
  // one (no handshake); dial only when there is none. Not with an op id.
  bool held = false;
  // The connection the caller's last try went unanswered on: the host takes it as silent
  // (a connection waiting on its answer takes over), so the dial does not wait on it.
  std::optional<uint64_t> unanswered;

  static constexpr std::string_view record_name = "NetDialReq";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("addr", &NetDialReq::addr),
                      rec::field("op_id", &NetDialReq::op_id, rec::Default | rec::SkipNone),
                      rec::field("held", &NetDialReq::held, rec::Default | rec::SkipDefault),
                      rec::field("unanswered", &NetDialReq::unanswered, rec::Default | rec::SkipNone)};
  }
};

struct NetDialed {
  uint64_t conn_id = 0;
  std::string remote_id_hex;
  std::optional<uint64_t> op_id;
  bool applied_now = false;
  Json remote_addr;

  static constexpr std::string_view record_name = "NetDialed";
  static constexpr auto record_fields() {
    using namespace rec;
    return std::tuple{field("conn_id", &NetDialed::conn_id), field("remote_id_hex", &NetDialed::remote_id_hex),
                      field("op_id", &NetDialed::op_id, Default | SkipNone),
                      field("applied_now", &NetDialed::applied_now, Default),
                      field("remote_addr", &NetDialed::remote_addr, Default)};
  }
};

struct NetStreamOpenReq {
  uint64_t conn_id = 0;
  std::optional<uint64_t> op_id;
  // Should this connection drop without finishing the stream (its client killed), the
  // stream is abandoned, not finished, and what the client wrote on it but the broker had
  // not read yet goes nowhere (broker::DropWatch). An older broker ignores the member and
  // finishes the stream in order.
  bool abandon_if_dropped = false;

  static constexpr std::string_view record_name = "NetStreamOpenReq";
  static constexpr auto record_fields() {
    using R = NetStreamOpenReq;
    return std::tuple{rec::field("conn_id", &R::conn_id), rec::field("op_id", &R::op_id, rec::Default | rec::SkipNone),
                      rec::field("abandon_if_dropped", &R::abandon_if_dropped, rec::Default | rec::SkipDefault)};
  }
};

struct NetStreamOpened {
  uint64_t stream_id = 0;
  uint64_t conn_id = 0;
  std::optional<uint64_t> op_id;
  bool applied_now = false;

  static constexpr std::string_view record_name = "NetStreamOpened";
  static constexpr auto record_fields() {
    using namespace rec;
    return std::tuple{field("stream_id", &NetStreamOpened::stream_id), field("conn_id", &NetStreamOpened::conn_id),
                      field("op_id", &NetStreamOpened::op_id, Default | SkipNone),
                      field("applied_now", &NetStreamOpened::applied_now, Default)};
  }
};

struct NetStreamSendReq {
  uint64_t stream_id = 0;
  std::string data_b64;
  std::optional<uint64_t> op_id;
  bool finish = false;

  static constexpr std::string_view record_name = "NetStreamSendReq";
  static constexpr auto record_fields() {
    using namespace rec;
    return std::tuple{field("stream_id", &NetStreamSendReq::stream_id), field("data_b64", &NetStreamSendReq::data_b64),
                      field("op_id", &NetStreamSendReq::op_id, Default | SkipNone),
                      field("finish", &NetStreamSendReq::finish, Default)};
  }
};

// One record to a node in one request: the broker takes the newest connection it holds
// to the address's node (dialling one when there is none or it cannot open a stream on
// it, and always when `held` is false), opens a stream on it, subscribes the requesting
// connection to it, writes the bytes with the stream finished and answers
// "net-dial-sent". A failure before the write is the request's error (no answer); a
// failed write is an error event after the answer, as a send without an op id reports
// it. The stream's events may come before the answer. No op id: the record carries its
// own.
struct NetDialSendReq {
  Json addr;  // an endpoint address, carried unread
  std::string data_b64;
  bool held = false;
  std::optional<uint64_t> unanswered;  // as NetDialReq's
  // The wall-clock time (ms since the epoch) after which the record must not be sent:
  // a connection dialled for it that is made later carries nothing, so a sender that has
  // told its caller the node is offline never has the record arrive after all.
  std::optional<uint64_t> send_by_ms;
  // Let go of the stream for the client once it has ended both ways and the client has
  // had all of it (see NetDialSent::releases_at_end), so a sender that stays up need not
  // ask (net-stream-release) after each answer. A broker that does not know it reads
  // past it.
  bool release_at_end = false;
  // Write the stream's data to the client as raw frames (as a raw net-stream-subscribe):
  // no base64 and no envelope for the answer on either side. A broker that does not know
  // it writes envelopes, which the client reads as well.
  bool raw_answer = false;
  // Hold this request's answer (net-dial-sent) until the client is next written to, the
  // stream's first event most often, or kHoldSentFor has passed: one write and one
  // wake-up of the client for both. A broker that does not know it answers at once.
  bool hold_sent = false;

  static constexpr std::string_view record_name = "NetDialSendReq";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("addr", &NetDialSendReq::addr), rec::field("data_b64", &NetDialSendReq::data_b64),
                      rec::field("held", &NetDialSendReq::held, rec::Default | rec::SkipDefault),
                      rec::field("unanswered", &NetDialSendReq::unanswered, rec::Default | rec::SkipNone),
                      rec::field("send_by_ms", &NetDialSendReq::send_by_ms, rec::Default | rec::SkipNone),
                      rec::field("release_at_end", &NetDialSendReq::release_at_end, rec::Default | rec::SkipDefault),
                      rec::field("raw_answer", &NetDialSendReq::raw_answer, rec::Default | rec::SkipDefault),
                      rec::field("hold_sent", &NetDialSendReq::hold_sent, rec::Default | rec::SkipDefault)};
  }
};

// How long a held net-dial-sent waits for a write to go with (NetDialSendReq::hold_sent):
// far past a near node's answer, far short of any bound a sender waits on it.
inline constexpr std::chrono::milliseconds kHoldSentFor{20};

// The error a dial-send answers when its connection was made after `send_by_ms`.
inline constexpr std::string_view kDialSendTooLate = "net-dial-send: the connection was made after the send's deadline; nothing was sent";

struct NetDialSent {
  uint64_t conn_id = 0;
  uint64_t stream_id = 0;
  bool dialed_now = false;  // no connection was held: this request made it
  // The host lets go of the stream for the client once it has ended both ways, the
  // stream's end the last event of it the client gets (asked by release_at_end; an
  // older broker never says so, and its client releases the stream itself).
  bool releases_at_end = false;

  static constexpr std::string_view record_name = "NetDialSent";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("conn_id", &NetDialSent::conn_id), rec::field("stream_id", &NetDialSent::stream_id),
                      rec::field("dialed_now", &NetDialSent::dialed_now, rec::Default),
                      rec::field("releases_at_end", &NetDialSent::releases_at_end, rec::Default | rec::SkipDefault)};
  }
};

// The op id is required here: the client matches the reply to its request by it.
struct NetSent {
  uint64_t stream_id = 0;
  uint64_t op_id = 0;
  bool applied_now = false;

  static constexpr std::string_view record_name = "NetSent";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("stream_id", &NetSent::stream_id), rec::field("op_id", &NetSent::op_id),
                      rec::field("applied_now", &NetSent::applied_now, rec::Default)};
  }
};

struct PairJoinReq {
  std::string subnet;
  std::string code;
  std::optional<Json> responder_addr;  // null reads as absent

  static constexpr std::string_view record_name = "PairJoinReq";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("subnet", &PairJoinReq::subnet), rec::field("code", &PairJoinReq::code),
                      rec::field("responder_addr", &PairJoinReq::responder_addr, rec::Default | rec::SkipNone)};
  }
};

// Why a pairing join failed, in the order of its classes.
enum class PairFailClass : uint8_t { NoSeedHolder, WrongCode, RateLimited, UnknownSubnet, ClockSkew, Other };

struct PairJoinReply {
  bool ok = false;
  std::optional<std::string> class_name;  // "class" on the wire
  std::optional<uint64_t> retry_after_secs;
  std::string detail;

  // ok, "joined subnet '{}'".
  static PairJoinReply joined(std::string_view subnet);
  // not ok, the class text, the wait (rate-limited only) and the failure's message.
  static PairJoinReply failed(PairFailClass cls, std::optional<uint64_t> retry_after_secs, std::string detail);

  static constexpr std::string_view record_name = "PairJoinReply";
  static constexpr auto record_fields() {
    using namespace rec;
    return std::tuple{field("ok", &PairJoinReply::ok), field("class", &PairJoinReply::class_name, Default | SkipNone),
                      field("retry_after_secs", &PairJoinReply::retry_after_secs, Default | SkipNone),
                      field("detail", &PairJoinReply::detail, Default)};
  }
};

// ---- stream listing, stream data and presence ----

struct NetStreamInfo {
  uint64_t stream_id = 0;
  uint64_t conn_id = 0;
  std::string remote_id_hex;
  uint64_t next_seq = 0;
  bool finished = false;
  bool initiated_locally = false;

  static constexpr std::string_view record_name = "NetStreamInfo";
  static constexpr auto record_fields() {
    using namespace rec;
    return std::tuple{field("stream_id", &NetStreamInfo::stream_id), field("conn_id", &NetStreamInfo::conn_id),
                      field("remote_id_hex", &NetStreamInfo::remote_id_hex),
                      field("next_seq", &NetStreamInfo::next_seq), field("finished", &NetStreamInfo::finished, Default),
                      field("initiated_locally", &NetStreamInfo::initiated_locally, Default)};
  }
};

struct NetStreamsReply {
  std::vector<NetStreamInfo> streams;

  static constexpr std::string_view record_name = "NetStreamsReply";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("streams", &NetStreamsReply::streams, rec::Default)};
  }
};

struct NetStreamSubscribeReq {
  uint64_t stream_id = 0;
  uint64_t from_seq = 0;

  static constexpr std::string_view record_name = "NetStreamSubscribeReq";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("stream_id", &NetStreamSubscribeReq::stream_id),
                      rec::field("from_seq", &NetStreamSubscribeReq::from_seq)};
  }
};
// A client done with a stream it subscribed to (it read the answer it wanted): the
// subscription ends, and the host drops the stream as soon as both directions have
// ended, instead of keeping it for a reader that might come back. Answered by
// "net-stream-released" with the stream id once nothing more of the stream will come to
// this client (a broker without the request: "unknown command kind ...").
struct NetStreamReleaseReq {
  uint64_t stream_id = 0;

  static constexpr std::string_view record_name = "NetStreamReleaseReq";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("stream_id", &NetStreamReleaseReq::stream_id)};
  }
};
inline constexpr std::string_view kStreamReleased = "net-stream-released";

// A client whose writes on a stream it opened to another node are no longer wanted:
// what is still on the way is given up and the peer told at once (see
// broker::NetHostOps::abandon_stream). Sent on a connection of its own, since the
// writer's own connection may be waiting behind those writes. Answered by
// "net-stream-abandoned" with the stream id (a broker without the request: "unknown
// command kind ...").
struct NetStreamAbandonReq {
  uint64_t stream_id = 0;

  static constexpr std::string_view record_name = "NetStreamAbandonReq";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("stream_id", &NetStreamAbandonReq::stream_id)};
  }
};
inline constexpr std::string_view kStreamAbandoned = "net-stream-abandoned";

// A client that gave up waiting for the answer to what it wrote on a stream it opened
// to another node, `waited_ms` after the broker took the last of it: when those bytes
// provably never reached the peer (its transport acknowledged none of them, though it
// was heard on the connection since, by when it would have; none of them left this node;
// or the peer's port refused them: see endpoint::Stream::withdraw_unacknowledged), they
// are taken back, so they cannot reach it later, and "net-stream-withdrawn"
// (NetStreamWithdrawn) says `withdrawn`, and which of these `why` (left out by a broker
// of an older build). Otherwise
// the stream is left as it is and `withdrawn` is false: the peer may hold them. A broker
// without the request: "unknown command kind ...".
struct NetStreamWithdrawReq {
  uint64_t stream_id = 0;
  uint64_t waited_ms = 0;

  static constexpr std::string_view record_name = "NetStreamWithdrawReq";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("stream_id", &NetStreamWithdrawReq::stream_id),
                      rec::field("waited_ms", &NetStreamWithdrawReq::waited_ms)};
  }
};
struct NetStreamWithdrawn {
  uint64_t stream_id = 0;
  bool withdrawn = false;
  std::optional<std::string> why;

  static constexpr std::string_view record_name = "NetStreamWithdrawn";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("stream_id", &NetStreamWithdrawn::stream_id),
                      rec::field("withdrawn", &NetStreamWithdrawn::withdrawn),
                      rec::field("why", &NetStreamWithdrawn::why, rec::Default | rec::SkipNone)};
  }
};
inline constexpr std::string_view kStreamWithdrawn = "net-stream-withdrawn";

// Whether the node at the other end of a stream still answers: a sign of life asked on
// the stream's own connection, waited for up to `wait_ms`, without touching the stream.
// Answered by "net-stream-probed" (NetStreamProbed) once the answer or the wait came,
// the broker's connection meanwhile free for other requests (a broker without the
// request: "unknown command kind ...").
struct NetStreamProbeReq {
  uint64_t stream_id = 0;
  uint64_t wait_ms = 0;

  static constexpr std::string_view record_name = "NetStreamProbeReq";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("stream_id", &NetStreamProbeReq::stream_id),
                      rec::field("wait_ms", &NetStreamProbeReq::wait_ms)};
  }
};
struct NetStreamProbed {
  uint64_t stream_id = 0;
  bool answered = false;
  // Since the node was last heard on that connection (anything it sent), at the answer.
  uint64_t silent_ms = 0;

  static constexpr std::string_view record_name = "NetStreamProbed";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("stream_id", &NetStreamProbed::stream_id),
                      rec::field("answered", &NetStreamProbed::answered),
                      rec::field("silent_ms", &NetStreamProbed::silent_ms)};
  }
};
inline constexpr std::string_view kStreamProbed = "net-stream-probed";
// The failures of a stream request for a stream the host no longer holds, and of a probe
// for one whose connection is gone; {} is the stream's id.
inline constexpr std::string_view kNoSuchStream = "no such stream {}";
inline constexpr std::string_view kStreamConnectionGone = "the connection of stream {} is gone";

// A member beside the request's fields: true asks for the data as binary frames
// (net_stream_raw_frame) rather than "net-stream-data" envelopes. A broker that does
// not know it ignores it and sends envelopes, which such a subscriber reads as well.
inline constexpr std::string_view kRawSubscribeMember = "raw";
// Members beside a session subscribe request's fields, for the daemon's own attach
// server. "into_stream" (a stream id) has the broker write the subscription's output and
// size changes straight onto that net stream as the attach records a raw client reads
// (wire::raw_output_head with the bytes, and size lines), in order, and at the session's
// end the exit record, finishing the stream; the other events (subscribed, exit after
// its record, displaced, viewer_evicted, and an error that ends it) still come on the
// connection. The broker then also recovers a controller's lost chunks from
// its ring by itself; when the ring no longer holds them it stops writing and sends the
// error whose text controller_behind_text gives. "rejoin" (true, with into_stream): this
// connection's viewer of the session was evicted; it starts again from the first chunk
// that viewer lacked on its stream (from_seq when the broker knows of none), and when the
// ring no longer holds that chunk the skipped-output notice goes in its place.
// "base64" (true, with into_stream): the output records go onto the stream in the form a
// client that asked for base64 records reads (wire::output_line), the rest as above; a
// broker that does not know it writes raw records, so only a broker of the same build
// is asked (the daemon's own attach server).
inline constexpr std::string_view kIntoStreamMember = "into_stream";
inline constexpr std::string_view kRejoinMember = "rejoin";
inline constexpr std::string_view kBase64Member = "base64";
// "ring" (true, with into_stream): output chunks the session's output ring holds go onto
// the stream as wire::ring_output_line records, the others as without it; a broker that
// does not know it writes them all as before.
inline constexpr std::string_view kRingMember = "ring";

// The session's output ring (platform/shm_ring.h), asked on a connection of the
// client's own: "session-ring-reply" (SessionRingReply) comes with the ring's
// descriptor attached. A broker without the request: "unknown command kind ...".
struct SessionRingReq {
  uint64_t session_id = 0;

  static constexpr std::string_view record_name = "SessionRingReq";
  static constexpr auto record_fields() { return std::tuple{rec::field("session_id", &SessionRingReq::session_id)}; }
};
struct SessionRingReply {
  uint64_t session_id = 0;
  uint64_t capacity = 0;

  static constexpr std::string_view record_name = "SessionRingReply";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("session_id", &SessionRingReply::session_id),
                      rec::field("capacity", &SessionRingReply::capacity)};
  }
};
inline constexpr std::string_view kSessionRingReply = "session-ring-reply";
// "controller fell irrecoverably behind the live ring at seq {} (dropped frames rolled
// out of the ring)": the error text of a driving attach whose lost output the ring no
// longer holds.
std::string controller_behind_text(uint64_t floor);

// Sends `length` bytes from `offset` of the file whose open descriptor travels with the
// request, as transfer chunks of `xfer_id` (the peer wire's raw form), on the stream;
// answered by "net-sent" with the op id once they are all handed to the stream.
struct NetStreamSendFileReq {
  uint64_t stream_id = 0;
  std::string xfer_id;
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t op_id = 0;

  static constexpr std::string_view record_name = "NetStreamSendFileReq";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("stream_id", &NetStreamSendFileReq::stream_id),
                      rec::field("xfer_id", &NetStreamSendFileReq::xfer_id),
                      rec::field("offset", &NetStreamSendFileReq::offset),
                      rec::field("length", &NetStreamSendFileReq::length),
                      rec::field("op_id", &NetStreamSendFileReq::op_id)};
  }
};

struct NetStreamData {
  uint64_t stream_id = 0;
  uint64_t seq = 0;
  std::string data_b64;

  static constexpr std::string_view record_name = "NetStreamData";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("stream_id", &NetStreamData::stream_id), rec::field("seq", &NetStreamData::seq),
                      rec::field("data_b64", &NetStreamData::data_b64)};
  }
};

struct NetStreamEof {
  uint64_t stream_id = 0;
  uint64_t next_seq = 0;
  // Set (true) when the stream ended because its peer is stopping and did not take it:
  // it refused the stream, or closed the connection with every stream it took answered.
  // Left out otherwise; a reader that does not know it passes over it.
  std::optional<bool> peer_stopping;
  // Set (true) when the stream ended without the peer's end: a reset, or its connection
  // lost (the peer's daemon died, the link went away); what the peer meant to send next
  // may never have come. Left out for a stream the peer ended; an older reader passes
  // over it.
  std::optional<bool> cut;

  static constexpr std::string_view record_name = "NetStreamEof";
  static constexpr auto record_fields() {
    using namespace rec;
    return std::tuple{field("stream_id", &NetStreamEof::stream_id), field("next_seq", &NetStreamEof::next_seq),
                      field("peer_stopping", &NetStreamEof::peer_stopping, Default | SkipNone),
                      field("cut", &NetStreamEof::cut, Default | SkipNone)};
  }
};

struct NetPresenceSubscribeReq {
  uint64_t from_seq = 0;

  static constexpr std::string_view record_name = "NetPresenceSubscribeReq";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("from_seq", &NetPresenceSubscribeReq::from_seq)};
  }
};

struct NetPresenceEvent {
  uint64_t seq = 0;
  std::string kind;  // "connected" or "disconnected"; any text is read
  uint64_t conn_id = 0;
  std::string remote_id_hex;

  static constexpr std::string_view record_name = "NetPresenceEvent";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("seq", &NetPresenceEvent::seq), rec::field("kind", &NetPresenceEvent::kind),
                      rec::field("conn_id", &NetPresenceEvent::conn_id),
                      rec::field("remote_id_hex", &NetPresenceEvent::remote_id_hex)};
  }
};

}  // namespace qiv::msg
