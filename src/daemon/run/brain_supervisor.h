// The daemon's brain child: `qiv daemon brain --generation N --start-reason R`, started
// by the daemon once its broker is up and started again, with the reason "crash" and
// the next generation, whenever it dies while the daemon runs. A raised restart flag
// (the broker's brain-restart request) ends the running brain and starts the next
// generation with the reason "update".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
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
  // Ends the brain and the thread; returns once both are gone. The daemon calls it
  // before its broker goes, so the brain's lost connection is never taken for a crash.
  void stop();

  // Asks for a restart, which the supervisor's thread sees at once; safe to call from
  // any thread, and after the supervisor is gone (then it does nothing).
  std::function<void()> restart_request() const;

 private:
  void run();

  std::string exe_, broker_socket_;
  std::optional<std::filesystem::path> home_root_;
  Fd wake_read_, wake_write_;
  std::atomic<bool> stopping_{false};
  struct Restart {
    std::atomic<bool> asked{false};
    std::mutex mu;
    Fd wake;  // a duplicate of the wake pipe's write end, once started; reset when stopped
  };
  std::shared_ptr<Restart> restart_ = std::make_shared<Restart>();
  std::thread thread_;
};

}  // namespace qiv::daemon
