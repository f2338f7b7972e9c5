#include "net/endpoint_addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace qiv::endpoint {

std::string format_sockaddr(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  return {};
}

TransportAddr ip_addr(const sockaddr* sa) { return TransportAddr{TransportAddr::Kind::Ip, format_sockaddr(sa)}; }

std::optional<SockAddr> parse_sockaddr(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= text.size()) return std::nullopt;
  std::string_view host = text.substr(0, colon), port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) return std::nullopt;
  SockAddr out;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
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

Json addr_to_json(const EndpointAddr& addr) {
  Json list = Json::array();
  for (const auto& t : addr.addrs) {
    switch (t.kind) {
      case TransportAddr::Kind::Ip: list.push_back(Json{{"Ip", t.value}}); break;
      case TransportAddr::Kind::Relay: list.push_back(Json{{"Relay", t.value}}); break;
      case TransportAddr::Kind::Custom: {
        Json v = Json::parse(t.value, nullptr, false);
        list.push_back(Json{{"Custom", v.is_discarded() ? Json(t.value) : v}});
        break;
      }
    }
  }
  return Json{{"id", identity::pubkey_hex(addr.id)}, {"addrs", std::move(list)}};
}

std::expected<EndpointAddr, std::string> addr_from_json(const Json& value) {
  auto fail = [](std::string what) { return std::unexpected("invalid endpoint address: " + what); };
  if (!value.is_object()) return fail("expected an object");
  auto id = value.find("id");
  if (id == value.end()) return fail("missing field `id`");
  if (!id->is_string()) return fail("`id` is not a string");
  auto key = identity::pubkey_from_hex(id->get<std::string>());
  if (!key) return fail("`id`: " + key.error().message());
  EndpointAddr out{*key, {}};
  auto addrs = value.find("addrs");
  if (addrs == value.end() || addrs->is_null()) return out;
  if (!addrs->is_array()) return fail("`addrs` is not a list");
  for (const auto& item : *addrs) {
    if (!item.is_object() || item.size() != 1) return fail("a transport address is not an object with one key");
    const auto& [name, v] = *item.items().begin();
    TransportAddr t;
    if (name == "Ip" || name == "Relay") {
      if (!v.is_string()) return fail(fmt::format("`{}` is not a string", name));
      t.kind = name == "Ip" ? TransportAddr::Kind::Ip : TransportAddr::Kind::Relay;
      t.value = v.get<std::string>();
      if (t.kind == TransportAddr::Kind::Ip && !parse_sockaddr(t.value)) return fail("bad socket address " + t.value);
    } else if (name == "Custom") {
      t.kind = TransportAddr::Kind::Custom;
      t.value = v.dump();
    } else {
      return fail(fmt::format("unknown transport `{}`", name));
    }
    bool seen = false;
    for (const auto& o : out.addrs) seen = seen || o == t;
    if (!seen) out.addrs.push_back(std::move(t));
  }
  return out;
}

}  // namespace qiv::endpoint
