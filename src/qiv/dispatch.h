// The front door of the executable: parse the command line, print what a stopped parse
// says, and run the handler of the parsed command.
#pragma once

#include <string>
#include <vector>

#include "qiv/tree.h"

namespace qiv::cli {

// What a bare `qiv` does.
enum class BareRoute { Picker, Help };

// The picker only when both standard input and standard output are terminals.
BareRoute bare_route(bool stdin_is_terminal, bool stdout_is_terminal);

// Runs the handler of a parsed command line; returns the process exit status.
int dispatch(const Cli& cli);

// The whole program: argv with the program name first; returns the exit status.
int run(const std::vector<std::string>& argv);

}  // namespace qiv::cli
