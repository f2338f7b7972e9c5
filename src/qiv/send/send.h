// The top-level messaging commands: `send`, `ring`, `ready` and `whoami`, for endpoints
// of this node. Bodies come from standard input; result lines go to standard output for
// `send`/`ring` ("SENT:", "QUEUED:", "REPLIED:", "TIMEOUT") and to standard error for
// the listener `ready`, whose standard output carries only delivered envelopes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "qiv/tree.h"

namespace qiv::cli {

int send_command(const Send& cmd);
int ring_command(const Ring& cmd);
int ready_command(const Ready& cmd);
int whoami_command();

// The calling session's own endpoint (runtime::own_perch_id_in over the process
// environment): the perch bound to $ULK_SESSION_ID, else $QIV_AGENT_ID.
std::optional<std::string> self_endpoint(const std::filesystem::path& root);

}  // namespace qiv::cli
