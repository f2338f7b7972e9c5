#include "net/endpoint_core.h"
#include "net/endpoint_core_util.h"

#include <sys/epoll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qiv::endpoint::detail {

// ---- the loop ----

void EndpointCore::reap() {
  reap_due = false;
  auto dead = [](const std::shared_ptr<ConnCore>& c) { return c->state == ConnState::Closed; };
  for (auto& c : conns) {
    if (!dead(c)) continue;
    c->self.reset();
    for (auto& id : c->cids) {
      auto it = by_cid.find(id);
      if (it != by_cid.end() && it->second == c) by_cid.erase(it);
    }
    c->cids.clear();
    for (auto& t : c->reset_tokens) {
      auto it = by_token.find(t);
      if (it != by_token.end() && it->second.lock() == c) by_token.erase(it);
    }
    c->reset_tokens.clear();
    if (c->timed) {
      timers.erase(c->timer);
      c->timed = false;
    }
    if (c->conn) ngtcp2_conn_del(c->conn);
    c->conn = nullptr;
    c->streams.clear();
    c->send_q.clear();
    if (c->tls) gnutls_deinit(c->tls);
    c->tls = nullptr;
  }
  std::erase_if(conns, dead);
  // A refused or failed handshake is dropped without the acceptor ever seeing it.
  std::erase_if(incoming, [&](const std::shared_ptr<ConnCore>& c) { return dead(c) && !c->handshake_done; });
}

namespace {
// All a flush of c would write now is the acknowledgement of streams' ends that the
// datagrams read brought, each at least one (and perhaps credit): requests whose answers
// this side writes next, which carry it. A few at once wait so too (several senders'
// requests read in one round); a longer burst, or datagrams without an end (a
// transfer's), are acknowledged at once, since their sender may be held by its
// congestion window until they are.
bool ack_may_wait(const ConnCore& c) {
  return c.fins_heard > 0 && c.state == ConnState::Established && c.handshake_done &&
         c.rx_unflushed <= std::min<uint64_t>(c.fins_heard, DEFER_BATCH) &&
         c.send_q.empty() && c.stalled.empty() && no_ping_asked(c) &&
         c.credit_unflushed < CREDIT_FLUSH;
}
}  // namespace

bool EndpointCore::flush_work() {
  bool more = false;
  std::vector<std::shared_ptr<ConnCore>> batch;
  batch.swap(work);
  work_due = UINT64_MAX;
  ngtcp2_tstamp now = 0;
  for (auto& c : batch) {
    c->dirty = false;
    if (c->state == ConnState::Closed) continue;
    if (ack_may_wait(*c)) {
      if (now == 0) now = now_ts();
      if (c->ack_defer_at == 0) c->ack_defer_at = now + ACK_DEFER;
      if (now < c->ack_defer_at) {
        // Kept for the flush its next datagram makes, or for its timer (see rearm).
        c->dirty = true;
        work.push_back(c);
        work_due = std::min(work_due, c->ack_defer_at);
        rearm(*c);
        continue;
      }
    }
    if (flush(*c)) {
      more = true;
      c->dirty = true;
      work.push_back(c);
    }
    rearm(*c);
  }
  return more;
}

bool EndpointCore::flush_work_out() {
  const EndpointCore* was = may_defer;
  if (!stopping) may_defer = this;
  const bool more = flush_work();
  may_defer = was;
  return more;
}

void EndpointCore::send_deferred() {
  if (drains_here != this) return;
  drains_here = nullptr;
  drain_out();
}

void EndpointCore::io_main(EndpointCore* core) {
  pthread_setname_np(pthread_self(), "qiv-peer-ep");
  // The loop's waits end on time: a paced transfer's bursts fall due every hundred or so
  // microseconds, and the default slack of a thread's timed waits (50 us) let each one
  // sleep up to that much past its time, a share of the pacing rate lost for good.
  (void)::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  std::thread before;
  {
    std::lock_guard lk(core->mu);
    before = std::move(core->retired);
  }
  if (before.joinable()) before.join();
  if (!core->run()) return;
  // Closed because a completion dropped the last handle: the endpoint goes now.
  std::shared_ptr<EndpointCore> last;
  {
    std::lock_guard lk(core->mu);
    last = std::move(core->self_keep);
  }
}

bool EndpointCore::hand_over() {
  std::thread next;
  try {
    next = std::thread(&EndpointCore::io_main, this);  // it waits for `mu`
  } catch (const std::system_error&) {
    return false;  // no thread to be had: this one goes on
  }
  retired = std::move(thread);
  thread = std::move(next);
  return true;
}

bool EndpointCore::run() {
  loop_here = this;
  Ran ran;  // others' work this thread ran, let go of outside the lock
  std::unique_lock<std::mutex> lk(mu);
  // The loop takes work others leave while it holds the lock (see EndpointCore::left):
  // a round's receive and flush are its longest holds.
  start_taking(ran);
  std::vector<epoll_event> evs(2 + socks.size());
  bool more = false;
  int renew_rounds = 0;  // rounds after a long sleep still looked at for a burst
  uint64_t renew_moved = 0;  // datagrams those rounds moved so far
  ngtcp2_tstamp shed_check = 0;  // when the receive slots were last looked at
  bool shed_held = false;        // pages past their first slot were held then
  while (!stopping) {
    ngtcp2_tstamp now = now_ts();
    // Sockets a caller held past its hold come back.
    if (lent && !lender_polling && now >= lent_until) {
      lent = false;
      lent_until = UINT64_MAX;
    }
    // A connection a completion closed is reaped in the next round, not at the next wake.
    // Hole punching's due work first: a connection it moves is flushed this round.
    const ngtcp2_tstamp punch_next = punch ? punch_tick(*this, now) : UINT64_MAX;
    // Work held back waits until it is due; any other is flushed now.
    // Completions a lent thread is running are its to finish (see lend).
    ngtcp2_tstamp next = more || reap_due || (any_ready() && !draining) ? now : UINT64_MAX;
    if (!work.empty()) next = std::min(next, work_due == UINT64_MAX ? now : work_due);
    next = std::min(next, punch_next);
    if (lent && !lender_polling) next = std::min(next, lent_until);
    if (!timers.empty()) next = std::min(next, timers.begin()->first);
    if (!deadlines.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadlines.begin()->first - Clock::now()).count();
      next = std::min<ngtcp2_tstamp>(next, now + static_cast<ngtcp2_tstamp>(std::max<int64_t>(left, 0)));
    }
    // Held pages are looked at again within a second, even with nothing else to wake for.
    if (shed_held) next = std::min<ngtcp2_tstamp>(next, now + SHED_RING_AFTER);
    timespec ts{};
    timespec* tsp = nullptr;
    if (next != UINT64_MAX) {
      uint64_t wait = next > now ? next - now : 0;
      wait = std::min<uint64_t>(wait, 60ull * NGTCP2_SECONDS);
      ts.tv_sec = static_cast<time_t>(wait / NGTCP2_SECONDS);
      ts.tv_nsec = static_cast<long>(wait % NGTCP2_SECONDS);
      tsp = &ts;
    }
    // Wait for room only on a socket that refused a datagram.
    bool stalled = false;
    if (refused || std::any_of(sock_full.begin(), sock_full.end(), [](uint8_t f) { return f != 0; })) {
      for (size_t i = 0; i < socks.size(); ++i) {
        bool full =
            std::any_of(conns.begin(), conns.end(), [&](auto& c) { return !c->stalled.empty() && c->sock == socks[i].get(); });
        stalled = stalled || full;
        sock_full[i] = full;
      }
      refused = stalled;
    }
    // A socket waiting for room stays watched; otherwise a borrowing caller has them.
    watching = !lent || stalled;
    update_sock_events();
    if (stop_taking(ran)) {
      // Work left to this round: its flush goes now, and the wait only looks at the
      // sockets (the round's time was reckoned without it).
      if (flush_work()) more = true;
      next = now;
      ts = timespec{};
      tsp = &ts;
    }
    sleep_until = next;
    sleeping = true;
    lk.unlock();
    apply_sock_events();
    let_go_on_loop(ran, lk);
    int rv = ::epoll_pwait2(io_poll.get(), evs.data(), static_cast<int>(evs.size()), tsp, nullptr);
    if (rv < 0 && errno == ENOSYS) {
      // An older kernel: whole milliseconds, rounded up so a timer is never early.
      int ms = tsp ? static_cast<int>((static_cast<uint64_t>(ts.tv_sec) * NGTCP2_SECONDS + static_cast<uint64_t>(ts.tv_nsec) +
                                       NGTCP2_MILLISECONDS - 1) /
                                      NGTCP2_MILLISECONDS)
                   : -1;
      rv = ::epoll_wait(io_poll.get(), evs.data(), static_cast<int>(evs.size()), ms);
    }
    // Only a wait allowed to last that long can have: a busy loop reads no clock here.
    constexpr auto renew_ns = static_cast<ngtcp2_tstamp>(std::chrono::nanoseconds(RENEW_AFTER).count());
    if (next == UINT64_MAX || (next > now && next - now >= renew_ns)) {
      const ngtcp2_tstamp slept = now_ts() - now;
      if (slept >= renew_ns) {
        renew_rounds = RENEW_ROUNDS;
        renew_moved = 0;
      }
    }
    // What a burst touched of the receive slots goes back once a second has passed with
    // no receive past their first slot (in a day of light traffic they would otherwise
    // hold the largest batch ever taken): looked at about once a second, unless a caller
    // reads the sockets now.
    if (now - shed_check >= SHED_RING_AFTER)
      if (std::unique_lock rx(rx_mu, std::try_to_lock); rx) {
        shed_check = now;
        const auto at = Clock::now();
        shed_held = false;
        for (auto& s : socks)
          shed_held = s->shed_ring(at, std::chrono::nanoseconds(SHED_RING_AFTER)) || shed_held;
      }
    // The first readable socket's datagrams are read before the lock is taken.
    PreRead pre;
    for (int i = 0; i < rv; ++i) {
      const auto& e = evs[static_cast<size_t>(i)];
      if (e.data.u64 >= 2 && e.data.u64 - 2 < socks.size() && (e.events & (EPOLLIN | EPOLLERR)))
        pre_read(pre, e.data.u64 - 2);
    }
    lk.lock();
    start_taking(ran);
    sleeping = false;
    disarm_timer();  // awake: the loop looks at every timer itself
    if (stopping) break;
    if (rv < 0 && errno != EINTR) break;
    const uint64_t moved_before = st.datagrams_sent + st.datagrams_received;
    bool room = false;
    for (int i = 0; i < rv; ++i) {
      const auto& e = evs[static_cast<size_t>(i)];
      if (e.data.u64 == 0) {
        uint64_t v;
        (void)!::read(wake_fd.get(), &v, sizeof v);
      } else if (e.data.u64 >= 2 && (e.events & EPOLLOUT)) {
        room = true;
      }
      // The timer (1) that woke us was disarmed above, which also cleared its expiry.
    }
    if (room)
      for (auto& c : conns)
        if (!c->stalled.empty()) {
          retry_stalled(*c);
          if (c->stalled.empty()) touched(*c);
        }
    for (int i = 0; i < rv; ++i) {
      const auto& e = evs[static_cast<size_t>(i)];
      if (e.data.u64 >= 2 && e.data.u64 - 2 < socks.size() && (e.events & (EPOLLIN | EPOLLERR)))
        receive_all(e.data.u64 - 2, pre, (e.events & EPOLLERR) != 0);
    }
    if (pre.rx.owns_lock()) pre.rx.unlock();
    // Flushes that found every batch queued go again now that one is back.
    if (!tx_waiting.empty() && tx.has_room()) {
      std::vector<std::shared_ptr<ConnCore>> waiting;
      waiting.swap(tx_waiting);
      for (auto& c : waiting) touched(*c);
    }
    handle_timers();
    fire_deadlines();
    if (reap_due) reap();
    // The completions run before the round's flush: a reply they write carries the
    // acknowledgement of what it answers, in one datagram instead of two.
    drain_ready(lk);
    more = flush_work();
    // A burst soon after a long sleep hands over; lone exchanges keep this thread.
    if (renew_rounds > 0) {
      --renew_rounds;
      const uint64_t moved = st.datagrams_sent + st.datagrams_received - moved_before;
      renew_moved += moved;
      if (moved >= RENEW_BURST || renew_moved >= RENEW_MOVED) {
        renew_rounds = 0;
        if (!stopping && hand_over()) {
          stop_taking(ran);
          lk.unlock();
          let_go_on_loop(ran, lk);
          return false;
        }
      }
    }
  }
  stop_taking(ran);
  end_close(lk);
  lk.unlock();
  let_go_on_loop(ran, lk);
  return true;
}

void EndpointCore::let_go_on_loop(Ran& ran, std::unique_lock<std::mutex>& lk) {
  if (ran.empty()) return;
  // Others' work may hold the endpoint's last handle: the endpoint then outlives it, and
  // closes once the loop is out of the way, as after a completion (drain_ready).
  auto self = weak_from_this().lock();
  ran.clear();
  if (self && self.use_count() == 1) {
    lk.lock();
    self_keep = std::move(self);
    begin_close();
    lk.unlock();
  }
}

void EndpointCore::begin_close(uint64_t code, std::string_view reason) {
  if (stopping) return;
  stopping = true;
  for (auto& c : conns) close_app(*c, code, reason, "endpoint closed");
  fire(incoming_waiters);
  end_lend();
  wake();
}

// On the I/O thread once its loop is over: completions still owed run here, once each.
void EndpointCore::end_close(std::unique_lock<std::mutex>& lk) {
  // A lent thread's completions end first: those owed are run here after them, and the
  // endpoint is not torn down under them.
  drained.wait(lk, [&] { return !draining; });
  reap();
  incoming.clear();
  for (auto& [at, w] : deadlines)
    if (auto& k = w; k && !k->fired) {
      k->fired = true;
      ready.push_back(std::move(k->fn));
    }
  deadlines.clear();
  closed = true;
  drain_ready(lk);
  reap();
  // The closes are out: the sending thread has nothing more to do.
  tx.stop();
  tx_waiting.clear();
}

void EndpointCore::close(uint64_t code, std::string_view reason) {
  {
    Settled lk(*this);
    begin_close(code, reason);
  }
  // From a completion the loop ends after it; from anywhere else wait for it.
  if (on_io_thread()) return;
  std::call_once(joined, [&] {
    if (thread.joinable()) thread.join();
  });
  // The loop is over and its closes went out: the ports are let go now, not when the
  // last handle goes, so a process that closes its endpoint can be followed at once by
  // another that binds the same port.
  Settled lk(*this);
  for (auto& s : socks) s->release();
}

EndpointCore::~EndpointCore() {
  {
    Settled lk(*this);
    begin_close();
  }
  if (on_io_thread()) {
    thread.detach();
  } else {
    std::call_once(joined, [&] {
      if (thread.joinable()) thread.join();
    });
  }
  tx.stop();  // it sends on the sockets
  socks.clear();
}

ConnUser::~ConnUser() {
  Settled lk(*ep);
  if (core->state != ConnState::Closed) ep->close_app(*core, 0, {}, "closed");
}

namespace {

// Under the lock: the transport is told a stream's last handle went (its end, and no
// more reading).
void end_stream(const ConnUser& conn, const std::shared_ptr<StreamCore>& core) {
  EndpointCore& ep = *conn.ep;
  ConnCore& c = *conn.core;
  StreamCore& s = *core;
  // A stream whose open never ran (see open_bi_sending) is nothing to the transport.
  if (c.state == ConnState::Closed || s.closed || s.id < 0) return;
  if (!s.fin_req && !s.wstopped) {
    s.fin_req = true;
    ep.queue_send(c, core);
  }
  if (!s.rfin && !s.rreset && !s.rstopped) {
    s.rstopped = true;
    ngtcp2_conn_shutdown_stream_read(c.conn, s.id, 0);
    ep.consumed(c, s, s.unread());
    rbuf_clear(s.rbuf);
  }
  ep.touched(c);
}

}  // namespace

StreamUser::~StreamUser() {
  // Its end needs nothing back: left to the lock's holder when that one takes work, in
  // the stream's own node, which holds the handle's parts until the holder let go.
  EndpointCore& ep = *conn->ep;
  ep.run_or_leave([this] { end_stream(*conn, core); },
                  [this]() -> LeftWork& {
                    StreamEnd& end = core->end;
                    end.run = [](LeftWork& n) {
                      auto& e = static_cast<StreamEnd&>(n);
                      end_stream(*e.conn, e.core);
                    };
                    end.drop = [](LeftWork& n) {
                      auto& e = static_cast<StreamEnd&>(n);
                      // The stream (and with it the node) may go with its handle.
                      const std::shared_ptr<ConnUser> conn = std::move(e.conn);
                      const std::shared_ptr<StreamCore> core = std::move(e.core);
                    };
                    end.conn = std::move(conn);
                    end.core = std::move(core);
                    return end;
                  });
}

}  // namespace qiv::endpoint::detail
