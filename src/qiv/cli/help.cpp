/*
 * Lays out help pages, usage lines and stop messages from the declared tree. help_text() turns
 * subcommands and arguments into rows of a form and its help, rows() aligns and wraps them, and
 * fill() sets the finished blocks into the standard template or the command's own. stop_text()
 * picks between the version, a rendered page and an error that ends with the usage line. A path
 * handed in must hold at least one command, because its first or last entry is read unchecked.
 */
#include "qiv/cli/help.h"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "platform/utf8.h"

namespace qiv::cli {
namespace {

struct Row {
  std::string form;
  std::string help;
};

// Brackets follow `required` here, "<NODES>..." against "[NODES]...", while arg_display() uses
// angle brackets for everything but a Rest positional.
std::string positional_form(const Arg& a) {
  std::string name(a.value_name.empty() ? a.id : a.value_name);
  std::string s = a.required ? "<" + name + ">" : "[" + name + "]";
  if (a.arity != Arity::One) s += "...";
  return s;
}

std::string option_form(const Arg& a) {
  std::string s = fmt::format("--{}", a.long_name);
  if (a.kind != Kind::Flag) s += fmt::format(" <{}>", a.value_name.empty() ? a.id : a.value_name);
  return s;
}

std::string arg_help(const Arg& a) {
  std::string h(a.help);
  auto add = [&](const std::string& part) {
    if (!h.empty()) h += ' ';
    h += part;
  };
  // A flag's default is not printed: the parser stores "false" for a flag that was not given,
  // whatever default_value says.
  if (a.default_value && a.kind != Kind::Flag) add(fmt::format("[default: {}]", *a.default_value));
  if (!a.choices.empty()) {
    std::string list;
    for (auto c : a.choices) list += (list.empty() ? "" : ", ") + std::string(c);
    add(fmt::format("[possible values: {}]", list));
  }
  return h;
}

// Greedy word wrap of `text` into lines of at most `width` columns, the first starting at
// column `indent` and every later one indented to it.
std::string wrap(std::string_view text, size_t indent, size_t width) {
  // Text that fits is returned unchanged, and so is text that would have 10 columns or fewer to
  // wrap into: indent 30 with width 40 is not wrapped. Passing this test also keeps `room` from
  // underflowing.
  if (indent + utf8::length(text) <= width || width <= indent + 10) return std::string(text);
  const size_t room = width - indent;
  const std::string pad = "\n" + std::string(indent, ' ');
  std::string out;
  size_t line = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find_first_of(" \n", i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(i, end - i);
    size_t len = utf8::length(word);
    // The 1 is the blank before the word: with room 20 and 15 columns used, a word of 5 needs 21
    // and moves to the next line. A word longer than the room is never split, and `line > 0` keeps
    // it from causing an empty line before itself.
    if (line > 0 && line + 1 + len > room) {
      out += pad;
      line = 0;
    } else if (line > 0) {
      out += ' ';
      ++line;
    }
    out += word;
    line += len;
    // A line feed in the text starts a padded line too, and resetting `line` keeps the next word
    // from getting a blank in front.
    if (end < text.size() && text[end] == '\n') {
      out += pad;
      line = 0;
    }
    i = end + 1;
  }
  return out;
}

// The widest form sets the help column: with a longest form of 10, help starts after 14 columns,
// two of margin, ten of form and two of gap. A form of 6 is followed by 6 blanks to reach the same
// place.
std::string rows(const std::vector<Row>& rs, size_t width) {
  size_t col = 0;
  for (const auto& r : rs) col = std::max(col, utf8::length(r.form));
  std::string out;
  for (const auto& r : rs) {
    std::string line = "  " + r.form;
    if (!r.help.empty()) {
      line += std::string(col - utf8::length(r.form) + 2, ' ');
      line += wrap(r.help, col + 4, width);
    }
    out += line + "\n";
  }
  return out;
}

std::string about_text(const Command& c, bool long_help) {
  std::string about(c.about);
  if (long_help && !c.long_about.empty()) {
    if (!about.empty() && about.back() != '.') about += '.';
    about += "\n\n";
    about += c.long_about;
  }
  return about;
}

// Replaces each {tag} of `tmpl` in one pass, so substituted text is never scanned again.
std::string fill(std::string_view tmpl, const std::vector<std::pair<std::string_view, std::string>>& tags) {
  std::string out;
  size_t i = 0;
  while (i < tmpl.size()) {
    if (tmpl[i] == '{') {
      bool done = false;
      for (const auto& [tag, value] : tags) {
        // Tags carry their closing brace, so "{usage}" cannot match the start of
        // "{usage-heading}". A brace that begins no known tag is copied as it stands.
        if (tmpl.substr(i).starts_with(tag)) {
          out += value;
          i += tag.size();
          done = true;
          break;
        }
      }
      if (done) continue;
    }
    out += tmpl[i++];
  }
  return out;
}

}  // namespace

std::string arg_display(const Arg& a) {
  if (!a.positional()) return option_form(a);
  std::string name(a.value_name.empty() ? a.id : a.value_name);
  if (a.arity == Arity::Rest) return "[" + name + "]...";
  return "<" + name + ">" + (a.arity == Arity::OneOrMore ? "..." : "");
}

std::string command_path(const std::vector<const Command*>& path) {
  std::string s;
  for (const auto* c : path) {
    if (!s.empty()) s += ' ';
    s += c->name;
  }
  return s;
}

// Required options are spelled out before the positionals, while visible optional ones collapse
// into a single "[OPTIONS]". The built-in --help and --version are not among the args, so they
// alone do not bring up "[OPTIONS]".
std::string usage(const std::vector<const Command*>& path) {
  const Command& c = *path.back();
  std::string s = command_path(path);
  bool optional_options = false;
  std::string required_options, positionals;
  for (const auto& a : c.args) {
    if (a.hidden) continue;
    if (a.positional()) positionals += " " + positional_form(a);
    else if (a.required) required_options += " " + option_form(a);
    else optional_options = true;
  }
  if (optional_options) s += " [OPTIONS]";
  s += required_options + positionals;
  if (!c.subcommands.empty() || c.subcommand_required) s += c.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return s;
}

std::string help_text(const std::vector<const Command*>& path, bool long_help, size_t width) {
  const Command& c = *path.back();
  std::vector<Row> commands, positionals, options;
  for (const auto& s : c.subcommands)
    if (!s.hidden) commands.push_back({std::string(s.name), std::string(s.about)});
  for (const auto& a : c.args) {
    if (a.hidden) continue;
    // The four blanks stand where "-h, " stands in the help row, so that all long names line up.
    if (a.positional()) positionals.push_back({positional_form(a), arg_help(a)});
    else options.push_back({"    " + option_form(a), arg_help(a)});
  }
  std::string help_row = "Print help";
  if (!c.long_about.empty()) help_row += long_help ? " (see a summary with '-h')" : " (see more with '--help')";
  // Added for every command, so the options block is never empty, unlike the other two.
  options.push_back({"-h, --help", help_row});
  if (!c.version.empty()) options.push_back({"-V, --version", "Print version"});

  std::string cmds = commands.empty() ? "" : rows(commands, width);
  std::string pos = positionals.empty() ? "" : rows(positionals, width);
  std::string opts = rows(options, width);
  std::string all;
  // Blocks without rows lose their heading as well, and the blank line goes only between blocks
  // that are printed.
  for (const auto& [heading, body] : {std::pair{"Commands:", cmds}, {"Arguments:", pos}, {"Options:", opts}}) {
    if (body.empty()) continue;
    if (!all.empty()) all += "\n";
    all += std::string(heading) + "\n" + body;
  }
  std::string about = about_text(c, long_help);
  std::string tmpl = c.help_template.empty()
                         ? "{before-help}{about-with-newline}\n{usage-heading} {usage}\n\n{all-args}{after-help}"
                         : c.help_template;
  // Every tag gets a value, even the two that are always empty, because fill() would print an
  // unlisted tag literally.
  std::string out = fill(tmpl, {{"{before-help}", ""},
                                {"{about-with-newline}", about.empty() ? "" : about + "\n"},
                                {"{usage-heading}", "Usage:"},
                                {"{usage}", usage(path)},
                                {"{all-args}", all},
                                {"{options}", opts},
                                {"{subcommands}", cmds},
                                {"{positionals}", pos},
                                {"{after-help}", ""}});
  // One trailing line feed, no leading blank lines, whatever the template left.
  size_t first = out.find_first_not_of('\n');
  // With an empty about the standard template begins with a line feed. When nothing but line feeds
  // is left, npos makes this erase everything and the result is a single "\n".
  out.erase(0, first == std::string::npos ? out.size() : first);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out + "\n";
}

std::string format_command_entries(size_t width,
                                   const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  for (const auto& [name, description] : entries) {
    // The comparison guards the unsigned subtraction: a name wider than `width` gets no padding
    // and pushes its description right.
    size_t len = utf8::length(name);
    out += "  " + name + std::string(width > len ? width - len : 0, ' ') + "  " + description + "\n";
  }
  return out;
}

// Only errors go on past the switch. `as_error` is not looked at here, so a bare command that
// needs a subcommand prints the same page as -h.
std::string stop_text(const Stop& stop, bool color, size_t width) {
  switch (stop.kind) {
    case Stop::Kind::Version:
      return fmt::format("{} {}\n", stop.path.front()->name, stop.path.front()->version);
    case Stop::Kind::Help:
      return helpfmt::render_markup(help_text(stop.path, stop.long_help, width), color);
    case Stop::Kind::Error:
      break;
  }
  std::string out = fmt::format("error: {}\n", stop.message);
  if (!stop.tips.empty()) {
    out += "\n";
    for (const auto& t : stop.tips) out += fmt::format("  {}\n", t);
  }
  out += fmt::format("\nUsage: {}\n\nFor more information, try '--help'.\n", usage(stop.path));
  return out;
}

size_t help_width(helpfmt::Stream stream) {
  int fd = stream == helpfmt::Stream::Stdout ? STDOUT_FILENO : STDERR_FILENO;
  winsize ws{};
  // A terminal may report zero columns, which counts as unknown and gives the maximum. A terminal
  // of 80 columns yields 80, one of 200 yields 100.
  if (::isatty(fd) == 1 && ::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
    return std::min<size_t>(ws.ws_col, kMaxHelpWidth);
  return kMaxHelpWidth;
}

}  // namespace qiv::cli
