// The endpoint's sending thread: a flush writes its datagrams straight into a batch from
// a small pool and hands the batch over; this thread seals the batch's 1-RTT packets
// (their protection was only noted as they were written) and makes the system call
// (and, on a path inside the machine, the kernel's delivery that runs inside it) while
// the flush writes the next batch. A batch sent in place is sealed by its sender.
//
// Batches leave in the order they were handed over, and a batch sent in place is sent
// only with none queued, so the datagrams of each connection keep their order. A socket
// that will not take a batch yet is waited on here, for room or (out of kernel buffers)
// a moment, never spun on, and given up on after a while of taking nothing. Meanwhile
// the flush runs ahead by at most the pool, then finds none free and is told (through
// an eventfd) when one is back. The thread starts with the first hand-over, sleeps on a
// condition variable while there is nothing to send, and ends after a quiet spell
// (QUIET_END); the next hand-over starts a new one. A thread woken after a long sleep is
// placed by what the scheduler remembers of it, which by then is nearly nothing: on this
// kind of pipeline it was put beside a busy thread, often the flush that woke it, and
// the two took turns on one processor for the whole transfer. A new thread is placed on
// an idle processor.
//
// A caller of the endpoint (not its I/O thread) may instead take the batches out of the
// endpoint's lock with it (a drain): it sends them itself once it has let go of that
// lock, so the lock is not held across the system call and the kernel's delivery
// behind it. While a drain runs, every batch anyone submits joins it, behind the ones
// it holds, and the drainer sends them all before the drain ends: datagrams still leave
// in the order they were written, and nobody waits for the drainer.
//
// Every call but the thread's own and send_owed is made under the endpoint's lock: that
// orders the producers among themselves, and nothing here takes that lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "net/endpoint_addr.h"
#include "net/endpoint_seal.h"
#include "net/endpoint_udp.h"

namespace qiv::endpoint::tx {

// Batches in the pool: one being sent, one queued behind it, one being written.
inline constexpr size_t POOL = 3;
// How long the thread waits with nothing to send before it ends.
inline constexpr auto QUIET_END = std::chrono::milliseconds(50);

// Datagrams for one socket, one after the other in `buf`; `pkts` point into `buf`, `to`
// and `local`.
struct Batch {
  udp::Socket* sock = nullptr;
  std::vector<uint8_t> buf;
  std::vector<udp::OutPkt> pkts;
  std::vector<SockAddr> to, local;
  seal::Batch seal;  // protection still owed by the datagrams

  // Room for `bytes` of datagrams and `count` addresses, keeping what was allocated.
  void reset(udp::Socket* s, size_t bytes, size_t count);
};

class Sender {
 public:
  Sender();
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // A free batch to write into, waiting for one to come back if all are queued.
  Batch* take();
  // A free batch, or null when all are queued: `room_fd` (an eventfd) is then written
  // once one is back.
  Batch* try_take(int room_fd);
  // A batch is free.
  bool has_room();
  // Returns once a batch is free.
  void wait_for_room();
  // Sends `b`. Queued when `hand_over` asks (and the thread runs) or something is queued
  // ahead of it: the batch goes back to the pool once sent, and counts as sent whole.
  // Else sent in place: `sent` is the prefix the socket took, and the batch stays the
  // caller's (the rest to keep for later) until release().
  // With `defer`, nothing queued and no drain running, the batch starts a drain
  // (`drain`): the caller sends it, and whatever joins it, with send_owed once it has let
  // go of the endpoint's lock. A batch submitted while a drain runs joins it and counts
  // as queued.
  struct Sent {
    size_t sent = 0;
    bool queued = false;
    bool drain = false;  // this batch started a drain
    bool owed = false;   // queued to a drain (started or joined), not to the thread
  };
  Sent submit(Batch* b, bool hand_over, bool defer = false);
  // The drainer, outside the endpoint's lock: sends every batch the drain holds, in
  // order, and gives each back to the pool.
  void send_owed();
  // Under the endpoint's lock: ends the drain when it holds no batch (true); false when
  // more joined it, for send_owed.
  bool end_drain();
  // Outside it: ends the drain when it holds no batch and nobody left a flush to it
  // (true), so the drainer need not take the endpoint's lock again.
  bool end_drain_unless_left();
  // Under the endpoint's lock, by a caller about to leave its flush to the running
  // drain: true when one runs (the drainer then looks at what was left), false when
  // none does and the caller flushes itself.
  bool leave_to_drain();
  // Under the endpoint's lock, by the drainer taking what was left to it.
  void took_left();
  // Under the endpoint's lock, by a drainer that has done its share: the batches the
  // drain holds go to the thread, in order, and the drain ends. False when no thread
  // can be had: the drainer sends them itself.
  bool hand_drain_to_thread();
  // Returns a batch taken and not queued to the pool.
  void release(Batch* b);
  // Sends `p` after whatever is queued (copied into a batch), or in place when nothing
  // is; true unless sent in place and refused.
  bool send_one(udp::Socket& sock, const udp::OutPkt& p);
  // Something is queued or being sent.
  bool busy();
  // Sends what is queued, each batch once without waiting for room, and ends the
  // thread; later batches are sent in place.
  void stop();

 private:
  // Starts the thread, under mu_; false (and every later batch in place) when none can
  // be had.
  bool start();
  void run();
  void send_all(Batch& b);
  // Waits for a free batch, sending the drain's itself when nobody else is.
  void await_room(std::unique_lock<std::mutex>& lk);
  // Sends the drain's first batch (nobody else sending one) and frees it; lk held
  // around, let go of meanwhile.
  void send_owed_front(std::unique_lock<std::mutex>& lk);
  // Puts a sent batch back in the pool and wakes whoever waits for room; under mu_.
  void give_back(Batch* b);

  std::mutex mu_;
  std::condition_variable work_;  // the thread waits for a batch
  std::condition_variable room_;  // a producer waits for a free batch
  std::vector<std::unique_ptr<Batch>> pool_;
  std::vector<Batch*> free_;
  std::deque<Batch*> queue_;  // the front is being sent
  std::deque<Batch*> owed_;   // a drain's batches, the front being sent by the drainer
  bool draining_ = false;
  bool sending_owed_ = false;  // one of owed_ is being sent (its front)
  bool left_ = false;          // a caller left a flush to the drain since the drainer last looked
  int room_fd_ = -1;          // written when a batch comes back
  bool stopping_ = false;
  bool stopped_ = false;
  bool ended_ = false;  // the thread ended after a quiet spell and awaits its join
  std::thread thread_;
};

}  // namespace qiv::endpoint::tx
