// The records of the broker socket: every request a client sends, every reply and
// event the broker sends back, and the builders of the event envelopes.
//
// Each record travels as the payload of one Envelope whose kind names it. Fields are
// listed in wire order; the flags say what a reader takes when a key is absent
// (Default: the initializer below) and what a writer leaves out (SkipNone, SkipEmpty).
// Unsigned 64-bit values cover their whole range; `data_b64` is standard padded
// base64, read back in canonical form only.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "daemon/local/frame.h"
#include "net/attach_records.h"
#include "platform/json.h"
#include "platform/record.h"

namespace qiv::msg {

// ---- the request set, in the order the broker dispatches ----

enum class BrokerRequest : uint8_t {
  Spawn,
  Subscribe,
  Unsubscribe,
  Input,
  Resize,
  Kill,
  NetStatus,
  NetDial,
  NetDialLoopback,
  PairJoin,
  NetStreamOpen,
  NetStreamSend,
  NetStreams,
  Sessions,
  EndpointInput,
  NetStreamSubscribe,
  NetPresenceSubscribe,
  BrainRestart,
  NetStreamSendFile,
  NetDialSend,
  SpoolEnqueue,
  NetStreamRelease,
  NetDialSendRaw,
  NetStreamRecvFile,
};

inline constexpr std::array<std::string_view, 24> kRequestKinds{
    "spawn",
    "subscribe",
    "unsubscribe",
    "input",
    "resize",
    "kill",
    "net-status",
    "net-dial",
    "net-dial-loopback",
    "pair-join",
    "net-stream-open",
    "net-stream-send",
    "net-streams",
    "sessions",
    "endpoint-input",
    "net-stream-subscribe",
    "net-presence-subscribe",
    "brain-restart",
    "net-stream-send-file",
    "net-dial-send",
    "spool-enqueue",
    "net-stream-release",
    "net-dial-send-raw",
    "net-stream-recv-file",
};

// The request of a kind, compared byte for byte; none for a kind outside the set.
std::optional<BrokerRequest> request_of(std::string_view kind);
inline std::string_view kind_of(BrokerRequest r) { return kRequestKinds[static_cast<size_t>(r)]; }

// "unknown command kind {}"
std::string unknown_command(std::string_view kind);
// "bad {kind} payload: {}" and "bad {kind} base64: {}", as the broker answers them.
std::string bad_payload(std::string_view kind, std::string_view error);
std::string bad_base64(std::string_view kind, std::string_view error);

// What a reader of the record says it expected: "struct SpawnReq".
template <rec::RecordType T>
std::string expecting() {
  return "struct " + std::string(T::record_name);
}

// Reads a request's payload; a failure carries the broker's "bad {kind} payload: {}".
template <class R>
std::expected<R, std::string> decode_request(BrokerRequest kind, const Json& payload) {
  auto r = rec::from_json<R>(payload);
  if (!r) return std::unexpected(bad_payload(kind_of(kind), r.error()));
  return std::move(*r);
}

// Reads canonical base64; a failure carries "bad {kind} base64: {}".
std::expected<std::string, std::string> decode_data(BrokerRequest kind, std::string_view data_b64);

// ---- session control ----

struct SpawnReq {
  std::string program;
  std::vector<std::string> args;
  uint16_t rows = 0;
  uint16_t cols = 0;
  std::string endpoint;  // empty: the session belongs to no endpoint
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;  // written in byte order of the names
  std::optional<std::string> translation_binary;

  static constexpr std::string_view record_name = "SpawnReq";
  static constexpr auto record_fields() {
    using namespace rec;
    return std::tuple{field("program", &SpawnReq::program),
                      field("args", &SpawnReq::args, Default),
                      field("rows", &SpawnReq::rows),
                      field("cols", &SpawnReq::cols),
                      field("endpoint", &SpawnReq::endpoint, Default),
                      field("cwd", &SpawnReq::cwd, Default | SkipNone),
                      field("env", &SpawnReq::env, Default | SkipEmpty),
                      field("translation_binary", &SpawnReq::translation_binary, Default | SkipNone)};
  }
};

struct Spawned {
  uint64_t session_id = 0;
  std::optional<uint32_t> pid;  // written as null when the PTY layer reports none

  static constexpr std::string_view record_name = "Spawned";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("session_id", &Spawned::session_id), rec::field("pid", &Spawned::pid, rec::Default)};
  }
};

struct KillReq {
  uint64_t session_id = 0;

  static constexpr std::string_view record_name = "KillReq";
  static constexpr auto record_fields() { return std::tuple{rec::field("session_id", &KillReq::session_id)}; }
};

struct InputReq {
  uint64_t session_id = 0;
  std::string data_b64;
  std::optional<uint64_t> op_id;
  bool ack = true;  // an input without the key asks for the answer

  static constexpr std::string_view record_name = "InputReq";
  static constexpr auto record_fields() {
    using namespace rec;
    return std::tuple{field("session_id", &InputReq::session_id), field("data_b64", &InputReq::data_b64),
                      field("op_id", &InputReq::op_id, Default | SkipNone), field("ack", &InputReq::ack, Default)};
  }
};

struct ResizeReq {
  uint64_t session_id = 0;
  uint16_t rows = 0;
  uint16_t cols = 0;

  static constexpr std::string_view record_name = "ResizeReq";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("session_id", &ResizeReq::session_id), rec::field("rows", &ResizeReq::rows),
                      rec::field("cols", &ResizeReq::cols)};
  }
};

struct SessionInfo {
  uint64_t session_id = 0;
  std::string endpoint;
  uint64_t resume_seq = 0;
  std::optional<std::string> controller_by;  // written as null without a labelled controller

  static constexpr std::string_view record_name = "SessionInfo";
  static constexpr auto record_fields() {
    using namespace rec;
    return std::tuple{field("session_id", &SessionInfo::session_id), field("endpoint", &SessionInfo::endpoint, Default),
                      field("resume_seq", &SessionInfo::resume_seq, Default),
                      field("controller_by", &SessionInfo::controller_by, Default)};
  }
};

struct SessionsReply {
  std::vector<SessionInfo> sessions;

  static constexpr std::string_view record_name = "SessionsReply";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("sessions", &SessionsReply::sessions, rec::Default)};
  }
};

struct EndpointInputReq {
  std::string endpoint;  // matched byte for byte, case included
  std::string data_b64;

  static constexpr std::string_view record_name = "EndpointInputReq";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("endpoint", &EndpointInputReq::endpoint),
                      rec::field("data_b64", &EndpointInputReq::data_b64)};
  }
};

struct EndpointInjected {
  std::string endpoint;
  bool delivered = false;

  // "endpoint-injected"
  static frame::Envelope envelope(std::string_view endpoint, bool delivered);

  static constexpr std::string_view record_name = "EndpointInjected";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("endpoint", &EndpointInjected::endpoint),
                      rec::field("delivered", &EndpointInjected::delivered)};
  }
};

struct BrainRestarted {
  bool honored = false;

  static constexpr std::string_view record_name = "BrainRestarted";
  static constexpr auto record_fields() { return std::tuple{rec::field("honored", &BrainRestarted::honored)}; }
};

// ---- spooling for a sender ----

// A message for an endpoint of this machine that its sender could not hand to a live
// listener: the daemon spools it over the connection it keeps to that spool. The
// daemon finds the spool from `target` under its own home; the fields are the sender's
// message as the sender would have spooled it itself.
struct SpoolEnqueueReq {
  std::string target;
  std::string from;
  std::string body;
  std::string msg_id;  // empty: the message has no id

  static constexpr std::string_view record_name = "SpoolEnqueueReq";
  static constexpr auto record_fields() {
    using namespace rec;
    return std::tuple{field("target", &SpoolEnqueueReq::target), field("from", &SpoolEnqueueReq::from, Default),
                      field("body", &SpoolEnqueueReq::body), field("msg_id", &SpoolEnqueueReq::msg_id, Default)};
  }
};

// The answer "spool-enqueued", sent only once the insert has committed and synced.
struct SpoolEnqueued {
  std::string target;

  static constexpr std::string_view record_name = "SpoolEnqueued";
  static constexpr auto record_fields() { return std::tuple{rec::field("target", &SpoolEnqueued::target)}; }
};

// ---- subscriptions and session events ----

// How a subscriber attaches: watch only, ask for control, or take it over.
// One intent for local and remote attaches: the peer record owns its names.
using AttachIntent = wire::AttachIntent;

struct SubscribeReq {
  uint64_t session_id = 0;
  uint64_t from_seq = 0;  // 18446744073709551615: live output only
  AttachIntent intent = AttachIntent::Control;
  std::optional<std::string> by;

  static constexpr std::string_view record_name = "SubscribeReq";
  static constexpr auto record_fields() {
    using namespace rec;
    return std::tuple{field("session_id", &SubscribeReq::session_id), field("from_seq", &SubscribeReq::from_seq),
                      field("intent", &SubscribeReq::intent, Default), field("by", &SubscribeReq::by, Default | SkipNone)};
  }
};

struct UnsubscribeReq {
  uint64_t session_id = 0;

  static constexpr std::string_view record_name = "UnsubscribeReq";
  static constexpr auto record_fields() { return std::tuple{rec::field("session_id", &UnsubscribeReq::session_id)}; }
};

struct SubscribeOutcome {
  enum class Role : uint8_t { Controller, Viewer, BusyControlled, TookControl };
  Role role = Role::Controller;
  // BusyControlled only: the label of the controller that holds the session, or
  // "viewer cap reached".
  std::string by;

  static SubscribeOutcome busy(std::string by) { return {Role::BusyControlled, std::move(by)}; }
  bool operator==(const SubscribeOutcome&) const = default;
};

// One flat object: session_id, then the outcome's role and, for busy_controlled, by.
// The role is read as its text or as its index 0 to 3; only the object form is read.
struct SubscribedReply {
  uint64_t session_id = 0;
  SubscribeOutcome outcome;
};

struct OutputEvent {
  uint64_t session_id = 0;
  uint64_t seq = 0;
  std::string data_b64;

  static constexpr std::string_view record_name = "OutputEvent";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("session_id", &OutputEvent::session_id), rec::field("seq", &OutputEvent::seq),
                      rec::field("data_b64", &OutputEvent::data_b64)};
  }
};

struct SizeEvent {
  uint64_t session_id = 0;
  uint16_t rows = 0;
  uint16_t cols = 0;

  static constexpr std::string_view record_name = "SizeEvent";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("session_id", &SizeEvent::session_id), rec::field("rows", &SizeEvent::rows),
                      rec::field("cols", &SizeEvent::cols)};
  }
};

struct ExitEvent {
  uint64_t session_id = 0;
  // The child's unsigned exit code reinterpreted as signed; null when there is none.
  std::optional<int32_t> code;

  static constexpr std::string_view record_name = "ExitEvent";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("session_id", &ExitEvent::session_id),
                      rec::field("code", &ExitEvent::code, rec::Default)};
  }
};

struct DisplacedEvent {
  uint64_t session_id = 0;
  std::string by;

  static constexpr std::string_view record_name = "DisplacedEvent";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("session_id", &DisplacedEvent::session_id), rec::field("by", &DisplacedEvent::by)};
  }
};

struct ViewerEvictedEvent {
  uint64_t session_id = 0;

  static constexpr std::string_view record_name = "ViewerEvictedEvent";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("session_id", &ViewerEvictedEvent::session_id)};
  }
};

struct AppliedEvent {
  uint64_t session_id = 0;
  uint64_t op_id = 0;
  bool applied_now = false;

  static constexpr std::string_view record_name = "AppliedEvent";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("session_id", &AppliedEvent::session_id), rec::field("op_id", &AppliedEvent::op_id),
                      rec::field("applied_now", &AppliedEvent::applied_now, rec::Default)};
  }
};

struct ErrorEvent {
  std::string message;

  static constexpr std::string_view record_name = "ErrorEvent";
  static constexpr auto record_fields() { return std::tuple{rec::field("message", &ErrorEvent::message)}; }
};

// ---- network dial, streams and pairing ----

// One peer connection the host holds (the loopback connection is no peer).
struct NetConnInfo {
  uint64_t conn_id = 0;
  std::string remote_id_hex;
  // The connection's current path: "direct" or "relayed"; absent from older daemons.
  std::optional<std::string> path;

  bool operator==(const NetConnInfo&) const = default;
  static constexpr std::string_view record_name = "NetConnInfo";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("conn_id", &NetConnInfo::conn_id),
                      rec::field("remote_id_hex", &NetConnInfo::remote_id_hex),
                      rec::field("path", &NetConnInfo::path, rec::Default | rec::SkipNone)};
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
                      field("endpoint", &NetStatusReply::endpoint, Default | SkipNone)};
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

  static constexpr std::string_view record_name = "NetStreamOpenReq";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("conn_id", &NetStreamOpenReq::conn_id),
                      rec::field("op_id", &NetStreamOpenReq::op_id, rec::Default | rec::SkipNone)};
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

// ---- envelopes ----

template <class R>
frame::Envelope envelope(std::string_view kind, const R& record) {
  return frame::Envelope::make(kind, rec::to_json(record));
}

frame::Envelope output_envelope(uint64_t session_id, uint64_t seq, std::string_view bytes);
frame::Envelope size_envelope(uint64_t session_id, uint16_t rows, uint16_t cols);
frame::Envelope applied_envelope(uint64_t session_id, uint64_t op_id, bool applied_now);
frame::Envelope viewer_evicted_envelope(uint64_t session_id);
frame::Envelope displaced_envelope(uint64_t session_id, std::string_view by);
frame::Envelope subscribed_envelope(uint64_t session_id, const SubscribeOutcome& outcome);
frame::Envelope error_envelope(std::string_view message);
frame::Envelope net_stream_data_envelope(uint64_t stream_id, uint64_t seq, std::string_view bytes);
// A raw subscriber's stream data: a frame whose body is one NUL byte, the stream id and
// the seq (8 bytes each, big-endian), then the bytes as they came. JSON never begins
// with NUL, so the two kinds of frame cannot be mistaken for each other.
inline constexpr char kRawFrameMark = '\0';
inline constexpr size_t kRawFrameHeader = 17;
// The first 4 + kRawFrameHeader bytes of a raw frame (length prefix, mark, the two
// numbers) whose body then carries `length` more bytes: for a writer that sends the
// bytes after it from where they already are.
std::string raw_frame_head(char mark, uint64_t a, uint64_t b, size_t length);
// The same head appended to `out`.
void append_raw_frame_head(std::string& out, char mark, uint64_t a, uint64_t b, size_t length);
std::string net_stream_raw_frame(uint64_t stream_id, uint64_t seq, std::string_view bytes);
// The stream id, seq and bytes of a raw frame's body; none when it is not one.
struct RawStreamData {
  uint64_t stream_id = 0;
  uint64_t seq = 0;
  std::string_view bytes;
};
std::optional<RawStreamData> read_raw_frame_body(std::string_view body);
// A raw subscriber's session output (a subscribe request with the kRawSubscribeMember
// member set): a frame whose body is one 0x01 byte, the session id and the seq (8 bytes
// each, big-endian), then the chunk as the PTY gave it. A broker that does not know the
// member sends "output" envelopes, which such a subscriber reads as well.
inline constexpr char kRawOutputMark = '\x01';
std::string session_output_raw_frame(uint64_t session_id, uint64_t seq, std::string_view bytes);
struct RawOutputData {
  uint64_t session_id = 0;
  uint64_t seq = 0;
  std::string_view bytes;
};
std::optional<RawOutputData> read_raw_output_body(std::string_view body);
// A "net-stream-send" without an op id as a raw frame: a body of one 0x02 byte, the
// stream id and a flags word (8 bytes each, big-endian; bit 0: finish), then the bytes
// (`head` and then `bytes`, sent as one piece). Only to a broker known to read it: one
// that writes raw output frames (kRawOutputMark) does; an older one would drop the
// connection at a body that is not JSON.
inline constexpr char kRawSendMark = '\x02';
std::string net_stream_raw_send_frame(uint64_t stream_id, std::string_view head, std::string_view bytes, bool finish);
struct RawSend {
  uint64_t stream_id = 0;
  bool finish = false;
  std::string_view bytes;
};
std::optional<RawSend> read_raw_send_body(std::string_view body);
// A "net-dial-send" as a raw frame: a body of one 0x03 byte, the length of the request's
// JSON and a zero word (8 bytes each, big-endian), then the compact JSON of its
// NetDialSendReq (data_b64 empty) and the bytes to send after it. Only to a broker known
// to read it: one that answers the "net-dial-send-raw" request (any payload) with an
// envelope of kind kDialSendRawReady. An older one answers that request
// "unknown command kind ...", and would drop the connection at a body that is not JSON.
inline constexpr char kRawDialSendMark = '\x03';
inline constexpr std::string_view kDialSendRawReady = "net-dial-send-raw-ready";
struct RawDialSend {
  std::string_view request;  // the NetDialSendReq's JSON
  std::string_view bytes;
};
std::optional<RawDialSend> read_raw_dial_send_body(std::string_view body);

// The frame body of a "net-stream-send" request without an op id, byte for byte the
// compact JSON of its envelope, with the base64 written straight from the bytes.
std::string net_stream_send_body(uint64_t stream_id, std::string_view bytes, bool finish);
frame::Envelope net_stream_eof_envelope(uint64_t stream_id, uint64_t next_seq, bool peer_stopping = false,
                                        bool cut = false);
frame::Envelope net_presence_event_envelope(const NetPresenceEvent& event);

// ---- the event set as a client reads it ----

// The twenty kinds a client decodes; any other kind stays the envelope it came in.
using BrokerEvent =
    std::variant<OutputEvent, Spawned, ExitEvent, SubscribedReply, SizeEvent, DisplacedEvent, ViewerEvictedEvent,
                 AppliedEvent, NetStatusReply, NetDialed, NetStreamOpened, NetSent, NetStreamsReply, SessionsReply,
                 PairJoinReply, NetStreamData, NetStreamEof, NetPresenceEvent, ErrorEvent, NetDialSent,
                 frame::Envelope>;

inline constexpr std::array<std::string_view, 22> kEventKinds{
    "output",
    "spawned",
    "exit",
    "subscribed",
    "size",
    "displaced",
    "viewer_evicted",
    "applied",
    "net-status-reply",
    "net-dialed",
    "net-stream-opened",
    "net-sent",
    "net-streams-reply",
    "sessions-reply",
    "pair-joined",
    "net-stream-data",
    "net-stream-eof",
    "net-presence-event",
    "error",
    "net-dial-sent",
    "endpoint-injected",
    "brain-restarted",
};

// Decodes an event by its kind. A payload that does not decode, or a data_b64 that is
// not canonical base64, fails with the decoder's text.
std::expected<BrokerEvent, std::string> decode_event(frame::Envelope env);

}  // namespace qiv::msg

template <>
struct qiv::rec::EnumNames<qiv::msg::SubscribeOutcome::Role> {
  static constexpr std::array<std::string_view, 4> names{"controller", "viewer", "busy_controlled", "took_control"};
};

template <>
struct qiv::rec::EnumNames<qiv::msg::PairFailClass> {
  static constexpr std::array<std::string_view, 6> names{"no-seed-holder", "wrong-code", "rate-limited",
                                                         "unknown-subnet", "clock-skew", "other"};
};

// SubscribedReply: the outcome's keys sit beside session_id in one object.
template <>
struct qiv::rec::Codec<qiv::msg::SubscribedReply> {
  using Reply = qiv::msg::SubscribedReply;
  using Role = qiv::msg::SubscribeOutcome::Role;

  static Json write(const Reply& r) {
    Json o = Json::object();
    o["session_id"] = r.session_id;
    o["role"] = std::string(enum_name(r.outcome.role));
    if (r.outcome.role == Role::BusyControlled) o["by"] = r.outcome.by;
    return o;
  }

  template <class V>
  static Status read(const V& v, Reply& out) {
    if (v.shape() != Shape::Object) return std::unexpected(detail::invalid_type(v, "struct SubscribedReply"));
    bool have_id = false;
    std::optional<size_t> role_at, by_at;
    for (size_t k = 0; k < v.member_count(); ++k) {
      const std::string& key = v.key(k);
      if (key == "session_id") {
        if (have_id && V::kRejectsDuplicates) return std::unexpected(v.key_error(k, "duplicate field `session_id`"));
        if (auto s = Codec<uint64_t>::read(v.member(k), out.session_id); !s) return s;
        have_id = true;
      } else if (key == "role") {
        role_at = k;
      } else if (key == "by") {
        by_at = k;
      }
    }
    if (!have_id) return std::unexpected(v.end_error("missing field `session_id`"));
    if (!role_at) return std::unexpected(v.end_error("missing field `role`"));
    if (auto s = read_role(v.member(*role_at), out.outcome.role); !s) return s;
    out.outcome.by.clear();
    if (out.outcome.role == Role::BusyControlled) {
      if (!by_at) return std::unexpected(v.end_error("missing field `by`"));
      return Codec<std::string>::read(v.member(*by_at), out.outcome.by);
    }
    return {};
  }

 private:
  template <class V>
  static Status read_role(const V& v, Role& out) {
    constexpr size_t n = EnumNames<Role>::names.size();
    if (v.shape() == Shape::String) {
      auto r = enum_from_name<Role>(v.str());
      if (!r) return std::unexpected(v.end_error(unknown_variant<Role>(v.str())));
      out = *r;
      return {};
    }
    if (v.shape() == Shape::Uint) {
      if (v.uint() >= n)
        return std::unexpected(detail::invalid_value(v, "integer `" + std::to_string(v.uint()) + "`",
                                                     "variant index 0 <= i < " + std::to_string(n)));
      out = static_cast<Role>(v.uint());
      return {};
    }
    return std::unexpected(detail::invalid_type(v, "variant identifier"));
  }
};
