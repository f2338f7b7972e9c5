// The host's stop: refusing what peers start from then on, waiting for the answers
// owed on what they started before, and closing each connection with the word that
// tells its peer whether anything it still waits for there was taken.
#include <set>
#include <thread>

#include "daemon/net/net_host_state.h"

namespace qiv::nethost {

bool peer_stopping(const IoError& e) { return endpoint::peer_app_code(e) == CODE_STOPPING; }

void NetHost::stop_taking() { impl_->refusing.store(true); }

namespace {

// How often the stop looks again at the streams it waits on: their states change under
// locks of their own, and the wait lasts a fraction of a second at most.
constexpr std::chrono::milliseconds kOwedPoll{5};

struct Owed {
  std::set<uint64_t> conns;  // connections with an answer still owed on them
  bool unacked = false;      // some peer stream's bytes are not acknowledged yet
};

// What the open connections are still owed. A stream a peer opened owes its answer
// while the peer has finished it and nobody took it yet (a request waiting for the
// dispatcher), while it was taken and this side has neither ended it nor been let go of
// by its service, and while this side's end is not acknowledged. `acked` remembers the
// streams seen acknowledged, so each is asked once.
Owed owed(NetHost::Impl& impl, std::set<uint64_t>& acked) {
  std::vector<std::pair<uint64_t, std::shared_ptr<StreamEntry>>> entries;
  {
    std::lock_guard l(impl.streams_mu);
    entries.assign(impl.streams.begin(), impl.streams.end());
  }
  std::map<uint64_t, endpoint::Connection> open;
  {
    std::lock_guard l(impl.conns_mu);
    for (const auto& [id, c] : impl.conns)
      if (c.connection && !c.connection->is_closed()) open.emplace(id, *c.connection);
  }
  Owed out;
  const auto now = endpoint::Clock::now();
  for (const auto& [id, e] : entries) {
    auto* quic = std::get_if<endpoint::Stream>(&e->io);
    if (!quic || !open.contains(e->conn_id) || acked.contains(id)) continue;
    StreamState& st = *e->state;
    bool answer_owed = false;
    const bool ended_here = st.sent_finish.load(std::memory_order_relaxed);
    if (!e->initiated_locally) {
      std::lock_guard s(st.mu);
      if (!st.read.load(std::memory_order_relaxed))
        answer_owed = st.finished && !st.cut;
      else
        answer_owed = !ended_here && !st.released;
    }
    if (!quic->wait_acknowledged(now)) {
      // What was written on it is not acknowledged yet.
      out.unacked = true;
      if (!e->initiated_locally) out.conns.insert(e->conn_id);
    } else if (answer_owed) {
      out.conns.insert(e->conn_id);
    } else if (ended_here) {
      acked.insert(id);  // nothing more goes on it
    }
  }
  return out;
}

}  // namespace

NetHost::StopClose NetHost::close_answered(endpoint::Deadline deadline) {
  std::set<uint64_t> acked;
  while (endpoint::Clock::now() < deadline) {
    auto o = owed(*impl_, acked);
    if (o.conns.empty() && !o.unacked) break;
    std::this_thread::sleep_for(kOwedPoll);
  }
  // From here on nothing is handed to a service, so the look below is the last word on
  // what each connection is owed.
  impl_->sealed.store(true);
  const auto o = owed(*impl_, acked);
  std::vector<endpoint::Connection> quiet;
  StopClose out;
  {
    std::lock_guard l(impl_->conns_mu);
    for (const auto& [id, c] : impl_->conns) {
      if (!c.connection) continue;
      if (o.conns.contains(id))
        ++out.owing;
      else
        quiet.push_back(*c.connection);
    }
  }
  for (auto& c : quiet)
    if (!c.is_closed()) {
      c.close(CODE_STOPPING, kStopping);
      ++out.stopping;
    }
  // The rest as an endpoint closes: their peers cannot tell what was taken.
  impl_->ep.close();
  return out;
}

}  // namespace qiv::nethost
