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
#include "platform/record.h"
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
// The same address and port, whatever else the two records hold (flow labels, padding).
bool same_ip_port(const SockAddr& a, const SockAddr& b);
std::string format_sockaddr(const sockaddr* sa);

Json addr_to_json(const EndpointAddr& addr);
// The record layer's errors, or "invalid endpoint address: {}" for an id that is no
// node key or an Ip that is no socket address. A transport listed twice is kept once.
std::expected<EndpointAddr, std::string> addr_from_json(const Json& value);

}  // namespace qiv::endpoint

namespace qiv::rec {

// A transport is a map with one key naming its kind.
template <>
struct Codec<endpoint::TransportAddr> {
  static Json write(const endpoint::TransportAddr& t);
  template <class V>
  static Status read(const V& v, endpoint::TransportAddr& out) {
    using Kind = endpoint::TransportAddr::Kind;
    static constexpr std::array<std::string_view, 3> names{"Ip", "Relay", "Custom"};
    if (v.shape() != Shape::Object || v.member_count() != 1)
      return std::unexpected(detail::invalid_type(v, "a map with one transport"));
    const std::string& key = v.key(0);
    size_t i = 0;
    while (i < names.size() && names[i] != key) ++i;
    if (i == names.size())
      return std::unexpected(v.key_error(0, "unknown variant `" + key + "`, expected " + expected_names(names.data(), names.size())));
    out.kind = static_cast<Kind>(i);
    if (out.kind == Kind::Custom) {
      out.value = v.member(0).value().dump();
      return {};
    }
    return Codec<std::string>::read(v.member(0), out.value);
  }
};

}  // namespace qiv::rec
