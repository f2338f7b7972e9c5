#include "daemon/peer/resthost.h"

#include <fmt/format.h>

#include "net/link_records.h"
#include "daemon/peer/stream_io.h"
#include "net/ndjson.h"
#include "platform/record.h"

namespace qiv::resthost {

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
    return outcome::BadRequest{fmt::format("unknown event {} (op {})", (*req)->event, (*req)->op_id)};
  }
  if (hooks.refused && hooks.refused((*req)->endpoint, origin)) {
    if (auto f = finish_empty(client, stream_id); !f) return std::unexpected(f.error());
    return outcome::Refused{};
  }
  auto moved = hooks.move((*req)->endpoint, *event);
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
    sent = send_reply(client, stream_id, wire::kRestEdge, detail);
    result = outcome::Edge{std::move(detail)};
  }
  if (!sent) return std::unexpected(sent.error());
  return result;
}

IoResult<RestReply> request_remote(brain::BrainClient& client, uint64_t conn_id, std::string_view endpoint,
                                   std::string_view event, std::string_view op_id, uint64_t open_op,
                                   std::chrono::milliseconds bound) {
  auto opened = client.net_stream_open(conn_id, open_op);
  if (!opened) return std::unexpected(opened.error());
  const uint64_t stream_id = opened->stream_id;
  wire::RestRecord request = wire::RestRequest{std::string(endpoint), std::string(event), std::string(op_id)};
  if (auto s = client.net_stream_send(stream_id, ndjson::encode_record(request), std::nullopt, true); !s)
    return std::unexpected(s.error());
  if (auto s = client.subscribe_stream(stream_id, 0); !s) return std::unexpected(s.error());
  ndjson::RecvBuffer buf;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= left.zero())
      return io_fail(IoKind::TimedOut, fmt::format("no reply from the peer within {}s",
                                                   std::chrono::duration_cast<std::chrono::seconds>(bound).count()));
    auto ev = client.read_event(std::chrono::duration_cast<std::chrono::milliseconds>(left));
    if (!ev) {
      if (ev.error().kind == IoKind::TimedOut) continue;
      return std::unexpected(ev.error());
    }
    if (auto* d = ev->as<msg::NetStreamData>(); d && d->stream_id == stream_id) {
      for (auto& rec : ndjson::read_record<wire::RestRecord>(buf, ev->data)) {
        auto* r = std::get_if<wire::RestReply>(&rec);
        if (!r) continue;
        if (r->outcome == wire::kRestEdge) return reply::Edge{r->detail};
        if (r->outcome == wire::kRestNoEdge) return reply::NoEdge{};
        return reply::Failed{r->detail};
      }
    } else if (auto* e = ev->as<msg::NetStreamEof>(); e && e->stream_id == stream_id) {
      return reply::Refused{};
    } else if (auto* err = ev->as<msg::ErrorEvent>()) {
      return io_fail(IoKind::Other, err->message);
    }
  }
}

}  // namespace qiv::resthost
