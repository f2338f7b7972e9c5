// Resurfacing: when an agent endpoint is bound again to a live session, the undismissed
// notifications of this node's subnets that it has not seen, and that nobody was shown
// within RESURFACE_INTERVAL_MS, are sent to it again as notify envelopes. Never fails
// its caller; reports only by its result lines on standard error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "runtime/manifest.h"
#include "runtime/roles.h"

namespace qiv::api {

inline constexpr uint64_t RESURFACE_INTERVAL_MS = 3600000;
// The sender of the deferred shell-context message.
inline constexpr std::string_view SHELL_CONTEXT_SENDER = "qiv-shells";

// Queues the endpoint's shell context (its shells, the shell adapters it could spawn
// here and those other subnet nodes offer) as one deferred message from "qiv-shells";
// nothing when there is no context. The harness reads it with `api poll
// --include-deferred`. Never fails its caller.
void queue_shell_context(std::string_view id, const std::filesystem::path& root);

// How a surfaced notification reaches the endpoint: through the ordinary send (live,
// else the spool), or straight into the spool (a listener resurfacing for itself).
enum class ResurfaceRoute : uint8_t { Send, SpoolOnly };

// Only subnets in which the endpoint is visible are looked at. Each surfaced row also
// starts the notif role of the shell adapters the endpoint owns instances of.
// Returns how many were surfaced now; prints "NOTIFS_RESURFACED:{}:{}\n" when at least
// one, "NOTIF_RESURFACE_SKIP:{}: {}\n" when the store cannot be worked.
//
// With `notif_role` (a listener whose manifest declares [session.notif]) the role is
// started once per notification surfaced now, in order, with the keys notif_id,
// notif_from, notif_subnet and notif_body of the row read again from the store:
// "NOTIF_COMMAND:{} pid={}\n", or "NOTIF_COMMAND_FAIL:{}: {}\n" when it cannot start.
// The roles run on their own: they are started detached, never children of the caller,
// so a long-running listener collects no zombies.
size_t resurface_notifs(std::string_view id, ResurfaceRoute route, const std::filesystem::path& root,
                        const runtime::RoleRunner* notif_role = nullptr);

// The runner of the manifest's session roles when it declares a `notif` role, its
// programs looked up in `adapter_dir` first; none otherwise.
std::optional<runtime::SessionRuntime> notif_role_runner(const manifest::Manifest* manifest,
                                                         const std::optional<std::filesystem::path>& adapter_dir);

}  // namespace qiv::api
