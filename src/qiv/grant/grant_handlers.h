// `qiv grant` (add, revoke, list) over this node's grant store. Result lines on
// standard error, the listing on standard output; exit 0 done, 1 refused or failed, 2 an
// invalid agent or capability.
//
//   grant add      GRANT_ADD:{cap}:{agent}:{qual|—} (GRANT_EXISTS:... when present);
//                  GRANT_RESERVED for remote-exec / instantiate-anywhere; the row's
//                  node is this node's id (the node key is created when missing)
//   grant revoke   GRANT_REVOKED:... or NO_GRANT:... (exactly the named tuple)
//   grant list     "cap={} agent={} node={}[ qual={}]" per row, then GRANTS:{n}
#pragma once

#include "qiv/grant/grant_cmd.h"

namespace qiv::cli {

int grant_handler(const GrantCmd& cmd);

}  // namespace qiv::cli
