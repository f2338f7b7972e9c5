// The tunnel hub's clear operation: drops an instance's tunnel and whatever it holds
// buffered. One exchange as every hub call (daemon/hub_client.h); no reply is read.
#pragma once

#include <string>
#include <string_view>

#include "daemon/transport.h"
#include "platform/io.h"
#include "platform/record.h"

namespace qiv::tunnelhub {

struct TunnelClearReq {
  std::string owner;
  std::string shell_id;

  static constexpr std::string_view record_name = "TunnelClearReq";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("owner", &TunnelClearReq::owner), rec::field("shell_id", &TunnelClearReq::shell_id)};
  }
};

// Connects to the tunnel hub's socket and says hello.
IoResult<transport::LocalStream> dial(std::string_view socket_name);

// "tunnel_clear" on the hub's socket.
IoResult<> tunnel_clear(std::string_view socket_name, std::string_view owner, std::string_view shell_id);

}  // namespace qiv::tunnelhub
