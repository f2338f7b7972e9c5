// The two verbs with which a hosted shell's program takes up its link on this node.
// The link token is the whole credential: neither verb reads the api token, the
// session id or the agent context, and neither prints the token.
//
//   bind-shell --link <token>   the instance holding the token goes "online":
//                               "BOUND_SHELL:{instance} owner={owner} status=online", then
//                               its byte tunnel is made ready when its adapter declares one
//                               ("SHELL_TUNNEL_OPEN:{instance}" or, still status 0,
//                               "SHELL_TUNNEL_WARN:{instance}: {why}"); a token nobody
//                               parked is "BIND_SHELL_REFUSED: no instance holds this link
//                               token" (status 1, nothing written)
//   poll <id> --link <token>    the relay drain: the dispatcher has proved the token for
//                               the named instance; every undeferred spooled row's body
//                               goes to standard output as one line, exactly once
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "qiv/api/api.h"

namespace qiv::api {

// Makes an instance's byte tunnel ready: true when it was, false when its adapter
// declares none (or the adapter or the parked token cannot be found), the failure text
// when the tunnel hub refused or could not be reached.
using EnsureTunnel = std::function<std::expected<bool, std::string>(
    const std::filesystem::path& ulkery, std::string_view owner, std::string_view instance)>;

int api_bind_shell(std::string_view token, const std::filesystem::path& ulkery, const EnsureTunnel& ensure_tunnel);

// Drains the holder's instance spool (undeferred rows, id order) onto standard output.
// A spool that cannot be opened or read counts as empty. Always 0.
int api_poll_link(const auth::LinkHolder& holder, const std::filesystem::path& ulkery);

// Plugs bind-shell and the `poll --link` drain into the dispatcher.
void install_shell_link_handlers(Services& s);

}  // namespace qiv::api
