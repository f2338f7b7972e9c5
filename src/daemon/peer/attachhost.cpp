#include "daemon/peer/attachhost.h"

#include <fmt/format.h>

#include <algorithm>

#include "daemon/peer/access_gate.h"
#include "daemon/peer/attach.h"
#include "daemon/peer/dispatch.h"
#include "daemon/session/resting.h"
#include "daemon/local/transport_names.h"
#include "store/access.h"
#include "store/grants.h"

namespace qiv::peer {

std::optional<std::string_view> attach_refused(const Context& ctx, std::string_view endpoint, std::string_view peer,
                                               wire::AttachIntent intent) {
  auto own = access::own_node_id_at(ctx.node_key());
  if (own && *own == peer) return std::nullopt;
  if (access::peer_refused_at(access::GateFiles{ctx.node_key(), ctx.access_path(), ctx.recent_outbound_path()},
                              endpoint, peer, false))
    return wire::kRefusedBlocked;
  if (intent == wire::AttachIntent::Viewer) return std::nullopt;
  auto store = access::AccessStore::load_at(ctx.access_path());
  if (const auto* e = store.entry(endpoint); e && std::find(e->nodes.begin(), e->nodes.end(), peer) != e->nodes.end())
    return std::nullopt;
  if (own && grants::GrantStore::load_at(ctx.identity_dir() / "trust" / "grants.json")
                 .contains(kAttachControlCapability, endpoint, *own, peer))
    return std::nullopt;
  return wire::kRefusedNotAllowed;
}

std::expected<std::string, std::string> serve_attach(brain::BrainClient& client, uint64_t stream_id,
                                                     const std::string& peer, const Context& ctx,
                                                     std::shared_ptr<broker::NetHostOps> host) {
  const std::string socket = daemon::broker_socket_name(ctx.home.string());
  // The dispatcher handed the stream over read from its start: read the request again,
  // and hand it back for the attach that reads the stream from its first byte.
  std::vector<brain::Event> taken;
  auto first = dispatch::read_first_line(client, stream_id, taken);
  if (!first) return std::unexpected(first.error().message);
  client.hand_back(stream_id, std::move(taken));
  auto refuse_unknown = [&] {
    (void)client.net_stream_send(stream_id, attach::attach_refused_line(wire::kRefusedNoSession), std::nullopt, true);
  };
  std::optional<wire::AttachRequest> req;
  if (*first)
    if (auto rec = rec::from_json<wire::AttachRecord>(**first))
      if (const auto* r = std::get_if<wire::AttachRequest>(&*rec)) req = *r;
  std::string endpoint;
  if (req) {
    // Asked on a connection of its own: a waiting call reads past the events that come
    // meanwhile, and on this one they are the stream's next records (keys typed right
    // behind the request), which the attach must still read.
    // A list that cannot be had names no session: the refusal below.
    std::vector<msg::SessionInfo> live;
    if (auto lookup = brain::BrainClient::connect(socket, brain::now_stamp()))
      if (auto sessions = lookup->sessions()) live = std::move(*sessions);
    for (const auto& s : live) {
      // An attach from another node names the endpoint; its session must be live here.
      bool match = req->session_id != 0 ? s.session_id == req->session_id
                                         : req->endpoint && !req->endpoint->empty() && s.endpoint == *req->endpoint;
      if (match) {
        endpoint = s.endpoint;
        break;
      }
    }
  }
  // Refusing is this service's answer, not its failure: the peer sees the stream end at
  // once, and the stream counts as served.
  if (endpoint.empty()) {
    refuse_unknown();
    return std::string(kAttachRefusedUnknown);
  }
  attach::ServeHooks hooks;
  hooks.refused = [&ctx](std::string_view ep, std::string_view p, wire::AttachIntent intent) {
    return attach_refused(ctx, ep, p, intent);
  };
  hooks.session_of = [socket](std::string_view ep) -> std::optional<uint64_t> {
    auto c = brain::BrainClient::connect(socket, brain::now_stamp());
    if (!c) return std::nullopt;
    auto sessions = c->sessions();
    if (!sessions) return std::nullopt;
    for (const auto& s : *sessions)
      if (s.endpoint == ep) return s.session_id;
    return std::nullopt;
  };
  hooks.session_input = ctx.session_input;
  // The output ring is memory of this machine: only this node's own terminals map it.
  const auto own = access::own_node_id_at(ctx.node_key());
  hooks.ring_allowed = own && *own == peer;
  if (host && ctx.session_input) {
    hooks.offer_inline = [host](uint64_t stream, uint64_t next_seq, std::function<bool(std::string_view)> take) {
      return host->offer_inline(stream, next_seq, std::move(take));
    };
    hooks.end_inline = [host](uint64_t stream) { host->end_inline(stream); };
    hooks.terminal_left = [host](uint64_t stream) { return host->opener_left(stream); };
  }
  if (host) hooks.cut = [host](uint64_t stream) { (void)host->cut_stream(stream); };
  hooks.rest_event = [](std::string_view ep, bool wake) {
    (void)resting::transition(ep, wake ? resting::RestEvent::wake() : resting::RestEvent::attach_ended(), std::nullopt);
  };
  auto r = attach::run_attach(client, socket, stream_id, endpoint, peer, 0, hooks);
  if (!r) return std::unexpected(r.error().message);
  return attach::debug(*r);
}

}  // namespace qiv::peer
