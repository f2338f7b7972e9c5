// The daemon process in the foreground: the broker and the seed map of one home root,
// until a signal or a stop request ends them.
#pragma once

#include <filesystem>

#include "daemon/broker.h"
#include "platform/io.h"

namespace qiv::daemon {

// The effect journal's file name; it lives in the home root.
inline constexpr std::string_view kEffectsLog = "effects.log";

struct ForegroundOptions {
  broker::BrokerOptions broker;
};

// Runs the daemon of `home_root` on the calling thread, in this order: the broker
// binds "qiv-daemon-broker-{}.sock" and loads "effects.log" (no network host yet: the
// network requests answer that the broker was bound without one), its accept loop
// starts on a thread of its own, the drive hub serves "qiv-daemon-drive-{}.sock", then
// the seed map serves "qiv-daemon-seed-{}.sock".
// Returns on SIGINT or SIGTERM, or once the seed socket was asked to stop, after the
// hosted sessions were killed and every connection closed. A socket or journal that
// cannot be set up is returned as the error before anything is served.
IoResult<> run_foreground(const std::filesystem::path& home_root, ForegroundOptions options = {});

}  // namespace qiv::daemon
