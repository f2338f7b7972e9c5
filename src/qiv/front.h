// What the static front (program_pair.h) runs itself and what it hands to its dynamic
// companion. It runs the hot verbs (`api`, `send`, `ready`) while the daemon is up: a
// harness calls them many times a second, and they need neither a shared library, nor
// a user lookup, nor a daemon start. It also runs `daemon start` and the daemon itself
// (runs_itself). Anything else, or a hot verb that finds the daemon down, is handed over
// before anything is printed, so it behaves as it always has.
#pragma once

#include <string_view>

namespace qiv::front {

// Whether a command line whose first word (after the program name) is `verb` is one the
// front runs itself while the daemon is up.
bool is_hot_verb(std::string_view verb);

// Whether the front runs this command line itself whether or not the daemon is up:
// `daemon run` (the daemon: it opens no shared library, and the C library resolves names
// from the hosts file and DNS by itself, so it starts without a loader mapping and
// relocating the companion's libraries, about a fifth of a start) and `daemon start`,
// unless the caller is elevated with an account to drop to (SUDO_UID or PKEXEC_UID),
// whose lookup the companion makes through the system's modules. A start execs the
// front for the daemon (daemon_start.h), so it runs one program, not two.
bool runs_itself(int argc, const char* const* argv, bool elevated, const char* sudo_uid, const char* pkexec_uid);

// In a statically linked program only: unless the front runs this command itself, execs
// the companion beside it with the same argv and environment when the companion carries
// this build's stamp. Returns when this process is to run the command (a dynamic
// program, a hot verb, or no usable companion: then it runs here, as a lone front).
void hand_over_unless_hot(int argc, char** argv);

}  // namespace qiv::front
