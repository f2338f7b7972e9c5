/*
 * Answers a peer's question whether this node serves a subnet, and asks the same question of a
 * peer. The answering side reads one request from the stream, looks at the two store files under
 * the home directory and sends one reply that also finishes the stream. The asking side sends its
 * line through ask_once and turns a timeout or an unanswered end into an error of its own wording.
 */
#include "daemon/peer/serve/serveprobe.h"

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
  // An empty result without an error means the stream ended first; that is reported as an outcome,
  // and no reply is sent.
  if (!*req) return ProbeOutcome{outcome::BadRequest{"stream ended before a request"}};
  const bool serving = serves_subnet(home, (*req)->serve_probe);
  auto reply = ndjson::encode_record(wire::ServeProbeRecord(wire::ServeProbeReply{serving}));
  if (auto r = streamio::send(client, stream_id, reply, true); !r) return std::unexpected(r.error());
  return ProbeOutcome{outcome::Answered{(*req)->serve_probe, serving}};
}

IoResult<bool> probe(brain::BrainClient& client, uint64_t conn_id, std::string_view subnet,
                     std::chrono::milliseconds bound) {
  auto line = ndjson::encode_record(wire::ServeProbeRecord(wire::ServeProbeRequest{std::string(subnet)}));
  auto r = streamio::ask_once<wire::ServeProbeRecord, wire::ServeProbeReply>(client, conn_id, std::nullopt, line, bound);
  if (!r) {
    // Only the timeout is reworded, to name the bound that ran out; other errors pass through as
    // they are.
    if (r.error().kind == IoKind::TimedOut)
      return io_fail(IoKind::TimedOut, fmt::format("no serve-probe reply within {} ms", bound.count()));
    return std::unexpected(r.error());
  }
  // Here the exchange itself worked but brought no record, which must not be read as "not
  // serving".
  if (!*r) return io_fail(IoKind::UnexpectedEof, "the peer ended the serve probe without a reply");
  return (*r)->serving;
}

}  // namespace qiv::serveprobe
