/*
 * Carries one shell-link request and its answer over a peer stream, from both ends. The serving
 * half takes the first request, puts it to the gate, acts on it and sends the reply together with
 * the end of the stream. The asking half turns what came back into a LinkReply, and reads a stream
 * that ended empty as Refused.
 */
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
  // An unset gate refuses, so a caller that leaves the hook out serves nobody.
  if (!hooks.refused || hooks.refused((*req)->owner, peer_node)) {
    if (auto f = streamio::finish_empty(client, stream_id); !f) return std::unexpected(f.error());
    return link_outcome::Refused{};
  }
  // The action is done before the reply goes out: if sending then fails, the caller gets the I/O
  // error in place of the outcome.
  Served served = hooks.act(**req);
  wire::ShellLinkRecord reply = std::move(served.reply);
  if (auto f = streamio::send(client, stream_id, ndjson::encode_record(reply), true); !f)
    return std::unexpected(f.error());
  return std::move(served.outcome);
}

IoResult<LinkReply> request_remote(brain::BrainClient& client, uint64_t conn_id, const wire::ShellLinkRequest& request,
                                   uint64_t open_op, std::chrono::milliseconds bound) {
  wire::ShellLinkRecord record = request;
  auto r = streamio::ask_once<wire::ShellLinkRecord, wire::ShellLinkReply>(client, conn_id, open_op,
                                                                           ndjson::encode_record(record), bound);
  if (!r) return std::unexpected(r.error());
  if (!*r) return link_reply::Refused{};
  switch (wire::link_answer(**r)) {
    case wire::LinkAnswer::Ok: return link_reply::Ok{(*r)->detail};
    case wire::LinkAnswer::NoShell: return link_reply::NoShell{};
    case wire::LinkAnswer::Failed: break;
  }
  return link_reply::Failed{(*r)->detail};
}

}  // namespace qiv::linkhost
