// The endpoint's setup and its connections' making: binding, accepting, dialling (the
// first handshake of a node's addresses wins), the endpoint's own addresses and what it
// learned of others'. Each runs once per endpoint or per connection, not per message.
#include "net/endpoint.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "net/endpoint_core.h"
#include "net/endpoint_core_util.h"

namespace qiv::endpoint {

std::string EndpointError::message() const {
  return (kind == Kind::Bind ? "endpoint bind failed: " : "connect failed: ") + text;
}

TransportConfig transport_config() { return TransportConfig{}; }

using detail::Access;
using detail::ConnState;
using detail::EndpointCore;

namespace {

using CompleteR = std::expected<Connection, std::string>;
using ConnectR = std::expected<Connection, EndpointError>;

detail::Step<CompleteR> try_complete(const std::shared_ptr<detail::ConnUser>& u, bool expired) {
  EndpointCore& ep = *u->ep;
  detail::ConnCore& c = *u->core;
  if (c.state == ConnState::Handshaking) {
    if (!expired) return detail::Wait{{&c.handshake, &c.closing}};
    // The dialer is told: a handshake dropped without a word leaves it sending to a
    // connection that is gone (its packets draw stateless resets it cannot check yet)
    // until its own deadline.
    ep.close_app(c, 0, {}, "handshake timed out");
  }
  if (c.handshake_done) return CompleteR(Access::connection(u));
  return CompleteR(std::unexpected(c.close_text));
}

detail::Step<std::optional<Incoming>> try_accept(const std::shared_ptr<EndpointCore>& core, bool expired) {
  if (core->stopping) return std::optional<Incoming>();
  if (!core->incoming.empty()) {
    auto c = std::move(core->incoming.front());
    core->incoming.pop_front();
    return std::optional<Incoming>(Access::incoming(std::make_shared<detail::ConnUser>(core, std::move(c))));
  }
  if (expired) return std::optional<Incoming>();
  return detail::Wait{{&core->incoming_waiters}};
}

// A dial: addresses are tried in order, a next one joining when the earlier ones have
// failed or are slow to answer; the first handshake wins and the others are called off.
struct Dial {
  std::shared_ptr<EndpointCore> core;
  identity::PublicKey id;
  std::string alpn;
  std::vector<SockAddr> targets;
  std::optional<SockAddr> via_relay;  // tried after the direct addresses
  std::vector<std::shared_ptr<detail::ConnCore>> attempts;
  std::string first_error;
  size_t next = 0;
  Deadline next_at{};
  bool started = false;
  bool called_off = false;

  ConnectR fail(std::string text) { return std::unexpected(EndpointError{EndpointError::Kind::Connect, std::move(text)}); }

  void start_next() {
    auto c = core->new_client_conn(targets[next++], id, alpn);
    if (!c) {
      if (first_error.empty()) first_error = c.error();
      return;
    }
    core->touched(**c);
    attempts.push_back(std::move(*c));
  }
  std::shared_ptr<detail::ConnCore> winner() {
    for (auto& a : attempts)
      if (a->handshake_done) return a;
    return nullptr;
  }
  bool all_closed() {
    return std::all_of(attempts.begin(), attempts.end(), [](auto& a) { return a->state == ConnState::Closed; });
  }
  static bool refused(const std::shared_ptr<detail::ConnCore>& a) { return a->refused_at != Clock::time_point{}; }
  // Every attempt ended or was refused (a port unreachable): none answers now.
  bool all_out() {
    return std::all_of(attempts.begin(), attempts.end(),
                       [](auto& a) { return a->state == ConnState::Closed || refused(a); });
  }
  // When the last of the refused attempts still open was refused; none without one.
  std::optional<Clock::time_point> last_refusal() {
    std::optional<Clock::time_point> last;
    for (auto& a : attempts)
      if (a->state != ConnState::Closed && refused(a) && (!last || a->refused_at > *last)) last = a->refused_at;
    return last;
  }
  void call_off(const std::shared_ptr<detail::ConnCore>& won) {
    for (auto& a : attempts)
      if (a != won) core->close_app(*a, 0, {}, a->state == ConnState::Closed ? a->close_text : "timed out");
  }

  detail::Step<ConnectR> attempt(bool expired) {
    if (!started) {
      started = true;
      if (core->stopping) return fail("endpoint closed");
      if (targets.empty()) {
        auto it = core->learned.find(id.bytes);
        if (it != core->learned.end()) targets = it->second;
      }
      if (via_relay) targets.push_back(*via_relay);
      if (targets.empty()) return fail(fmt::format("no direct address known for node {}", identity::pubkey_hex(id)));
      next_at = Clock::now();
    }
    for (;;) {
      if (called_off) {
        call_off(nullptr);
        attempts.clear();
        return fail("called off");
      }
      if (auto won = winner()) {
        call_off(won);
        attempts.clear();
        return ConnectR(Access::connection(std::make_shared<detail::ConnUser>(core, std::move(won))));
      }
      if (next < targets.size() && (all_out() || Clock::now() >= next_at)) {
        start_next();
        next_at = Clock::now() + detail::NEXT_ADDRESS_AFTER;
        continue;
      }
      // Every address refused, or refused and failed otherwise, for REFUSED_FOR: nothing
      // will answer. (A relay path draws no refusal: it is waited for.)
      const auto refusal = next >= targets.size() && all_out() ? last_refusal() : std::nullopt;
      if (refusal && Clock::now() >= *refusal + detail::REFUSED_FOR) {
        std::string why(kPortUnreachable);
        for (auto& a : attempts)
          if (a->state == ConnState::Closed) {
            why = a->close_text;
            break;
          }
        call_off(nullptr);
        attempts.clear();
        return fail(why);
      }
      if (all_closed()) {
        // An address that failed otherwise says more than one where nothing listens.
        std::string why = attempts.empty() ? first_error : attempts.front()->close_text;
        for (auto& a : attempts)
          if (a->close_text != kPortUnreachable) {
            why = a->close_text;
            break;
          }
        attempts.clear();
        return fail(why);
      }
      if (expired) {
        call_off(nullptr);
        attempts.clear();
        return fail("timed out");
      }
      detail::Wait w;
      for (auto& a : attempts) {
        w.on.push_back(&a->handshake);
        w.on.push_back(&a->closing);
      }
      if (next < targets.size()) w.at = next_at;
      if (refusal) w.at = *refusal + detail::REFUSED_FOR;
      return w;
    }
  }
};

std::shared_ptr<Dial> make_dial(const Endpoint& ep, const EndpointAddr& addr, std::string_view alpn) {
  auto d = std::make_shared<Dial>();
  d->core = Access::core(ep);
  d->id = addr.id;
  d->alpn = std::string(alpn);
  for (const auto& t : addr.addrs) {
    if (t.kind != TransportAddr::Kind::Ip) continue;
    auto sa = parse_sockaddr(t.value);
    if (!sa) continue;
    bool dup = std::any_of(d->targets.begin(), d->targets.end(), [&](const SockAddr& o) { return detail::same_addr(o, *sa); });
    if (!dup) d->targets.push_back(*sa);
  }
  d->via_relay = detail::relay_target(*d->core, addr);
  return d;
}

}  // namespace

// A port unreachable is taken for a handshake this endpoint began, towards the very
// address and port it went to. A connection that is up ends on it only once its peer's
// port has answered so for kUpRefusedFor (up to the idle limit) with nothing heard from
// the peer meanwhile, while something sent on it waits to be acknowledged: the peer's daemon is gone (killed; a run started again there would
// have answered), and what was sent on it waits no longer for the idle limit. Any packet
// heard clears the mark (handle_packet), so a forged or stale error, or one lost path of
// several, ends nothing that answers. A path the relay backs is left to fall back to it,
// as when it goes silent: ending the whole connection there made the node dial both paths
// anew, and a run killed and started again and again looked like two daemons of one key.
void EndpointCore::port_unreachable(const SockAddr& to) {
  const auto now = Clock::now();
  for (auto& c : conns) {
    if (!same_ip_port(c->remote, to)) continue;
    if (!c->server && c->state == ConnState::Handshaking && !c->handshake_done) {
      if (c->refused_at != Clock::time_point{}) continue;
      c->refused_at = now;
      fire(c->handshake);
    } else if (c->state == ConnState::Established && !c->on_relay && !c->relay_backed && c->conn) {
      // Only while something it sent waits for the peer's acknowledgement: a live peer
      // answers that within its round trip, clearing the mark, so forged errors against
      // an idle connection (where nothing is waiting that an early end would free) end
      // nothing.
      ngtcp2_conn_stat stat;
      ngtcp2_conn_get_conn_stat(c->conn, &stat);
      if (stat.bytes_in_flight == 0) {
        c->refused_at = {};
        continue;
      }
      c->refused_last = now;
      if (c->refused_at == Clock::time_point{} || now - c->refused_at > kUpRefusedWithin)
        c->refused_at = now;
      else if (now - c->refused_at >= kUpRefusedFor)
        finish(*c, std::string(kPortUnreachable));
    }
  }
}

// ---- Incoming ----

std::expected<Connection, std::string> Incoming::complete(Deadline deadline) {
  auto& u = c_;
  return c_->ep->block_on<CompleteR>(deadline, [&](bool expired) { return try_complete(u, expired); });
}

void Incoming::complete_async(Then<std::expected<Connection, std::string>> done, Deadline deadline) {
  auto u = c_;
  u->ep->start<CompleteR>(deadline, [u](bool expired) { return try_complete(u, expired); }, std::move(done));
}

std::string Incoming::remote_socket() const {
  detail::Settled lk(*c_->ep);
  return format_sockaddr(c_->core->remote.sa());
}

// ---- Endpoint ----

void Endpoint::close() {
  if (!e_) return;
  e_->close();
  detail::stop_relay(*e_);
}

void Endpoint::close(uint64_t code, std::string_view reason) {
  if (!e_) return;
  e_->close(code, reason);
  detail::stop_relay(*e_);
}

bool Endpoint::is_closed() const {
  detail::Settled lk(*e_);
  return e_->stopping;
}

std::vector<SockAddr> Endpoint::local_sockets() const {
  detail::Settled lk(*e_);
  std::vector<SockAddr> out;
  for (auto& s : e_->socks) out.push_back(s->local());
  return out;
}

std::expected<Endpoint, EndpointError> bind(const identity::SecretKey& secret, const RelayChoice& relay, bool no_local_discovery,
                                            const std::vector<std::string>& alpns, BindMode mode,
                                            const TransportConfig& transport) {
  // Local discovery is not part of this transport; no_local_discovery is what it always
  // does.
  (void)no_local_discovery;
  auto fail = [](std::string text) { return std::unexpected(EndpointError{EndpointError::Kind::Bind, std::move(text)}); };
  if (alpns.empty()) return fail("no protocol identifiers to offer");
  std::string v4, v6;
  switch (mode.tag) {
    case BIND_DEFAULT: v4 = "0.0.0.0:0", v6 = "[::]:0"; break;
    case BIND_LOOPBACK: v4 = "127.0.0.1:0", v6 = "[::1]:0"; break;
    case BIND_PORT: v4 = fmt::format("0.0.0.0:{}", mode.port), v6 = fmt::format("[::]:{}", mode.port); break;
    case BIND_ADDR: {
      auto sa = parse_sockaddr(mode.addr);
      if (!sa) return fail(fmt::format("not an address with a port: {}", mode.addr));
      (sa->family() == AF_INET6 ? v6 : v4) = mode.addr;
      break;
    }
    default: return fail(fmt::format("unknown bind mode {}", mode.tag));
  }
  if (sodium_init() < 0) return fail("the random source is unavailable");

  auto core = std::make_shared<EndpointCore>();
  core->pub = identity::public_key(secret);
  core->alpns = alpns;
  core->cfg = transport;
  auto cred = endpoint_tls::Credentials::create(secret);
  if (!cred) return fail(cred.error());
  core->cred.emplace(std::move(*cred));
  // Reset tokens depend on the node key alone, so a restarted node can end what its
  // former run left open; Retry tokens need live only as long as this run.
  static constexpr char RESET_LABEL[] = "qiv endpoint stateless reset";
  crypto_generichash(core->reset_secret.data(), core->reset_secret.size(), reinterpret_cast<const uint8_t*>(RESET_LABEL),
                     sizeof RESET_LABEL - 1, identity::secret_bytes(secret).data(), 32);
  randombytes_buf(core->retry_secret.data(), core->retry_secret.size());

  if (!v4.empty()) {
    auto s4 = udp::Socket::open(*parse_sockaddr(v4));
    if (!s4) return fail(fmt::format("{}: {}", v4, s4.error().message));
    core->socks.push_back(std::make_unique<udp::Socket>(std::move(*s4)));
  }
  if (!v6.empty()) {
    auto s6 = udp::Socket::open(*parse_sockaddr(v6));
    if (s6) {
      core->socks.push_back(std::make_unique<udp::Socket>(std::move(*s6)));
    } else if (v4.empty() || (s6.error().code != EAFNOSUPPORT && s6.error().code != EADDRNOTAVAIL)) {
      // A host without IPv6 keeps its IPv4 socket; any other refusal is the bind's.
      return fail(fmt::format("{}: {}", v6, s6.error().message));
    }
  }
  for (auto& s : core->socks) s->report_errors();
  if (core->socks.size() == 2) {  // a connection may move between the families' paths
    core->socks[0]->pair_with(core->socks[1].get());
    core->socks[1]->pair_with(core->socks[0].get());
  }
  int wfd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wfd < 0) return fail(io_error_from_errno(errno).message);
  core->wake_fd = Fd(wfd);
  if (!core->open_polls()) return fail(io_error_from_errno(errno).message);
  if (auto r = detail::start_relay(*core, secret, relay); !r) return fail(r.error());
  EndpointCore* raw = core.get();
  core->thread = std::thread(&EndpointCore::io_main, raw);
  return Access::endpoint(std::move(core));
}

std::optional<Incoming> accept(const Endpoint& ep, Deadline deadline) {
  const auto& core = Access::core(ep);
  return core->block_on<std::optional<Incoming>>(
      deadline, [&](bool expired) { return try_accept(core, expired); }, EndpointCore::Lend::Yield);
}

void accept_async(const Endpoint& ep, Then<std::optional<Incoming>> done, Deadline deadline) {
  auto core = Access::core(ep);
  core->start<std::optional<Incoming>>(deadline, [core](bool expired) { return try_accept(core, expired); }, std::move(done));
}

std::expected<Connection, EndpointError> connect_alpn(const Endpoint& ep, const EndpointAddr& addr, std::string_view alpn,
                                                      Deadline deadline) {
  auto d = make_dial(ep, addr, alpn);
  return d->core->block_on<ConnectR>(deadline, [&](bool expired) { return d->attempt(expired); });
}

CallOff connect_alpn_async(const Endpoint& ep, const EndpointAddr& addr, std::string_view alpn,
                           Then<std::expected<Connection, EndpointError>> done, Deadline deadline) {
  auto d = make_dial(ep, addr, alpn);
  d->core->start<ConnectR>(deadline, [d](bool expired) { return d->attempt(expired); }, std::move(done));
  return [weak = std::weak_ptr<Dial>(d)] {
    auto d = weak.lock();  // a dial that completed is gone with its call
    if (!d) return;
    detail::Settled lk(*d->core);
    if (d->called_off) return;
    d->called_off = true;
    // Each attempt's close wakes the dial, which then ends "called off" (a dial always
    // has an attempt open while it waits).
    for (auto& a : d->attempts) d->core->close_app(*a, 0, {}, "called off");
  };
}

std::expected<Connection, EndpointError> connect(const Endpoint& ep, const EndpointAddr& addr, Deadline deadline) {
  return connect_alpn(ep, addr, ALPN_NET, deadline);
}

identity::PublicKey own_pubkey(const Endpoint& ep) { return Access::core(ep)->pub; }

std::string own_id_hex(const Endpoint& ep) { return identity::pubkey_hex(own_pubkey(ep)); }

EndpointAddr own_addr(const Endpoint& ep) {
  const auto& core = Access::core(ep);
  EndpointAddr out{core->pub, {}};
  std::vector<SockAddr> socks = ep.local_sockets();
  auto add = [&](const sockaddr* sa) {
    TransportAddr t = ip_addr(sa);
    if (std::find(out.addrs.begin(), out.addrs.end(), t) == out.addrs.end()) out.addrs.push_back(std::move(t));
  };
  for (const auto& s : socks) {
    bool wildcard = false;
    if (s.family() == AF_INET)
      wildcard = reinterpret_cast<const sockaddr_in*>(s.sa())->sin_addr.s_addr == htonl(INADDR_ANY);
    else
      wildcard = IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(s.sa())->sin6_addr);
    if (!wildcard) {
      add(s.sa());
      continue;
    }
    // Every interface: list the machine's addresses of that family on the socket's port.
    ifaddrs* ifs = nullptr;
    if (::getifaddrs(&ifs) != 0) continue;
    for (ifaddrs* i = ifs; i; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != s.family()) continue;
      SockAddr a;
      if (s.family() == AF_INET) {
        auto in = *reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        in.sin_port = reinterpret_cast<const sockaddr_in*>(s.sa())->sin_port;
        add(reinterpret_cast<const sockaddr*>(&in));
      } else {
        auto in6 = *reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
        if (IN6_IS_ADDR_LINKLOCAL(&in6.sin6_addr)) continue;  // needs a scope no peer can know
        in6.sin6_port = reinterpret_cast<const sockaddr_in6*>(s.sa())->sin6_port;
        in6.sin6_scope_id = 0;
        add(reinterpret_cast<const sockaddr*>(&in6));
      }
    }
    ::freeifaddrs(ifs);
  }
  if (core->relay) out.addrs.push_back(TransportAddr{TransportAddr::Kind::Relay, detail::relay_url(*core)});
  return out;
}

EndpointAddr remote_addr(const Connection& conn) {
  detail::Settled lk(*conn.c_->ep);
  const auto& c = *conn.c_->core;
  EndpointAddr out{c.remote_key, {}};
  if (c.state != ConnState::Closed)
    out.addrs.push_back(c.ep->relayed(c.remote) ? TransportAddr{TransportAddr::Kind::Relay, detail::relay_url(*c.ep)}
                                                : ip_addr(c.remote.sa()));
  return out;
}

std::vector<TransportAddr> learned_addrs(const Endpoint& ep, const identity::PublicKey& id) {
  const auto& core = Access::core(ep);
  detail::Settled lk(*core);
  std::vector<TransportAddr> out;
  if (auto it = core->learned.find(id.bytes); it != core->learned.end())
    for (const auto& a : it->second) out.push_back(ip_addr(a.sa()));
  return out;
}

std::optional<RelayState> relay_state(const Endpoint& ep) { return detail::relay_status(*Access::core(ep)); }
void on_relay_connected(const Endpoint& ep, std::function<void()> fn) {
  detail::relay_on_connected(*Access::core(ep), std::move(fn));
}

std::optional<EndpointAddr> endpoint_id_from_hex(std::string_view hex) {
  auto key = identity::pubkey_from_hex(hex);
  if (!key) return std::nullopt;
  return EndpointAddr{*key, {}};
}

}  // namespace qiv::endpoint
