// Waiting for a test's own daemon without a command that could start another one.
//
// Any qiv verb that needs the daemon starts a detached one when it finds none, as it
// should for a user; a fixture that forks its own test daemon and polls with such a verb
// while that daemon is still starting gets a second, real daemon for the same home,
// which can outlive the test. A ping on the seed socket (the last socket the daemon
// binds) starts nothing.
#pragma once

#include <chrono>
#include <filesystem>
#include <thread>

#include "daemon/local/daemon_start.h"
#include "daemon/local/transport_names.h"

namespace qiv::testing {

// True once the daemon of `home` answers its seed socket; false after `window`.
inline bool wait_daemon_answers(const std::filesystem::path& home,
                                std::chrono::milliseconds window = std::chrono::seconds(60)) {
  const std::string seed = qiv::daemon::seed_socket_name(home.string());
  const auto deadline = std::chrono::steady_clock::now() + window;
  for (;;) {
    if (qiv::daemon::is_up(seed)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

}  // namespace qiv::testing
