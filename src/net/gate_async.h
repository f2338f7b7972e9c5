// The acceptor's side of the seed-proof gate on a QUIC connection without a thread of
// its own: every wait on the peer (its stream, each of its frames, the end of its side)
// is an asynchronous call bounded by the deadline, so a peer that stalls half way holds
// nothing but its connection. Every step after a wait (the proofs, the hooks, which may
// read and write the stores) runs as a task handed to `post`, never on the endpoint's
// thread.
//
// The outcome is peerquic::run_gate's as acceptor, and so is the stream's end: it is
// finished and read to its end within the deadline or SETTLE_BOUND, whichever is first,
// before `done` is called, once, from a posted task.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "net/endpoint.h"
#include "net/seedgate.h"

namespace qiv::peerquic {

using Post = std::function<void(std::function<void()>)>;
using GateDone = std::function<void(std::optional<seedproofx::SubnetSet>)>;

void accept_gate_async(const endpoint::Endpoint& own, endpoint::Connection conn,
                       std::vector<seedproofx::SubnetKeys> keys, std::shared_ptr<const seedproofx::GateHooks> hooks,
                       endpoint::Deadline deadline, Post post, GateDone done);

}  // namespace qiv::peerquic
