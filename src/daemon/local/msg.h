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
#include "daemon/local/net_msg.h"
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
  NetStreamAbandon,
  NetStreamProbe,
  NetStreamWithdraw,
  SessionRing,
};

inline constexpr std::array<std::string_view, 28> kRequestKinds{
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
    "net-stream-abandon",
    "net-stream-probe",
    "net-stream-withdraw",
    "session-ring",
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
// A raw dial-send's request past its address: `rest` is the text just after
// "{\"addr\":<address>,". Read straight from the text when it has the shape the client
// writes (json_compact of the record): "data_b64":"" first, then any of held, unanswered,
// send_by_ms, release_at_end, raw_answer and hold_sent in that order, each at most once,
// the flags only as true, the numbers as plain integers that fit in 64 bits, no white
// space, and the closing brace last. The address is left null. None for any other text,
// which the caller reads the general way (rec::from_text): for every text this reads,
// that gives the same request. A sender that stays up names the same address each time,
// so most of its requests are read here, without a document built for each.
std::optional<NetDialSendReq> read_dial_send_rest(std::string_view rest);
// The request a client writes: byte for byte json_compact of `req` with `addr` for its
// address (req's own is not read), written straight to its text with no document built
// for it; fails, as json_compact does and in its words, only on text that is not UTF-8.
std::expected<std::string, std::string> dial_send_request_text(const Json& addr, const NetDialSendReq& req);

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
