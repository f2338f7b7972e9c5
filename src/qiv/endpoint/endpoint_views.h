// Handlers of the `qiv endpoint` verbs that show or set what others see of an endpoint:
// the merged listing (bare `qiv endpoint`, `list [--subnet] [--detail]`), the access
// whitelist (`access allow|revoke|open|list`) and the description blurb
// (`description [show|set]`). Payload goes to standard output, result lines to standard
// error; each returns the exit status.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qiv/endpoint/endpoint_cmd.h"

namespace qiv::cli {

// The SELF pin (when this process is an agent session), then each member subnet's
// endpoints as its registry copy holds them ("SUBNET {name}" and its rows, or
// "  (no endpoints advertised)"), then the local section. `--subnet` keeps one subnet
// ("NO_SUBNET:{} — this node is not a member\n", exit 1); `--detail` adds each
// endpoint's blurb (an authored one, else the node configuration's seed, else "-").
int endpoint_list(const std::optional<std::string>& subnet, bool detail);

// allow: "ACCESS_ALLOWED:{e}: {node} (restricted to {n} node(s))"
// revoke: "ACCESS_REVOKED:{e}: {node} ({n} node(s) left)", with "— locked down" at 0;
//         "ACCESS_NOT_LISTED:{e}: {node} (nothing changed)"; an open endpoint is refused
//         ("ACCESS_OPEN:{e}: ...", exit 1): revoking never restricts.
// open:   "ACCESS_OPENED:{e}" (", was already open" when there was no entry)
// list:   one line per entry on standard output: "{e}  restricted to: {nodes}" or
//         "{e}  locked down (no node allowed)"; "{e}  open (no restriction)" for a named
//         endpoint without one; "(no restrictions — every endpoint is open)".
// Ids are checked by the endpoint-id rule and nodes must be 64 hex characters (either
// case, kept lower-case) — exit 2. A damaged access.json is never overwritten:
// "ACCESS_FAIL:{e}: {why}" (exit 1).
int endpoint_access(const AccessCmd& cmd);

// show: the authored blurb and a line break on standard output; none authored: "(no
// description set for {id} …)" on standard error (exit 0). set: "DESCRIPTION_SET:{id}
// ({n} bytes)" or, for the empty text, "DESCRIPTION_CLEARED:{id} (back to the node
// seed)". The id is the given one, else the calling session's ("NO_SELF: …", exit 1).
int endpoint_description(const std::optional<DescriptionCmd>& cmd);

// The blurb shown for an endpoint: the authored one (trimmed, not blank), else the node
// configuration's resources_blurb, else none.
std::optional<std::string> effective_blurb(const std::optional<std::string>& authored);

}  // namespace qiv::cli
