// The shell-side `qiv api` verbs a hosted shell proves with its link token (the
// dispatcher has applied the link-token rule before they run), and `capability`:
//
//   emit        a sensory payload to the owner's live listener, never spooled:
//               SENSORY_DELIVERED / SENSORY_DROPPED (both 0), SENSORY_TYPE_UNKNOWN,
//               EMIT_REFUSED (1)
//   drive-poll  takes the drive hub's pending frame for the shell, printed on standard
//               output: DRIVE_DELIVERED / DRIVE_EMPTY (0), DRIVE_POLL_FAIL (1)
//   tunnel      standard input to the shell end of its tunnel (send), or what is
//               buffered there to standard output (recv): TUNNEL_SENT / TUNNEL_RECV (0),
//               NO_TUNNEL / TUNNEL_FAIL (1), USAGE (2, after the tunnel lookup)
//   capability  the manifest's hostable_types, one a line; NO_MANIFEST (1) without one
#pragma once

#include "qiv/api/api.h"

namespace qiv::api {

void install_shell_side_handlers(Services& s);

}  // namespace qiv::api
