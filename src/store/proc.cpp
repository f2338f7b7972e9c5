/*
 * Answers questions about processes from kill(), /proc and the boot clock. A pid is range-checked
 * before use, because a value above INT_MAX would turn negative as a pid_t. start_ticks feeds
 * three of the others: started_at turns its result into wall-clock time, self_token joins it to
 * this process's pid, and token_alive parses such a token and compares the start again. No handle
 * is kept between calls, so an answer holds for the moment it was taken and the process may end
 * right after.
 */
#include "store/proc.h"

#include <fstream>
#include <iterator>

#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <time.h>
#include <string_view>
#include <unistd.h>

#include "platform/utf8.h"

namespace qiv::proc {

std::optional<uint32_t> current_parent_pid() {
  pid_t p = ::getppid();
  if (p <= 0) return std::nullopt;
  return static_cast<uint32_t>(p);
}

bool pid_alive(uint32_t pid) {
  // kill() with a negative or zero pid addresses groups, never one process.
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

bool pid_running(uint32_t pid) {
  if (!pid_alive(pid)) return false;
  // The state follows the parenthesised command name, which may itself hold ") ".
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // In "7 (x) Z 1" the last ")" is at index 4 and the state letter two further on, at 6. 'Z' is a
  // zombie, 'X' a dead process.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;  // no /proc: as alive
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

std::optional<std::string> process_image_name(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return std::nullopt;
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  // readlink cuts a long target short without an error, so a result that fills the buffer may be
  // incomplete and is refused.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  std::string_view path(buf.data(), static_cast<size_t>(n));
  // The kernel marks an executable that was replaced or removed since it started.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  // Without a "/" rfind gives npos, and npos + 1 wraps to 0, which keeps the whole text.
  std::string_view name = path.substr(path.rfind('/') + 1);
  std::string out;
  for (size_t i = 0; i < name.size();) utf8::append(out, utf8::next(name, i));
  return out;
}

std::optional<uint64_t> start_ticks(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return std::nullopt;
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf - 1)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view s(buf, static_cast<size_t>(n));
  // The command name (field 2) may hold spaces and parentheses: count from its end.
  size_t close = s.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  s.remove_prefix(close + 1);
  // Fields 3 onward; the start time is field 22, the 20th after the name.
  for (int field = 3; field < 22; ++field) {
    // Each pass starts on the space before a field, so the search begins at 1 to step over it: " S
    // 1 9" becomes " 1 9". The 19 passes end on the space before field 22.
    size_t sp = s.find(' ', 1);
    if (sp == std::string_view::npos) return std::nullopt;
    s.remove_prefix(sp);
  }
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  uint64_t v = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) v = v * 10 + static_cast<uint64_t>(s[i] - '0');
  if (i == 0) return std::nullopt;
  return v;
}

std::optional<std::chrono::system_clock::time_point> started_at(uint32_t pid) {
  const auto ticks = start_ticks(pid);
  const long hz = ::sysconf(_SC_CLK_TCK);
  timespec boot{};
  if (!ticks || hz <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return std::nullopt;
  const auto up = std::chrono::seconds(boot.tv_sec) + std::chrono::nanoseconds(boot.tv_nsec);
  // With hz 100, 12345 ticks are 123450 ms; at 200 s after boot the process is 76.55 s old. The
  // division rounds down, so the age can come out slightly too large and the start slightly early.
  const auto since = up - std::chrono::milliseconds(*ticks * 1000 / hz);
  return std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(since);
}

const std::string& self_token() {
  // Built once, on the first call; later calls return the same string without reading /proc.
  static const std::string token = [] {
    auto pid = static_cast<uint32_t>(::getpid());
    return std::to_string(pid) + "/" + std::to_string(start_ticks(pid).value_or(0));
  }();
  return token;
}

bool token_alive(std::string_view token) {
  size_t slash = token.find('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  uint64_t pid = 0, start = 0;
  for (char c : token.substr(0, slash)) {
    if (c < '0' || c > '9' || pid > INT_MAX) return false;
    pid = pid * 10 + static_cast<uint64_t>(c - '0');
  }
  for (char c : token.substr(slash + 1)) {
    if (c < '0' || c > '9') return false;
    start = start * 10 + static_cast<uint64_t>(c - '0');
  }
  auto now = start_ticks(static_cast<uint32_t>(pid));
  // The start tells a reused pid apart: "812/5000" is dead once pid 812 belongs to a process
  // started at tick 9000.
  return now && *now == start;
}

}  // namespace qiv::proc
