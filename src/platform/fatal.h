// States the process cannot serve (no home root, a counter at its end, a clock before
// 1970) stop it with one sentence rather than an error value nobody could act on.
#pragma once

#include <string_view>

namespace qiv {

inline constexpr int FATAL_EXIT_STATUS = 101;

// Writes the sentence and a line break to standard error and exits with
// FATAL_EXIT_STATUS, running no destructors of live objects.
[[noreturn]] void fatal(std::string_view sentence);

}  // namespace qiv
