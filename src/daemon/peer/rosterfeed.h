// The roster feed's receiving side (net/roster_feed.h): what a member hands this node of
// its roster is taken in, and a member that asks is given this node's roster back.
//
// The stream is read to its end (MAX_FEED_BYTES at most). Its members and tombstones of
// the subnets this node serves (detached ones left out) in which the sender is a live
// member here are merged into identity/roster.json (the larger lease epoch wins,
// tombstones are kept), which is saved when that changed it; so are the tombstones and
// revocations of this node's own key in a subnet it holds detached, from a live member
// there (it learns it was revoked while it is away from that subnet). An ask is answered with
// this node's own members and tombstones of the subnets the two share, on a stream of
// the connection this node holds to the asker, at most once per ANSWER_GAP for each
// peer. The feed ends its own direction once the peer's has ended.
//
// "roster feed: {n} record(s)" when the stream ended; the failure that stopped it else.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

#include "daemon/local/brain.h"
#include "daemon/peer/context.h"

namespace qiv::peer {

inline constexpr size_t MAX_ROSTER_FEED_BYTES = size_t{4} << 20;
inline constexpr std::chrono::milliseconds ROSTER_ANSWER_GAP{2000};

std::expected<std::string, std::string> roster_feed(brain::BrainClient& client, uint64_t stream_id,
                                                    const std::string& peer_node, const Context& ctx);

}  // namespace qiv::peer
