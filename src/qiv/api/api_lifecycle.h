// The verbs around the life of an agent session: `shutdown` (a live agent's graceful
// sign-off, else a soft stop), `session-end` (off the air, perch kept; or the perch
// erased when no nested perch is live), `presence` (the last active endpoint),
// `driven-by` (who remote-drives the endpoint) and `owner-shutdown` (a granted hosted
// shell suspends its owner). Each returns the exit status; result lines go to standard
// error, "DRIVEN_BY:" to standard output.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/api/api.h"
#include "qiv/api/api_auth.h"

namespace qiv::api {

// Signs a live agent's session off (lifecycle::for_session, then lifecycle::sign_off with
// the session id info.json records): "SHUTDOWN:{} echo_ran={} signed_off={}\n" and 0, or
// "SHUTDOWN_FAIL:{}: {}\n" and 1. An adapter without a live-agent session, or no
// manifest at all: the ready marker is removed and "SHUTDOWN:{} (non-live soft-stop)\n", 0.
int api_shutdown(std::string_view id, const AgentCtx& ctx, const std::filesystem::path& root);

// Soft: the ready marker and the listener's registry row go; "SESSION_END:{} (soft; spool
// + history preserved)\n", 0. Erase: with a live nested perch only the ready marker goes
// and "CASCADE_GUARD:…" lists them, 1; else the registry row and the whole perch tree go:
// "SESSION_END:{} (erased)\n", 0, or "SESSION_END_FAIL:{}: {}\n", 1.
int api_session_end(std::string_view id, bool erase, const std::filesystem::path& root);

// Replaces <home>/presence.json with {"last_active_endpoint":"<id>","ts":"<unix secs>"}:
// "PRESENCE:{}\n" and 0, or "PRESENCE_FAIL:{}: {}\n" and 1. `home` is the home root.
int api_presence(std::string_view id, const std::filesystem::path& home);

// "DRIVEN_BY:{}:{}\n" on standard output (the label, "-" when none) and 0, or
// "NO_ENDPOINT:{} has no perch\n" and 1.
int api_driven_by(std::string_view id, const std::filesystem::path& root);

// A rest edge as the rest-state machine reports it, states by name ("Active",
// "Dormant", "Suspended").
struct RestEdge {
  std::string from;
  std::string to;
};
// Applies the suspend event to an endpoint: the edge taken, none when it is suspended
// already, or the machine's error text.
using SuspendEndpoint = std::function<std::expected<std::optional<RestEdge>, std::string>(std::string_view id)>;

struct OwnerShutdownEnv {
  std::filesystem::path node_key;  // identity/node.key
  std::filesystem::path grants;    // identity/trust/grants.json
  SuspendEndpoint suspend;         // empty: this build has no rest-state machine
};

// For the instance that holds the presented link token (the dispatcher checked it):
// refused without a node identity or without the owner-shutdown grant the shell's
// spawn authored (fail closed: nothing else lets it act); else the owner is suspended:
// "OWNER_SHUTDOWN:{} by {} ({} -> {})\n" or "OWNER_SHUTDOWN_NOOP:{} (already resting)\n"
// and 0, "OWNER_SHUTDOWN_FAIL:{}: {}\n" or "OWNER_SHUTDOWN_REFUSED:{}: …\n" and 1.
int api_owner_shutdown(const auth::LinkHolder& holder, const OwnerShutdownEnv& env);

// Handlers for the dispatcher's slots of the session verbs: shutdown, session-end,
// presence, driven-by, owner-shutdown, boundary, history-log, digest-entry and the
// three worker verbs.
void install_session_handlers(Services& s);

}  // namespace qiv::api
