// Pastes into sessions whose program reads nothing, for the tests of what reaches such
// a program once its terminal has left: what a PTY takes meanwhile, and pastes whose
// every byte is told apart by its place.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "platform/io.h"

namespace qiv::testing {

// What a PTY in raw mode takes while its program reads nothing: the most of a paste
// that is the program's once its terminal has left.
inline size_t pty_holds() {
  using namespace std::chrono_literals;
  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return 0;
  Fd slave(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  struct termios raw{};
  if (!slave || ::tcgetattr(slave.get(), &raw) != 0) return 0;
  ::cfmakeraw(&raw);
  if (::tcsetattr(slave.get(), TCSANOW, &raw) != 0) return 0;
  // Small writes, and again after a pause: the kernel hands what it took on to the line
  // discipline in the background, and then takes more.
  const std::string block(64, 'x');
  size_t held = 0;
  for (int round = 0; round < 50; ++round) {
    for (;;) {
      const ssize_t n = ::write(master.get(), block.data(), block.size());
      if (n > 0) held += size_t(n);
      if (n <= 0 && errno != EINTR) break;
    }
    std::this_thread::sleep_for(2ms);
  }
  return held;
}

// `n` bytes of numbered lines.
inline std::string lines_of(size_t n) {
  std::string paste;
  paste.reserve(n + 16);
  for (size_t i = 0; paste.size() < n; ++i) paste += fmt::format("line-{:07}\n", i);
  paste.resize(n);
  return paste;
}

}  // namespace qiv::testing
