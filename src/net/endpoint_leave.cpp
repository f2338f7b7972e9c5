// Work left to the holder of the endpoint's lock (flat combining). Many threads write a
// short request or answer each and need nothing back from the transport at once; with
// them all taking the one lock in turn, most found it held and slept until it was let
// go of (a futex wait, then a wake-up: tens of microseconds each on a busy machine,
// for a few microseconds of work). A holder that takes work instead runs theirs before
// it lets go, and they return to their own.
//
// The work is a node in the object it belongs to (see LeftWork), pushed onto a list
// without a lock: leaving costs the leaver a compare-and-swap, and no memory is taken on
// one thread to be freed on the other (a hand-off that made the two threads wait on
// each other in the allocator instead of on the endpoint's lock).
//
// The handshake between a thread that leaves work and the holder:
//   leaver: pushes its work, then looks whether the holder still takes work;
//   holder: runs what is left, stops taking, then looks whether more was left.
// Both steps are sequentially consistent, so either the holder sees the work (and takes
// again to run it) or the leaver sees that it stopped (and takes the lock to run it
// itself): no work is left behind.
#include "net/endpoint_core.h"

namespace qiv::endpoint::detail {

bool EndpointCore::run_left(Ran& ran) {
  if (left_q.load() == nullptr) return false;
  bool any = false;
  const bool was = std::exchange(running_left, true);
  while (LeftWork* newest = left_q.exchange(nullptr)) {
    any = true;
    // Taken newest first: turned round, so each runs in the order it was left.
    LeftWork* oldest = nullptr;
    while (newest) {
      LeftWork* next = newest->next;
      newest->next = oldest;
      oldest = newest;
      newest = next;
    }
    while (oldest) {
      LeftWork* next = oldest->next;
      oldest->run(*oldest);
      ran.add(*oldest);
      oldest = next;
    }
  }
  running_left = was;
  return any;
}

void EndpointCore::start_taking(Ran& ran) {
  taking.store(true);
  run_left(ran);
}

bool EndpointCore::stop_taking(Ran& ran) {
  bool any = false;
  for (;;) {
    any = run_left(ran) || any;
    taking.store(false);
    if (left_q.load() == nullptr) return any;
    taking.store(true);
  }
}

bool EndpointCore::leave(LeftWork& work) {
  if (!taking.load()) return false;
  LeftWork* head = left_q.load(std::memory_order_relaxed);
  do {
    work.next = head;
  } while (!left_q.compare_exchange_weak(head, &work, std::memory_order_seq_cst, std::memory_order_relaxed));
  if (taking.load()) return true;
  // The holder stopped taking before it could see the work: run it (and whatever else
  // was left) here.
  Ran ran;
  std::unique_lock<std::mutex> lk(mu);
  start_taking(ran);
  stop_taking(ran);
  lk.unlock();
  return true;
}

void EndpointCore::Ran::clear() {
  while (LeftWork* work = head_) {
    // The drop may free the node: its link is read first.
    head_ = work->next;
    work->drop(*work);
  }
}

Settled::Settled(EndpointCore& ep) : lk_(ep.mu) { ep.run_left(ran_); }

Settled::~Settled() { lk_.unlock(); }

}  // namespace qiv::endpoint::detail
