// When a network path's congestion controller (BBRv2) will next probe for its smallest
// round trip, followed from the samples the transport reports, so that an idle
// connection can be made to take that probe while nothing waits to be sent.
//
// The controller keeps the smallest round-trip sample it has seen and when it saw it.
// Once that is PROBE_RTT_INTERVAL old, the next acknowledgement starts ProbeRTT: for
// PROBE_RTT_DURATION the window is cut to half the modelled bandwidth times that
// smallest round trip (on a fast link a dozen datagrams, a fifth of the rate), after
// which the sample's age starts again from 0. The transport takes a restart from idle for
// a reason to skip the probe only if it marked the connection application-limited, which
// this transport (0.12) does only inside ProbeRTT itself, so the expiry falls wherever
// the next acknowledgement does: for an idle connection, on the first ones of its next
// transfer, which then spent 200 ms at a fifth of its speed (a 256 MiB round half again
// as long). A sample smaller than the kept one makes it fresh again; bulk data never
// gives one (its round trips carry the endpoints' batches, ten times the smallest).
//
// An idle connection whose sample has expired is sent one PING instead (the endpoint's
// part): its acknowledgement starts the probe then, with nothing in flight and nothing
// waiting, and the first datagram sent after the probe's duration ends it (the
// transport's restart from idle), so the next transfer starts with a fresh sample.
// A connection whose sample expires in the middle of a transfer still probes there.
//
// The rules are the controller's; the inputs are those the transport gets: each new
// sample with the time it was read, and each datagram sent from nothing in flight.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstdint>

namespace qiv::endpoint::detail {

constexpr ngtcp2_duration PROBE_RTT_INTERVAL = 5 * NGTCP2_SECONDS;
constexpr ngtcp2_duration PROBE_RTT_DURATION = 200 * NGTCP2_MILLISECONDS;

struct RttFloor {
  ngtcp2_duration least = UINT64_MAX;  // the smallest sample since `at`
  ngtcp2_tstamp at = 0;                // when it (or the probe's end) was taken
  ngtcp2_tstamp probing_since = 0;     // in ProbeRTT since then (0: not)
};

// The controller's state as a connection starts (at `ts`) or moves to another path.
inline RttFloor rtt_floor_start(ngtcp2_tstamp ts) { return RttFloor{UINT64_MAX, ts, 0}; }

// When the kept sample expires; the next acknowledgement after it starts the probe.
// UINT64_MAX while a probe runs.
inline ngtcp2_tstamp rtt_floor_expiry(const RttFloor& f) {
  return f.probing_since != 0 ? UINT64_MAX : f.at + PROBE_RTT_INTERVAL;
}

// An acknowledgement read at `ts` brought the round-trip sample `rtt`.
inline void rtt_floor_sample(RttFloor& f, ngtcp2_duration rtt, ngtcp2_tstamp ts) {
  const bool expired = ts > f.at + PROBE_RTT_INTERVAL;
  if (rtt < f.least || expired) {
    f.least = rtt;
    f.at = ts;
  }
  if (f.probing_since != 0) {
    if (ts > f.probing_since + PROBE_RTT_DURATION) {
      f.probing_since = 0;
      f.at = ts;
    }
  } else if (expired) {
    f.probing_since = ts;
  }
}

// A datagram that counts towards what is in flight was sent at `ts` with nothing in
// flight before it: a restart from idle, which ends a probe that has run its time.
inline void rtt_floor_sent_from_idle(RttFloor& f, ngtcp2_tstamp ts) {
  if (f.probing_since != 0 && ts > f.probing_since + PROBE_RTT_DURATION) {
    f.probing_since = 0;
    f.at = ts;
  }
}

}  // namespace qiv::endpoint::detail
