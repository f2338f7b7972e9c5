// What a running process has used so far, read from /proc: the benches set a daemon's
// processor time and memory against the work it did in a spell. A process that has gone
// reads as 0.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

namespace qiv::bench {

// The number after `key` in /proc/{pid}/status ("VmRSS:" and "VmHWM:" in KiB, "Threads:").
inline uint64_t status_of(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; pid > 0 && std::getline(in, line);)
    if (line.starts_with(key)) return std::strtoull(line.c_str() + key.size(), nullptr, 10);
  return 0;
}

// User and system time of the whole process in nanoseconds, threads that ended included
// (/proc/{pid}/stat, kept in clock ticks).
inline uint64_t process_cpu_ns(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');  // the name may hold spaces
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  uint64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::strtoull(f.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(f.c_str(), nullptr, 10);
  }
  return (utime + stime) * (1'000'000'000 / static_cast<uint64_t>(::sysconf(_SC_CLK_TCK)));
}

// Nanoseconds on a processor and voluntary context switches (each a sleep, so a wake-up
// after it) of all the process's threads now: the scheduler's own figures, exact where
// process_cpu_ns counts clock ticks, for a process whose share of a short spell is a few
// milliseconds. A process that has gone reads as zeros.
struct RunFigures {
  uint64_t run_ns = 0;
  uint64_t wakeups = 0;
};
inline RunFigures process_run_figures(pid_t pid) {
  RunFigures f;
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream sched(task.path() / "schedstat");
    uint64_t ns = 0;
    if (sched >> ns) f.run_ns += ns;
    std::ifstream status(task.path() / "status");
    constexpr std::string_view key = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);)
      if (line.starts_with(key)) f.wakeups += std::strtoull(line.c_str() + key.size(), nullptr, 10);
  }
  return f;
}

}  // namespace qiv::bench
