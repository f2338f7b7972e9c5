// The root of the qiv command line: the top-level commands in declared order, their
// arguments and help texts, the parsed records `Cli` and `Cmd`, and the root help that
// groups the commands for people and for agents.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qiv/cli/command.h"
#include "qiv/cli/matches.h"
#include "qiv/cli/parse.h"
#include "qiv/families.h"

namespace qiv::cli {

struct Send {
  std::optional<std::string> target;
  std::optional<std::string> from;
  std::optional<std::string> reply_to;
  bool deferred = false;
  bool user_msg = false;
  std::optional<std::string> file;   // push this file to the target's node
  std::optional<std::string> fetch;  // fetch this path from the target's node
  std::optional<std::string> as;     // where it lands
};
struct Ring {
  std::string target;
  std::optional<std::string> from;
  uint64_t timeout = 60;
};
struct Ready {
  std::string id;
  bool once = false;
  std::optional<std::string> subnet;
};
struct Whoami {};
struct Subnet {
  std::optional<SubnetCmd> action;
};
struct HowTo {
  std::optional<std::string> topic;
};
struct Endpoint {
  std::optional<EndpointCmd> action;
};
struct Rc {
  std::string id;
  bool view = false;
  bool take = false;
};
struct Grant {
  GrantCmd action;
};
struct Adapter {
  AdapterCmd action;
};
struct Shell {
  ShellCmd action;
};
struct Notif {
  NotifCmd action;
};
struct Update {
  UpdateCmd action;
};
struct Api {
  ApiArgs args;
};
struct Daemon {
  std::optional<DaemonCmd> action;
};
struct Qiv {};  // hidden; takes nothing

// The top-level commands, in declared order.
using Cmd = std::variant<Send, Ring, Ready, Whoami, Subnet, HowTo, Endpoint, Rc, Grant, Adapter,
                         Shell, Notif, Update, Api, Daemon, Qiv>;

// The name of a parsed top-level command ("send", "how-to", ...).
std::string_view command_name(const Cmd& cmd);

// The words that name a parsed command below the program name: "grant add", "endpoint access
// allow", "daemon" for the bare view.
std::string command_words(const Cmd& cmd);

// A whole command line; a bare `qiv` has no command.
struct Cli {
  std::optional<Cmd> cmd;
};

// The top-level commands the root help lists under "Agent commands:".
inline constexpr std::array<std::string_view, 8> AGENT_COMMANDS = {
    "api", "endpoint", "how-to", "ready", "ring", "send", "shell", "whoami"};

// The root command as declared, before the parser's build step.
Command declared_root();

// The finished root tree (built, with the grouped help template installed), made once.
const Command& root_command();

// The root help layout: the parser's template fields around the "User commands:" and
// "Agent commands:" groups, each sorted by name and aligned to one column. `root` must be
// built (so the parser's own `help` is among its subcommands).
std::string help_template(const Command& root);

// The typed record of a parse of the root tree.
Parsed<Cli> cli_record(const Matches& root);

// Parses a full argument vector (program name first) into a Cli, or the reason it stopped.
// Record-building failures come back as usage errors too.
std::expected<Cli, Stop> parse_cli(const std::vector<std::string>& argv);

}  // namespace qiv::cli
