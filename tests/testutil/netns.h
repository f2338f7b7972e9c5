// Network namespaces of the tests and benches, and their removal on every exit path.
//
// Every namespace is named "qlab<pid>-<tag>" after the process that made it. Making one
// first removes what processes no longer alive left behind (the processes still inside
// their namespaces, the namespaces, their /etc/netns entries), and starts, once per
// process, a reaper of its own session that waits for this process to end, however it
// ends (a Ctrl-C, a SIGTERM, a ctest time-out's SIGKILL), and then removes the same of
// this process's names. Names of running processes are never touched, so labs of tests
// and benches running at the same time never meet.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace qiv::testing {

inline constexpr std::string_view kNetnsPrefix = "qlab";

// "qlab<this process's id>-<tag>"; `tag` is letters, digits and dashes.
std::string netns_name(std::string_view tag);

// The process a name says made it, or 0 for a name not made here.
pid_t netns_owner(const std::string& name);

// Starts `sh -c script args...` in a session of its own (a signal to this process's group
// does not take it along), its standard input `stdin_fd` (or /dev/null when -1), its
// output discarded, no other descriptor inherited. Its pid, or -1.
pid_t spawn_own_session_sh(const char* script, const std::vector<std::string>& args, int stdin_fd = -1);

// The names `ip netns list` shows.
std::vector<std::string> netns_list();

// Ends every process inside `ns`, round after round until none is left (a dying daemon
// may just have started another), then deletes it and its /etc/netns entry.
void netns_remove(const std::string& ns);

// Removes what namespaces of processes no longer alive left behind. On this process's
// first sweep, names carrying its own id are old too: a process before it had that id.
void netns_sweep_stale();

// Sweeps, makes sure this process's reaper runs, then adds namespace `name` (made by
// netns_name); false when it could not be made.
bool netns_add(const std::string& name);

// This process's reaper, or 0 before its first netns_add.
pid_t netns_reaper();

}  // namespace qiv::testing
