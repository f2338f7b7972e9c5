// The processes of a hosted shell instance: killing a process with all its descendants,
// the program recorded in shell.pid, and the waker recorded in waker.pid.
//
// A tree is killed by walking /proc for the descendants (each one stopped as it is
// found, so none can fork past the walk), then SIGKILL to every one of them and to the
// process group the root leads, if any. Nothing here reports a failure: a process that
// is already gone, or cannot be signalled, is passed over.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace qiv::shellhost {

// The decimal process id in a file, surrounding white space ignored; none when the file
// is missing or unreadable, or the text is no unsigned 32-bit number.
std::optional<uint32_t> read_pid_file(const std::filesystem::path& file);

// Kills the process and every descendant. Pid 0 does nothing.
void kill_tree(uint32_t pid);

// The pid in shell.pid while it still names the launched program: none when the file
// gives none, or when shell.start records a start other than that of the process now
// holding the pid (the program ended and an unrelated process took its pid over). A
// pid without shell.start is taken as it is.
std::optional<uint32_t> recorded_shell_pid(const std::filesystem::path& instance_dir);

// kill_tree on recorded_shell_pid, when there is one; the files stay.
void kill_recorded_pid(const std::filesystem::path& instance_dir);

// A live waker recorded in waker.pid is killed as a tree; then the file is removed
// (an unparsable one too). A missing file is ignored.
void reap_waker_pid(const std::filesystem::path& instance_dir);

// Removes waker.gaveup, ignoring a missing file.
void clear_waker_gaveup(const std::filesystem::path& instance_dir);

}  // namespace qiv::shellhost
