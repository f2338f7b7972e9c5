/*
 * Moves a resting endpoint on a peer's request and sends such requests to peers, one request and
 * at most one reply per stream. The serving half reads the event word, asks the gate, calls the
 * move hook and reports the result twice: as a reply to the peer and as a RestOutcome to its
 * caller. The asking half maps the reply's outcome word back to a RestReply.
 */
#include "daemon/peer/resthost.h"

#include <fmt/format.h>

#include "net/link_records.h"
#include "daemon/peer/stream_io.h"
#include "net/ndjson.h"
#include "platform/record.h"

namespace qiv::resthost {

// The match is exact and case-sensitive: "wake" gives an event, "Wake" gives nothing and is
// answered as unknown.
std::optional<resting::RestEvent> parse_event(std::string_view word) {
  if (word == "suspend") return resting::RestEvent::suspend();
  if (word == "wake") return resting::RestEvent::wake();
  return std::nullopt;
}

std::string debug(const RestOutcome& o) {
  struct V {
    std::string operator()(const outcome::Refused&) const { return "Refused"; }
    std::string operator()(const outcome::Edge& e) const { return "Edge(" + rec::debug_quote(e.detail) + ")"; }
    std::string operator()(const outcome::NoEdge&) const { return "NoEdge"; }
    std::string operator()(const outcome::Failed& e) const { return "Failed(" + rec::debug_quote(e.error) + ")"; }
    std::string operator()(const outcome::BadRequest& e) const { return "BadRequest(" + rec::debug_quote(e.why) + ")"; }
  };
  return std::visit(V{}, o);
}

namespace {

// Sends the reply and ends this node's direction with it, so it may be called once per stream.
IoResult<> send_reply(brain::BrainClient& client, uint64_t stream_id, std::string_view outcome, std::string detail) {
  wire::RestRecord reply = wire::RestReply{std::string(outcome), std::move(detail)};
  return streamio::send(client, stream_id, ndjson::encode_record(reply), true);
}

using streamio::finish_empty;

}  // namespace

IoResult<RestOutcome> serve_stream(brain::BrainClient& client, uint64_t stream_id, std::string_view origin,
                                   const ServeHooks& hooks) {
  auto req = streamio::first_request<wire::RestRecord, wire::RestRequest>(client, stream_id, streamio::Scan::Any);
  if (!req) return std::unexpected(req.error());
  if (!*req) return outcome::BadRequest{"stream ended before a request"};
  auto event = parse_event((*req)->event);
  if (!event) {
    if (auto r = send_reply(client, stream_id, wire::kRestFail, fmt::format("unknown rest event {}", (*req)->event)); !r)
      return std::unexpected(r.error());
    // The op id goes into the local outcome alone; the peer is told just the word.
    return outcome::BadRequest{fmt::format("unknown event {} (op {})", (*req)->event, (*req)->op_id)};
  }
  if (hooks.refused && hooks.refused((*req)->endpoint, origin)) {
    // No reply is written, and request_remote on the other end reads the empty stream as Refused.
    if (auto f = finish_empty(client, stream_id); !f) return std::unexpected(f.error());
    return outcome::Refused{};
  }
  // The hook has three results: an error, success without a transition, and a transition with its
  // two states. Each gets its own reply word and outcome below.
  auto moved = hooks.move((*req)->endpoint, *event, (*req)->op_id);
  RestOutcome result;
  IoResult<> sent;
  if (!moved) {
    sent = send_reply(client, stream_id, wire::kRestFail, moved.error());
    result = outcome::Failed{moved.error()};
  } else if (!*moved) {
    sent = send_reply(client, stream_id, wire::kRestNoEdge, "");
    result = outcome::NoEdge{};
  } else {
    std::string detail = fmt::format("{}->{}", resting::debug_name((*moved)->from), resting::debug_name((*moved)->to));
    // The detail is copied into the reply here and moved into the outcome on the next line, so
    // this order matters.
    sent = send_reply(client, stream_id, wire::kRestEdge, detail);
    result = outcome::Edge{std::move(detail)};
  }
  // Checked after the move: if the reply could not be sent, the caller gets the I/O error although
  // the endpoint may have changed state.
  if (!sent) return std::unexpected(sent.error());
  return result;
}

IoResult<RestReply> request_remote(brain::BrainClient& client, uint64_t conn_id, std::string_view endpoint,
                                   std::string_view event, std::string_view op_id, uint64_t open_op,
                                   std::chrono::milliseconds bound) {
  wire::RestRecord request = wire::RestRequest{std::string(endpoint), std::string(event), std::string(op_id)};
  auto r = streamio::ask_once<wire::RestRecord, wire::RestReply>(client, conn_id, open_op,
                                                                 ndjson::encode_record(request), bound);
  if (!r) return std::unexpected(r.error());
  if (!*r) return reply::Refused{};
  if ((*r)->outcome == wire::kRestEdge) return reply::Edge{(*r)->detail};
  if ((*r)->outcome == wire::kRestNoEdge) return reply::NoEdge{};
  // Takes the fail word and any word not matched above, so an unfamiliar outcome is not mistaken
  // for success.
  return reply::Failed{(*r)->detail};
}

}  // namespace qiv::resthost
