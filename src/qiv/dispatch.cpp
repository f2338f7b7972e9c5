/*
 * Takes the program from its argument list to an exit status: run parses, dispatch picks the
 * handler by the variant's alternative, and the handler's status is passed back. A parse that
 * stops is printed and ends there, before any handler runs. Some handlers return an optional
 * status, and an empty one falls through to the UNAVAILABLE failure at the end of dispatch.
 */
#include "qiv/dispatch.h"

#include <fmt/format.h>
#include <unistd.h>

#include "platform/io.h"
#include "qiv/adapter/adapter_handlers.h"
#include "qiv/api/api.h"
#include "qiv/send/send.h"
#include "qiv/cli/help.h"
#include "qiv/daemon/daemon_handlers.h"
#include "qiv/endpoint/endpoint_handlers.h"
#include "qiv/grant/grant_handlers.h"
#include "qiv/howto/helpfmt.h"
#include "qiv/howto/howto.h"
#include "qiv/notif/notif_handlers.h"
#include "qiv/shell/shell_handlers.h"
#include "qiv/subnet/subnet_handlers.h"
#include "qiv/update/update_handlers.h"
#include "qiv/picker/picker_cmd.h"
#include "qiv/rc/rc.h"

namespace qiv::cli {
namespace {

// Help and guidance text: a failed write (a closed pipe) is not worth failing the command.
void write_all(int fd, std::string_view s) { (void)fd_write_all(fd, s.data(), s.size()); }

// Colour and width are worked out for the same stream the text goes to, so redirecting one stream
// does not change how the other is laid out.
void print_stop(const Stop& stop) {
  auto stream = stop.to_stderr() ? helpfmt::Stream::Stderr : helpfmt::Stream::Stdout;
  write_all(stop.to_stderr() ? STDERR_FILENO : STDOUT_FILENO,
            stop_text(stop, helpfmt::color_from_env(stream), help_width(stream)));
}

// Builds by hand a Stop that asks for long help, so that bare `qiv` shares the printing path of a
// stopped parse.
int root_help() {
  Stop help;
  help.kind = Stop::Kind::Help;
  help.long_help = true;
  help.path = {&root_command()};
  print_stop(help);
  return 0;
}

// With both streams on a terminal the picker goes first, and an empty result from it leads to the
// help.
int bare() {
  switch (bare_route(::isatty(STDIN_FILENO) == 1, ::isatty(STDOUT_FILENO) == 1)) {
    case BareRoute::Picker:
      if (auto rc = picker::picker_command()) return *rc;
      [[fallthrough]];  // a terminal the picker cannot drive gets the help
    case BareRoute::Help:
      return root_help();
  }
  return 0;
}

// A command whose handler this build does not carry yet: a plain failure, never a fake success.
int unavailable(const Cmd& cmd) {
  write_all(STDERR_FILENO, fmt::format("UNAVAILABLE:{}: this build of qiv has no handler for 'qiv {}' yet\n",
                                       command_name(cmd), command_words(cmd)));
  return 1;
}

}  // namespace

BareRoute bare_route(bool stdin_is_terminal, bool stdout_is_terminal) {
  return stdin_is_terminal && stdout_is_terminal ? BareRoute::Picker : BareRoute::Help;
}

int dispatch(const Cli& cli) {
  if (!cli.cmd) return bare();
  if (const auto* how_to = std::get_if<HowTo>(&*cli.cmd)) return how_to_command(how_to->topic);
  if (std::holds_alternative<Qiv>(*cli.cmd)) return bare();
  if (const auto* api = std::get_if<Api>(&*cli.cmd)) {
    // The variable `api` does not hide the namespace: lookup of a name before `::` ignores
    // variables. The `rc` branch below relies on the same rule.
    return api::run(api->args, api::cli_services());
  }
  if (const auto* send = std::get_if<Send>(&*cli.cmd)) return send_command(*send);
  if (const auto* ring = std::get_if<Ring>(&*cli.cmd)) return ring_command(*ring);
  if (const auto* ready = std::get_if<Ready>(&*cli.cmd)) return ready_command(*ready);
  if (std::holds_alternative<Whoami>(*cli.cmd)) return whoami_command();
  if (const auto* d = std::get_if<Daemon>(&*cli.cmd)) return daemon_handler(*d);
  if (const auto* u = std::get_if<Update>(&*cli.cmd)) return update_command(u->action);
  if (const auto* ad = std::get_if<Adapter>(&*cli.cmd))
    if (auto rc = adapter_command(ad->action)) return *rc;
  if (const auto* g = std::get_if<Grant>(&*cli.cmd)) return grant_handler(g->action);
  if (const auto* n = std::get_if<Notif>(&*cli.cmd)) return notif_command(n->action);
  if (const auto* subnet = std::get_if<Subnet>(&*cli.cmd)) return subnetcmd::subnet_handler(*subnet);
  if (const auto* ep = std::get_if<Endpoint>(&*cli.cmd)) {
    // `qiv endpoint` without a verb runs as a default List; should the handler give no status, it
    // counts as failure 1.
    if (!ep->action) return endpoint_command(EndpointCmd{endpoint_cmd::List{}}).value_or(1);
    if (auto rc = endpoint_command(*ep->action)) return *rc;
  }
  if (const auto* rc = std::get_if<Rc>(&*cli.cmd)) return rc::rc_command(rc->id, rc->view, rc->take);
  if (const auto* shell = std::get_if<Shell>(&*cli.cmd))
    if (auto rc = shell_handler(shell->action)) return *rc;
  return unavailable(*cli.cmd);
}

// The stop carries its own exit status, so a stop is not necessarily a failure.
int run(const std::vector<std::string>& argv) {
  auto cli = parse_cli(argv);
  if (!cli) {
    print_stop(cli.error());
    return cli.error().exit_code();
  }
  return dispatch(*cli);
}

}  // namespace qiv::cli
