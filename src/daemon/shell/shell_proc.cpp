#include "daemon/shell/shell_proc.h"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "daemon/shell/shell_host.h"
#include "platform/file.h"
#include "platform/utf8.h"
#include "store/proc.h"

namespace qiv::shellhost {

namespace fs = std::filesystem;

namespace {

std::optional<uint32_t> parse_u32(std::string_view text) {
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// The parent pid in /proc/<pid>/stat: the field after the state, behind the last ")"
// (the command name may hold blanks and parentheses).
std::optional<pid_t> parent_of(const fs::path& proc_dir) {
  auto stat = file::read_all(proc_dir / "stat");
  if (!stat) return std::nullopt;
  auto close = stat->rfind(')');
  if (close == std::string::npos || close + 4 > stat->size()) return std::nullopt;
  std::string_view rest(*stat);
  rest.remove_prefix(close + 4);  // ") S "
  auto sp = rest.find(' ');
  auto ppid = parse_u32(rest.substr(0, sp));
  if (!ppid) return std::nullopt;
  return static_cast<pid_t>(*ppid);
}

// Every process whose parent is in `tree`, added to it and stopped; false when the scan
// found no new one.
bool gather_children(std::set<pid_t>& tree) {
  bool grew = false;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    auto pid = parse_u32(entry.path().filename().string());
    if (!pid || tree.contains(static_cast<pid_t>(*pid))) continue;
    auto parent = parent_of(entry.path());
    if (!parent || !tree.contains(*parent)) continue;
    tree.insert(static_cast<pid_t>(*pid));
    (void)::kill(static_cast<pid_t>(*pid), SIGSTOP);
    grew = true;
  }
  return grew;
}

}  // namespace

std::optional<uint32_t> read_pid_file(const fs::path& file) {
  auto text = file::read_all(file);
  if (!text) return std::nullopt;
  return parse_u32(utf8::trim(*text));
}

void kill_tree(uint32_t pid) {
  if (pid == 0 || pid == 1) return;
  const pid_t root = static_cast<pid_t>(pid);
  if (root == ::getpid() || !proc::pid_alive(pid)) return;
  std::set<pid_t> tree{root};
  (void)::kill(root, SIGSTOP);
  // A bound on the rounds, so a process that forks without end cannot hold the kill.
  for (int round = 0; round < 64 && gather_children(tree); ++round) {
  }
  pid_t group = ::getpgid(root);
  for (pid_t p : tree) (void)::kill(p, SIGKILL);
  if (group == root && group != ::getpgrp()) (void)::kill(-group, SIGKILL);
}

std::optional<uint32_t> recorded_shell_pid(const fs::path& instance_dir) {
  auto pid = read_pid_file(instance_dir / kShellPidFile);
  if (!pid) return std::nullopt;
  auto text = file::read_all(instance_dir / kShellStartFile);
  if (!text) return pid;
  // An unreadable start is no proof of a reuse: the pid stands.
  uint64_t recorded = 0;
  std::string_view t = utf8::trim(*text);
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), recorded);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return pid;
  auto now = proc::start_ticks(*pid);
  if (now && *now != recorded) return std::nullopt;
  return pid;
}

void kill_recorded_pid(const fs::path& instance_dir) {
  if (auto pid = recorded_shell_pid(instance_dir)) kill_tree(*pid);
}

void reap_waker_pid(const fs::path& instance_dir) {
  fs::path file = instance_dir / kWakerPidFile;
  if (auto pid = read_pid_file(file); pid && proc::pid_alive(*pid)) kill_tree(*pid);
  std::error_code ec;
  fs::remove(file, ec);
}

void clear_waker_gaveup(const fs::path& instance_dir) {
  std::error_code ec;
  fs::remove(instance_dir / kWakerGaveUpFile, ec);
}

}  // namespace qiv::shellhost
