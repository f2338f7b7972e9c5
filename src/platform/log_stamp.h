// Each line a daemon writes into its log begins with the UTC time it was written, to the
// millisecond: "2026-12-21T17:30:05.123Z PEER_CONNECTED:...". Once installed, the C
// library's stderr is a stream that stamps every line start and writes at once, whole,
// to descriptor 2. What is written to descriptor 2 by other means (a fatal signal's last
// words) and by child programs goes as it is.
//
// The log is kept to a bound: a write that finds it past 10 MiB (QIV_DAEMON_LOG_BYTES, for
// tests) first renames it to "<log>.1", dropping the older copy, and begins a new one on
// descriptors 2 (and 1 when it was the same file). The daemon and its brain share the
// file: the rename is taken under a lock on it, and a process that finds its file moved to
// the older copy (or dropped by a second rotation) follows the named log before its next
// line, so each line lands whole in one of them; one that finds the older copy and no log
// makes it, as its renamer could not.
#pragma once

#include <filesystem>

namespace qiv::logstamp {

// Installs the stamping stderr when descriptor 2 is the file at `log` (the daemon's log,
// whoever opened it); nothing otherwise. Before other threads write to stderr.
void stamp_stderr_if_to(const std::filesystem::path& log);

}  // namespace qiv::logstamp
