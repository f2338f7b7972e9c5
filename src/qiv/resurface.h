// Resurfacing: when an agent endpoint is bound again to a live session, the undismissed
// notifications of this node's subnets that it has not seen, and that nobody was shown
// within RESURFACE_INTERVAL_MS, are sent to it again as notify envelopes. Never fails
// its caller; reports only by its result lines on standard error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace qiv::api {

inline constexpr uint64_t RESURFACE_INTERVAL_MS = 3600000;

// How a surfaced notification reaches the endpoint: through the ordinary send (live,
// else the spool), or straight into the spool (a listener resurfacing for itself).
enum class ResurfaceRoute : uint8_t { Send, SpoolOnly };

// Returns how many were surfaced now; prints "NOTIFS_RESURFACED:{}:{}\n" when at least
// one, "NOTIF_RESURFACE_SKIP:{}: {}\n" when the store cannot be worked.
size_t resurface_notifs(std::string_view id, ResurfaceRoute route, const std::filesystem::path& root);

}  // namespace qiv::api
