// Work left to the holder of the endpoint's lock (flat combining). Many threads write a
// short request or answer each and need nothing back from the transport at once; with
// them all taking the one lock in turn, most found it held and slept until it was let
// go of (a futex wait, then a wake-up: tens of microseconds each on a busy machine,
// for a few microseconds of work). A holder that takes work instead runs theirs before
// it lets go, and they return to their own.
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
  if (!left_any.load()) return false;
  bool any = false;
  const bool was = std::exchange(running_left, true);
  for (;;) {
    std::vector<Left> batch;
    {
      std::lock_guard q(left_mu);
      batch.swap(left_q);
      left_any.store(false);
    }
    if (batch.empty()) break;
    any = true;
    for (auto& work : batch) {
      work();
      ran.add(std::move(work));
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
    if (!left_any.load()) return any;
    taking.store(true);
  }
}

bool EndpointCore::leave(Left& work) {
  if (!taking.load()) return false;
  {
    std::lock_guard q(left_mu);
    left_q.push_back(std::move(work));
    left_any.store(true);
  }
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

EndpointCore::Ran::~Ran() = default;

void EndpointCore::Ran::clear() { v_.clear(); }

Settled::Settled(EndpointCore& ep) : lk_(ep.mu) { ep.run_left(ran_); }

Settled::~Settled() { lk_.unlock(); }

}  // namespace qiv::endpoint::detail
