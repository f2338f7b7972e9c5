/*
 * Turns endpoint addresses into text and JSON and back. Outgoing, a socket address is formatted
 * into the text a transport holds, and the node id becomes hex inside a private record that the
 * record layer serialises. Incoming, that record is read first, then its id is decoded and its Ip
 * entries are parsed, so an EndpointAddr is returned only if these steps succeed. The codec at the
 * end writes each transport as a one-key map.
 */
#include "net/endpoint_addr.h"

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace qiv::endpoint {

std::string format_sockaddr(const sockaddr* sa) {
  // Sized for the longest IPv6 text and its terminator, so IPv4 fits too.
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    // The brackets set the address's own colons apart from the port's, as in "[::1]:4433".
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  // Any other family gives empty text, which parse_sockaddr rejects.
  return {};
}

TransportAddr ip_addr(const sockaddr* sa) { return TransportAddr{TransportAddr::Kind::Ip, format_sockaddr(sa)}; }

bool same_ip_port(const SockAddr& a, const SockAddr& b) {
  if (a.family() != b.family()) return false;
  if (a.family() == AF_INET) {
    auto* x = reinterpret_cast<const sockaddr_in*>(a.sa());
    auto* y = reinterpret_cast<const sockaddr_in*>(b.sa());
    // Both sides are in network byte order, so equality needs no conversion.
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  // Two addresses of the same unsupported family, unset ones included, never match.
  if (a.family() != AF_INET6) return false;
  auto* x = reinterpret_cast<const sockaddr_in6*>(a.sa());
  auto* y = reinterpret_cast<const sockaddr_in6*>(b.sa());
  return x->sin6_port == y->sin6_port && std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
}

std::optional<SockAddr> parse_sockaddr(std::string_view text) {
  // The last colon splits off the port. Unbracketed "::1:80" gives host "::1", which then fails as
  // IPv4.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= text.size()) return std::nullopt;
  std::string_view host = text.substr(0, colon), port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole port must be digits: "80x" stops early and 70000 is over the range.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) return std::nullopt;
  SockAddr out;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    // inet_pton needs a terminated string, which a string_view does not promise.
    std::string h(host.substr(1, host.size() - 2));
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.ss);
    if (inet_pton(AF_INET6, h.c_str(), &in6->sin6_addr) != 1) return std::nullopt;
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    out.len = sizeof(sockaddr_in6);
    return out;
  }
  std::string h(host);
  auto* in = reinterpret_cast<sockaddr_in*>(&out.ss);
  if (inet_pton(AF_INET, h.c_str(), &in->sin_addr) != 1) return std::nullopt;
  in->sin_family = AF_INET;
  in->sin_port = htons(static_cast<uint16_t>(port));
  out.len = sizeof(sockaddr_in);
  return out;
}

namespace {

// The wire form: the id as text, checked once read.
struct AddrRecord {
  std::string id;
  std::vector<TransportAddr> addrs;
  static constexpr std::string_view record_name = "EndpointAddr";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("id", &AddrRecord::id), rec::field("addrs", &AddrRecord::addrs, rec::Default)};
  }
};

}  // namespace

Json addr_to_json(const EndpointAddr& addr) { return rec::to_json(AddrRecord{identity::pubkey_hex(addr.id), addr.addrs}); }

std::expected<EndpointAddr, std::string> addr_from_json(const Json& value) {
  auto r = rec::from_json<AddrRecord>(value);
  if (!r) return std::unexpected(r.error());
  auto key = identity::pubkey_from_hex(r->id);
  if (!key) return std::unexpected("invalid endpoint address: " + key.error().message());
  EndpointAddr out{*key, {}};
  for (auto& t : r->addrs) {
    // Only Ip text is checked here; one bad entry fails the whole address.
    if (t.kind == TransportAddr::Kind::Ip && !parse_sockaddr(t.value))
      return std::unexpected("invalid endpoint address: no socket address: " + t.value);
    // Duplicates are matched by kind and exact text, keeping first-seen order, so two spellings of
    // one address both stay.
    if (std::find(out.addrs.begin(), out.addrs.end(), t) == out.addrs.end()) out.addrs.push_back(std::move(t));
  }
  return out;
}

}  // namespace qiv::endpoint

namespace qiv::rec {

Json Codec<endpoint::TransportAddr>::write(const endpoint::TransportAddr& t) {
  using Kind = endpoint::TransportAddr::Kind;
  if (t.kind == Kind::Custom) {
    // Parsing without exceptions yields a discarded value for text that isn't JSON, which is then
    // written as a plain string.
    Json v = Json::parse(t.value, nullptr, false);
    return Json{{"Custom", v.is_discarded() ? Json(t.value) : v}};
  }
  return Json{{t.kind == Kind::Ip ? "Ip" : "Relay", t.value}};
}

}  // namespace qiv::rec
