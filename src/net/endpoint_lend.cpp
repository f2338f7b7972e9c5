#include "net/endpoint_core.h"

#include <unistd.h>

namespace qiv::endpoint::detail {

// ---- an idle thread lent to the endpoint ----
//
// A peer's message costs the I/O thread a datagram's read and decryption, then a wake-up
// of the thread its completion hands the stream to, which runs only once the scheduler
// gets to it. A pool worker with nothing to do polls the sockets instead and plays the
// I/O thread for one round: the datagram, its completions and the task they post are
// then all on one thread. It takes the sockets as a yielding blocked caller does (one
// waiting for bytes of its own takes them from it) and gives them back to the I/O thread
// when its round is over, so a task that then blocks holds no datagram up.

void EndpointCore::end_lend() {
  auto& k = idle_lender;
  if (!k) {
    lend_ended = true;  // the lend about to start ends at once
    return;
  }
  if (k->signalled || k->efd < 0) return;
  uint64_t one = 1;
  (void)!::write(k->efd, &one, sizeof one);
  k->signalled = true;
}

bool EndpointCore::lend(Deadline until) {
  Ran ran;
  std::unique_lock<std::mutex> lk(mu);
  run_left(ran);
  if (std::exchange(lend_ended, false)) return true;
  // Another thread polls them, or the I/O thread must see a full socket.
  if (!io_poll || stopping || closed || refused || draining || idle_lender || (lent && lender_polling)) return false;
  const int efd = caller_eventfd();
  if (efd < 0) return false;
  auto k = std::make_shared<Waker>();
  k->efd = efd;
  if (!lent) {
    lent = true;
    watch_sockets(false);
  }
  lender_polling = true;
  lent_until = UINT64_MAX;
  lender = k;
  lender_yields = true;
  const uint64_t turn = ++lend_turn;
  idle_lender = k;
  Polled p = polled(efd, true);
  lk.unlock();
  apply_sock_events();
  const int rv = poll_until(p, until);
  PreRead pre;
  if (rv > 0)
    for (size_t i = 1; i < p.n; ++i)
      if (p.fds[i].revents & (POLLIN | POLLERR)) pre_read(pre, i - 1);
  lk.lock();
  // Its round reads and runs completions as the I/O thread's does, and takes work left
  // to it as that one's does; what is left goes with the round's flush.
  start_taking(ran);
  idle_lender.reset();
  // A caller waiting for its own bytes took the sockets meanwhile: they are its now.
  const bool mine = lend_turn == turn;
  if (k->signalled) {
    uint64_t v;
    (void)!::read(efd, &v, sizeof v);
    k->signalled = false;
  }
  k->fired = true;
  bool did = false;
  if (!stopping && !closed) {
    // This thread is the I/O thread for the round: what the datagrams touch is flushed
    // once after them, and what they made ready runs here, not behind a wake-up.
    const EndpointCore* was = loop_here;
    loop_here = this;
    const bool had_deadline = !deadlines.empty();
    const Deadline first_deadline = had_deadline ? deadlines.begin()->first : Deadline::max();
    const uint64_t received_before = st.datagrams_received;
    // What it read is taken in even when the sockets are another's now.
    if (rv > 0)
      for (size_t i = 1; i < p.n; ++i)
        if ((p.fds[i].revents & (POLLIN | POLLERR)) && (mine || pre.sock == i - 1))
          receive_all(i - 1, pre, (p.fds[i].revents & POLLERR) != 0);
    if (pre.rx.owns_lock()) pre.rx.unlock();
    did = st.datagrams_received != received_before;
    if (any_ready() && !draining) {
      drain_ready(lk);
      ++st.lent_rounds;
      did = true;
    }
    stop_taking(ran);
    const bool more = !stopping && !closed && flush_work_out();
    loop_here = was;
    // The sleeping I/O thread learns of what the round changed: a connection's timer or a
    // deferred flush through its timer, anything else by a wake.
    const bool earlier = !deadlines.empty() && (!had_deadline || deadlines.begin()->first < first_deadline);
    if (more || refused || reap_due || earlier || any_ready()) wake();
  }
  // A closing endpoint's round read the sockets but takes nothing in: they are let go
  // of here, not held through the sends below.
  if (pre.rx.owns_lock()) pre.rx.unlock();
  stop_taking(ran);
  if (mine) {
    lender_polling = false;
    lender.reset();
    lent = false;
    lent_until = UINT64_MAX;
    watch_sockets(true);
  }
  sync_timer();
  lk.unlock();
  if (mine) apply_sock_events();
  send_deferred();
  return did;
}

}  // namespace qiv::endpoint::detail
