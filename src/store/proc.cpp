#include "store/proc.h"

#include <cerrno>
#include <climits>
#include <csignal>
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

std::optional<std::string> process_image_name(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return std::nullopt;
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  std::string_view path(buf.data(), static_cast<size_t>(n));
  // The kernel marks an executable that was replaced or removed since it started.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  std::string_view name = path.substr(path.rfind('/') + 1);
  std::string out;
  for (size_t i = 0; i < name.size();) utf8::append(out, utf8::next(name, i));
  return out;
}

}  // namespace qiv::proc
