#include "net/endpoint_core.h"

#include <algorithm>
#include <utility>

#include "net/endpoint_core_util.h"

namespace qiv::endpoint::detail {

// ---- sending ----

// Hands the staged datagrams to the socket; what it refuses waits for room, in order.
// A batch handed to the sending thread counts as sent: that thread waits for room
// itself.
bool EndpointCore::send_out(ConnCore& c, tx::Batch* b, bool hand_over) {
  auto& out = b->pkts;
  for (const auto& p : out) st.largest_datagram_sent = std::max<uint64_t>(st.largest_datagram_sent, p.len);
  if (!out.empty()) ++st.send_calls;
  b->sock = c.sock;
  const bool defer = may_defer == this && out.size() <= DRAIN_MAX_PKTS;
  const auto r = tx.submit(b, hand_over, defer);
  st.datagrams_sent += r.sent;
  if (r.drain) {
    drains_here = this;
    loop_drains = on_io_thread();
  }
  if (r.queued) {
    ++(r.owed ? st.batches_drained : st.batches_handed_over);
    return true;
  }
  bool all = r.sent == out.size();
  if (!all) refused = true;
  for (size_t i = r.sent; i < out.size(); ++i)
    c.stalled.push_back(Stalled{std::vector<uint8_t>(out[i].data, out[i].data + out[i].len), *out[i].to, *out[i].local,
                                out[i].ecn});
  tx.release(b);
  return all;
}

void EndpointCore::retry_stalled(ConnCore& c) {
  while (!c.stalled.empty() && c.sock) {
    auto& p = c.stalled.front();
    udp::OutPkt o{p.data.data(), p.data.size(), &p.to, &p.local, p.ecn};
    if (c.sock->send({&o, 1}) == 0) return;
    ++st.datagrams_sent;
    c.stalled.pop_front();
  }
}

bool EndpointCore::flush(ConnCore& c) {
  if (c.state == ConnState::Closed || !c.stalled.empty()) return false;
  tx::Batch* b = tx.try_take(wake_fd.get());
  if (!b) {
    // The sending thread is that far behind: the I/O thread flushes c again once it
    // has sent a batch, instead of this thread waiting for it.
    if (std::none_of(tx_waiting.begin(), tx_waiting.end(), [&](auto& o) { return o.get() == &c; }))
      if (auto o = owned(&c)) tx_waiting.push_back(std::move(o));
    return false;
  }
  const bool read_burst = c.rx_unflushed >= BULK_READ;
  c.credit_unflushed = 0;
  c.rx_unflushed = 0;
  c.rx_bytes_unflushed = 0;
  c.fins_heard = 0;
  c.ack_defer_at = 0;
  // Streams held back by flow control go again once the peer has made room.
  for (auto it = c.blocked.begin(); it != c.blocked.end();) {
    auto& s = *it;
    if (!s->blocked || s->closed ||
        (ngtcp2_conn_get_max_stream_data_left(c.conn, s->id) > 0 && ngtcp2_conn_get_max_data_left(c.conn) > 0)) {
      s->blocked = false;
      queue_send(c, s);
      it = c.blocked.erase(it);
    } else {
      ++it;
    }
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const size_t max_udp = datagram_room(c);
  // A burst is what the transport's send quantum allows in bytes (or 64 datagrams, 90
  // on a paced path), packed one datagram after the other: a small reply is no burst of
  // its own however large the path's datagrams are. An unpaced path takes the 64
  // datagrams. A paced one takes at least PACE_BURST at its pacing rate, as the kernel
  // sizes a TCP burst: each
  // burst waits for its pacing time, a wake-up of the thread that sends it, and with the
  // transport's own quantum (down to ten datagrams) each wake-up on a busy machine came
  // late enough that the transfer ran at a quantum per wake-up, which the rate model
  // then took for what the path carries.
  const size_t max_pkts = unpaced(c) ? MAX_PKTS_PER_FLUSH : MAX_PKTS_PER_PACED_FLUSH;
  const size_t quantum = std::clamp<size_t>(unpaced(c) ? SIZE_MAX : paced_quantum(c), max_udp, max_pkts * max_udp);
  b->reset(c.sock, quantum + max_udp, max_pkts);
  size_t used = 0;
  ngtcp2_tstamp ts = now_ts();
  // A probe of the controller's ends with the first datagram sent from idle once it has
  // run its time (see endpoint_rtt_floor.h).
  const bool probe_may_end = !unpaced(c) && c.rtt_floor.probing_since != 0 && in_flight(c) == 0;
  size_t pkts = 0;
  size_t addr_at = 0;  // the slot holding the current path's addresses
  bool addrs = false;
  bool full = false;
  bool held_back = false;
  bool carried = false;  // the datagram being written holds stream bytes or an end
  for (;;) {
    std::shared_ptr<StreamCore> s;
    while (!c.send_q.empty()) {
      s = c.send_q.front();
      if (s->has_pending_send() && !s->blocked) break;
      s->in_send_q = false;
      c.send_q.pop_front();
      s.reset();
    }
    int64_t sid = -1;
    std::array<ngtcp2_vec, 16> vec;  // only the first nvec are read
    size_t nvec = 0;
    uint64_t remaining = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s) {
      sid = s->id;
      if (s->send_at == 0) s->send_at_off = s->chunks_base;
      while (s->send_at < s->chunks.size() && s->send_at_off + s->chunks[s->send_at].size() <= s->sent)
        s->send_at_off += s->chunks[s->send_at++].size();
      uint64_t off = s->send_at_off;
      for (size_t i = s->send_at; i < s->chunks.size() && nvec < vec.size(); ++i) {
        auto& ch = s->chunks[i];
        size_t skip = s->sent > off ? static_cast<size_t>(s->sent - off) : 0;
        // The transport only reads the bytes it is handed.
        vec[nvec++] = ngtcp2_vec{const_cast<uint8_t*>(ch.data()) + skip, ch.size() - skip};
        off += ch.size();
      }
      remaining = s->queued - s->sent;
      uint64_t covered = 0;
      for (size_t i = 0; i < nvec; ++i) covered += vec[i].len;
      // The end of the stream goes only with its last bytes.
      if (s->fin_req && covered == remaining) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    uint8_t* slot = b->buf.data() + used;
    ngtcp2_ssize n;
    {
      seal::Deferral defer(c.tx_keys, b->seal, b->buf.data(), b->buf.data() + b->buf.size());
      n = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, slot, max_udp, &ndatalen, flags, sid, vec.data(), nvec, ts);
    }
    if (s && ndatalen >= 0) {
      carried = true;
      s->sent += static_cast<uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<uint64_t>(ndatalen) == remaining) s->fin_sent = true;
      // Round robin: the stream goes to the back while it has more.
      c.send_q.pop_front();
      s->in_send_q = false;
      queue_send(c, s);
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (s && n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        s->blocked = true;
        c.blocked.push_back(s);
        continue;
      }
      if (s && (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        s->wstopped = true;
        fire(s->writers);
        continue;
      }
      send_out(c, b, false);
      on_error(c, static_cast<int>(n));
      return false;
    }
    if (n == 0) {
      held_back = s != nullptr;  // bytes to send that the transport did not take now
      break;
    }
    // A burst's datagrams share one path: each points at the addresses of the first
    // datagram on it instead of a copy of its own.
    if (!addrs || !same_addr(b->to[addr_at], ps.path.remote) || !same_addr(b->local[addr_at], ps.path.local)) {
      addr_at = pkts;
      addrs = true;
      b->to[addr_at] = from_raw(ps.path.remote.addr, ps.path.remote.addrlen);
      b->local[addr_at] = from_raw(ps.path.local.addr, ps.path.local.addrlen);
    }
    b->pkts.push_back(udp::OutPkt{slot, static_cast<size_t>(n), &b->to[addr_at], &b->local[addr_at], static_cast<uint8_t>(pi.ecn)});
    if (!std::exchange(carried, false)) ++st.control_datagrams;
    seal::publish(b->seal);
    used += static_cast<size_t>(n);
    if (++pkts >= max_pkts || used >= quantum) {
      full = true;
      break;
    }
  }
  // More than a lone datagram goes to the sending thread, which seals and sends it while
  // the next batch is written; a lone one (a reply, an acknowledgement) goes out in
  // place, sooner than through a hand-off. A paced connection sends every batch in
  // place: its next burst waits for the pacing time anyway, so there is little to
  // overlap, while each hand-off is a wake-up that on a busy machine came late and
  // held the burst back (a transfer between two namespaces moved a third more in place).
  send_out(c, b, unpaced(c) && (full || pkts >= HAND_OVER_PKTS));
  if (probe_may_end && in_flight(c) > 0) rtt_floor_sent_from_idle(c.rtt_floor, ts);
  if ((full || read_burst) && !unpaced(c)) c.bulk_at = ts;
  // Pacing spaces the bursts of a transfer that has more to send; a flush that wrote
  // all there was sets no pacing time, which would only wake the I/O thread for a
  // timer with nothing to do, and its bytes are no burst to space the next one by.
  if (!unpaced(c)) c.unspaced += used;
  if (full) {
    st.largest_spaced = std::max(st.largest_spaced, c.unspaced - c.settled);
    paced(c, ts, used);
  } else if (!held_back) {
    c.pace_due = 0;  // it wrote all it had: no burst is due
    c.settled = c.unspaced;
  }
  return full && c.stalled.empty();
}

void EndpointCore::handle_timers() {
  // Each due connection once per round; its flush sets its next expiry.
  ngtcp2_tstamp now = now_ts();
  std::vector<ConnCore*> due;
  while (!timers.empty() && timers.begin()->first <= now) {
    ConnCore* c = timers.begin()->second;
    timers.erase(timers.begin());
    c->timed = false;
    due.push_back(c);
  }
  for (ConnCore* c : due) {
    if (c->state == ConnState::Closed || end_if_stale(*c, now)) continue;
    if (now >= floor_ping_due(*c)) ping_for_floor(*c, now);
    int rv = ngtcp2_conn_handle_expiry(c->conn, now);
    if (rv != 0) {
      on_error(*c, rv);
      continue;
    }
    touched(*c);
  }
}

}  // namespace qiv::endpoint::detail
