#include "daemon/peer/linkserve.h"

#include <fmt/format.h>

#include "daemon/peer/stream_io.h"
#include "net/ndjson.h"

namespace qiv::linkhost {

IoResult<LinkOutcome> serve_stream(brain::BrainClient& client, uint64_t stream_id, std::string_view peer_node,
                                   const ServeHooks& hooks) {
  auto req = streamio::first_request<wire::ShellLinkRecord, wire::ShellLinkRequest>(client, stream_id,
                                                                                  streamio::Scan::Any);
  if (!req) return std::unexpected(req.error());
  if (!*req) return link_outcome::BadRequest{"stream ended before a request"};
  if (!hooks.refused || hooks.refused((*req)->owner, peer_node)) {
    if (auto f = streamio::finish_empty(client, stream_id); !f) return std::unexpected(f.error());
    return link_outcome::Refused{};
  }
  Served served = hooks.act(**req);
  wire::ShellLinkRecord reply = std::move(served.reply);
  if (auto f = streamio::send(client, stream_id, ndjson::encode_record(reply), true); !f)
    return std::unexpected(f.error());
  return std::move(served.outcome);
}

IoResult<LinkReply> request_remote(brain::BrainClient& client, uint64_t conn_id, const wire::ShellLinkRequest& request,
                                   uint64_t open_op, std::chrono::milliseconds bound) {
  auto opened = client.net_stream_open(conn_id, open_op);
  if (!opened) return std::unexpected(opened.error());
  const uint64_t stream_id = opened->stream_id;
  wire::ShellLinkRecord record = request;
  if (auto s = client.net_stream_send(stream_id, ndjson::encode_record(record), std::nullopt, true); !s)
    return std::unexpected(s.error());
  if (auto s = client.subscribe_stream(stream_id, 0); !s) return std::unexpected(s.error());
  ndjson::RecvBuffer buf;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return io_fail(IoKind::TimedOut, fmt::format("no reply from the peer within {}s",
                                                   std::chrono::duration_cast<std::chrono::seconds>(bound).count()));
    auto ev = client.read_event(left);
    if (!ev) {
      if (ev.error().kind == IoKind::TimedOut) continue;
      return std::unexpected(ev.error());
    }
    if (auto* d = ev->as<msg::NetStreamData>(); d && d->stream_id == stream_id) {
      for (auto& rec : ndjson::read_record<wire::ShellLinkRecord>(buf, ev->data)) {
        auto* r = std::get_if<wire::ShellLinkReply>(&rec);
        if (!r) continue;
        switch (wire::link_answer(*r)) {
          case wire::LinkAnswer::Ok: return link_reply::Ok{r->detail};
          case wire::LinkAnswer::NoShell: return link_reply::NoShell{};
          case wire::LinkAnswer::Failed: return link_reply::Failed{r->detail};
        }
      }
    } else if (auto* e = ev->as<msg::NetStreamEof>(); e && e->stream_id == stream_id) {
      return link_reply::Refused{};
    } else if (auto* err = ev->as<msg::ErrorEvent>()) {
      return io_fail(IoKind::Other, err->message);
    }
  }
}

}  // namespace qiv::linkhost
