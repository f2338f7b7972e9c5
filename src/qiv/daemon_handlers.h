// The handlers of `qiv daemon`: run (this process is the daemon), start (ensure it is
// up), stop (over the seed socket), status (not built yet) and the hidden brain child.
#pragma once

#include "qiv/tree.h"

namespace qiv::cli {

// Returns the exit status.
int daemon_handler(const Daemon& cmd);

}  // namespace qiv::cli
