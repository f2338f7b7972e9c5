// What the terminal layer's reads, writes and spawning report for a failed system call,
// shared by pty.cpp and pty_spawn.cpp.
#pragma once

#include <string_view>

#include "term/pty.h"

namespace qiv::term::detail {

// A failure the layer reports as a general error: a new I/O error of the general kind,
// `what` followed by errno's text.
TermError general_io(std::string_view what);

}  // namespace qiv::term::detail
