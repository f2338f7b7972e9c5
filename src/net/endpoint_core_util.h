// Small helpers the endpoint core's files share: connection ids and reset tokens as map
// keys, socket addresses compared and taken from the transport's, the transport's path
// for an address pair, and when a connection is paced. Private to the files that make up
// EndpointCore (endpoint_callbacks, _wake, _conn, _send, _recv and _loop.cpp).
#pragma once

#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "net/endpoint_core.h"

namespace qiv::endpoint::detail {

inline std::string_view cid_key(const uint8_t* data, size_t len) { return {reinterpret_cast<const char*>(data), len}; }

inline bool same_addr(const SockAddr& a, const SockAddr& b) { return a.len == b.len && std::memcmp(&a.ss, &b.ss, a.len) == 0; }
inline bool same_addr(const SockAddr& a, const ngtcp2_addr& b) {
  return a.len == b.addrlen && std::memcmp(&a.ss, b.addr, a.len) == 0;
}

inline SockAddr from_raw(const sockaddr* sa, socklen_t len) {
  SockAddr out;
  std::memcpy(&out.ss, sa, std::min<size_t>(len, sizeof out.ss));
  out.len = len;
  return out;
}

// The wildcard address of a's family, on a's port.
inline SockAddr wildcard_of(const SockAddr& a) {
  SockAddr w = a;
  if (a.family() == AF_INET)
    reinterpret_cast<sockaddr_in*>(&w.ss)->sin_addr.s_addr = htonl(INADDR_ANY);
  else if (a.family() == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(&w.ss)->sin6_addr = in6addr_any;
  return w;
}

inline ngtcp2_path path_of(const SockAddr& local, const SockAddr& remote) {
  return ngtcp2_path{{const_cast<sockaddr*>(local.sa()), local.len}, {const_cast<sockaddr*>(remote.sa()), remote.len},
                     nullptr};
}

// Pacing starts with the handshake done: before any round trip is measured the
// transport paces by its conservative initial estimate, which would hold each handshake
// flight back by tens of milliseconds on a fast path. Handshake flights are small and
// the congestion window bounds them anyway. A path inside this machine is never paced:
// it has no bottleneck link whose queue pacing would spare, only the peer's socket
// buffer, and pacing there cost a timer wake per burst (a third of a transfer's speed).
inline bool unpaced(const ConnCore& c) { return c.machine_local && c.path_payload > 0; }

// Bytes a paced connection writes in one burst: the transport's quantum, or what its
// pacing rate sends in PACE_BURST when that is more.
inline size_t paced_quantum(ConnCore& c) {
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(c.conn, &cs);
  const double burst = cs.pacing_rate * static_cast<double>(PACE_BURST);  // bytes per nanosecond
  return std::max(ngtcp2_conn_get_send_quantum(c.conn), burst < 1e9 ? static_cast<size_t>(burst) : size_t{1'000'000'000});
}

// Where the spacing after a burst written at `ts` starts, the burst having been due at
// `due` (0: none was): when it was due, if that was at most PACE_CATCH_UP before `ts`;
// `ts` less PACE_CATCH_UP if it was due longer ago; `ts` when it was not late.
inline ngtcp2_tstamp pace_start(ngtcp2_tstamp due, ngtcp2_tstamp ts) {
  if (due == 0 || due >= ts) return ts;
  return std::max(due, ts - std::min<ngtcp2_tstamp>(ts, PACE_CATCH_UP));
}

// After a burst of `bytes` written at `ts` with more to send: the next one is spaced from
// pace_start, so a late burst is followed sooner (see PACE_CATCH_UP).
//
// The transport spaces the next burst by every byte written since its pacing was last
// updated, and it is updated only here, after a full burst: a flush that wrote all it
// had sets no pacing time (that would only wake the I/O thread for a timer with nothing
// to do). Those flushes' bytes (`c.settled`) are no burst to space the next one by, so
// the update starts their time at the pacing rate earlier. Without that a spell of
// small messages was spaced after the next burst all at once: a megabyte message after
// five seconds of small ones waited half a second with nothing in flight.
inline void paced(ConnCore& c, ngtcp2_tstamp ts, size_t bytes) {
  if (unpaced(c)) return;
  if (c.state == ConnState::Closed || !ngtcp2_conn_get_handshake_completed(c.conn)) return;
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(c.conn, &cs);
  const ngtcp2_tstamp from = pace_start(c.pace_due, ts);
  ngtcp2_tstamp early = 0;
  if (c.settled > 0 && cs.pacing_rate > 0)
    early = std::min<ngtcp2_tstamp>(from, static_cast<ngtcp2_tstamp>(static_cast<double>(c.settled) / cs.pacing_rate));
  ngtcp2_conn_update_pkt_tx_time(c.conn, from - early);
  c.unspaced = c.settled = 0;
  c.pace_due = cs.pacing_rate > 0 ? from + static_cast<ngtcp2_tstamp>(static_cast<double>(bytes) / cs.pacing_rate) : 0;
}

inline uint64_t in_flight(ConnCore& c) {
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(c.conn, &cs);
  return cs.bytes_in_flight;
}

// Whether nothing asks c's transport for a PING right now: it may keep the idle
// keep-alive it was given.
inline bool no_ping_asked(const ConnCore& c) { return c.probe_since == 0 && c.ping_since == 0 && c.floor_ping_since == 0; }

// A network connection read a datagram at `ts`: its controller took the transport's new
// round-trip sample, if it brought one. True when that sample started a probe.
inline bool follow_rtt_floor(ConnCore& c, ngtcp2_tstamp ts) {
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(c.conn, &cs);
  if (cs.latest_rtt == c.rtt_seen) return false;
  c.rtt_seen = cs.latest_rtt;
  const bool probing = c.rtt_floor.probing_since != 0;
  rtt_floor_sample(c.rtt_floor, cs.latest_rtt, ts);
  return !probing && c.rtt_floor.probing_since != 0;
}

// No stream of c's has bytes waiting to be sent.
inline bool nothing_to_send(const ConnCore& c) {
  return std::none_of(c.send_q.begin(), c.send_q.end(), [](const auto& s) { return s->has_pending_send(); });
}

// When c, idle, is sent the PING that lets its controller probe now (UINT64_MAX: it is
// not): FLOOR_PING_LATE after its sample expires, if that is within FLOOR_PING_WITHIN of
// the last transfer it carried.
inline ngtcp2_tstamp floor_ping_due(const ConnCore& c) {
  if (unpaced(c) || c.bulk_at == 0 || c.floor_ping_since != 0 || c.state != ConnState::Established) return UINT64_MAX;
  const ngtcp2_tstamp expiry = rtt_floor_expiry(c.rtt_floor);
  if (expiry == UINT64_MAX || expiry > c.bulk_at + FLOOR_PING_WITHIN) return UINT64_MAX;
  return expiry + FLOOR_PING_LATE;
}

}  // namespace qiv::endpoint::detail
