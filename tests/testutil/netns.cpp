#include "netns.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "testutil.h"

namespace qiv::testing {
namespace {

std::mutex g_mu;
pid_t g_swept_by = 0;     // the process that swept once already (a fork's child has not)
pid_t g_reaper_for = 0;   // the process whose reaper runs (a fork's child needs its own)
pid_t g_reaper = 0;

// Waits for process `owner` to end, then ends what still runs in its namespaces and
// removes them and their /etc/netns entries. `tail --pid` ends when the owner does,
// whoever else holds what the owner opened (a forked child still running). Should a new
// process take the owner's id meanwhile, the names are its own to sweep: the reaper stops.
constexpr const char* kReaper =
    "tail -s 0.2 --pid=\"$0\" -f /dev/null\n"
    "p=qlab$0-\n"
    "for ns in $(ip netns list | cut -d' ' -f1); do\n"
    "  case $ns in \"$p\"*) ;; *) continue ;; esac\n"
    "  kill -0 \"$0\" 2>/dev/null && exit 0\n"
    "  for round in 1 2 3 4 5 6 7 8 9 10; do\n"
    "    pids=$(ip netns pids \"$ns\" 2>/dev/null | grep -vx \"$$\"); [ -z \"$pids\" ] && break\n"
    "    kill -9 $pids 2>/dev/null; sleep 0.1\n"
    "  done\n"
    "  ip netns del \"$ns\" 2>/dev/null\n"
    "done\n"
    "kill -0 \"$0\" 2>/dev/null && exit 0\n"
    "for d in /etc/netns/\"$p\"*; do [ -e \"$d\" ] && rm -rf \"$d\"; done\n"
    "exit 0\n";

pid_t start_reaper() {
  const pid_t pid = spawn_own_session_sh(kReaper, {std::to_string(::getpid())});
  return pid > 0 ? pid : 0;
}

}  // namespace

pid_t spawn_own_session_sh(const char* script, const std::vector<std::string>& args, int stdin_fd) {
  std::vector<std::string> words{"sh", "-c", script};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "sh", &fa, &attr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return pid;
}

std::string netns_name(std::string_view tag) {
  return std::string(kNetnsPrefix) + std::to_string(::getpid()) + "-" + std::string(tag);
}

pid_t netns_owner(const std::string& name) {
  if (!name.starts_with(kNetnsPrefix)) return 0;
  auto dash = name.find('-', kNetnsPrefix.size());
  if (dash == std::string::npos || dash == kNetnsPrefix.size()) return 0;
  std::string digits = name.substr(kNetnsPrefix.size(), dash - kNetnsPrefix.size());
  if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) return 0;
  return static_cast<pid_t>(std::stol(digits));
}

std::vector<std::string> netns_list() {
  std::vector<std::string> out;
  std::istringstream in(run({"ip", "netns", "list"}).out);
  for (std::string line; std::getline(in, line);) out.push_back(line.substr(0, line.find(' ')));
  return out;
}

void netns_remove(const std::string& ns) {
  for (int round = 0; round < 100; ++round) {
    std::istringstream in(run({"ip", "netns", "pids", ns}).out);
    bool any = false;
    for (std::string pid; in >> pid;) {
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t p = static_cast<pid_t>(std::stol(pid));
      // This process itself may have a thread inside (a bench's), and is not a leftover.
      if (p == ::getpid()) continue;
      any = true;
      ::kill(p, SIGKILL);
    }
    if (!any) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  (void)run({"ip", "netns", "del", ns});
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path("/etc/netns") / ns, ec);
}

void netns_sweep_stale() {
  std::lock_guard l(g_mu);
  const pid_t self = ::getpid();
  auto stale = [&](const std::string& name) {
    pid_t owner = netns_owner(name);
    if (owner == 0) return false;
    if (owner == self) return g_swept_by != self;
    return ::kill(owner, 0) != 0 && errno == ESRCH;
  };
  for (const auto& ns : netns_list())
    if (stale(ns)) netns_remove(ns);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/etc/netns", ec))
    if (stale(e.path().filename())) std::filesystem::remove_all(e.path(), ec);
  g_swept_by = self;
}

bool netns_add(const std::string& name) {
  netns_sweep_stale();
  {
    std::lock_guard l(g_mu);
    if (g_reaper_for != ::getpid()) {
      g_reaper = start_reaper();
      g_reaper_for = ::getpid();
    }
  }
  return run({"ip", "netns", "add", name}).exit_code == 0;
}

pid_t netns_reaper() {
  std::lock_guard l(g_mu);
  return g_reaper_for == ::getpid() ? g_reaper : 0;
}

}  // namespace qiv::testing
