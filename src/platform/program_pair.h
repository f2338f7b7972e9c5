// The qiv executable is installed as a pair built from the same objects: `qiv`, linked
// fully statically so that a hook call starts in a fraction of the time, and beside it
// `qiv-dyn`, linked against the shared C library, which can open shared libraries (the
// HTTP library, the QR encoder) and the system's user-lookup modules. The static one
// runs the hot verbs, `daemon start` and the daemon itself, and hands every other
// command to its companion; each build carries a stamp so that a companion left over
// from another build is never used.
#pragma once

#include <string>
#include <string_view>

namespace qiv::program_pair {

// The companion's name is the front's with this suffix.
inline constexpr std::string_view kCompanionSuffix = "-dyn";

// True in a program started without a dynamic loader (the static front).
bool linked_statically();

// This build's stamp; empty in a program built without one (the test executables).
std::string_view own_stamp();

// The stamp the program file at `path` carries, or empty when it carries none or cannot
// be read. Reads a few hundred bytes (the ELF section table), never the whole file.
std::string file_stamp(const std::string& path);

// True for an ELF image that names no program interpreter: a statically linked program,
// which can open no shared library. False for anything else (a script, a dynamic program).
bool image_is_static(std::string_view image);

// `front` + kCompanionSuffix.
std::string companion_of(std::string_view front);

// The program a user runs, given the path of the running one: for a companion whose
// front lies beside it, the front (so that what the daemon spawns and what an update
// replaces is the program the user runs); otherwise `running` itself.
std::string user_program(const std::string& running);

}  // namespace qiv::program_pair
