// Direct paths through NAT for the endpoint's relayed connections (net/punch_wire.h).
// Candidates are IPv4 and IPv6 alike: a connection that began on the relay (an IPv4
// path to its proxy) may move to a direct IPv6 path, its datagrams leaving from the
// socket of the path's family (udp::Socket::pair_with).
//
// The endpoint learns its reflexive address by probing the relay's UDP port from its own
// socket (the NAT maps the socket, not the relay client's TCP connection), in each
// family the relay's name has an address in. While a
// connection to a node runs through the relay, the endpoint offers that node its
// candidates over the relay, with a growing pause (the offers go on while it stays
// relayed, so a changed network is tried again, and a new reflexive address starts them
// over). An offer from a node starts a few seconds of punches at its candidates, and
// is answered with an offer of our own so both sides punch at once. A punch that
// arrives from the address of one of its sender's candidates is answered from where it
// came (any other is ignored: no reflection for strangers), and the dialer of a relayed connection to its
// sender starts moving the connection to that path: QUIC validates it first and stays
// on the relay when it does not answer. A dial through the relay to a node the relay
// says is not connected to it fails at once. Behind a NAT that maps each destination to a
// port of its own (symmetric) the punches never meet and the connection stays relayed.
//
// A punched path may die later (the NAT forgets the mapping, a network drops UDP). Both
// sides of a connection the relay backs (begun on it, or dialled later to the punched
// address) ask for a sign of life on its direct path every second (net/endpoint_core.h)
// and note, by their own clock, when they last heard anything there; the transport's
// loss detection is not relied on, it may stay quiet through an outage. Silence for a
// few seconds gives the path up, and so does well under a second of it after a caller's
// probe or write: the dialer moves the connection back to the relay's path at once (as
// it first ran), and either side tells the other over the relay, so a dialer that has
// not noticed yet moves too; an accepting side follows when the dialer's datagrams
// arrive through the relay (the transport validates that path and takes it). Streams
// open at the time go on over the relay. The node is offered candidates again after a
// pause, so a path that opens anew is found.
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "net/endpoint_core.h"
#include "net/endpoint_core_util.h"
#include "net/punch_wire.h"
#include "net/relay_client.h"
#include "net/relay_wire.h"

namespace qiv::endpoint::detail {

namespace {

constexpr ngtcp2_tstamp MS = NGTCP2_MILLISECONDS;
constexpr ngtcp2_tstamp PROBE_EVERY_UNANSWERED = 1000 * MS;
constexpr ngtcp2_tstamp PROBE_EVERY = 15'000 * MS;
constexpr ngtcp2_tstamp FIRST_OFFER_PAUSE = 1000 * MS;
constexpr ngtcp2_tstamp MAX_OFFER_PAUSE = 30'000 * MS;
constexpr ngtcp2_tstamp ANSWER_OFFER_AFTER = 1000 * MS;  // an offer answered unless ours went out this recently
constexpr ngtcp2_tstamp PUNCH_FOR = 4000 * MS;
constexpr ngtcp2_tstamp PUNCH_EVERY = 200 * MS;
constexpr ngtcp2_tstamp MOVE_GIVEN = 5000 * MS;  // a move not done by then may be tried again
constexpr ngtcp2_tstamp IDLE_TICK = 1000 * MS;
// A direct path silent this long is dead: a live one is heard about every second.
constexpr ngtcp2_tstamp DIRECT_DEAD_AFTER = 3000 * MS;
// A caller's probe on a direct path unanswered this long gives the path up: a live one
// answers within a round trip, and the caller replaces a connection silent for a second
// (this leaves the relay's path the rest of that second to answer on).
constexpr ngtcp2_tstamp PROBE_ANSWER_WAIT = 500 * MS;
// Stream bytes queued on a direct path that hears nothing for this long give it up: a
// sender waits 1.5 s for the peer's answer before it dials anew.
constexpr ngtcp2_tstamp WRITE_ANSWER_WAIT = 700 * MS;
constexpr ngtcp2_tstamp DEAD_TELL_EVERY = 2000 * MS;  // the word may be lost: said again while it lasts
constexpr ngtcp2_tstamp OFFER_AFTER_DEAD = 5000 * MS;  // punching again after a path died
constexpr size_t MAX_PEERS = 1024;

}  // namespace

struct PunchState {
  // Offers from the relay's thread, taken by the endpoint under its own lock.
  std::mutex inbox_mu;
  std::deque<std::pair<identity::PublicKey, std::string>> inbox;
  std::vector<identity::PublicKey> gone;  // nodes the relay says are not connected to it
  std::atomic<bool> pending{false};
  Fd wake;  // the endpoint's wake, its own descriptor: the relay's thread may outlive the endpoint

  std::string probe_id = std::string(12, '\0');
  // This node's reflexive address in each family (IPv4, then IPv6), as the relay's UDP
  // port sees the socket of that family, and when that family is probed next.
  struct Reflexive {
    std::optional<SockAddr> seen;
    ngtcp2_tstamp next_probe = 0;
    int unanswered = 0;
  };
  std::array<Reflexive, 2> reflexive;
  ngtcp2_tstamp next_due = 0;
  bool any_reflexive() const { return reflexive[0].seen || reflexive[1].seen; }

  struct Peer {
    std::vector<SockAddr> cands;
    ngtcp2_tstamp next_offer = 0;  // 0: none scheduled yet
    ngtcp2_tstamp offer_pause = FIRST_OFFER_PAUSE;
    ngtcp2_tstamp offered = 0;  // when ours last went out
    ngtcp2_tstamp punch_until = 0;
    ngtcp2_tstamp next_punch = 0;
    bool relayed = false;  // a connection to it runs through the relay now
  };
  std::map<std::array<uint8_t, 32>, Peer> peers;
};

namespace {

const sockaddr_in& v4(const SockAddr& a) { return *reinterpret_cast<const sockaddr_in*>(a.sa()); }
const sockaddr_in6& v6(const SockAddr& a) { return *reinterpret_cast<const sockaddr_in6*>(a.sa()); }

size_t family_index(int family) { return family == AF_INET6 ? 1 : 0; }

bool unspecified(const SockAddr& a) {
  return a.family() == AF_INET ? v4(a).sin_addr.s_addr == htonl(INADDR_ANY) : IN6_IS_ADDR_UNSPECIFIED(&v6(a).sin6_addr);
}

bool same_ip(const SockAddr& a, const SockAddr& b) {
  if (a.family() != b.family()) return false;
  if (a.family() == AF_INET) return v4(a).sin_addr.s_addr == v4(b).sin_addr.s_addr;
  return a.family() == AF_INET6 && IN6_ARE_ADDR_EQUAL(&v6(a).sin6_addr, &v6(b).sin6_addr);
}

// Whether an address may name a path between two machines: not loopback, not a
// wildcard, and for IPv6 not link-local (it means nothing without its interface) nor an
// IPv4 address in IPv6 form (the IPv4 socket offers those).
bool offerable(const SockAddr& a) {
  if (a.family() == AF_INET) return !unspecified(a) && (ntohl(v4(a).sin_addr.s_addr) >> 24) != 127;
  if (a.family() != AF_INET6) return false;
  const in6_addr& in = v6(a).sin6_addr;
  return !unspecified(a) && !IN6_IS_ADDR_LOOPBACK(&in) && !IN6_IS_ADDR_LINKLOCAL(&in) && !IN6_IS_ADDR_V4MAPPED(&in);
}

// The addresses another network could reach the endpoint's sockets on, IPv4 and IPv6:
// the reflexive ones, then each socket's interface addresses on its port, in the order
// punch::offer_order gives them.
std::vector<SockAddr> own_candidates(EndpointCore& core) {
  std::vector<SockAddr> found[2];
  auto add = [&](const SockAddr& a) {
    if (offerable(a)) found[family_index(a.family())].push_back(a);
  };
  ifaddrs* ifs = nullptr;
  const bool listed = ::getifaddrs(&ifs) == 0;
  for (const auto& sock : core.socks) {
    const SockAddr local = sock->local();
    if (!unspecified(local)) {
      add(local);
      continue;
    }
    for (ifaddrs* i = listed ? ifs : nullptr; i; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != local.family()) continue;
      SockAddr a = from_raw(i->ifa_addr, local.family() == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
      if (a.family() == AF_INET) {
        reinterpret_cast<sockaddr_in*>(&a.ss)->sin_port = v4(local).sin_port;
      } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
        in6->sin6_port = v6(local).sin6_port;
        in6->sin6_flowinfo = 0;
        in6->sin6_scope_id = 0;
      }
      add(a);
    }
  }
  if (listed) ::freeifaddrs(ifs);
  std::vector<SockAddr> reflexive;
  for (const auto& r : core.punch->reflexive)
    if (r.seen && offerable(*r.seen)) reflexive.push_back(*r.seen);
  return punch::offer_order(reflexive, found[0], found[1]);
}

void send_to(EndpointCore& core, udp::Socket& sock, const std::string& bytes, const SockAddr& to, const SockAddr* local) {
  udp::InPkt where;
  where.from = &to;
  where.local = local;
  core.send_raw(sock, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), where);
}

void offer(EndpointCore& core, const identity::PublicKey& node, PunchState::Peer& p, ngtcp2_tstamp now) {
  core.relay->send_control(node, punch::candidates_message(own_candidates(core)));
  p.offered = now;
}

// The dialer of a relayed connection to `node` starts moving it to (local, to).
void move_to_direct(EndpointCore& core, const identity::PublicKey& node, const SockAddr& local, const SockAddr& to) {
  const ngtcp2_tstamp now = now_ts();
  for (auto& c : core.conns) {
    if (c->server || !c->conn || c->state != ConnState::Established || !c->have_key || !(c->remote_key == node)) continue;
    if (!core.relayed(c->remote)) continue;
    if (c->direct_local && now - c->direct_since < MOVE_GIVEN) continue;
    ngtcp2_path path = path_of(local, to);
    if (ngtcp2_conn_initiate_migration(c->conn, &path, now) != 0) continue;
    c->direct_local = local;
    c->direct_since = now;
    core.touched(*c);
  }
}

// The node is offered candidates again only after a pause: a path just found dead is
// not punched again at once.
void offer_later(PunchState& st, const identity::PublicKey& node, ngtcp2_tstamp now) {
  if (st.peers.size() >= MAX_PEERS && !st.peers.contains(node.bytes)) return;
  auto& p = st.peers[node.bytes];
  p.next_offer = now + OFFER_AFTER_DEAD;
  p.offer_pause = FIRST_OFFER_PAUSE;
  p.punch_until = 0;
}

// A dialer's connection on a direct path that died goes back to the relay's path at
// once: no validation to wait for on a path known to work (the transport still
// validates it, and the accepting side follows the datagrams that arrive that way).
void back_to_relay(EndpointCore& core, ConnCore& c, ngtcp2_tstamp now) {
  if (c.gave_up_direct == 0) c.gave_up_direct = now;
  if (c.server || c.on_relay) return;
  auto proxy = core.relay->proxy_for(c.remote_key);
  if (!proxy) return;
  // Its local address on the relay's path: the one it was made on, unless it is on that
  // one now (dialled straight to a direct address); then the address the relay's proxies
  // send to, which the relay's datagrams are read on.
  const ngtcp2_path* cur = ngtcp2_conn_get_path(c.conn);
  if (!c.relay_local && cur && same_addr(c.local, cur->local)) {
    // The socket of the proxies' family: a connection dialled to an IPv6 address still
    // reaches the relay's proxies over IPv4 when that is where they are.
    const udp::Socket* rs = core.socket_for(proxy->family());
    SockAddr at = (rs ? rs : c.sock)->local();
    if (at.family() == AF_INET && unspecified(at))
      reinterpret_cast<sockaddr_in*>(&at.ss)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    else if (at.family() == AF_INET6 && unspecified(at))
      reinterpret_cast<sockaddr_in6*>(&at.ss)->sin6_addr = in6addr_loopback;
    // A socket bound to one address reads the relay's datagrams on the very address of
    // the direct path: the relay's path names it in its wildcard form instead, another
    // local address to the transport (what is sent still leaves the one socket).
    if (same_addr(at, cur->local)) at = wildcard_of(at);
    c.relay_local = at;
  }
  ngtcp2_path path = path_of(c.relay_local ? *c.relay_local : c.local, *proxy);
  if (ngtcp2_conn_initiate_immediate_migration(c.conn, &path, now) != 0) return;
  c.remote = *proxy;
  c.direct_local.reset();
  core.path_moved(c, now);
  offer_later(*core.punch, c.remote_key, now);
  core.touched(c);
}

// A connection the relay backs that sits on a direct path now.
bool watched(const ConnCore& c) {
  return c.conn && c.state == ConnState::Established && c.have_key && c.relay_backed && !c.on_relay;
}

// The transport may have changed c's path without a datagram read since (a move back to
// the relay whose validation failed returns to the path before): `remote` follows it.
void follow_path(EndpointCore& core, ConnCore& c, ngtcp2_tstamp now) {
  if (!c.conn || !c.relay_backed || c.state != ConnState::Established) return;
  const ngtcp2_path* cur = ngtcp2_conn_get_path(c.conn);
  if (!cur || same_addr(c.remote, cur->remote)) return;
  c.remote = from_raw(cur->remote.addr, cur->remote.addrlen);
  core.path_moved(c, now);
}

}  // namespace

void punch_start(EndpointCore& core) {
  auto st = std::make_shared<PunchState>();
  st->wake = Fd(::fcntl(core.wake_fd.get(), F_DUPFD_CLOEXEC, 0));
  randombytes_buf(st->probe_id.data(), st->probe_id.size());
  std::weak_ptr<PunchState> weak = st;
  core.relay->on_control([weak](const identity::PublicKey& from, std::string msg) {
    auto s = weak.lock();
    if (!s || (!msg.starts_with(punch::CANDIDATES_MAGIC) && !punch::is_dead_message(msg))) return;
    {
      std::lock_guard lk(s->inbox_mu);
      if (s->inbox.size() >= 64) return;
      s->inbox.emplace_back(from, std::move(msg));
    }
    s->pending = true;
    uint64_t one = 1;
    (void)!::write(s->wake.get(), &one, sizeof one);
  });
  core.relay->on_gone([weak](const identity::PublicKey& node) {
    auto s = weak.lock();
    if (!s) return;
    {
      std::lock_guard lk(s->inbox_mu);
      if (s->gone.size() >= 64 || std::find(s->gone.begin(), s->gone.end(), node) != s->gone.end()) return;
      s->gone.push_back(node);
    }
    s->pending = true;
    uint64_t one = 1;
    (void)!::write(s->wake.get(), &one, sizeof one);
  });
  core.punch = std::move(st);
}

bool punch_take(EndpointCore& core, udp::Socket& sock, const udp::InPkt& pkt) {
  if (!core.punch || pkt.len < 5) return false;
  std::string_view d(reinterpret_cast<const char*>(pkt.data), pkt.len);
  PunchState& st = *core.punch;
  if (auto answer = relay::read_udp_answer(d)) {
    if (answer->first != st.probe_id) return false;
    auto seen = parse_sockaddr(answer->second);
    if (!seen || seen->family() != sock.local().family()) return true;
    auto& r = st.reflexive[family_index(seen->family())];
    if (!r.seen || !same_addr(*r.seen, *seen)) {
      // A new address: every relayed node hears of it soon.
      r.seen = seen;
      for (auto& [_, p] : st.peers) {
        p.next_offer = 0;
        p.offer_pause = FIRST_OFFER_PAUSE;
      }
      st.next_due = 0;
    }
    r.unanswered = 0;
    r.next_probe = now_ts() + PROBE_EVERY;
    return true;
  }
  if (!punch::is_punch_wire(d)) return false;
  auto p = punch::read_punch(d);
  if (!p || p->from == core.pub) return true;
  // Only from where that node said it may be: anyone else is not answered (no reflector)
  // and moves nothing.
  auto peer = st.peers.find(p->from.bytes);
  if (peer == st.peers.end() || std::none_of(peer->second.cands.begin(), peer->second.cands.end(),
                                             [&](const SockAddr& c) { return same_ip(c, *pkt.from); }))
    return true;
  if (p->kind == punch::PUNCH_ASK) send_to(core, sock, punch::punch_packet(punch::PUNCH_ANSWER, core.pub), *pkt.from, pkt.local);
  move_to_direct(core, p->from, *pkt.local, *pkt.from);
  return true;
}

namespace {

// The tick runs by `at` at the latest.
void tick_by(EndpointCore& core, ngtcp2_tstamp at) {
  PunchState& st = *core.punch;
  if (at >= st.next_due) return;
  st.next_due = at;
  if (!core.on_io_thread()) core.wake();
}

}  // namespace

void punch_probed(EndpointCore& core, ConnCore& c) {
  if (!core.punch || !watched(c) || c.ping_since == 0) return;
  tick_by(core, c.ping_since + PROBE_ANSWER_WAIT);
}

void punch_wrote(EndpointCore& core, ConnCore& c) {
  if (!core.punch || !watched(c) || c.wrote_unheard > c.direct_heard) return;
  c.wrote_unheard = now_ts();
  tick_by(core, c.wrote_unheard + WRITE_ANSWER_WAIT);
}

ngtcp2_tstamp punch_tick(EndpointCore& core, ngtcp2_tstamp now) {
  if (!core.punch) return UINT64_MAX;
  PunchState& st = *core.punch;
  if (now < st.next_due && !st.pending) return st.next_due;
  // What the relay's thread left: offers, and nodes it does not hold.
  std::deque<std::pair<identity::PublicKey, std::string>> got;
  if (st.pending.exchange(false)) {
    std::vector<identity::PublicKey> gone;
    {
      std::lock_guard lk(st.inbox_mu);
      got.swap(st.inbox);
      gone.swap(st.gone);
    }
    // A dial through the relay to a node that is not on it fails now, not at its
    // deadline: nothing would ever answer it there.
    for (const auto& node : gone)
      for (auto& c : core.conns)
        if (!c->server && c->state == ConnState::Handshaking && c->expected && *c->expected == node &&
            core.relayed(c->remote))
          core.close_app(*c, 0, {}, fmt::format("node {} is not connected to the relay", identity::pubkey_hex(node)));
  }
  ngtcp2_tstamp next = now + IDLE_TICK;

  // The reflexive address of each socket the relay can be reached from, as its UDP port
  // sees it: the family of the relay's connection first, then the other one when the
  // relay's name has an address in it (behind a translating IPv6 router, say, the
  // interface addresses are not the ones the other side can reach). A family the relay
  // does not answer in is asked less and less often.
  const auto targets = core.relay->udp_targets();
  for (size_t i = 0; i < targets.size(); ++i) {
    udp::Socket* sock = core.socket_for(targets[i].family());
    if (!sock) continue;
    auto& r = st.reflexive[family_index(targets[i].family())];
    if (now >= r.next_probe) {
      send_to(core, *sock, relay::udp_probe(st.probe_id), targets[i], nullptr);
      const ngtcp2_tstamp unanswered =
          i == 0 ? PROBE_EVERY_UNANSWERED : std::min(PROBE_EVERY_UNANSWERED << std::min(r.unanswered, 4), PROBE_EVERY);
      r.next_probe = now + (r.seen ? PROBE_EVERY : unanswered);
      ++r.unanswered;
    }
    next = std::min(next, r.next_probe);
  }
  if (targets.empty()) next = std::min(next, now + PROBE_EVERY_UNANSWERED);

  // The other side found the direct path dead: our dialer follows it to the relay now.
  for (auto& [from, msg] : got) {
    if (!punch::is_dead_message(msg) || from == core.pub) continue;
    for (auto& c : core.conns)
      if (watched(*c) && c->remote_key == from) back_to_relay(core, *c, now);
  }

  // A direct path silent too long is given up: the dialer moves back to the relay, and
  // the other side hears of it over the relay.
  for (size_t i = 0; i < core.conns.size(); ++i) {
    ConnCore& c = *core.conns[i];
    follow_path(core, c, now);
    if (!watched(c)) continue;
    ngtcp2_tstamp dead_at = c.direct_heard + DIRECT_DEAD_AFTER;
    if (c.ping_since > c.direct_heard) dead_at = std::min(dead_at, c.ping_since + PROBE_ANSWER_WAIT);
    if (c.wrote_unheard > c.direct_heard) dead_at = std::min(dead_at, c.wrote_unheard + WRITE_ANSWER_WAIT);
    if (now < dead_at) {
      next = std::min(next, dead_at);
      continue;
    }
    if (c.dead_told == 0 || now - c.dead_told >= DEAD_TELL_EVERY) {
      core.relay->send_control(c.remote_key, punch::dead_message());
      if (c.dead_told == 0) offer_later(st, c.remote_key, now);
      c.dead_told = now;
    }
    back_to_relay(core, c, now);
    if (watched(c)) next = std::min(next, c.dead_told + DEAD_TELL_EVERY);
  }

  // Which nodes a connection reaches through the relay now; a move that did not take
  // is let go, so a later punch may try again.
  for (auto& [_, p] : st.peers) p.relayed = false;
  for (auto& c : core.conns) {
    if (!c->conn || c->state != ConnState::Established || !c->have_key || !core.relayed(c->remote)) continue;
    if (c->direct_local && now - c->direct_since >= MOVE_GIVEN) c->direct_local.reset();
    if (st.peers.size() >= MAX_PEERS && !st.peers.contains(c->remote_key.bytes)) continue;
    st.peers[c->remote_key.bytes].relayed = true;
  }

  // Offers that came: punch at once, and answer with ours.
  for (auto& [from, msg] : got) {
    auto cands = punch::read_candidates(msg);
    if (!cands || from == core.pub) continue;
    if (st.peers.size() >= MAX_PEERS && !st.peers.contains(from.bytes)) continue;
    auto& p = st.peers[from.bytes];
    p.cands.clear();
    for (const auto& a : *cands)
      if (offerable(a) && core.socket_for(a.family())) p.cands.push_back(a);
    p.punch_until = now + PUNCH_FOR;
    p.next_punch = now;
    if (p.offered == 0 || now - p.offered >= ANSWER_OFFER_AFTER) offer(core, from, p, now);
  }

  for (auto it = st.peers.begin(); it != st.peers.end();) {
    auto& p = it->second;
    identity::PublicKey node;
    node.bytes = it->first;
    if (p.relayed) {
      if (p.next_offer == 0) p.next_offer = now + (st.any_reflexive() ? 0 : FIRST_OFFER_PAUSE);
      if (now >= p.next_offer) {
        offer(core, node, p, now);
        p.next_offer = now + p.offer_pause;
        p.offer_pause = std::min(p.offer_pause * 2, MAX_OFFER_PAUSE);
      }
      next = std::min(next, p.next_offer);
    }
    if (now < p.punch_until) {
      if (now >= p.next_punch) {
        const std::string ask = punch::punch_packet(punch::PUNCH_ASK, core.pub);
        for (const auto& a : p.cands)
          if (udp::Socket* sock = core.socket_for(a.family())) send_to(core, *sock, ask, a, nullptr);
        p.next_punch = now + PUNCH_EVERY;
      }
      next = std::min(next, p.next_punch);
    }
    // A node neither relayed nor punched for a while is forgotten.
    if (!p.relayed && now >= p.punch_until && (p.offered == 0 || now - p.offered > MAX_OFFER_PAUSE))
      it = st.peers.erase(it);
    else
      ++it;
  }
  return st.next_due = next;
}

}  // namespace qiv::endpoint::detail
