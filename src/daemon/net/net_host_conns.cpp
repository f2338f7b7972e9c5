// One connection per peer node: dialling (the primary while it is live, one dial per
// node at a time, let go of once the node's own connection is the primary), registering
// a gated connection with its role, the duel between two connections to one node,
// retiring the loser, and the close watcher.
#include <algorithm>

#include <fmt/format.h>

#include "daemon/net/net_host_state.h"

namespace qiv::nethost {

namespace {

// Of the primary and a newcomer to the same node, whether the newcomer is the one both
// nodes keep: of two dialled by the same node the later (that node dials again only when
// it found the earlier one silent, or to prove itself afresh), else the one dialled by
// the node with the lower id. Both nodes see the same two connections, each from its
// own side, and so choose alike.
bool newcomer_wins(const ConnEntry& incumbent, const ConnEntry& newcomer, const std::string& own_hex) {
  if (incumbent.outbound == newcomer.outbound) return true;
  return newcomer.outbound == (own_hex < newcomer.remote_id_hex);
}

// Whether a probe of the connection went unanswered (not before `after`) and nothing came
// from the peer since.
bool silent_since_probe(const ConnEntry& e, endpoint::Clock::time_point after = {}) {
  return e.unanswered && *e.unanswered >= after && e.connection && e.connection->last_heard() < *e.unanswered;
}

// Under conns_mu: `id` becomes the node's primary.
void promote(std::map<uint64_t, ConnEntry>& conns, PeerSlot& slot, uint64_t id, RoleChanges& ch) {
  conns.at(id).role = ConnRole::Primary;
  slot.primary = id;
  if (slot.standby == id) slot.standby = 0;
  slot.spare = 0;  // a newer primary, or the spare itself: none to take back for the old one
  ch.presence.emplace_back("connected", id);
}

// Under conns_mu: the connection `id` lost (to `kept`, when one from elsewhere that the
// peer may not know of took its place); `silent` ones are closed at once.
void retire(std::map<uint64_t, ConnEntry>& conns, PeerSlot& slot, uint64_t id, bool silent, RoleChanges& ch,
            uint64_t kept_id = 0) {
  ConnEntry& e = conns.at(id);
  const ConnEntry* kept = kept_id != 0 ? &conns.at(kept_id) : nullptr;
  if (e.role == ConnRole::Primary) ch.presence.emplace_back("disconnected", id);
  e.role = ConnRole::Retiring;
  if (slot.primary == id) slot.primary = 0;
  if (slot.standby == id) slot.standby = 0;
  e.closing = silent;
  if (silent) return ch.close_now.push_back(*e.connection);
  // Only then does it say where each came from: the other may be another daemon's,
  // which the peer alone can tell apart from its own (key_elsewhere.h).
  std::optional<Superseded> moved;
  if (kept && !kept->from.empty() && !e.from.empty() && kept->from != e.from) moved = Superseded{kept->from, e.from};
  std::string why = moved ? superseded_reason(moved->there, moved->here) : std::string(kSuperseded);
  ch.retire.push_back({*e.connection, id, kept_id, !e.outbound, std::move(why), std::move(moved)});
}

// Under conns_mu: the connection to `node` being retired and not closed yet that the peer
// most likely kept (0: none): the newest it dialled, else the newest.
uint64_t live_retiring(const std::map<uint64_t, ConnEntry>& conns, const std::string& node) {
  uint64_t theirs = 0, any = 0;
  for (const auto& [id, e] : conns) {
    if (e.remote_id_hex != node || e.role != ConnRole::Retiring || e.closing) continue;
    any = id;
    if (!e.outbound) theirs = id;
  }
  return theirs != 0 ? theirs : any;
}

// Whether a dial to `have` also tries every address of `want` (an address-less dial
// relies on what the endpoint learned, as every dial does).
bool covers(const std::vector<endpoint::TransportAddr>& have, const std::vector<endpoint::TransportAddr>& want) {
  return std::all_of(want.begin(), want.end(),
                     [&](const auto& a) { return std::find(have.begin(), have.end(), a) != have.end(); });
}

// Under conns_mu: the node's primary when it registered since `attempt` began, else 0.
uint64_t arrived_since(const std::map<std::string, PeerSlot, std::less<>>& peers, const std::string& node,
                       const DialAttempt& attempt) {
  auto it = peers.find(node);
  return it != peers.end() && it->second.primary >= attempt.first_new_conn ? it->second.primary : 0;
}

}  // namespace

IoResult<Dialed> NetHost::Impl::dial_peer(const endpoint::EndpointAddr& addr, bool fresh, endpoint::Deadline deadline) {
  const std::string node = identity::pubkey_hex(addr.id);
  std::shared_ptr<DialAttempt> attempt;
  bool mine = false;
  for (;;) {
    std::optional<std::pair<uint64_t, endpoint::Connection>> held;
    {
      std::lock_guard l(conns_mu);
      PeerSlot& slot = peers[node];
      if (!fresh && slot.primary != 0 && !silent_since_probe(conns.at(slot.primary))) {
        held.emplace(slot.primary, *conns.at(slot.primary).connection);
      } else if (slot.dial && covers(slot.dial->addrs, addr.addrs)) {
        attempt = slot.dial;
      } else {
        // A dial to addresses the one under way does not have (the node was found
        // elsewhere meanwhile) goes beside it rather than waiting on a stale path.
        attempt = slot.dial = std::make_shared<DialAttempt>(DialAttempt{addr.addrs, std::nullopt, next_conn_id.load()});
        mine = true;
      }
    }
    if (!held) break;
    auto& [id, c] = *held;
    const auto asked = endpoint::Clock::now();
    bool answered = c.probe(std::min(deadline, asked + PRIMARY_PROBE_WAIT));
    // One that just gave up a dead direct path for the relay's answers there soon: a new
    // connection now would race the move and replace a connection that works.
    if (!answered && endpoint::moving_to_relay(c))
      answered = c.probe(std::min(deadline, endpoint::Clock::now() + MOVE_BACK_WAIT));
    if (answered) return Dialed{id, node, false};
    // Silent: a new connection replaces it (or joins the dial already under way), and
    // the dials that follow do not wait on it again. A newcomer waiting on its answer
    // takes its place now, and is probed in turn.
    bool waiting = false;
    {
      std::lock_guard l(conns_mu);
      if (auto it = conns.find(id); it != conns.end()) it->second.unanswered = asked;
      auto p = peers.find(node);
      waiting = p != peers.end() && p->second.primary == id && p->second.standby != 0;
    }
    if (waiting) {
      settle_duel(node, id, false);
      continue;
    }
    fresh = true;
  }
  if (!mine) {
    std::unique_lock l(conns_mu);
    uint64_t arrived = 0;
    if (!conns_cv.wait_until(l, deadline, [&] {
          return attempt->outcome.has_value() || (arrived = arrived_since(peers, node, *attempt)) != 0;
        }))
      return io_fail(IoKind::TimedOut, bound_exceeded_text(bound()));
    if (!attempt->outcome) return Dialed{arrived, node, false};
    IoResult<Dialed> out = *attempt->outcome;
    if (out) out->dialled_now = false;  // the other caller's dial made it
    return out;
  }
  IoResult<Dialed> out = dial_task(addr, *attempt, deadline);
  {
    std::lock_guard l(conns_mu);
    attempt->outcome = out;
    auto it = peers.find(node);
    if (it != peers.end()) {
      if (it->second.dial == attempt) it->second.dial.reset();
      if (it->second.idle()) peers.erase(it);
    }
  }
  conns_cv.notify_all();
  return out;
}

IoResult<Dialed> NetHost::Impl::dial_task(const endpoint::EndpointAddr& addr, const DialAttempt& attempt,
                                          endpoint::Deadline deadline) {
  auto expired = [&] { return endpoint::Clock::now() >= deadline; };
  // Where the endpoint last saw the node goes first: an address a caller read from the
  // stores may be the one a restart left behind.
  endpoint::EndpointAddr target{addr.id, endpoint::learned_addrs(ep, addr.id)};
  for (const auto& a : addr.addrs)
    if (std::find(target.addrs.begin(), target.addrs.end(), a) == target.addrs.end()) target.addrs.push_back(a);
  // The handshake is waited for beside the node's own connection: the node dialled this
  // one meanwhile (it restarted on new ports, and the addresses above may all be dead),
  // and once that one is the primary the dial is let go of and called off: a dead old
  // port is sent to no more. A handshake that completes all the same is closed unused.
  struct Handshake {
    std::optional<std::expected<endpoint::Connection, endpoint::EndpointError>> result;
    bool let_go = false;
  };
  auto shake = std::make_shared<Handshake>();
  const endpoint::CallOff call_off = endpoint::connect_alpn_async(
      ep, target, endpoint::ALPN_NET,
      [this, shake](std::expected<endpoint::Connection, endpoint::EndpointError> r) {
        // Posted: a completion takes none of the host's locks.
        tasks.post([this, shake, r = std::move(r)] {
          std::optional<endpoint::Connection> unused;
          {
            std::lock_guard l(conns_mu);
            if (shake->let_go) {
              if (r) unused = *r;
            } else {
              shake->result = r;
            }
          }
          conns_cv.notify_all();
          if (unused) unused->close();
        });
      },
      deadline);
  const std::string node = identity::pubkey_hex(addr.id);
  uint64_t arrived = 0;
  {
    std::unique_lock l(conns_mu);
    conns_cv.wait_until(l, deadline, [&] {
      return shake->result.has_value() || (arrived = arrived_since(peers, node, attempt)) != 0;
    });
    if (!shake->result) shake->let_go = true;
  }
  if (!shake->result) {
    call_off();
    if (arrived != 0) return Dialed{arrived, node, false};
    return io_fail(IoKind::TimedOut, bound_exceeded_text(bound()));
  }
  auto& conn = *shake->result;
  if (!conn) {
    if (expired()) return io_fail(IoKind::TimedOut, bound_exceeded_text(bound()));
    return io_fail(IoKind::ConnectionRefused, conn.error().message());
  }
  std::optional<SubnetSet> accepted;
  if (gate) accepted = gate(*conn, SeedProofRole::Dialer, own_addr_json(), deadline);
  if (!accepted) {
    conn->close();
    if (expired()) return io_fail(IoKind::TimedOut, bound_exceeded_text(bound()));
    return io_fail(IoKind::PermissionDenied, std::string(kSeedProofFailed));
  }
  if (expired()) {
    conn->close();
    return io_fail(IoKind::TimedOut, bound_exceeded_text(bound()));
  }
  return settle_dialled(register_conn(*conn, true), deadline);
}

Dialed NetHost::Impl::register_conn(const endpoint::Connection& conn, bool outbound) {
  std::string remote = conn.remote_id_hex();
  // Asked before the table's lock: it takes the endpoint's.
  const auto at = endpoint::remote_addr(conn);
  std::string from = at.addrs.empty() ? std::string() : at.addrs.front().value;
  uint64_t id = next_conn_id.fetch_add(1);
  {
    std::lock_guard order(roles_mu);
    RoleChanges ch;
    {
      std::lock_guard l(conns_mu);
      ConnEntry& mine =
          conns.emplace(id, ConnEntry{remote, conn, outbound, ConnRole::Standby, std::nullopt, std::move(from),
                                      endpoint::Clock::now()})
              .first->second;
      said_stopping.erase(remote);
      PeerSlot& slot = peers[remote];
      const auto now = endpoint::Clock::now();
      // One that carried the two nodes' traffic a while stays while it answers, whichever
      // the rule would pick: found silent while the link was down, it answers again once
      // the link is back, with the streams it carries. Both nodes see it as old, and both
      // ask it. A young one (both nodes dialled at once) is settled by the rule alone.
      const bool settled = slot.primary != 0 && now - conns.at(slot.primary).since >= PRIMARY_SETTLED;
      if (slot.primary == 0) {
        promote(conns, slot, id, ch);
      } else if (!settled && newcomer_wins(conns.at(slot.primary), mine, own_hex)) {
        // A standby waiting on the old primary lost to it, and so loses to this one too.
        // A newcomer this node dialled may not be registered on the other side yet when
        // the loser's close arrives there: only one the peer's key dialled says so.
        const uint64_t dialled_there = mine.outbound ? 0 : id;
        if (slot.standby != 0) retire(conns, slot, slot.standby, false, ch, dialled_there);
        retire(conns, slot, slot.primary, false, ch, dialled_there);
        promote(conns, slot, id, ch);
      } else if (slot.standby != 0) {
        // Two newcomers wait on the same primary's answer: the one the rule picks waits on.
        if (newcomer_wins(conns.at(slot.standby), mine, own_hex)) {
          retire(conns, slot, slot.standby, false, ch, mine.outbound ? 0 : id);
          slot.standby = id;
        } else {
          retire(conns, slot, id, false, ch);
        }
      } else if (silent_since_probe(conns.at(slot.primary),
                                    settled ? now - DUEL_PROBE_WAIT : endpoint::Clock::time_point{})) {
        // Already found silent: no second wait on it. Of a settled one only a mark made
        // just now counts: an older one may say only that its peer's transport backed off
        // while nothing got through.
        retire(conns, slot, slot.primary, true, ch);
        promote(conns, slot, id, ch);
      } else {
        // The primary wins if it still answers; the newcomer waits, never handed out.
        slot.standby = id;
        ch.probe.emplace(*conns.at(slot.primary).connection, slot.primary);
      }
    }
    apply(ch, remote);
  }
  accept_streams(conn, remote, id);
  watch_close(conn, remote, id);
  return Dialed{id, remote};
}

Dialed NetHost::Impl::settle_dialled(const Dialed& made, endpoint::Deadline deadline) {
  std::unique_lock l(conns_mu);
  conns_cv.wait_until(l, deadline, [&] {
    auto it = conns.find(made.conn_id);
    return it == conns.end() || it->second.role != ConnRole::Standby;
  });
  auto it = peers.find(made.remote_id_hex);
  // A connection the peer closed right away (its gate refused this node) is reported
  // as made: the caller learns of its end as of any other.
  if (it == peers.end() || it->second.primary == 0) return made;
  return Dialed{it->second.primary, made.remote_id_hex, it->second.primary == made.conn_id};
}

void NetHost::Impl::found_silent(uint64_t conn_id) {
  std::optional<endpoint::Connection> conn;
  {
    std::lock_guard l(conns_mu);
    auto c = conns.find(conn_id);
    if (c == conns.end() || c->second.role != ConnRole::Primary || !c->second.connection) return;
    conn = *c->second.connection;
  }
  // Silent because its direct path died and it is moving to the relay's: not taken as
  // silent, so the dial that follows probes it there (waiting out the move) and keeps it.
  if (endpoint::moving_to_relay(*conn)) return;
  std::string remote;
  bool waiting = false;
  {
    std::lock_guard l(conns_mu);
    auto c = conns.find(conn_id);
    if (c == conns.end() || c->second.role != ConnRole::Primary || !c->second.connection) return;
    remote = c->second.remote_id_hex;
    c->second.unanswered = endpoint::Clock::now();
    auto it = peers.find(remote);
    waiting = it != peers.end() && it->second.primary == conn_id && it->second.standby != 0;
  }
  if (waiting) settle_duel(remote, conn_id, false);
}

void NetHost::Impl::settle_duel(const std::string& remote, uint64_t incumbent, bool answered) {
  std::lock_guard order(roles_mu);
  RoleChanges ch;
  {
    std::lock_guard l(conns_mu);
    auto it = peers.find(remote);
    // Settled already: the primary closed (its standby took over) or the standby did.
    if (it == peers.end() || it->second.primary != incumbent || it->second.standby == 0) return;
    PeerSlot& slot = it->second;
    if (answered) {
      // Both answered: the primary just now, the standby with its handshake.
      const uint64_t spare = slot.standby;
      retire(conns, slot, spare, false, ch, incumbent);
      slot.spare = spare;
      ch.retire.back().spare = true;
    } else {
      const uint64_t standby = slot.standby;
      retire(conns, slot, incumbent, true, ch);
      promote(conns, slot, standby, ch);
    }
  }
  apply(ch, remote);
}

void NetHost::Impl::apply(RoleChanges& ch, const std::string& remote) {
  conns_cv.notify_all();
  if (!ch.presence.empty()) {
    std::lock_guard l(presence.mu);
    for (const auto& [kind, id] : ch.presence) presence.emit(kind, id, remote);
  }
  for (auto& c : ch.close_now) c.close(0, kSilentPrimary);
  const auto now = endpoint::Clock::now();
  for (auto& r : ch.retire) {
    // One its node dialled waits a settle longer, so that a node holding two of its own
    // (one daemon, two paths) closes its loser first and says so: should the two sides
    // have kept different ones, the other then takes back the one the dialler kept
    // (forget_conn) instead of both closing theirs at once and leaving none.
    // A spare (given up because the primary answered) outlasts the peer's own probe of
    // that primary, which may find it silent and keep the spare. The latest close is
    // staggered alike, for losers that stay busy until then.
    const int settles = r.spare ? 3 : r.moved || r.theirs ? 2 : 1;
    const auto settle = settles * RETIRE_SETTLE;
    // Closed only if still retiring: it may have taken a closed primary's place meanwhile
    // (forget_conn). One given up for another from elsewhere is asked first whether it is
    // live still (key_elsewhere.h): only now, once its node had the time to give it up
    // itself were both its own (its close then forgives what was noted of it).
    std::optional<PendingSighting> sighting;
    if (r.moved) sighting = PendingSighting{remote, *r.moved, KeyTwice::Pair{r.id, r.kept_id, r.theirs}};
    r.conn.on_quiet(now + settle, now + RETIRE_GRACE + settle - RETIRE_SETTLE,
                    [this, c = r.conn, id = r.id, why = r.why, sighting = std::move(sighting)](bool) {
                      tasks.post([this, c, id, why, sighting] { close_retired(id, c, why, sighting); });
                    });
  }
  if (ch.probe) {
    auto [c, id] = std::move(*ch.probe);
    c.probe_async(
        [this, remote, id](bool answered) { tasks.post([this, remote, id, answered] { settle_duel(remote, id, answered); }); },
        now + DUEL_PROBE_WAIT);
  }
}

void NetHost::Impl::close_retired(uint64_t id, endpoint::Connection c, const std::string& why,
                                  const std::optional<PendingSighting>& sighting) {
  {
    std::lock_guard l(conns_mu);
    auto it = conns.find(id);
    if (it != conns.end()) {
      if (it->second.role != ConnRole::Retiring) return;
      it->second.closing = true;
    }
  }
  if (!sighting) return c.close(0, why);
  c.probe_async(
      [this, c, why, s = *sighting](bool answered) {
        tasks.post([this, c, why, s, answered]() mutable {
          if (answered && key_twice.note(s.node, s.moved, s.conns))
            fmt::print(stderr, "{}\n", key_twice_line(s.node, s.moved));
          c.close(0, why);
        });
      },
      endpoint::Clock::now() + DUEL_PROBE_WAIT);
}

void NetHost::Impl::watch_close(endpoint::Connection conn, std::string remote, uint64_t conn_id) {
  conn.on_closed([this, remote = std::move(remote), conn_id](std::string why) {
    tasks.post([this, remote, conn_id, why = std::move(why)] { forget_conn(remote, conn_id, why); });
  });
}

void NetHost::Impl::forget_conn(const std::string& remote, uint64_t conn_id, const std::string& why) {
  const bool stopping = !why.empty() && peer_stopping(IoError{IoKind::ConnectionReset, "connection lost: " + why});
  const auto superseded = parse_superseded(why);
  if (given_up_by_peer(why)) key_twice.forgive(remote);
  bool elsewhere = false;
  std::lock_guard order(roles_mu);
  RoleChanges ch;
  {
    std::lock_guard l(conns_mu);
    conns.erase(conn_id);
    auto it = peers.find(remote);
    // The peer replaced it by one this node's key dialled while this node holds no other
    // connection to it and dials none: that one is another daemon's.
    elsewhere = superseded && it != peers.end() && it->second.primary == conn_id && it->second.standby == 0 &&
                !it->second.dial;
    if (it != peers.end()) {
      PeerSlot& slot = it->second;
      if (slot.primary == conn_id) {
        slot.primary = 0;
        if (stopping && slot.standby == 0) said_stopping[remote] = std::chrono::steady_clock::now();
        if (why == endpoint::Connection::kResetByPeer) restarted[remote] = std::chrono::steady_clock::now();
        ch.presence.emplace_back("disconnected", conn_id);
        // A newcomer waiting on this one's answer takes its place, else one given up
        // because this one answered, when it is still open; else, when the peer gave
        // this one up for another of its own, the one this node is retiring: the two
        // nodes saw two connections made at once (over two paths) register in opposite
        // orders. It is the one both keep now; closing it too would leave none, and this
        // node to take the peer's word for a copy's.
        // Never one of a run that stopped or died with it.
        uint64_t back = 0;
        const bool peer_gone = stopping || why == endpoint::Connection::kResetByPeer;
        if (slot.standby != 0) {
          promote(conns, slot, slot.standby, ch);
        } else if (!peer_gone) {
          auto spare = conns.find(slot.spare);
          if (spare != conns.end() && spare->second.connection && !spare->second.closing)
            back = slot.spare;
          else if (given_up_by_peer(why))
            back = live_retiring(conns, remote);
        }
        if (back != 0) {
          promote(conns, slot, back, ch);
          elsewhere = false;
        }
        slot.spare = 0;
      } else if (slot.standby == conn_id) {
        slot.standby = 0;
      } else if (slot.spare == conn_id) {
        slot.spare = 0;
      }
      if (slot.idle()) peers.erase(it);
    }
  }
  apply(ch, remote);
  if (elsewhere && key_elsewhere.note(remote, *superseded)) fmt::print(stderr, "{}\n", key_elsewhere_line(remote, *superseded));
}

}  // namespace qiv::nethost
