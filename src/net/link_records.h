// Three record sets of short question-and-answer streams, each one Request and one
// Reply: ShellLinkRecord (act on a shell for its owner: relink, cmd, drive),
// RestRecord (suspend or wake an endpoint) and ServeProbeRecord (does the node serve a
// subnet of this name?). The client writes its Request and may end its direction at
// once; the serving side takes the first Request (skipping Replies), writes one Reply
// and ends its own. A refusal ends the serving side's direction with no Reply, so a
// stream that ends without one means the node would not answer.
//
// Outcomes are open strings on the wire: a reader that meets one it does not know
// takes it as a failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/ndjson.h"

namespace qiv::wire {

// ---- shell link ----

struct ShellLinkRequest {
  std::string owner;      // the shell's owner on the serving node; the access gate's endpoint
  std::string shell_ref;  // the owner's name for the shell instance
  std::string action;     // "relink", "cmd" or "drive", compared exactly
  std::vector<std::string> args;  // cmd: op, then its args; drive: type, then the payload words
  std::string op_id;      // the caller's "{node}:cli:{n}"

  bool operator==(const ShellLinkRequest&) const = default;

  static constexpr std::string_view record_name = "ShellLinkRecord::Request";
  static constexpr std::string_view record_kind = "struct variant";
  static constexpr auto record_fields() {
    using R = ShellLinkRequest;
    return std::tuple{rec::field("owner", &R::owner), rec::field("shell_ref", &R::shell_ref),
                      rec::field("action", &R::action), rec::field("args", &R::args),
                      rec::field("op_id", &R::op_id)};
  }
};

struct ShellLinkReply {
  std::string outcome;  // kLinkOk, kLinkNoShell, kLinkNeedsApproval, kLinkFail
  std::string detail;

  bool operator==(const ShellLinkReply&) const = default;

  static constexpr std::string_view record_name = "ShellLinkRecord::Reply";
  static constexpr std::string_view record_kind = "struct variant";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("outcome", &ShellLinkReply::outcome), rec::field("detail", &ShellLinkReply::detail)};
  }
};

using ShellLinkRecord = std::variant<ShellLinkRequest, ShellLinkReply>;

inline constexpr std::string_view kLinkOk = "ok";
inline constexpr std::string_view kLinkNoShell = "no_shell";
inline constexpr std::string_view kLinkNeedsApproval = "needs_approval";
inline constexpr std::string_view kLinkFail = "fail";

// The "fail" Reply that a request's own form earns before anything is looked up: cmd
// or drive without arguments, or an action other than the three. None when the form is
// sound.
std::optional<ShellLinkReply> link_form_error(const ShellLinkRequest& req);

// A drive's payload: the arguments after the drive type, joined with single spaces.
std::string drive_payload(const std::vector<std::string>& args);

// How the client reads a Reply: ok (with the detail), no such shell, or anything else
// as a failure with the detail.
enum class LinkAnswer { Ok, NoShell, Failed };
LinkAnswer link_answer(const ShellLinkReply& reply);

// ---- rest ----

struct RestRequest {
  std::string endpoint;  // whose rest state changes; the access gate's endpoint
  std::string event;     // "suspend" or "wake", compared exactly
  std::string op_id;

  bool operator==(const RestRequest&) const = default;

  static constexpr std::string_view record_name = "RestRecord::Request";
  static constexpr std::string_view record_kind = "struct variant";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("endpoint", &RestRequest::endpoint), rec::field("event", &RestRequest::event),
                      rec::field("op_id", &RestRequest::op_id)};
  }
};

struct RestReply {
  std::string outcome;  // kRestEdge, kRestNoEdge, kRestFail
  std::string detail;   // edge: "{before}->{after}"; no_edge: empty; fail: the cause

  bool operator==(const RestReply&) const = default;

  static constexpr std::string_view record_name = "RestRecord::Reply";
  static constexpr std::string_view record_kind = "struct variant";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("outcome", &RestReply::outcome), rec::field("detail", &RestReply::detail)};
  }
};

using RestRecord = std::variant<RestRequest, RestReply>;

inline constexpr std::string_view kRestEdge = "edge";
inline constexpr std::string_view kRestNoEdge = "no_edge";
inline constexpr std::string_view kRestFail = "fail";

// "suspend" or "wake", exactly (a capital letter makes another event).
bool rest_event_known(std::string_view event);
// The Reply to an event that is neither: "fail" with "unknown rest event {}". It is
// given before the access gate is asked.
RestReply rest_unknown_event_reply(std::string_view event);
// "edge" with "{before}->{after}", the states by name.
RestReply rest_edge_reply(std::string_view before, std::string_view after);
RestReply rest_no_edge_reply();
RestReply rest_fail_reply(std::string detail);

enum class RestAnswer { Edge, NoEdge, Failed };
RestAnswer rest_answer(const RestReply& reply);

// ---- serve probe ----

struct ServeProbeRequest {
  std::string serve_probe;  // a subnet name

  bool operator==(const ServeProbeRequest&) const = default;

  static constexpr std::string_view record_name = "ServeProbeRecord::Request";
  static constexpr std::string_view record_kind = "struct variant";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("serve_probe", &ServeProbeRequest::serve_probe)};
  }
};

// True when the node holds a subnet of that name and has not detached it.
struct ServeProbeReply {
  bool serving = false;

  bool operator==(const ServeProbeReply&) const = default;

  static constexpr std::string_view record_name = "ServeProbeRecord::Reply";
  static constexpr std::string_view record_kind = "struct variant";
  static constexpr auto record_fields() { return std::tuple{rec::field("serving", &ServeProbeReply::serving)}; }
};

using ServeProbeRecord = std::variant<ServeProbeRequest, ServeProbeReply>;

}  // namespace qiv::wire

template <>
struct qiv::rec::InternallyTagged<qiv::wire::ShellLinkRecord> {
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 2> names{"request", "reply"};
  static constexpr std::string_view name = "ShellLinkRecord";
};

// Rest and serve-probe records also read as arrays: the tag, then the fields in order.
template <>
struct qiv::rec::InternallyTagged<qiv::wire::RestRecord> {
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 2> names{"request", "reply"};
  static constexpr std::string_view name = "RestRecord";
  static constexpr bool sequence_form = true;
};

template <>
struct qiv::rec::InternallyTagged<qiv::wire::ServeProbeRecord> {
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 2> names{"request", "reply"};
  static constexpr std::string_view name = "ServeProbeRecord";
  static constexpr bool sequence_form = true;
};

QIV_NDJSON_EXTERN(qiv::wire::ShellLinkRecord);
QIV_NDJSON_EXTERN(qiv::wire::RestRecord);
QIV_NDJSON_EXTERN(qiv::wire::ServeProbeRecord);
