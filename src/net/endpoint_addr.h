// Endpoint addresses: a node id (the Ed25519 public key that is the endpoint's id) and
// the transports it may be reached on: direct UDP socket addresses, relay servers and
// transports this build does not know (kept as they came, so a peer's address passes
// through unchanged).
//
// As a JSON value: {"id": "<64 lowercase hex>", "addrs": [{"Ip": "127.0.0.1:4433"},
// {"Relay": "https://relay.example/"}, {"Custom": <any value>}]}.
#pragma once

#include <sys/socket.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "proto/keys.h"

namespace qiv::endpoint {

struct TransportAddr {
  enum class Kind : uint8_t { Ip, Relay, Custom };
  Kind kind = Kind::Ip;
  // Ip: "a.b.c.d:port" or "[v6]:port"; Relay: the server's URL; Custom: compact JSON.
  std::string value;
  bool operator==(const TransportAddr&) const = default;
};

struct EndpointAddr {
  identity::PublicKey id;
  std::vector<TransportAddr> addrs;  // each listed once; empty: the node only
  bool operator==(const EndpointAddr&) const = default;
};

// A direct transport from a socket address.
TransportAddr ip_addr(const sockaddr* sa);

// A UDP socket address in numeric form; none for anything else.
struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
  int family() const { return ss.ss_family; }
};
std::optional<SockAddr> parse_sockaddr(std::string_view text);
std::string format_sockaddr(const sockaddr* sa);

Json addr_to_json(const EndpointAddr& addr);
// Errors name the member at fault: "invalid endpoint address: {}".
std::expected<EndpointAddr, std::string> addr_from_json(const Json& value);

}  // namespace qiv::endpoint
