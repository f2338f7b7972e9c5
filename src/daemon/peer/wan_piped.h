// A message from another node that the host held whole, handed to its listener without
// holding the thread that found it: the hand-off goes through a msg::HandoffPipe, and the
// stream is answered (the ack line, or queued once spooled) as the listener acknowledges
// it, on the pipe's thread. The intake is wan_feed_whole's, step for step: the same
// checks, the same message id, the same mark or spooled copy, the same answer.
//
// Only a stream of one message of an ordinary length from a member goes this way; any
// other (several messages, whose order the pipe would not keep; a long body; a peer not
// taken from) is served by wan_feed_whole before this returns.
#pragma once

#include <memory>
#include <string>

#include "daemon/peer/context.h"
#include "daemon/peer/dispatch.h"
#include "daemon/peer/feeds.h"
#include "msg/handoff.h"
#include "net/subreg_host.h"

namespace qiv::peer {

// `one`: the stream's one record as the dispatcher read it, when it did (see
// dispatch::OneRecord); a message record there is taken.
void wan_feed_piped(std::string bytes, dispatch::OneRecord one, const std::string& peer_node, const Context& ctx,
                    const registryhost::RegistryHost& registry, msg::HandoffPipe& pipe, dispatch::WholeReply reply);

}  // namespace qiv::peer
