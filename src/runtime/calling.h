// Which endpoint the caller is, for the commands that act for one endpoint of this node
// and are given none: the top-level perch whose record holds the agent session id of
// $ULK_SESSION_ID, else the endpoint id in $QIV_AGENT_ID. Reads the environment and the
// perch records only; writes, locks and prints nothing.
#pragma once

#include <optional>
#include <string>

#include "store/perch.h"

namespace qiv::runtime {

// own_perch_id_in over the process environment and perch::ulkery_root().
std::optional<std::string> own_perch_id();

// A variable counts when it is set, valid UTF-8 and not empty. The session id is
// compared byte for byte (no trimming, no case folding) with the `session_id` of each
// top-level perch record, in listing order; the first match gives that record's `id`
// (not its directory name). Nested perches and shell instances are never visited. The
// answer is used as a path component by every caller, so an `id` or a $QIV_AGENT_ID
// that is not a valid endpoint id counts as no answer.
std::optional<std::string> own_perch_id_in(const perch::Path& ulkery_root, const perch::EnvLookup& env);

}  // namespace qiv::runtime
