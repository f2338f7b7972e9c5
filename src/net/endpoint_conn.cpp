#include "net/endpoint_core.h"
#include "platform/batch_scope.h"

#include <algorithm>

#include <fmt/format.h>

#include "net/endpoint_core_util.h"

namespace qiv::endpoint::detail {

// ---- connection bookkeeping ----

namespace {

std::string peer_close_text(ngtcp2_conn* conn) {
  ngtcp2_connection_close_error e{};
  ngtcp2_conn_get_connection_close_error(conn, &e);
  std::string reason(reinterpret_cast<const char*>(e.reason ? e.reason : reinterpret_cast<const uint8_t*>("")), e.reasonlen);
  if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION)
    return reason.empty() ? fmt::format("closed by peer: {}", e.error_code)
                          : fmt::format("closed by peer: {} ({})", e.error_code, reason);
  if ((e.error_code & ~uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR) {
    const char* alert = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(e.error_code & 0xff));
    return fmt::format("handshake refused by peer: {}", alert ? alert : "TLS alert");
  }
  if (e.error_code == NGTCP2_NO_ERROR) return "closed by peer";
  return fmt::format("closed by peer: transport error {:#x}", e.error_code);
}

}  // namespace

size_t EndpointCore::datagram_room(ConnCore& c) {
  if (!c.machine_local) return ngtcp2_conn_get_max_tx_udp_payload_size(c.conn);
  // Unshaped, the transport pads some datagrams to the buffer it is given (a dialer's
  // Initial, a close during the handshake): until the handshake is confirmed the buffer
  // is the size every path carries, from then on what the path does.
  return c.state == ConnState::Established && c.path_payload > 0 ? c.path_payload : size_t{NGTCP2_MAX_UDP_PAYLOAD_SIZE};
}

size_t EndpointCore::local_payload(const SockAddr& remote) const {
  if (cfg.local_datagram <= NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE) return 0;
  // A relay's proxy sits on this machine, but the path behind it crosses networks (and
  // may move to a direct one): it gets a network path's settings.
  if (relayed(remote)) return 0;
  return udp::machine_local_payload(remote, cfg.local_datagram);
}

udp::Socket* EndpointCore::socket_for(int family) {
  for (auto& s : socks)
    if (s->local().family() == family) return s.get();
  return nullptr;
}

std::shared_ptr<ConnCore> EndpointCore::owned(ConnCore* c) { return c->self.lock(); }

void EndpointCore::add_cid(ConnCore* c, const uint8_t* data, size_t len) {
  std::string key(cid_key(data, len));
  if (auto o = owned(c)) {
    by_cid[key] = std::move(o);
    c->cids.push_back(std::move(key));
  }
}

void EndpointCore::remove_cid(const uint8_t* data, size_t len) {
  if (auto it = by_cid.find(cid_key(data, len)); it != by_cid.end()) by_cid.erase(it);
}

void EndpointCore::add_token(ConnCore* c, const uint8_t* token) {
  std::string key(cid_key(token, NGTCP2_STATELESS_RESET_TOKENLEN));
  if (auto o = owned(c)) {
    by_token[key] = o;
    c->reset_tokens.push_back(std::move(key));
  }
}

void EndpointCore::leave_handshake(ConnCore& c) {
  if (!c.counted) return;
  c.counted = false;
  --handshaking;
}

void EndpointCore::on_established(ConnCore& c) {
  c.state = ConnState::Established;
  c.handshake_done = true;
  leave_handshake(c);
  if (learned.size() >= MAX_LEARNED_NODES && !learned.contains(c.remote_key.bytes)) learned.erase(learned.begin());
  auto& seen = learned[c.remote_key.bytes];
  bool known = std::any_of(seen.begin(), seen.end(), [&](const SockAddr& a) { return same_addr(a, c.remote); });
  // A relay's proxy is no address of the node: a dial reaches it through the relay anyway.
  if (!known && !relayed(c.remote)) {
    seen.insert(seen.begin(), c.remote);
    if (seen.size() > MAX_LEARNED) seen.pop_back();
  }
  // The same node again: an earlier connection may be what its previous run left here.
  // One round of probes per node at a time, so a node that opens many connections at
  // once costs each older one a probe per grace period, not one per newcomer.
  auto older = [&](const std::shared_ptr<ConnCore>& o) {
    return o.get() != &c && o->state == ConnState::Established && o->have_key && o->remote_key == c.remote_key;
  };
  if (std::any_of(conns.begin(), conns.end(), older)) {
    ngtcp2_tstamp now = now_ts();
    if (probe_rounds.size() >= MAX_LEARNED_NODES)
      std::erase_if(probe_rounds, [&](const auto& r) { return now >= r.second + STALE_PROBE_GRACE; });
    auto [round, fresh] = probe_rounds.try_emplace(c.remote_key.bytes, now);
    if (fresh || now >= round->second + STALE_PROBE_GRACE) {
      round->second = now;
      const ngtcp2_duration grace = std::max<ngtcp2_duration>(STALE_PROBE_GRACE, 4 * (now - std::min(now, c.created)));
      for (auto& o : conns)
        if (older(o)) probe_stale(*o, grace);
    }
  }
  fire(c.handshake);
}

void EndpointCore::probe_stale(ConnCore& c, ngtcp2_duration grace) {
  if (c.probe_since != 0) return;
  c.probe_since = now_ts();
  c.probe_grace = std::max<ngtcp2_duration>(grace, 3 * ngtcp2_conn_get_pto(c.conn));
  // Keep-alive due at once: the transport sends its probe, which a live peer acknowledges.
  ngtcp2_conn_set_keep_alive_timeout(c.conn, STALE_PROBE_PING);
  touched(c);
  rearm(c);
}

void EndpointCore::ping(ConnCore& c) {
  if (c.state != ConnState::Established || !c.conn) return;
  if (c.ping_since == 0) c.ping_since = now_ts();
  ngtcp2_conn_set_keep_alive_timeout(c.conn, STALE_PROBE_PING);
  if (punch) punch_probed(*this, c);
  touched(c);
}

void EndpointCore::ping_for_floor(ConnCore& c, ngtcp2_tstamp now) {
  c.floor_ping_since = now;
  // With datagrams in flight, their acknowledgements start the probe (and answer this
  // wait); only a connection with none needs the PING.
  if (in_flight(c) == 0) {
    ngtcp2_conn_set_keep_alive_timeout(c.conn, STALE_PROBE_PING);
    ++st.probe_pings;
  }
}

void EndpointCore::heard_from(ConnCore& c) {
  bool asked = false;
  if (c.probe_since != 0 && c.last_rx > c.probe_since) {
    // A sign of life: the connection is the peer's current one.
    c.probe_since = 0;
    asked = true;
  }
  if (c.ping_since != 0 && c.last_rx > c.ping_since) {
    c.ping_since = 0;
    asked = true;
  }
  // The PING for the controller's probe is answered once the probe started (its
  // acknowledgement brought the expired sample); a datagram of the peer's own (its own
  // such PING, as both sides' samples often expire together) is no answer, or the PING
  // might never go. A second at the most gives up on it.
  if (c.floor_ping_since != 0 && c.last_rx > c.floor_ping_since &&
      (rtt_floor_expiry(c.rtt_floor) > c.last_rx || c.last_rx > c.floor_ping_since + NGTCP2_SECONDS)) {
    c.floor_ping_since = 0;
    asked = true;
  }
  if (asked && no_ping_asked(c)) ngtcp2_conn_set_keep_alive_timeout(c.conn, idle_keep_alive(c));
  if (!c.heard.empty()) fire(c.heard);
}

ngtcp2_duration EndpointCore::idle_keep_alive(const ConnCore& c) const {
  const ngtcp2_duration configured =
      cfg.keep_alive.count() > 0 ? static_cast<ngtcp2_duration>(cfg.keep_alive.count()) * NGTCP2_MILLISECONDS : 0;
  if (c.relay_backed && !c.on_relay) return configured > 0 ? std::min(configured, DIRECT_KEEP_ALIVE) : DIRECT_KEEP_ALIVE;
  return configured;
}

void EndpointCore::mark_relay_backed(ConnCore& c) {
  c.on_relay = relayed(c.remote);
  c.relay_backed = relay && (c.on_relay || udp::machine_local_payload(c.remote, DGRAM_MAX) == 0);
  c.direct_heard = c.created;
}

void EndpointCore::path_moved(ConnCore& c, ngtcp2_tstamp now) {
  c.on_relay = relayed(c.remote);
  if (c.relay_backed && !c.on_relay) {
    c.direct_heard = now;
    c.dead_told = 0;
    c.gave_up_direct = 0;
  }
  // The transport starts its controller afresh on the new path.
  c.rtt_floor = rtt_floor_start(now);
  if (c.conn && no_ping_asked(c)) ngtcp2_conn_set_keep_alive_timeout(c.conn, idle_keep_alive(c));
}

bool EndpointCore::end_if_stale(ConnCore& c, ngtcp2_tstamp now) {
  if (c.probe_since == 0 || now < c.probe_since + c.probe_grace) return false;
  ++st.stale_connections_ended;
  close_app(c, 0, "stale", "stale: the peer connected again and this connection no longer answers");
  return true;
}

void EndpointCore::queue_send(ConnCore& c, const std::shared_ptr<StreamCore>& s) {
  if (s->in_send_q || s->blocked || !s->has_pending_send()) return;
  s->in_send_q = true;
  c.send_q.push_back(s);
  if (punch) punch_wrote(*this, c);
}

// The reader took n bytes: give the peer that much more room.
void EndpointCore::consumed(ConnCore& c, StreamCore& s, size_t n) {
  if (n == 0 || c.state == ConnState::Closed) return;
  if (!s.closed) ngtcp2_conn_extend_max_stream_offset(c.conn, s.id, n);
  ngtcp2_conn_extend_max_offset(c.conn, n);
  c.credit_unflushed += n;
}

void EndpointCore::rearm(ConnCore& c) {
  if (c.timed) {
    timers.erase(c.timer);
    c.timed = false;
  }
  if (c.state == ConnState::Closed || !c.conn) return;
  ngtcp2_tstamp at = ngtcp2_conn_get_expiry(c.conn);
  if (c.probe_since != 0) at = std::min(at, c.probe_since + c.probe_grace);
  // An acknowledgement held back (see flush_work) is due, to the transport, at once: it
  // goes when the hold is over.
  if (c.ack_defer_at != 0) at = std::max(at, c.ack_defer_at);
  at = std::min(at, floor_ping_due(c));
  if (at == UINT64_MAX) return;
  c.timer = timers.emplace(at, &c);
  c.timed = true;
  // The I/O thread sleeps past this: have it wake in time.
  if (!on_io_thread()) sync_timer();
}

void EndpointCore::touched(ConnCore& c) {
  if (c.state == ConnState::Closed) return;
  if (on_io_thread() || batching) {
    if (!c.dirty) {
      c.dirty = true;
      if (auto o = owned(&c)) work.push_back(std::move(o));
    }
    return;
  }
  // Another thread's work (see left) is not this thread's batch to hold.
  if (!running_left && BatchScope::open() && hold(c)) return;
  flush_touched(c);
}

void EndpointCore::flush_touched(ConnCore& c) {
  // A lent round's drain takes no flushes: that thread is the I/O thread for its round,
  // and a batch written here joins its drain all the same.
  if (!loop_drains && tx.leave_to_drain()) {
    // A drain runs: its drainer flushes c in its next round, with whatever else was
    // written meanwhile, and sends it behind what it holds.
    if (!c.drain_due)
      if (auto o = owned(&c)) {
        c.drain_due = true;
        drain_work.push_back(std::move(o));
      }
    return;
  }
  flush_now(c);
}

bool EndpointCore::hold(ConnCore& c) {
  for (const auto& h : held_here)
    if (h.c.get() == &c) return true;
  auto self = weak_from_this().lock();
  auto o = owned(&c);
  if (!self || !o || stopping) return false;
  if (held_here.empty()) BatchScope::later(&EndpointCore::flush_held_all);
  held_here.push_back(Held{std::move(self), std::move(o)});
  return true;
}

std::vector<std::shared_ptr<ConnCore>> EndpointCore::take_held(const EndpointCore* ep) {
  std::vector<std::shared_ptr<ConnCore>> mine;
  std::erase_if(held_here, [&](Held& h) {
    if (h.ep.get() != ep) return false;
    mine.push_back(std::move(h.c));
    return true;
  });
  return mine;
}

void EndpointCore::flush_each(const std::vector<std::shared_ptr<ConnCore>>& conns) {
  for (const auto& c : conns)
    if (c->state != ConnState::Closed && !stopping) flush_touched(*c);
}

bool EndpointCore::flush_held() {
  // The entries' handles of this endpoint are not its last (the caller holds one): they
  // may go under its lock.
  const std::vector<std::shared_ptr<ConnCore>> mine = take_held(this);
  if (mine.empty()) return false;
  const EndpointCore* was = may_defer;
  may_defer = this;
  flush_each(mine);
  may_defer = was;
  return true;
}

void EndpointCore::flush_held_all() {
  while (!held_here.empty()) {
    const std::shared_ptr<EndpointCore> ep = held_here.front().ep;
    std::vector<std::shared_ptr<ConnCore>> mine = take_held(ep.get());
    // The batch's flush needs nothing back: left to the lock's holder when that one
    // takes work, which runs it (on the endpoint) before it lets go.
    ep->run_or_leave([core = ep.get(), mine = std::move(mine)] { core->flush_each(mine); });
  }
}

void EndpointCore::flush_now(ConnCore& c) {
  if (c.dirty) {
    // Flushed here and now: a deferred flush of it has nothing left to do.
    std::erase_if(work, [&](const std::shared_ptr<ConnCore>& o) { return o.get() == &c; });
    c.dirty = false;
    if (work.empty()) work_due = UINT64_MAX;
  }
  if (flush(c)) {
    // More than one burst: the I/O thread carries on.
    if (!c.dirty) {
      c.dirty = true;
      if (auto o = owned(&c)) work.push_back(std::move(o));
    }
    wake();
  } else if (!c.stalled.empty()) {
    wake();  // the socket is full: the I/O thread waits for room
  }
  rearm(c);
}

void EndpointCore::drain_out() {
  for (int round = 1;; ++round) {
    tx.send_owed();
    if (tx.end_drain_unless_left()) return;  // nothing was left to it: no lock to take
    Ran ran;
    std::unique_lock<std::mutex> lk(mu);
    run_left(ran);
    tx.took_left();
    std::vector<std::shared_ptr<ConnCore>> left;
    left.swap(drain_work);
    if (round >= DRAIN_ROUNDS) {
      // Its share is done: the I/O thread flushes what was left since, behind the
      // batches the sending thread now has.
      bool any = false;
      for (auto& c : left) {
        c->drain_due = false;
        if (c->state == ConnState::Closed || c->dirty) continue;
        c->dirty = true;
        work.push_back(c);
        any = true;
      }
      if (any) wake();
      if (tx.hand_drain_to_thread()) return;
      continue;  // no sending thread to be had: the drainer sends them itself
    }
    for (auto& c : left) {
      c->drain_due = false;
      if (c->state != ConnState::Closed) flush_now(*c);
    }
    if (tx.end_drain()) return;
  }
}

void EndpointCore::send_close(ConnCore& c, const ngtcp2_connection_close_error& ccerr) {
  if (!c.conn || ngtcp2_conn_is_in_closing_period(c.conn) || ngtcp2_conn_is_in_draining_period(c.conn)) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, txbuf.data(), std::min(txbuf.size(), datagram_room(c)),
                                              &ccerr, now_ts());
  if (n > 0 && c.sock) {
    SockAddr to = from_raw(ps.path.remote.addr, ps.path.remote.addrlen);
    SockAddr local = from_raw(ps.path.local.addr, ps.path.local.addrlen);
    udp::OutPkt p{txbuf.data(), static_cast<size_t>(n), &to, &local, static_cast<uint8_t>(pi.ecn)};
    tx.send_one(*c.sock, p);  // after the connection's datagrams still queued
  }
}

void EndpointCore::close_app(ConnCore& c, uint64_t code, std::string_view reason, std::string text) {
  if (c.state == ConnState::Closed) return;
  // What is already due leaves before the close: the handshake's last flight, bytes the
  // application wrote just before it let go of the connection.
  if (c.conn && !c.close_flushed) {
    c.close_flushed = true;
    tx.wait_for_room();  // this flush may not be left for later
    flush(c);
  }
  if (c.state == ConnState::Closed) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(&ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                      reason.size());
  send_close(c, ccerr);
  finish(c, std::move(text));
}

// The connection is over: every waiter learns why; the loop frees it.
void EndpointCore::finish(ConnCore& c, std::string text) {
  if (c.state == ConnState::Closed) return;
  c.state = ConnState::Closed;
  c.close_text = std::move(text);
  reap_due = true;
  leave_handshake(c);
  for (auto& [id, s] : c.streams) s->closed = true;
  for (auto& s : c.accept_q) s->closed = true;
  c.send_q.clear();
  c.blocked.clear();
  c.stalled.clear();
  if (c.timed) {
    timers.erase(c.timer);
    c.timed = false;
  }
  fire_all(c);
  if (!on_io_thread()) wake();  // the loop reaps it
}

void EndpointCore::on_error(ConnCore& c, int rv) {
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      finish(c, peer_close_text(c.conn));
      return;
    case NGTCP2_ERR_DROP_CONN:
      finish(c, "connection dropped");
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
      finish(c, "timed out");
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      finish(c, "handshake timed out");
      return;
    default:
      break;
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  std::string text;
  if (rv == NGTCP2_ERR_CRYPTO) {
    uint8_t alert = ngtcp2_conn_get_tls_alert(c.conn);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
    text = "handshake failed: " + (c.tls_fail.empty() ? std::string(name ? name : "TLS error") : c.tls_fail);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    text = c.tls_fail.empty() ? std::string(ngtcp2_strerror(rv)) : "handshake failed: " + c.tls_fail;
  }
  send_close(c, ccerr);
  finish(c, std::move(text));
}

}  // namespace qiv::endpoint::detail
