/*
 * Turns the client's event feed into a wait for one stream's bytes or end, and wraps its stream
 * send. Both waits read events one at a time and drop those of other streams, so a caller that
 * needs several streams at once cannot rely on them. A broker error ends either wait, whichever
 * stream it concerns.
 */
#include "daemon/peer/stream_io.h"

namespace qiv::streamio {

IoResult<Arrival> next_arrival(brain::BrainClient& client, uint64_t stream_id) {
  for (;;) {
    auto ev = client.next_event();
    if (!ev) return std::unexpected(ev.error());
    if (auto* d = ev->as<msg::NetStreamData>(); d && d->stream_id == stream_id) return Arrival(std::move(ev->data));
    if (auto* e = ev->as<msg::NetStreamEof>(); e && e->stream_id == stream_id) return Arrival(Ended{});
    if (auto* err = ev->as<msg::ErrorEvent>()) return io_fail(IoKind::Other, err->message);
  }
}

IoResult<Arrival> next_arrival_until(brain::BrainClient& client, uint64_t stream_id,
                                     std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // The cast cuts down to whole milliseconds, so 0.9 ms left counts as 0 and gives up.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return io_fail(IoKind::TimedOut, "no reply in time");
    auto ev = client.read_event(left);
    if (!ev) {
      // Goes back to the check above, which alone decides when time is up.
      if (ev.error().kind == IoKind::TimedOut) continue;
      return std::unexpected(ev.error());
    }
    if (auto* d = ev->as<msg::NetStreamData>(); d && d->stream_id == stream_id) return Arrival(std::move(ev->data));
    if (auto* e = ev->as<msg::NetStreamEof>(); e && e->stream_id == stream_id) return Arrival(Ended{});
    if (auto* err = ev->as<msg::ErrorEvent>()) return io_fail(IoKind::Other, err->message);
  }
}

IoResult<> send(brain::BrainClient& client, uint64_t stream_id, std::string_view bytes, bool last) {
  auto r = client.net_stream_send(stream_id, bytes, std::nullopt, last);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace qiv::streamio
