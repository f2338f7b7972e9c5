#include "net/endpoint_core.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>

namespace qiv::endpoint::detail {

// ---- waking ----

void EndpointCore::wake() {
  uint64_t one = 1;
  if (wake_fd) (void)!::write(wake_fd.get(), &one, sizeof one);
}

void EndpointCore::pre_read(PreRead& r, size_t i) {
  if (r.sock != SIZE_MAX) return;
  if (!r.rx.owns_lock()) r.rx = std::unique_lock<std::mutex>(rx_mu);
  r.sock = i;
  r.msgs = socks[i]->receive(in);
}

void EndpointCore::receive_all(size_t i, PreRead& r, bool errors) {
  if (!r.rx.owns_lock()) {
    r.rx = std::unique_lock<std::mutex>(rx_mu, std::try_to_lock);
    if (!r.rx.owns_lock()) return;  // another thread reads them now: it takes them in
  }
  udp::Socket& sock = *socks[i];
  if (errors) {
    std::vector<SockAddr> unreachable;
    sock.take_port_unreachable(unreachable);
    for (const auto& to : unreachable) port_unreachable(to);
  }
  for (int round = 0; round < 8; ++round) {
    size_t msgs;
    if (round == 0 && r.sock == i) {
      msgs = r.msgs;
      r.sock = SIZE_MAX - 1;  // taken in
    } else {
      msgs = sock.receive(in);
    }
    for (auto& p : in) handle_packet(sock, p);
    if (msgs < udp::RECV_BATCH) break;  // drained: spare the call that would say so
  }
}

void EndpointCore::fire(WakeList& list) {
  if (list.empty()) return;
  WakeList l;
  l.swap(list);
  bool queued = false;
  const int mine = own_eventfd();
  for (auto& k : l) {
    if (k->fired) continue;
    k->fired = true;
    if (k->cv) {
      k->cv->notify_all();
    } else if (k->efd >= 0) {
      // A caller that read its own wake needs no signal: it looks at `fired` next.
      if (k->efd != mine) {
        uint64_t one = 1;
        (void)!::write(k->efd, &one, sizeof one);
        k->signalled = true;
      }
    } else {
      queue_attempt(k);
      queued = true;
    }
  }
  if (queued && !on_io_thread()) wake();
}

namespace {

struct OwnedEventfd {
  Fd fd;
};
thread_local OwnedEventfd thread_efd;

}  // namespace

int caller_eventfd() {
  if (!thread_efd.fd) thread_efd.fd = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  return thread_efd.fd ? thread_efd.fd.get() : -1;
}

int own_eventfd() { return thread_efd.fd ? thread_efd.fd.get() : -1; }

bool EndpointCore::open_polls() {
  io_poll = Fd(::epoll_create1(EPOLL_CLOEXEC));
  timer_fd = Fd(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!io_poll || !timer_fd) return false;
  // Tags: 0 the eventfd, 1 the timer, 2 + i socket i.
  auto add = [&](int fd, uint64_t tag) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    return ::epoll_ctl(io_poll.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
  };
  if (!add(wake_fd.get(), 0) || !add(timer_fd.get(), 1)) return false;
  for (size_t i = 0; i < socks.size(); ++i)
    if (!add(socks[i]->fd(), 2 + i)) return false;
  sock_set.assign(socks.size(), EPOLLIN);
  sock_want = std::make_unique<std::atomic<uint32_t>[]>(socks.size());
  for (size_t i = 0; i < socks.size(); ++i) sock_want[i] = EPOLLIN;
  sock_full.assign(socks.size(), 0);
  watching = true;
  return true;
}

void EndpointCore::sync_timer() {
  if (!timer_fd || on_io_thread()) return;
  ngtcp2_tstamp want = UINT64_MAX;
  if (sleeping && !timers.empty() && timers.begin()->first < sleep_until)
    want = std::max(timers.begin()->first, now_ts() + TIMER_SLACK);
  if (sleeping && !work.empty()) want = std::min(want, work_due);
  if (sleeping && lent && !lender_polling) want = std::min(want, lent_until);
  if (want >= sleep_until) want = UINT64_MAX;  // the I/O thread wakes by then by itself
  // Only ever earlier: a caller that answers and waits again pushes its hold (and its
  // deferred flush) later on every round trip, and moving the timer after it would cost
  // a system call each time; the timer left where it was wakes the I/O thread a little
  // early instead, which finds nothing due and sleeps on.
  if (want == armed || (armed != UINT64_MAX && want > armed)) return;
  itimerspec its{};
  if (want != UINT64_MAX) {
    its.it_value.tv_sec = static_cast<time_t>(want / NGTCP2_SECONDS);
    its.it_value.tv_nsec = static_cast<long>(want % NGTCP2_SECONDS);
  }
  if (::timerfd_settime(timer_fd.get(), TFD_TIMER_ABSTIME, &its, nullptr) == 0) {
    armed = want;
  } else {
    wake();
  }
}

void EndpointCore::disarm_timer() {
  if (armed == UINT64_MAX) return;
  itimerspec its{};
  (void)::timerfd_settime(timer_fd.get(), TFD_TIMER_ABSTIME, &its, nullptr);
  armed = UINT64_MAX;
}

void EndpointCore::watch_sockets(bool on) {
  if (on == watching) return;
  watching = on;
  update_sock_events();
}

void EndpointCore::update_sock_events() {
  if (!io_poll) return;
  for (size_t i = 0; i < socks.size(); ++i) {
    uint32_t want = (watching ? uint32_t{EPOLLIN} : 0u) | (sock_full[i] ? uint32_t{EPOLLOUT} : 0u);
    sock_want[i].store(want);
  }
}

void EndpointCore::apply_sock_events() {
  if (!io_poll) return;
  // The events asked last, whoever asked: the set ends as the last ask said.
  std::lock_guard lk(poll_mu);
  for (size_t i = 0; i < sock_set.size(); ++i) {
    const uint32_t want = sock_want[i].load();
    if (sock_set[i] == want) continue;
    epoll_event ev{};
    ev.events = want;
    ev.data.u64 = 2 + i;
    if (::epoll_ctl(io_poll.get(), EPOLL_CTL_MOD, socks[i]->fd(), &ev) == 0) sock_set[i] = want;
  }
}

EndpointCore::Polled EndpointCore::polled(int efd, bool with_sockets) const {
  Polled p;
  p.fds[p.n++] = {efd, POLLIN, 0};
  if (with_sockets)
    for (auto& sock : socks)
      if (p.n < p.fds.size()) p.fds[p.n++] = {sock->fd(), POLLIN, 0};
  return p;
}

int EndpointCore::poll_until(Polled& p, Deadline until) {
  timespec ts{};
  timespec* tsp = nullptr;
  if (until != NO_DEADLINE) {
    auto left = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now()).count());
    ts.tv_sec = static_cast<time_t>(left / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(left % 1'000'000'000);
    tsp = &ts;
  }
  return ::ppoll(p.fds.data(), p.n, tsp, nullptr);
}

void EndpointCore::caller_wait(std::unique_lock<std::mutex>& lk, const WakerPtr& k, Deadline until, Lend lend,
                               Ran& ran) {
  // Borrow the sockets unless another caller is polling them or a socket is full (the
  // I/O thread then waits for room on it and must see it). Sockets a caller holds while
  // back in its application pass to this one as they are, and so do those of a polling
  // caller that yields them: it is woken and waits on its eventfd alone.
  bool borrow = false;
  if (io_poll && !refused) {
    if (!lent) {
      lent = true;
      watch_sockets(false);
      borrow = true;
    } else if (!lender_polling) {
      borrow = true;
    } else if (lender_yields && lend == Lend::Own && lender && lender->efd >= 0) {
      uint64_t one = 1;
      (void)!::write(lender->efd, &one, sizeof one);
      lender->signalled = true;
      borrow = true;
    }
  }
  uint64_t turn = 0;
  if (borrow) {
    lender_polling = true;
    lent_until = UINT64_MAX;
    lender = k;
    lender_yields = lend == Lend::Yield;
    turn = ++lend_turn;
  }
  Polled p = polled(k->efd, borrow);
  lk.unlock();
  if (borrow) apply_sock_events();
  int rv = k->fired ? 0 : poll_until(p, until);
  PreRead pre;
  if (rv > 0 && borrow)
    for (size_t i = 1; i < p.n; ++i)
      if (p.fds[i].revents & (POLLIN | POLLERR)) pre_read(pre, i - 1);
  lk.lock();
  // A borrower's receive is a long hold: work left meanwhile goes with its flush.
  start_taking(ran);
  // Sockets taken over meanwhile are the new borrower's to read and give back; what this
  // one read already is taken in.
  if (borrow && lend_turn != turn) borrow = false;
  const uint64_t received_before = st.datagrams_received;
  if (rv > 0 && (borrow || pre.rx.owns_lock()) && !stopping && !closed) {
    // Read as the I/O thread would: connections touched by the batch flush once after it.
    batching = true;
    for (size_t i = 1; i < p.n; ++i)
      if ((p.fds[i].revents & (POLLIN | POLLERR)) && (borrow || pre.sock == i - 1))
        receive_all(i - 1, pre, (p.fds[i].revents & POLLERR) != 0);
    batching = false;
  }
  if (pre.rx.owns_lock()) pre.rx.unlock();
  // A caller whose wait is over goes back to its application, which most often answers
  // at once: what the batch made due (an acknowledgement) then leaves with that answer.
  // The flush waits a little, on the I/O thread's timer, unless the answer comes first.
  bool more = false;
  const ngtcp2_tstamp soon = now_ts() + TIMER_SLACK;
  if (!stopping && !closed) {
    // Only a small batch waits: a large one is a transfer, whose acknowledgements clock
    // the sender.
    stop_taking(ran);
    if (k->fired && !work.empty() && st.datagrams_received - received_before <= DEFER_BATCH) {
      work_due = std::min(work_due, soon);
    } else {
      more = flush_work_out();  // what it sends leaves after the caller's next attempt
    }
  }
  stop_taking(ran);
  if (borrow) {
    lender_polling = false;
    lender.reset();
    if (!stopping && !closed) {
      // One time for both, so the caller's answer that makes the flush moot leaves the
      // timer as it is.
      lent_until = soon;
    } else {
      lent = false;
      lent_until = UINT64_MAX;
      watch_sockets(true);
      apply_sock_events();
    }
  }
  sync_timer();
  // The signal another thread wrote for this wait, read back so the next one sleeps.
  if (k->signalled) {
    uint64_t v;
    (void)!::read(k->efd, &v, sizeof v);
    k->signalled = false;
  }
  k->fired = true;
  // More than a burst left, or a socket is full: the I/O thread carries on.
  if (more || refused) wake();
}

void EndpointCore::fire_all(ConnCore& c) {
  for (auto& [id, s] : c.streams) {
    fire(s->readers);
    fire(s->writers);
  }
  for (auto& s : c.accept_q) {
    fire(s->readers);
    fire(s->writers);
  }
  fire(c.accepters);
  fire(c.openers);
  fire(c.handshake);
  fire(c.closing);
}

void EndpointCore::fire_deadlines() {
  auto now = Clock::now();
  while (!deadlines.empty() && deadlines.begin()->first <= now) {
    auto k = deadlines.begin()->second;
    deadlines.erase(deadlines.begin());
    if (!k || k->fired) continue;
    k->fired = true;
    queue_attempt(k);
  }
}

void EndpointCore::queue_attempt(const WakerPtr& k) {
  if (!k->locked) {
    ready.push_back(std::move(k->fn));
    return;
  }
  // A waker of its own stays on its other lists until they fire: it keeps nothing of the
  // call (what the attempt holds goes with the attempt, outside the lock).
  attempts.push_back({std::move(k->locked), k});
  k->fn = nullptr;
}

void EndpointCore::drain_ready(std::unique_lock<std::mutex>& lk) {
  // One thread at a time runs them: the other's queued ones run in its next batch.
  if (draining) return;
  draining = true;
  while (any_ready()) {
    // The attempts first, under the lock held here: those that finish add their
    // completions to this batch. They are let go of with it, outside the lock: an
    // attempt may hold the last handle of a stream or connection.
    std::vector<Attempt> ran;
    while (!attempts.empty()) {
      const size_t from = ran.size();
      for (auto& a : attempts) ran.push_back(std::move(a));
      attempts.clear();
      for (size_t i = from; i < ran.size(); ++i) ran[i].run();
    }
    std::vector<std::function<void()>> batch;
    batch.swap(ready);
    // A completion may drop the last handle: the endpoint then outlives the batch and
    // closes once the loop is out of the way.
    auto self = weak_from_this().lock();
    // A holder that takes others' work (the loop) runs what was left before it lets go,
    // and takes again once it holds the lock anew.
    Ran left_ran;
    const bool took = taking.load();
    if (took) stop_taking(left_ran);
    lk.unlock();
    for (auto& fn : batch) fn();
    batch.clear();
    ran.clear();
    left_ran.clear();
    lk.lock();
    if (took) start_taking(left_ran);
    if (self && self.use_count() == 1) {
      self_keep = std::move(self);
      begin_close();
    }
  }
  draining = false;
  drained.notify_all();
}

}  // namespace qiv::endpoint::detail
