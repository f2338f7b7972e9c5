// The network host's operations on a stream that its writer or server gave up on
// (abandoned, withdrawn, cut) and the probe of a stream's peer: each runs at most a few
// times in a stream's life, apart from what every message runs (net_host.cpp), so it is
// compiled for size.
#include <fmt/format.h>

#include "daemon/net/net_host.h"
#include "daemon/net/net_host_state.h"

namespace qiv::nethost {

IoResult<> NetHost::abandon_stream(uint64_t stream_id) {
  auto entry = find_stream(*impl_, stream_id);
  if (!entry) return std::unexpected(no_such_stream(stream_id));
  auto* quic = std::get_if<endpoint::Stream>(&entry->io);
  if (!quic) return io_fail(IoKind::InvalidInput, fmt::format("stream {} crosses no network", stream_id));
  // Both: the reset drops what is not yet sent but is void once the peer has every
  // byte and the end; the stop reaches the peer in either case, while its own direction
  // is open. A writer waiting for room under the send lock is woken by the reset and
  // fails, so neither waits for that lock.
  quic->reset(kAbandonedStream);
  quic->stop(kAbandonedStream);
  entry->state->sent_finish.store(true, std::memory_order_relaxed);
  return {};
}

IoResult<std::optional<std::string>> NetHost::withdraw_stream(uint64_t stream_id, std::chrono::milliseconds waited) {
  auto entry = find_stream(*impl_, stream_id);
  if (!entry) return std::unexpected(no_such_stream(stream_id));
  auto* quic = std::get_if<endpoint::Stream>(&entry->io);
  if (!quic) return std::nullopt;
  std::string why;
  if (!quic->withdraw_unacknowledged(kWithdrawnStream, endpoint::Clock::now() - waited, &why)) return std::nullopt;
  entry->state->sent_finish.store(true, std::memory_order_relaxed);
  return why;
}

IoResult<> NetHost::cut_stream(uint64_t stream_id) {
  auto entry = find_stream(*impl_, stream_id);
  if (!entry) return std::unexpected(no_such_stream(stream_id));
  if (entry->state->sent_finish.load(std::memory_order_relaxed)) return {};
  if (auto* quic = std::get_if<endpoint::Stream>(&entry->io)) {
    // A writer waiting for room is woken by the reset and fails, as for an abandon. The
    // peer's own direction stays open: its terminal learns of the cut from its read, not
    // from a write of its own failing first.
    quic->reset(kCutStream);
  } else if (auto near = entry->pipe_peer.lock()) {
    // As the reset of a network stream ends its reader's side: cut, the waiting writers
    // woken to fail.
    std::lock_guard l(near->mu);
    if (!near->finished) {
      const IoError why{IoKind::ConnectionReset, "the stream's server failed"};
      near->finish(&why);
      if (near->awaits_dispatch()) impl_->note_arrival();
    }
  }
  if (auto* pipe = std::get_if<PipeEnd>(&entry->io)) pipe->shutdown_write();
  entry->state->sent_finish.store(true, std::memory_order_relaxed);
  return {};
}

void NetHost::probe_stream(uint64_t stream_id, std::chrono::milliseconds wait, StreamProbed done) {
  auto entry = find_stream(*impl_, stream_id);
  if (!entry) return done(std::unexpected(no_such_stream(stream_id)));
  std::optional<endpoint::Connection> conn;
  bool held = false;
  {
    std::lock_guard l(impl_->conns_mu);
    if (auto it = impl_->conns.find(entry->conn_id); it != impl_->conns.end()) {
      held = true;
      conn = it->second.connection;
    }
  }
  if (!held)
    return done(io_fail(IoKind::ConnectionReset, fmt::format(fmt::runtime(msg::kStreamConnectionGone), stream_id)));
  if (!conn) return done(msg::NetStreamProbed{stream_id, true, 0});  // the loopback: this node itself
  auto answer = [stream_id, done = std::move(done)](const endpoint::Connection& c, bool answered) {
    const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(endpoint::Clock::now() - c.last_heard());
    done(msg::NetStreamProbed{stream_id, answered, uint64_t(std::max<int64_t>(silent.count(), 0))});
  };
  conn->probe_async(
      [impl = impl_.get(), c = *conn, answer = std::move(answer)](bool answered) {
        impl->tasks.post([impl, c, answered, answer] {
          // As a dial does: one whose direct path just died answers over the relay only
          // once it moved there (a few seconds of silence on the direct path first), so
          // it is asked once more, for longer, before it is called silent.
          if (answered || !(endpoint::moving_to_relay(c) || endpoint::direct_backed_by_relay(c))) return answer(c, answered);
          endpoint::Connection again = c;
          again.probe_async(
              [impl, c, answer](bool answered) { impl->tasks.post([c, answered, answer] { answer(c, answered); }); },
              endpoint::Clock::now() + MOVE_BACK_WAIT);
        });
      },
      endpoint::Clock::now() + wait);
}

}  // namespace qiv::nethost
