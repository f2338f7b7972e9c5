// The endpoint's side of a relay server: starting its client at bind and the questions
// the dial, the own address and status ask of it.
#include <fmt/format.h>

#include "net/endpoint_core.h"
#include "net/relay_client.h"

namespace qiv::endpoint {

namespace detail {

bool EndpointCore::relayed(const SockAddr& a) const { return relay && relay->node_at(a).has_value(); }

std::expected<void, std::string> start_relay(EndpointCore& core, const identity::SecretKey& key, const RelayChoice& choice) {
  if (choice.kind != RelayChoice::Kind::Custom || choice.relays.empty()) return {};
  if (core.socks.empty()) return std::unexpected(std::string("relay: no socket to carry its datagrams"));
  // Proxies send to the endpoint's socket from this machine: a wildcard socket is
  // reached on the loopback address of its family.
  SockAddr at = core.socks.front()->local();
  if (at.family() == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&at.ss);
    if (in->sin_addr.s_addr == htonl(INADDR_ANY)) in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&at.ss);
    if (IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr)) in6->sin6_addr = in6addr_loopback;
  }
  auto c = relay::Client::start(key, choice.relays.front(), at);
  if (!c) return std::unexpected(c.error());
  core.relay = std::move(*c);
  punch_start(core);
  return {};
}

void stop_relay(EndpointCore& core) {
  if (core.relay) core.relay->stop();
}

const std::string& relay_url(const EndpointCore& core) { return core.relay->url(); }

std::optional<RelayState> relay_status(const EndpointCore& core) {
  if (!core.relay) return std::nullopt;
  auto s = core.relay->status();
  return RelayState{s.url, s.connected, s.reflexive, s.last_error, s.sent, s.received, s.connects};
}

void relay_on_connected(EndpointCore& core, std::function<void()> fn) {
  if (core.relay) core.relay->on_connected(std::move(fn));
}

std::optional<SockAddr> relay_target(EndpointCore& core, const EndpointAddr& addr) {
  if (!core.relay || addr.id == core.pub) return std::nullopt;
  return core.relay->proxy_for(addr.id);
}

}  // namespace detail

bool is_relayed(const Connection& conn) {
  detail::Settled lk(*conn.c_->ep);
  return conn.c_->ep->relayed(conn.c_->core->remote);
}

bool moving_to_relay(const Connection& conn) {
  detail::Settled lk(*conn.c_->ep);
  const detail::ConnCore& c = *conn.c_->core;
  return c.state == detail::ConnState::Established && c.gave_up_direct != 0 &&
         detail::now_ts() - c.gave_up_direct < detail::MOVE_BACK_SETTLE;
}

bool direct_backed_by_relay(const Connection& conn) {
  detail::Settled lk(*conn.c_->ep);
  const detail::ConnCore& c = *conn.c_->core;
  return c.state == detail::ConnState::Established && c.relay_backed && !c.on_relay;
}

}  // namespace qiv::endpoint
