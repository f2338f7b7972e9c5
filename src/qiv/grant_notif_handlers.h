// `qiv grant` (add, revoke, list) over this node's grant store, and `qiv notif` (list,
// dismiss) over its notification store. Result lines on standard error, listings on
// standard output; exit 0 done, 1 refused or failed, 2 an invalid agent id.
//
//   grant add      GRANT_ADD:{cap}:{agent}:{qual|—} (GRANT_EXISTS:... when present);
//                  GRANT_RESERVED for remote-exec / instantiate-anywhere; the row's
//                  node is this node's id (the node key is created when missing)
//   grant revoke   GRANT_REVOKED:... or NO_GRANT:... (exactly the named tuple)
//   grant list     "cap={} agent={} node={}[ qual={}]" per row, then GRANTS:{n}
//   notif list     "{id} subnet={} kind={} from={}" and the body's lines indented by
//                  two blanks, per undismissed row of each (or the one) subnet; NOTIFS:{n}
//   notif dismiss  NOTIF_DISMISSED:{id} (latches), NO_NOTIF:{id} for an unknown id
#pragma once

#include "qiv/grant_cmd.h"
#include "qiv/notif_cmd.h"

namespace qiv::cli {

int grant_handler(const GrantCmd& cmd);
int notif_handler(const NotifCmd& cmd);

}  // namespace qiv::cli
