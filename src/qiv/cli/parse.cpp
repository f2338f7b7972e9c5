/*
 * Walks the words after the program name against the declared tree, filling one Matches per level,
 * and ends at the first word that does not fit or that asks for help or the version.
 * Parser::command() handles one level; at a subcommand name it validates its own level, adds a
 * child Matches and calls itself, with the word position and the command path carried on.
 * validate() checks conflicts and required arguments before it writes defaults, so a default never
 * counts as given. build() adds the `help` command that help_command() answers.
 */
#include "qiv/cli/parse.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "platform/utf8.h"
#include "qiv/cli/help.h"
#include "qiv/cli/suggest.h"

namespace qiv::cli {
namespace {

constexpr std::string_view kInvalidUtf8 = "invalid UTF-8 was detected in one or more arguments";

// A lone "-" does not count, so it can be an option's value or a positional.
bool starts_with_dash(std::string_view w) { return w.size() > 1 && w[0] == '-'; }

std::string join_quoted(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += fmt::format("'{}'", n);
  }
  return out;
}

// `names` must not be empty, or the tip would list nothing; the callers test for that first.
std::string similar_tip(const std::vector<std::string>& names, std::string_view what) {
  if (names.size() == 1) return fmt::format("tip: a similar {} exists: {}", what, join_quoted(names));
  return fmt::format("tip: some similar {}s exist: {}", what, join_quoted(names));
}

// Checks one value against its argument's kind and choices.
std::optional<Stop> check_value(const Arg& a, const std::string& v, Stop base) {
  base.kind = Stop::Kind::Error;
  if (a.kind != Kind::Path && !utf8::valid(v)) {
    base.message = kInvalidUtf8;
    return base;
  }
  // An empty Path is refused here, while an empty Text passes unless the argument has choices.
  if (a.kind == Kind::Path && v.empty()) {
    base.message = fmt::format("a value is required for '{}' but none was supplied", arg_display(a));
    return base;
  }
  if (a.kind == Kind::U32 || a.kind == Kind::U64) {
    const uint64_t max =
        a.kind == Kind::U32 ? std::numeric_limits<uint32_t>::max() : std::numeric_limits<uint64_t>::max();
    std::string reason;
    if (v.empty()) {
      reason = "cannot parse integer from empty string";
    } else if (!std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      reason = "invalid digit found in string";
    } else {
      uint64_t n = 0;
      for (char c : v) {
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so `n` never overflows. For U32, after 429496729 a digit 5
        // gives a limit of 429496729 and 4294967295 is accepted; a digit 6 gives 429496728 and the
        // value is out of range.
        if (n > (max - digit) / 10) {
          reason = fmt::format("{} is not in 0..={}", v, max);
          break;
        }
        n = n * 10 + digit;
      }
    }
    if (!reason.empty()) {
      base.message = fmt::format("invalid value '{}' for '{}': {}", v, arg_display(a), reason);
      return base;
    }
  }
  if (!a.choices.empty() && std::find(a.choices.begin(), a.choices.end(), v) == a.choices.end()) {
    base.message = fmt::format("invalid value '{}' for '{}'", v, arg_display(a));
    std::string list;
    for (auto c : a.choices) list += (list.empty() ? "" : ", ") + std::string(c);
    base.tips.push_back(fmt::format("[possible values: {}]", list));
    auto near = similar_names(v, a.choices);
    if (!near.empty()) base.tips.push_back(similar_tip(near, "value"));
    return base;
  }
  return std::nullopt;
}

class Parser {
 public:
  explicit Parser(const std::vector<std::string>& words) : words_(words) {}

  // Returns the Stop that ended the parse, or nothing once every word has been consumed and this
  // level validated.
  std::optional<Stop> command(const Command& cmd, Matches& m) {
    path_.push_back(&cmd);
    m.name = cmd.name;
    // Compared at the end to tell a command with nothing after it from one that was given options
    // but no subcommand.
    const size_t start = pos_;
    std::vector<const Arg*> positionals;
    for (const auto& a : cmd.args)
      if (a.positional()) positionals.push_back(&a);
    // Moves on only past a positional of arity One. A OneOrMore or Rest positional keeps the index
    // and takes every later word, so a positional declared after it receives none.
    size_t next_positional = 0;
    bool escaped = false;  // after "--": every word is a value
    bool rest = false;     // a Rest positional has begun: it takes every word left
    // Arguments actually typed, by address and each once. It drives the repeat and conflict
    // checks.
    std::vector<const Arg*> given;

    auto record = [&](const Arg& a) {
      if (std::find(given.begin(), given.end(), &a) == given.end()) given.push_back(&a);
    };

    while (pos_ < words_.size()) {
      const std::string& w = words_[pos_];
      // A Rest positional takes words that begin with a dash (an op's own arguments), but
      // one that names an option of this command, not yet given, is still that option, as
      // it is after positional words everywhere else; after "--" every word is a value.
      if (rest && !escaped && w == "--") {
        // The first "--" is dropped and not stored; once `escaped` is set, a second one is an
        // ordinary value.
        escaped = true;
        ++pos_;
        continue;
      }
      // With a declared flag --once, the words "op --once --once" set the flag with the first
      // --once and hand the second to the Rest positional as a value.
      if (rest && (escaped || !names_open_option(cmd, w, given))) {
        const Arg& a = *positionals[next_positional];
        if (auto bad = check_value(a, w, stop())) return bad;
        m.values[std::string(a.id)].push_back(w);
        ++pos_;
        continue;
      }
      if (!escaped && w == "--") {
        escaped = true;
        ++pos_;
        continue;
      }
      if (!escaped && w.size() > 2 && w.starts_with("--")) {
        if (!utf8::valid(w)) return error(std::string(kInvalidUtf8));
        // Splits at the first '=', so "--from=a=b" has the name "from" and the value "a=b".
        size_t eq = w.find('=');
        std::string name = w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        // Help returns at once, before this level is validated, so it works even when required
        // arguments are missing.
        if (eq == std::string::npos && name == "help") return help(true);
        if (eq == std::string::npos && name == "version" && !cmd.version.empty()) return version();
        const Arg* a = nullptr;
        for (const auto& c : cmd.args)
          if (!c.positional() && c.long_name == name) a = &c;
        if (!a) return unexpected_option(cmd, w, name);
        if (std::find(given.begin(), given.end(), a) != given.end())
          return error(fmt::format("the argument '{}' cannot be used multiple times", arg_display(*a)));
        // A flag refuses any attached value, "--once=true" included.
        if (a->kind == Kind::Flag) {
          if (eq != std::string::npos)
            return error(fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                     w.substr(eq + 1), arg_display(*a)));
          m.values[std::string(a->id)] = {"true"};
        } else {
          std::string value;
          // "--from=" supplies an empty value that check_value() then judges. A separate word that
          // begins with a dash is not taken as the value, so such a value has to be attached with
          // '='.
          if (eq != std::string::npos) {
            value = w.substr(eq + 1);
          } else if (pos_ + 1 < words_.size() && !starts_with_dash(words_[pos_ + 1])) {
            // Steps onto the value word; the increment at the end of this branch then steps past
            // it.
            value = words_[++pos_];
          } else {
            return error(fmt::format("a value is required for '{}' but none was supplied",
                                     arg_display(*a)));
          }
          if (auto bad = check_value(*a, value, stop())) return bad;
          m.values[std::string(a->id)] = {value};
        }
        record(*a);
        ++pos_;
        continue;
      }
      // The only single-dash words understood are -h and -V, the latter where a version is
      // declared. Words that are not valid UTF-8 are shown as "?" in the message.
      if (!escaped && starts_with_dash(w)) {
        if (w == "-h") return help(false);
        if (w == "-V" && !cmd.version.empty()) return version();
        Stop s = error(fmt::format("unexpected argument '{}' found", utf8::valid(w) ? w : "?"));
        if (!positionals.empty() && utf8::valid(w))
          s.tips.push_back(fmt::format("tip: to pass '{}' as a value, use '-- {}'", w, w));
        return s;
      }
      // In a command with subcommands the first word that is not an option must name one of them,
      // even after "--".
      if (!cmd.subcommands.empty() || cmd.subcommand_required) {
        if (!utf8::valid(w)) return error(std::string(kInvalidUtf8));
        const Command* sub = cmd.find(w);
        if (!sub) return unrecognized(cmd, w);
        ++pos_;
        // This level is checked and its defaults written before going down, so its errors come
        // before those of the subcommand and show its own usage line.
        if (auto bad = validate(cmd, m, given)) return bad;
        if (sub->builtin_help) return help_command(cmd, *sub);
        // The reference to the new child stays valid because this level adds no other and returns
        // straight after the recursive call.
        m.sub.emplace_back();
        return command(*sub, m.sub.back());
      }
      if (next_positional >= positionals.size())
        return error(fmt::format("unexpected argument '{}' found", utf8::valid(w) ? w : "?"));
      const Arg& a = *positionals[next_positional];
      if (auto bad = check_value(a, w, stop())) return bad;
      m.values[std::string(a.id)].push_back(w);
      // A repeated OneOrMore word reaches this more than once, which is why record() skips
      // arguments it already holds.
      record(a);
      if (a.arity == Arity::One) ++next_positional;
      if (a.arity == Arity::Rest) rest = true;
      ++pos_;
    }

    if (cmd.subcommand_required) {
      // No word followed the command, so the short help is returned, marked as an error. With
      // options but no subcommand, a message is given instead.
      if (pos_ == start) {
        Stop s = help(false);
        s.as_error = true;
        return s;
      }
      return error(fmt::format("'{}' requires a subcommand but one was not provided",
                               command_path(path_)));
    }
    return validate(cmd, m, given);
  }

 private:
  // Copies the path as it is now, so the usage line of a Stop belongs to the level where the parse
  // ended.
  Stop stop() const {
    Stop s;
    s.path = path_;
    return s;
  }
  Stop error(std::string message) const {
    Stop s = stop();
    s.kind = Stop::Kind::Error;
    s.message = std::move(message);
    return s;
  }
  Stop help(bool long_help) const {
    Stop s = stop();
    s.kind = Stop::Kind::Help;
    s.long_help = long_help;
    return s;
  }
  Stop version() const {
    Stop s = stop();
    s.kind = Stop::Kind::Version;
    return s;
  }

  // True for a declared long option of `cmd` that has not been given, with or without "=value".
  // The built-in --help and --version are not in cmd.args, so after a Rest positional has begun
  // they are values unless declared.
  static bool names_open_option(const Command& cmd, const std::string& w, const std::vector<const Arg*>& given) {
    if (w.size() <= 2 || !w.starts_with("--")) return false;
    const size_t eq = w.find('=');
    const std::string_view name = std::string_view(w).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    for (const auto& c : cmd.args)
      if (!c.positional() && c.long_name == name) return std::find(given.begin(), given.end(), &c) == given.end();
    return false;
  }

  Stop unexpected_option(const Command& cmd, const std::string& word, const std::string& name) const {
    Stop s = error(fmt::format("unexpected argument '{}' found", word));
    std::vector<std::string_view> names;
    for (const auto& a : cmd.args)
      if (!a.positional() && !a.hidden) names.push_back(a.long_name);
    // --help is accepted at every level without being declared, so it joins the suggestions;
    // hidden options are left out.
    names.push_back("help");
    if (!cmd.version.empty()) names.push_back("version");
    auto near = similar_names(name, names);
    for (auto& n : near) n = "--" + n;
    if (!near.empty()) s.tips.push_back(similar_tip(near, "argument"));
    return s;
  }

  Stop unrecognized(const Command& cmd, const std::string& word) const {
    Stop s = error(fmt::format("unrecognized subcommand '{}'", word));
    // An exact match with a moved verb wins, and its tip replaces the search for similar names.
    for (const auto& mv : cmd.moved) {
      if (mv.name == word) {
        s.tips.push_back(fmt::format("tip: {}", mv.tip));
        return s;
      }
    }
    std::vector<std::string_view> names;
    for (const auto& c : cmd.subcommands)
      if (!c.hidden) names.push_back(c.name);
    auto near = similar_names(word, names);
    if (!near.empty()) s.tips.push_back(similar_tip(near, "subcommand"));
    return s;
  }

  // `help [COMMAND]...`: the long help of the named command, found from `parent`.
  std::optional<Stop> help_command(const Command& parent, const Command& help_cmd) {
    // The walk extends a copy of the path, leaving path_ at the parent until all words resolve.
    // For "qiv help ring" the page is that of "qiv ring"; a bare "help" shows the parent's page.
    const Command* target = &parent;
    std::vector<const Command*> target_path = path_;
    while (pos_ < words_.size()) {
      const std::string& w = words_[pos_++];
      if (!utf8::valid(w)) return error(std::string(kInvalidUtf8));
      const Command* sub = target->find(w);
      if (!sub) {
        // The help command joins the path only for this error, so the usage line printed is that
        // of `help` itself.
        path_.push_back(&help_cmd);
        return unrecognized(*target, w);
      }
      target = sub;
      target_path.push_back(sub);
    }
    path_ = target_path;
    return help(true);
  }

  std::optional<Stop> validate(const Command& cmd, Matches& m, const std::vector<const Arg*>& given) {
    for (size_t i = 0; i < given.size(); ++i) {
      for (size_t j = i + 1; j < given.size(); ++j) {
        auto conflicts = [](const Arg& a, const Arg& b) {
          return std::find(a.conflicts.begin(), a.conflicts.end(), b.id) != a.conflicts.end();
        };
        // Declaring the conflict on either argument is enough, and the message names them in the
        // order they were typed.
        if (conflicts(*given[i], *given[j]) || conflicts(*given[j], *given[i]))
          return error(fmt::format("the argument '{}' cannot be used with '{}'", arg_display(*given[i]),
                                   arg_display(*given[j])));
      }
    }
    std::string missing;
    // All missing arguments are gathered into one message. A required argument with a default is
    // still reported, because defaults come later.
    for (const auto& a : cmd.args)
      if (a.required && !m.has(a.id)) missing += fmt::format("\n  {}", arg_display(a));
    if (!missing.empty()) return error("the following required arguments were not provided:" + missing);
    for (const auto& a : cmd.args) {
      if (m.has(a.id)) continue;
      // Flags and lists must be stored even when not given, since Matches::flag() and texts()
      // report an absent id as missing. An optional single value without a default stays absent.
      if (a.kind == Kind::Flag) m.values[std::string(a.id)] = {"false"};
      else if (a.default_value) m.values[std::string(a.id)] = {std::string(*a.default_value)};
      else if (a.arity != Arity::One) m.values[std::string(a.id)] = {};  // an empty list
    }
    return std::nullopt;
  }

  // Held by reference, so the words must outlive the parser.
  const std::vector<std::string>& words_;
  // Starts at 1 to skip the program name.
  size_t pos_ = 1;
  std::vector<const Command*> path_;
};

}  // namespace

Command build(Command root) {
  // Subcommands are completed first, so nested families get their own `help`. The new command is
  // appended after this loop, and the find() below keeps an existing `help` from being doubled.
  for (auto& c : root.subcommands) c = build(std::move(c));
  if (!root.subcommands.empty() && !root.find("help")) {
    // These args only shape the usage and help of `help`, as "[COMMAND]..."; help_command() reads
    // the words itself.
    Command help{
        .name = "help",
        .about = kHelpAbout,
        .args = {{.id = "command",
                  .value_name = "COMMAND",
                  .arity = Arity::Rest,
                  .help = "Print help for the subcommand(s)"}},
        .builtin_help = true,
    };
    root.subcommands.push_back(std::move(help));
  }
  return root;
}

// The path in a returned Stop points into `root`, which therefore has to outlive it. An empty argv
// parses like the program name alone.
std::expected<Matches, Stop> parse(const Command& root, const std::vector<std::string>& argv) {
  Parser p(argv);
  Matches m;
  if (auto stop = p.command(root, m)) return std::unexpected(std::move(*stop));
  return m;
}

}  // namespace qiv::cli
