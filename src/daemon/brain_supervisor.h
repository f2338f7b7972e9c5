// The daemon's brain child: `qiv daemon brain --generation N --start-reason R`, started
// by the daemon once its broker is up and started again, with the reason "crash" and
// the next generation, whenever it dies while the daemon runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>
#include <thread>

#include "platform/io.h"

namespace qiv::daemon {

// The child's arguments after the executable.
std::vector<std::string> brain_args(uint64_t generation, std::string_view start_reason);

class BrainSupervisor {
 public:
  // `exe` is this program; `broker_socket` is waited for before the first start. With a
  // home root, a brain that died is started again only after daemon.json's crash grace
  // (read at each crash).
  BrainSupervisor(std::string exe, std::string broker_socket, std::optional<std::filesystem::path> home_root = {});
  ~BrainSupervisor();  // stop()

  // Starts the supervising thread; the first brain starts "cold" at generation 1.
  IoResult<> start();
  // Ends the brain and the thread; returns once both are gone.
  void stop();

 private:
  void run();

  std::string exe_, broker_socket_;
  std::optional<std::filesystem::path> home_root_;
  Fd wake_read_, wake_write_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace qiv::daemon
