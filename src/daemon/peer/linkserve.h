// Shell-link over the net: an owner on one node acting on its shell instance on
// another. One peer stream carries one exchange: the requester writes one
// ShellLinkRecord request and ends its direction; the serving node asks its access gate,
// runs the action (linkhost::handle_request) and writes one reply, then ends its own. A
// refused request gets no reply at all (the stream is finished empty), so the requester
// learns of a refusal only as a stream that ended without one.
//
// Both ends talk to the peer stream through their own broker connection, never to the
// QUIC endpoint directly. The serving end takes the first request of the stream (replies
// and lines that do not decode before it are skipped) and nothing after it. The
// requester writes and finishes before it subscribes, so the reply cannot be missed; its
// wait is bounded, so a peer that never answers does not hold the command.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "daemon/local/brain.h"
#include "daemon/shell/shell_link.h"
#include "platform/io.h"

namespace qiv::linkhost {

struct ServeHooks {
  // The access gate: true means do not serve `peer_node` for `owner`.
  std::function<bool(std::string_view owner, std::string_view peer_node)> refused;
  // The action itself (linkhost::handle_request over this node's files).
  std::function<Served(const wire::ShellLinkRequest& request)> act;
};

// The outcome of the one request the stream carried; an I/O error when the broker
// connection fails or sends an error event.
IoResult<LinkOutcome> serve_stream(brain::BrainClient& client, uint64_t stream_id, std::string_view peer_node,
                                   const ServeHooks& hooks);

namespace link_reply {
struct Ok {
  std::string detail;
};
struct NoShell {};
struct Failed {
  std::string detail;  // "fail", "needs_approval" or any other outcome: its detail
};
struct Refused {};  // the stream ended before a reply
}  // namespace link_reply
using LinkReply = std::variant<link_reply::Ok, link_reply::NoShell, link_reply::Failed, link_reply::Refused>;

inline constexpr std::chrono::seconds LINK_REPLY_BOUND{30};

// Opens a stream on the connection (the open runs under `open_op` in the broker's
// journal) and exchanges the request for its reply. An I/O error for the broker's
// failures, an error event, or no reply nor end within `bound` ("no reply from the peer
// within {}s").
IoResult<LinkReply> request_remote(brain::BrainClient& client, uint64_t conn_id, const wire::ShellLinkRequest& request,
                                   uint64_t open_op, std::chrono::milliseconds bound = LINK_REPLY_BOUND);

}  // namespace qiv::linkhost
