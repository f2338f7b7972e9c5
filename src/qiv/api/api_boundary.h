// `api boundary`: a harness cleared or compacted the agent's context and goes on under a
// new session id. The perch is rebound to it in place (only info.json's session_id
// changes), the boundary is recorded in sessions.log, and the new session gets what a
// fresh binding gets: the notifications it has not seen yet.
#pragma once

#include <filesystem>
#include <string_view>

namespace qiv::api {

// "BOUNDARY:{}:{} -> {}\n" (mode, id, new session id) and 0; "USAGE: boundary requires a
// non-empty --to-session-id\n", "NO_ENDPOINT:{} has no perch to rebind\n" or
// "BOUNDARY_FAIL:{}: {}\n" and 1, the perch unchanged. The ledger entry's trigger is
// compact for the mode "compact", clear otherwise; ledger and resurfacing problems never
// fail the verb. `root` is the ulkery directory.
int api_boundary(std::string_view id, std::string_view mode, std::string_view to_session,
                 const std::filesystem::path& root);

}  // namespace qiv::api
