// The handlers of `qiv daemon`: run (this process is the daemon), start (ensure it is
// up), stop (over the seed socket), status (not built yet) and the hidden brain child.
#pragma once

#include <string_view>

#include "qiv/tree.h"

namespace qiv::cli {

// Returns the exit status.
int daemon_handler(const Daemon& cmd);

// How a brain reads its start reason: "crash" and "update" as themselves, any other
// text as "cold".
std::string_view brain_start_reason(std::string_view given);

}  // namespace qiv::cli
