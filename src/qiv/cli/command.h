// A command line declared as data: every command is a Command value with its arguments
// and subcommands, and every family of commands is such a value in a file of its own.
// The parser (parse.h) walks this data; help (help.h) prints it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qiv::cli {

// What a value must look like. Text values must be valid UTF-8; a Path is taken unchanged.
enum class Kind { Flag, Text, Path, U32, U64 };

// How many words a value takes. One: exactly one. OneOrMore: a positional that takes every
// following positional word (at least one). Rest: a positional that takes the rest of the
// line once its first word is read, words that begin with a dash included.
enum class Arity { One, OneOrMore, Rest };

struct Arg {
  std::string_view id;          // the field the value fills
  std::string_view long_name;   // "--long_name"; empty for a positional
  std::string_view value_name;  // shown in usage and help; empty for a flag
  Kind kind = Kind::Text;
  Arity arity = Arity::One;
  bool required = false;
  bool hidden = false;                          // accepted, never listed
  std::optional<std::string_view> default_value;
  std::vector<std::string_view> choices;        // the only values accepted, when not empty
  std::vector<std::string_view> conflicts;      // ids that may not be given with this one
  std::string_view help;

  bool positional() const { return long_name.empty(); }
};

// A verb that no longer exists where it is typed, with the tip that says where it went.
struct Moved {
  std::string_view name;
  std::string_view tip;
};

struct Command {
  std::string_view name;
  std::string_view about;       // first paragraph, no final full stop; shown by -h and listings
  std::string_view long_about;  // further paragraphs, shown by --help after the about
  bool hidden = false;
  bool subcommand_required = false;  // a bare verb is answered with its help, as a usage error
  std::vector<Arg> args;
  std::vector<Command> subcommands;
  std::vector<Moved> moved;
  std::string_view version;     // the root's: enables --version / -V
  // A help layout with the fields {before-help} {about-with-newline} {usage-heading}
  // {usage} {all-args} {options} {subcommands} {positionals} {after-help}; empty for the
  // standard one.
  std::string help_template;
  bool builtin_help = false;    // the parser's own `help` command (set by build)

  const Command* find(std::string_view sub) const {
    for (const auto& c : subcommands)
      if (c.name == sub) return &c;
    return nullptr;
  }
  const Arg* arg(std::string_view id) const {
    for (const auto& a : args)
      if (a.id == id) return &a;
    return nullptr;
  }
};

// Completes a declared tree: adds the parser's own `help` command, last, to every command
// that has subcommands.
Command build(Command root);

// The text of the parser's own help command.
inline constexpr std::string_view kHelpAbout =
    "Print this message or the help of the given subcommand(s)";

}  // namespace qiv::cli
