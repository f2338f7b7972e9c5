// Rest events over the net: suspending or waking an endpoint that lives on another node.
// One stream carries one RestRecord request and at most one reply, each one line.
//
// Serving (the dispatcher's Rest service): reads the first request; an event word other
// than "suspend" or "wake" is answered "fail" / "unknown rest event {word}" without
// looking further; a request the access gate refuses for the origin node gets no reply
// (the stream is finished empty); otherwise the rest-state machine moves the local perch
// and the reply says how: "edge" / "{from}->{to}", "no_edge" / "", or "fail" / the
// transition's error.
//
// Requesting: opens a stream on an existing peer connection (the open runs under the
// given op number in the broker's journal), sends the request finished, and waits for
// the reply: the end of the stream without one is Refused. The wait is bounded, so a
// peer that never answers does not hold the command.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "daemon/local/brain.h"
#include "daemon/session/resting.h"
#include "platform/io.h"

namespace qiv::resthost {

std::optional<resting::RestEvent> parse_event(std::string_view word);

namespace outcome {
struct Refused {};
struct Edge {
  std::string detail;
};
struct NoEdge {};
struct Failed {
  std::string error;
};
struct BadRequest {
  std::string why;
};
}  // namespace outcome
using RestOutcome = std::variant<outcome::Refused, outcome::Edge, outcome::NoEdge, outcome::Failed, outcome::BadRequest>;
// `Refused`, `Edge("Active->Suspended")`, `NoEdge`, `Failed("...")`, `BadRequest("...")`.
std::string debug(const RestOutcome& o);

// `refused(endpoint, origin)` is the access gate, `move(endpoint, event, op_id)` the
// rest-state machine (the request's op id lets it act once for a repeated request): the
// daemon passes the real ones.
using Moved = std::expected<std::optional<resting::RestTransition>, std::string>;
struct ServeHooks {
  std::function<bool(std::string_view endpoint, std::string_view origin)> refused;
  std::function<Moved(std::string_view endpoint, const resting::RestEvent& event, std::string_view op_id)> move;
};

IoResult<RestOutcome> serve_stream(brain::BrainClient& client, uint64_t stream_id, std::string_view origin,
                                   const ServeHooks& hooks);

namespace reply {
struct Edge {
  std::string detail;
};
struct NoEdge {};
struct Failed {
  std::string detail;
};
struct Refused {};
}  // namespace reply
using RestReply = std::variant<reply::Edge, reply::NoEdge, reply::Failed, reply::Refused>;

inline constexpr std::chrono::seconds REPLY_BOUND{30};

// An I/O error when the broker exchange fails, an error event arrives, or no reply nor
// end came within `bound` ("no reply from the peer within {}s").
IoResult<RestReply> request_remote(brain::BrainClient& client, uint64_t conn_id, std::string_view endpoint,
                                   std::string_view event, std::string_view op_id, uint64_t open_op,
                                   std::chrono::milliseconds bound = REPLY_BOUND);

}  // namespace qiv::resthost
