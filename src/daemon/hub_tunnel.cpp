/*
 * Puts the owner and shell id into an owned record and hands it to send_only, returning once the
 * request is written.
 */
#include "daemon/hub_tunnel.h"

#include "daemon/hub_client.h"

namespace qiv::tunnelhub {

IoResult<transport::LocalStream> dial(std::string_view socket_name) { return hub::dial(socket_name); }

IoResult<> tunnel_clear(std::string_view socket_name, std::string_view owner, std::string_view shell_id) {
  return hub::send_only(socket_name, "tunnel_clear", TunnelClearReq{std::string(owner), std::string(shell_id)});
}

}  // namespace qiv::tunnelhub
