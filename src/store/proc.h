// Questions about operating-system processes: the parent of this one, whether a pid is
// alive, and which executable runs under it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qiv::proc {

// The parent's pid; none when it lies outside this process's pid namespace (0).
std::optional<uint32_t> current_parent_pid();

// Whether a process with this id exists (signal 0: EPERM counts as alive, a zombie
// too). Pid 0 and ids above the system's pid range are never alive.
bool pid_alive(uint32_t pid);
// pid_alive, but a zombie (ended, not yet reaped by its parent) is gone: what a process
// that holds something while it runs is asked.
bool pid_running(uint32_t pid);

// When the process started, in clock ticks since boot (field 22 of /proc/<pid>/stat):
// with the pid, it names one process, even after the pid is reused. None when there is
// no such process.
std::optional<uint64_t> start_ticks(uint32_t pid);
// The same start on the wall clock (to the kernel's tick, never later than it was).
std::optional<std::chrono::system_clock::time_point> started_at(uint32_t pid);

// "pid/start": this process, as a token that outlives no other process's reuse of the pid.
const std::string& self_token();
// Whether the process a token names still runs (a token that does not parse is dead).
bool token_alive(std::string_view token);

// The file name of the executable under this pid (the final component of
// /proc/<pid>/exe, invalid UTF-8 replaced by U+FFFD, without the " (deleted)" mark of
// a replaced binary); none for pid 0 or a process we may not inspect.
std::optional<std::string> process_image_name(uint32_t pid);
// The same probe, under the shorter name some callers know it by.
inline std::optional<std::string> image_name(uint32_t pid) { return process_image_name(pid); }

}  // namespace qiv::proc
