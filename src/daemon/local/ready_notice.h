// The daemon tells the process that started it that it serves, the moment its last
// socket is bound, so the starter need not poll for it.
//
// The notice speaks the service managers' readiness convention: the starter names a
// datagram socket in NOTIFY_SOCKET ("@name" for an abstract one, else a path) and the
// daemon sends "READY=1\n" there once. A service manager that waits for such a notice
// (a systemd unit of Type=notify) is told the same way.
//
// Anyone on the machine may send a datagram to the socket, so a notice counts as the
// daemon's own only when the kernel vouches that the process the starter launched sent
// it (the sender's credentials ride with each datagram); any other notice is a hint the
// starter confirms with a ping.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "platform/io.h"

namespace qiv::daemon {

inline constexpr std::string_view kNotifySocketEnv = "NOTIFY_SOCKET";

// The starter's side: an abstract datagram socket of a name no other process picks.
class ReadyWait {
 public:
  static IoResult<ReadyWait> open();

  // The value for the child's NOTIFY_SOCKET.
  const std::string& notify_socket() const { return notify_socket_; }
  // Whether a "READY=1" notice arrived within `limit` (datagrams saying anything else
  // are read and dropped).
  bool wait(std::chrono::milliseconds limit);
  // The launched daemon's process id, once known.
  void expect_from(pid_t pid) { expected_ = pid; }
  // Whether the notice wait() took was sent by the expected process.
  bool vouched() const { return vouched_; }

 private:
  Fd fd_;
  std::string notify_socket_;
  pid_t expected_ = 0;
  bool vouched_ = false;
};

// The daemon's side, taken from the environment before any thread starts (and removed
// from it, so no child of the daemon inherits it) and sent once the daemon serves.
class ReadyNotice {
 public:
  // Reads and unsets NOTIFY_SOCKET; call while the process has a single thread.
  static ReadyNotice take_from_environment();
  // Sends "READY=1\n" once; every later call, and a failure, does nothing.
  void send();

  const std::optional<std::string>& target() const { return target_; }

 private:
  std::optional<std::string> target_;
};

}  // namespace qiv::daemon
