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
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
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

// What such a program copied into `path` once it stopped growing: not empty, and the
// same in five polls in a row, 50 ms apart; none when that did not come within `limit`.
inline std::optional<std::string> once_settled(const std::filesystem::path& path, std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string last;
  for (int same = 0; std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms)) {
    std::ifstream in(path, std::ios::binary);
    std::string now{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    same = !now.empty() && now == last ? same + 1 : 0;
    last = std::move(now);
    if (same >= 5) return last;
  }
  return std::nullopt;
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
