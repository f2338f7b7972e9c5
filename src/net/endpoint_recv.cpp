#include "net/endpoint_core.h"

#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>

#include <algorithm>

#include "net/endpoint_core_util.h"

namespace qiv::endpoint::detail {

// ---- receiving ----

void EndpointCore::send_raw(udp::Socket& sock, const uint8_t* data, size_t len, const udp::InPkt& to) {
  udp::OutPkt p{data, len, to.from, to.local, 0};
  if (tx.send_one(sock, p)) ++st.datagrams_sent;
  ++st.send_calls;
}

void EndpointCore::send_version_negotiation(udp::Socket& sock, const udp::InPkt& pkt, const ngtcp2_version_cid& vc) {
  // Only a datagram the size of a first flight earns an answer: no amplification.
  if (pkt.len < NGTCP2_MAX_UDP_PAYLOAD_SIZE) return;
  const uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  uint8_t r = 0;
  randombytes_buf(&r, 1);
  auto n = ngtcp2_pkt_write_version_negotiation(txbuf.data(), txbuf.size(), r, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen,
                                                versions, 1);
  if (n <= 0) return;
  ++st.version_negotiations_sent;
  send_raw(sock, txbuf.data(), static_cast<size_t>(n), pkt);
}

void EndpointCore::send_stateless_reset(udp::Socket& sock, const udp::InPkt& pkt, const ngtcp2_version_cid& vc) {
  // Smaller than what it answers, so two endpoints cannot keep resetting each other,
  // and within a budget per second.
  constexpr size_t MIN_LEN = 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
  if (pkt.len <= MIN_LEN + 1 || vc.dcidlen != CID_LEN) return;
  ngtcp2_tstamp now = now_ts();
  if (now - reset_refill >= NGTCP2_SECONDS) {
    reset_refill = now;
    reset_budget = RESETS_PER_SECOND;
  }
  if (reset_budget == 0) return;
  --reset_budget;
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
  std::array<uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token;
  if (ngtcp2_crypto_generate_stateless_reset_token(token.data(), reset_secret.data(), reset_secret.size(), &cid) != 0) return;
  size_t len = std::min<size_t>(pkt.len - 1, 64);
  std::array<uint8_t, 64> rand;
  randombytes_buf(rand.data(), rand.size());
  auto n = ngtcp2_pkt_write_stateless_reset(txbuf.data(), len, token.data(), rand.data(),
                                            len - 1 - NGTCP2_STATELESS_RESET_TOKENLEN);
  if (n <= 0) return;
  ++st.stateless_resets_sent;
  send_raw(sock, txbuf.data(), static_cast<size_t>(n), pkt);
}

// A first flight from a new peer: admitted at once while the endpoint is not busy,
// after a Retry round while it is, held off (the peer repeats it) past the cap.
void EndpointCore::accept_initial(udp::Socket& sock, const udp::InPkt& pkt, const ngtcp2_version_cid&) {
  ngtcp2_pkt_hd hd;
  if (stopping || ngtcp2_accept(&hd, pkt.data, pkt.len) != 0) return;
  size_t in_flight = handshaking + incoming.size();
  ngtcp2_cid odcid;
  bool validated = false;
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, retry_secret.data(), retry_secret.size(),
                                         hd.version, pkt.from->sa(), pkt.from->len, &hd.dcid,
                                         std::chrono::duration_cast<std::chrono::nanoseconds>(RETRY_TOKEN_LIFE).count(),
                                         now_ts()) != 0) {
      // A stale or forged token: tell the peer to start over.
      auto n = ngtcp2_crypto_write_connection_close(txbuf.data(), txbuf.size(), hd.version, &hd.scid, &hd.dcid,
                                                    NGTCP2_INVALID_TOKEN, nullptr, 0);
      if (n > 0) send_raw(sock, txbuf.data(), static_cast<size_t>(n), pkt);
      return;
    }
    validated = true;
  }
  if (in_flight >= MAX_HANDSHAKES) return;
  if (!validated && in_flight >= RETRY_ABOVE) {
    ngtcp2_cid scid;
    scid.datalen = CID_LEN;
    randombytes_buf(scid.data, CID_LEN);
    std::array<uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
    auto tlen = ngtcp2_crypto_generate_retry_token(token.data(), retry_secret.data(), retry_secret.size(), hd.version,
                                                   pkt.from->sa(), pkt.from->len, &scid, &hd.dcid, now_ts());
    if (tlen < 0) return;
    auto n = ngtcp2_crypto_write_retry(txbuf.data(), txbuf.size(), hd.version, &hd.scid, &scid, &hd.dcid, token.data(),
                                       static_cast<size_t>(tlen));
    if (n <= 0) return;
    ++st.retries_sent;
    send_raw(sock, txbuf.data(), static_cast<size_t>(n), pkt);
    return;
  }
  auto c = new_server_conn(sock, pkt, hd, validated ? &odcid : nullptr);
  if (!c) return;
  ngtcp2_path path = path_of(c->local, *pkt.from);
  ngtcp2_pkt_info pi{pkt.ecn};
  int rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, pkt.data, pkt.len, now_ts());
  if (rv != 0) {
    on_error(*c, rv);
    return;
  }
  touched(*c);
  rearm(*c);
}

void EndpointCore::handle_packet(udp::Socket& sock, const udp::InPkt& pkt) {
  if (punch && punch_take(*this, sock, pkt)) return;
  ++st.datagrams_received;
  ngtcp2_version_cid vc;
  int dv = ngtcp2_pkt_decode_version_cid(&vc, pkt.data, pkt.len, CID_LEN);
  if (dv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    send_version_negotiation(sock, pkt, vc);
    return;
  }
  if (dv != 0) return;
  // A connection found by its id is among `conns` (its ids are only added while the
  // endpoint holds it), which nothing here reaps: no reference of our own is needed.
  ConnCore* c = nullptr;
  std::shared_ptr<ConnCore> by_token_ref;
  bool by_reset_token = false;
  if (auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen)); it != by_cid.end()) {
    c = it->second.get();
  } else if (pkt.data[0] & 0x80) {
    if (!vc.version) return;
    accept_initial(sock, pkt, vc);
    return;
  } else {
    // No connection by that id: perhaps the peer's reset of one of ours, else a peer
    // that still holds a connection this endpoint no longer has.
    if (pkt.len >= 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN) {
      auto t = by_token.find(cid_key(pkt.data + pkt.len - NGTCP2_STATELESS_RESET_TOKENLEN, NGTCP2_STATELESS_RESET_TOKENLEN));
      if (t != by_token.end()) by_token_ref = t->second.lock();
      c = by_token_ref.get();
      by_reset_token = c != nullptr;
    }
    if (!c) {
      send_stateless_reset(sock, pkt, vc);
      return;
    }
  }
  if (c->state == ConnState::Closed || !c->conn) return;
  // A dialer's connection keeps the local address it was made on (or the one of the
  // direct path it moves to); an accepted one answers from the address each datagram
  // came to, except on the relay's path (ConnCore::relay_wildcard). A dialer on the
  // relay's path reads the relay's datagrams on that path's local address: on a socket
  // bound to one address it is not the address they came to (ConnCore::relay_local).
  SockAddr relay_at;
  const SockAddr* local = c->server                                                 ? pkt.local
                          : c->direct_local && same_addr(*c->direct_local, *pkt.local) ? &*c->direct_local
                          : c->relay_local && same_addr(*c->relay_local, *pkt.local)   ? &*c->relay_local
                                                                                    : &c->local;
  if (!c->server && c->on_relay && same_addr(*pkt.from, c->remote)) {
    if (const ngtcp2_path* cur = ngtcp2_conn_get_path(c->conn)) {
      relay_at = from_raw(cur->local.addr, cur->local.addrlen);
      local = &relay_at;
    }
  } else if (c->server && c->relay_backed) {
    const ngtcp2_path* cur = ngtcp2_conn_get_path(c->conn);
    if (c->on_relay && cur && same_addr(*pkt.from, c->remote)) {
      relay_at = from_raw(cur->local.addr, cur->local.addrlen);
      local = &relay_at;
    } else if (!c->on_relay && !same_addr(*pkt.from, c->remote) && relayed(*pkt.from)) {
      relay_at = c->relay_wildcard ? *pkt.local : wildcard_of(*pkt.local);
      local = &relay_at;
    }
  }
  ngtcp2_path path = path_of(*local, *pkt.from);
  ngtcp2_pkt_info pi{pkt.ecn};
  const ngtcp2_tstamp now = now_ts();
  int rv;
  {
    seal::Opening opening(c->rx_keys);
    rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, pkt.data, pkt.len, now);
  }
  if (rv != 0) {
    if (by_reset_token && rv == NGTCP2_ERR_DRAINING) {
      finish(*c, std::string(Connection::kResetByPeer));
      return;
    }
    on_error(*c, rv);
    return;
  }
  c->last_rx = now;
  // It answers: a port unreachable noted before (stale, or forged) no longer counts.
  c->refused_at = {};
  if (!unpaced(*c) && follow_rtt_floor(*c, now) && nothing_to_send(*c)) ++st.idle_probes;
  heard_from(*c);
  if (const ngtcp2_path* cur = ngtcp2_conn_get_path(c->conn))
    if (!same_addr(c->remote, cur->remote)) {
      c->remote = from_raw(cur->remote.addr, cur->remote.addrlen);
      if (c->machine_local) c->path_payload = local_payload(c->remote);
      path_moved(*c, now);
      if (c->server && c->on_relay) c->relay_wildcard = same_addr(wildcard_of(*pkt.local), cur->local);
    }
  // Heard on its direct path: that path still works.
  if (c->relay_backed && !c->on_relay && same_addr(*pkt.from, c->remote)) c->direct_heard = now;
  touched(*c);
  // A long batch (a transfer's burst arriving coalesced) is acknowledged as it is read,
  // not only once it is all read: a sender on a path inside the machine (Cubic) caps its
  // window near three times what the path delivers per smallest round trip, and a
  // network path's sender runs out of window past a few hundred datagrams (see
  // ACK_EVERY); either would wait on the rest of the batch.
  if (on_io_thread() || batching) {
    ++c->rx_unflushed;
    c->rx_bytes_unflushed += pkt.len;
    const bool due = unpaced(*c) ? c->rx_unflushed >= ACK_EVERY_LOCAL || c->rx_bytes_unflushed >= ACK_EVERY_LOCAL_BYTES
                                 : c->rx_unflushed >= ACK_EVERY;
    if (due) flush(*c);
  }
}

}  // namespace qiv::endpoint::detail
