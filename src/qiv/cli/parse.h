// The parser: walks a built Command tree over an argument vector and yields the Matches,
// or the reason it stopped (help, version, or a usage error).
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "qiv/cli/command.h"
#include "qiv/cli/matches.h"

namespace qiv::cli {

// Why a parse ended without a command to run.
struct Stop {
  enum class Kind { Help, Version, Error };
  Kind kind = Kind::Error;
  std::vector<const Command*> path;  // the root first, then each chosen subcommand
  bool long_help = false;            // Help: --help (or `help`) rather than -h
  bool as_error = false;             // Help: a family called without its subcommand
  std::string message;               // Error: the text after "error: "
  std::vector<std::string> tips;     // Error: hint lines, each shown as "  tip: {}"

  int exit_code() const { return kind == Kind::Error || as_error ? 2 : 0; }
  bool to_stderr() const { return exit_code() != 0; }
};

// Parses argv (the program name first) against `root`, a tree completed by build().
// Options of a command stand after its name and before its subcommand; "--" ends the
// options; "--name=value" and "--name value" both give a value.
std::expected<Matches, Stop> parse(const Command& root, const std::vector<std::string>& argv);

}  // namespace qiv::cli
