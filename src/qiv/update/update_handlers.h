// The handlers of `qiv update`, and the release rules the command line shares with the
// adapter update: version order, the set document's address, the applied message.
//
//   qiv update fetch [--channel C] [--tag T]
//     GETs the release's update-set.json (a SignedRelease over an update set) from the
//     release origin, checks it against this node's keyring before anything else is
//     downloaded, downloads this platform's artifact (and the static front the set names
//     beside it, self_update.h), checks them again with the artifacts, and stages them:
//       UPDATE_STAGED: release {n} for {platform} — run `qiv update apply`
//     Refusals: UPDATE_REJECTED: {why} (nothing staged); UPDATE_FETCH_FAIL: {what}: {why}.
//   qiv update apply
//     Checks the staged release again, installs it over this program (with a staged
//     front: the pair, the whole program beside it as its companion) and asks a running
//     daemon to restart its brain on it (the broker, which holds the sessions, keeps
//     running the program it started with until its next start):
//       UPDATE_APPLIED: release {n} installed at {path}   then the applied message
//     Refusals: NO_STAGED_UPDATE: ...; UPDATE_REJECTED: {why} — nothing applied.
//     A consent notification the daemon posted for that release is dismissed:
//       NOTIF_DISMISSED:{id}
//   qiv update status [NODE]
//     This node's status, then each live member's (or only NODE's), asked over the mesh
//     with a status query, one line each on standard output:
//       UPDATE_STATUS:{node} channel={c} staged={n} applied={n} last={outcome}  ("-": none)
//     A node that cannot be asked: UPDATE_STATUS_FAIL:{node}: {why} (exit 1). A member
//     that does not count this node as one answers with every field "-".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/update/update_cmd.h"

namespace qiv::cli {

// True exactly when the candidate is strictly newer: "."-separated parts, each trimmed
// and read as an unsigned decimal (anything else reads 0), missing parts 0.
bool version_is_newer(std::string_view candidate, std::string_view current);

// The download base of the repo and optional tag (the tag as given), then
// "/update-set.json".
std::string update_set_url(std::string_view origin, std::string_view repo, const std::optional<std::string>& tag);

// "Updated qiv-core to v{version}." (or "Updated qiv-core (release {counter})." for an
// empty version), a line feed, "Changelog: " and the releases page.
std::string applied_message(uint64_t counter, std::string_view version);

int update_command(const UpdateCmd& cmd);

}  // namespace qiv::cli
