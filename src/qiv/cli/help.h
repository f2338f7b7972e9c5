// Help pages, usage lines and the texts of a parse that stopped, laid out from the same
// declared tree the parser walks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/cli/command.h"
#include "qiv/cli/parse.h"
#include "qiv/howto/helpfmt.h"

namespace qiv::cli {

// Help rows wrap to this width unless the receiving terminal is narrower.
inline constexpr size_t kMaxHelpWidth = 100;

// How an argument is named in usage errors: "--from <FROM>", "--once", "<TARGET>",
// "<NODES>...".
std::string arg_display(const Arg& a);

// "qiv ring": the names along a path, the root first.
std::string command_path(const std::vector<const Command*>& path);

// The usage line of the last command of `path`, e.g. "qiv ring [OPTIONS] <TARGET>".
std::string usage(const std::vector<const Command*>& path);

// The help page of the last command of `path`, in markup, before rendering. `long_help`
// is --help (about, full stop, blank line, the further paragraphs) rather than -h. Rows
// wider than `width` are soft-wrapped: continuation lines are indented, so a markup span
// that crosses one still matches.
std::string help_text(const std::vector<const Command*>& path, bool long_help, size_t width);

// Entry lines: two blanks, the name padded to `width`, two blanks, the description, "\n".
std::string format_command_entries(size_t width,
                                   const std::vector<std::pair<std::string, std::string>>& entries);

// What a stopped parse prints: help rendered with `color`; "qiv 0.13.0\n" for the version;
// a usage error with its tips, the usage line and the pointer to --help.
std::string stop_text(const Stop& stop, bool color, size_t width);

// The width help is laid out to for a stream: its terminal's columns when it is one, at most
// kMaxHelpWidth.
size_t help_width(helpfmt::Stream stream);

}  // namespace qiv::cli
