// Puts the peer services into the daemon's network options: the dispatcher's services
// and the pumps, all over this node's registry host.
#pragma once

#include "daemon/run/daemon_run.h"
#include "daemon/peer/context.h"

namespace qiv::peer {

// Needs the node key (identity/node.key, created when missing) for the registry host;
// its error text when it cannot be had.
std::expected<void, std::string> install(daemon::NetOptions& options, const Context& ctx);

}  // namespace qiv::peer
