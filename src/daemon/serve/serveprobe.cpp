/*
 * Asks a peer whether it serves a subnet, and answers the same question from this node's stores.
 * The asking side opens a stream on an existing connection, sends one request record and reads
 * events until a reply, an end, an error or the deadline. The answering side reads one request,
 * looks the subnet up and sends back a single boolean, so a subnet the node does not hold and one
 * it has detached look alike to the asker.
 */
#include "daemon/serve/serveprobe.h"

#include <fmt/format.h>

#include "daemon/peer/stream_io.h"
#include "net/link_records.h"
#include "net/ndjson.h"
#include "platform/record.h"
#include "store/attachment.h"
#include "store/subnet.h"

namespace qiv::serveprobe {

std::string debug(const ProbeOutcome& o) {
  if (auto* a = std::get_if<outcome::Answered>(&o))
    return fmt::format("Answered {{ subnet: {}, serving: {} }}", rec::debug_quote(a->subnet), a->serving);
  return "BadRequest(" + rec::debug_quote(std::get<outcome::BadRequest>(o).message) + ")";
}

// Being held is not enough: a subnet found in subnet.json that attachment.json marks as detached
// gives false. Both files are loaded on each call.
bool serves_subnet(const std::filesystem::path& home, std::string_view name) {
  auto subnets = subnet::SubnetStore::load_at(home / "identity" / "subnet.json");
  if (!subnets.get(name)) return false;
  return !attachment::AttachmentStore::load_at(home / "identity" / "attachment.json").is_detached(name);
}

IoResult<ProbeOutcome> answer_serve_probe(brain::BrainClient& client, uint64_t stream_id,
                                          const std::filesystem::path& home) {
  auto req = streamio::first_request<wire::ServeProbeRecord, wire::ServeProbeRequest>(client, stream_id,
                                                                                     streamio::Scan::Any);
  if (!req) return std::unexpected(req.error());
  // The outer result is a failed read, the inner one a stream that ended with no request; the
  // latter is an outcome, not an error, and gets no reply.
  if (!*req) return ProbeOutcome{outcome::BadRequest{"stream ended before a request"}};
  const bool serving = serves_subnet(home, (*req)->serve_probe);
  auto reply = ndjson::encode_record(wire::ServeProbeRecord(wire::ServeProbeReply{serving}));
  if (auto r = streamio::send(client, stream_id, reply, true); !r) return std::unexpected(r.error());
  return ProbeOutcome{outcome::Answered{(*req)->serve_probe, serving}};
}

IoResult<bool> probe(brain::BrainClient& client, uint64_t conn_id, std::string_view subnet,
                     std::chrono::milliseconds bound) {
  auto opened = client.net_stream_open(conn_id, std::nullopt);
  if (!opened) return std::unexpected(opened.error());
  const uint64_t stream = opened->stream_id;
  if (auto s = client.subscribe_stream(stream, 0); !s) return std::unexpected(s.error());
  auto line = ndjson::encode_record(wire::ServeProbeRecord(wire::ServeProbeRequest{std::string(subnet)}));
  if (auto s = client.net_stream_send(stream, line, std::nullopt, true); !s) return std::unexpected(s.error());
  // Kept across events so that a record split over two of them can be completed.
  ndjson::RecvBuffer buf;
  // The bound starts here, after the request went out, so opening and sending are not counted in
  // it.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return io_fail(IoKind::TimedOut, fmt::format("no serve-probe reply within {} ms", bound.count()));
    auto ev = client.read_event(left);
    if (!ev) {
      // A timed-out read only goes round again; the check above decides by the deadline and words
      // the error.
      if (ev.error().kind == IoKind::TimedOut) continue;
      return std::unexpected(ev.error());
    }
    if (auto* d = ev->as<msg::NetStreamData>(); d && d->stream_id == stream) {
      for (auto& rec : ndjson::read_record<wire::ServeProbeRecord>(buf, ev->data))
        if (auto* rep = std::get_if<wire::ServeProbeReply>(&rec)) return rep->serving;
    } else if (auto* e = ev->as<msg::NetStreamEof>(); e && e->stream_id == stream) {
      return io_fail(IoKind::UnexpectedEof, "the peer ended the serve probe without a reply");
    } else if (auto* err = ev->as<msg::ErrorEvent>()) {
      return io_fail(IoKind::Other, err->message);
    }
  }
}

}  // namespace qiv::serveprobe
