// What a running process has used so far, read from /proc: the benches set a daemon's
// processor time and memory against the work it did in a spell. A process that has gone
// reads as 0.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

namespace qiv::bench {

// Whether process `pid` has `name` mapped (a memfd's name, a library), by /proc/{pid}/maps.
inline bool maps_file(pid_t pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  return std::string(std::istreambuf_iterator<char>(in), {}).find(name) != std::string::npos;
}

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

// What one thread has used so far: its time on a processor and waiting in a run queue for
// one (schedstat), and how often it gave the processor up (waiting for something) or had
// it taken away. Set against a spell's work these tell a thread's own cost from the time
// it lost to the machine's load.
struct ThreadUse {
  uint64_t run_ns = 0, wait_ns = 0, voluntary = 0, involuntary = 0;
};

// The same read from a task directory (/proc/{pid}/task/{tid}, or /proc/thread-self).
inline ThreadUse thread_use(const std::string& task) {
  ThreadUse u;
  std::ifstream(task + "/schedstat") >> u.run_ns >> u.wait_ns;
  std::ifstream in(task + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("voluntary_ctxt_switches:")) u.voluntary = std::strtoull(line.c_str() + 24, nullptr, 10);
    if (line.starts_with("nonvoluntary_ctxt_switches:")) u.involuntary = std::strtoull(line.c_str() + 27, nullptr, 10);
  }
  return u;
}

// What was used from `was` to `now`.
inline ThreadUse since(const ThreadUse& now, const ThreadUse& was) {
  return {now.run_ns - was.run_ns, now.wait_ns - was.wait_ns, now.voluntary - was.voluntary,
          now.involuntary - was.involuntary};
}

// Every thread of `pid` by thread id, with its name; added to `out`.
using ThreadUses = std::map<pid_t, std::pair<std::string, ThreadUse>>;
inline void add_threads_of(pid_t pid, ThreadUses& out) {
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name;
    std::getline(std::ifstream(t.path() / "comm"), name);
    if (!name.empty()) out[std::atoi(t.path().filename().c_str())] = {name, thread_use(t.path())};
  }
}

// What the threads used from `before` to `after`, summed by thread name (a thread that
// started in between counts from nothing; one that ended is not seen).
inline std::map<std::string, ThreadUse> used_between(const ThreadUses& before, const ThreadUses& after) {
  std::map<std::string, ThreadUse> out;
  for (const auto& [tid, nu] : after) {
    ThreadUse was;
    if (auto it = before.find(tid); it != before.end() && it->second.first == nu.first) was = it->second.second;
    const ThreadUse d = since(nu.second, was);
    ThreadUse& sum = out[nu.first];
    sum.run_ns += d.run_ns;
    sum.wait_ns += d.wait_ns;
    sum.voluntary += d.voluntary;
    sum.involuntary += d.involuntary;
  }
  return out;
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

// The figures of several processes, summed.
template <class Pids>
RunFigures processes_run_figures(const Pids& pids) {
  RunFigures sum;
  for (pid_t pid : pids) {
    const RunFigures f = process_run_figures(pid);
    sum.run_ns += f.run_ns;
    sum.wakeups += f.wakeups;
  }
  return sum;
}

// One line of what a thread (or a kind of them) used per MiB of a flood: its processor
// time, its wait in a run queue, and its switches.
inline void print_use(const std::string& who, const ThreadUse& u, double mib) {
  std::fprintf(stderr, "  %-16s cpu %.2f ms, run-queue wait %.2f ms, %.0f voluntary and %.0f involuntary switches per MiB\n",
               who.c_str(), u.run_ns / 1e6 / mib, u.wait_ns / 1e6 / mib, u.voluntary / mib, u.involuntary / mib);
}

}  // namespace qiv::bench
