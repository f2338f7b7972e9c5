// The dispatcher's service for attach streams: finds the session the stream's first
// request names, refuses an unknown or unlabelled one, gates the peer and serves the
// attach (daemon/peer/attach.h).
//
// The gate: this node's own terminals always pass; every other node first passes the
// endpoint's access whitelist. Watching stops there (a viewer is read-only by
// construction); driving or taking over from another node needs more: the node listed
// in the endpoint's whitelist entry explicitly, or the grant
//   qiv grant add attach-control <endpoint> --qualifier <node id>
// An open endpoint (no entry) can be watched from a paired node, not driven.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "daemon/broker/broker_net.h"
#include "daemon/local/brain.h"
#include "daemon/peer/context.h"
#include "net/attach_records.h"

namespace qiv::peer {

inline constexpr std::string_view kAttachControlCapability = "attach-control";
// The answer to an attach whose request names no live, labelled session here (or whose
// session list cannot be had): the stream is finished at once and counts as served.
inline constexpr std::string_view kAttachRefusedUnknown = "attach refused: unlabeled/unknown session";

// Why `peer` is not served for `endpoint` with this intent (wire::kRefusedBlocked or
// kRefusedNotAllowed); none: it is.
std::optional<std::string_view> attach_refused(const Context& ctx, std::string_view endpoint, std::string_view peer,
                                               wire::AttachIntent intent);

// Serves one attach stream to its end; the refusal of an unknown session is a served
// outcome (kAttachRefusedUnknown), an error only what kept the stream from being served.
// `host` (the network host of this process, when known): a local driver's keys are
// taken on the writer's thread (attach::ServeHooks::offer_inline).
std::expected<std::string, std::string> serve_attach(brain::BrainClient& client, uint64_t stream_id,
                                                     const std::string& peer, const Context& ctx,
                                                     std::shared_ptr<broker::NetHostOps> host = nullptr);

}  // namespace qiv::peer
