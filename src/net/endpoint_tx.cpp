#include "net/endpoint_tx.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>

namespace qiv::endpoint::tx {

namespace {

// How long the thread waits for room on a full socket before it looks again whether it
// is told to stop, and how long it lets a kernel out of buffers recover: a socket with
// room that still refuses reports no event to wait for.
constexpr timespec ROOM_WAIT{0, 1'000'000};
constexpr timespec NOBUFS_WAIT{0, 50'000};
constexpr auto GIVE_UP_AFTER = std::chrono::milliseconds(200);

}  // namespace

void Batch::reset(udp::Socket* s, size_t bytes, size_t count) {
  sock = s;
  if (buf.size() < bytes) buf.resize(bytes);
  pkts.clear();
  seal::begin(seal);
  if (to.size() < count) to.resize(count);
  if (local.size() < count) local.resize(count);
}

Sender::Sender() {
  for (size_t i = 0; i < POOL; ++i) {
    pool_.push_back(std::make_unique<Batch>());
    free_.push_back(pool_.back().get());
  }
}

Sender::~Sender() { stop(); }

Batch* Sender::take() {
  std::unique_lock lk(mu_);
  await_room(lk);
  Batch* b = free_.back();
  free_.pop_back();
  return b;
}

void Sender::await_room(std::unique_lock<std::mutex>& lk) {
  while (free_.empty()) {
    // Every batch may be a drain's whose drainer waits for the endpoint's lock this
    // caller holds (or is this caller): the caller sends them itself, in order.
    if (draining_ && !sending_owed_ && !owed_.empty()) {
      send_owed_front(lk);
      continue;
    }
    room_.wait(lk);
  }
}

void Sender::send_owed_front(std::unique_lock<std::mutex>& lk) {
  Batch* b = owed_.front();  // stays in owed_ while sent: later ones queue behind it
  // Once stopping, the sockets may go at any moment: nothing more goes out on them.
  if (!stopping_) {
    sending_owed_ = true;
    lk.unlock();
    if (!b->seal.jobs.empty() && !seal::finish(b->seal)) b->pkts.clear();
    send_all(*b);
    lk.lock();
  }
  owed_.pop_front();
  sending_owed_ = false;
  give_back(b);
}

void Sender::give_back(Batch* b) {
  free_.push_back(b);
  room_.notify_all();
  if (room_fd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(room_fd_, &one, sizeof one);
    room_fd_ = -1;
  }
}

Batch* Sender::try_take(int room_fd) {
  std::lock_guard lk(mu_);
  if (free_.empty()) {
    room_fd_ = room_fd;
    return nullptr;
  }
  Batch* b = free_.back();
  free_.pop_back();
  return b;
}

void Sender::wait_for_room() {
  std::unique_lock lk(mu_);
  await_room(lk);
}

bool Sender::has_room() {
  std::lock_guard lk(mu_);
  return !free_.empty();
}

Sender::Sent Sender::submit(Batch* b, bool hand_over, bool defer) {
  std::unique_lock lk(mu_);
  const size_t n = b->pkts.size();
  if (ended_) {  // it has returned, holding nothing: the join waits only for its exit
    thread_.join();
    ended_ = false;
  }
  // Behind the batches the running drain holds: its drainer sends this one too.
  if (n && b->sock && draining_) {
    owed_.push_back(b);
    return {n, true, false, true};
  }
  if (n && b->sock && !stopping_ && (hand_over || !queue_.empty()) && (thread_.joinable() || start())) {
    queue_.push_back(b);
    work_.notify_one();
    return {n, true};
  }
  if (n && b->sock && defer && queue_.empty()) {
    draining_ = true;
    owed_.push_back(b);
    return {n, true, true, true};
  }
  // Nothing ahead of it: the producer's own thread sends, with no hand-off to pay. The
  // producers hold the endpoint's lock, so none can queue meanwhile.
  lk.unlock();
  if (!b->seal.jobs.empty() && !seal::finish(b->seal)) b->pkts.clear();
  return {n && b->sock && !b->pkts.empty() ? b->sock->send(b->pkts) : b->pkts.size(), false};
}

bool Sender::start() {
  // The thread takes no signals: the process's handlers run on its own threads.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "qiv-peer-tx");
      run();
    });
  } catch (const std::system_error&) {
    stopping_ = stopped_ = true;  // no thread to be had: every batch goes out in place
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return thread_.joinable();
}

void Sender::release(Batch* b) {
  std::lock_guard lk(mu_);
  free_.push_back(b);
  room_.notify_all();
}

bool Sender::send_one(udp::Socket& sock, const udp::OutPkt& p) {
  if (!busy()) return sock.send({&p, 1}) == 1;
  Batch* b = take();
  b->reset(&sock, p.len, 1);
  std::memcpy(b->buf.data(), p.data, p.len);
  b->to[0] = p.to ? *p.to : SockAddr{};
  b->local[0] = p.local ? *p.local : SockAddr{};
  b->pkts.push_back(udp::OutPkt{b->buf.data(), p.len, &b->to[0], &b->local[0], p.ecn});
  const Sent r = submit(b, true);
  if (!r.queued) release(b);
  return r.sent == 1;
}

bool Sender::busy() {
  std::lock_guard lk(mu_);
  return !queue_.empty() || draining_;
}

bool Sender::leave_to_drain() {
  std::lock_guard lk(mu_);
  if (draining_) left_ = true;
  return draining_;
}

void Sender::took_left() {
  std::lock_guard lk(mu_);
  left_ = false;
}

bool Sender::hand_drain_to_thread() {
  std::unique_lock lk(mu_);
  // Only a caller holding the endpoint's lock sends a drain's batch besides the drainer,
  // and the drainer holds it now: nobody is sending one.
  room_.wait(lk, [&] { return !sending_owed_; });
  if (ended_) {
    thread_.join();
    ended_ = false;
  }
  if (!owed_.empty() && (stopping_ || !(thread_.joinable() || start()))) return false;
  // The drain began with nothing queued and every batch since joined it: these go
  // first, in order, and every later batch queues behind them.
  for (Batch* b : owed_) queue_.push_back(b);
  owed_.clear();
  draining_ = false;
  left_ = false;
  work_.notify_one();
  return true;
}

bool Sender::end_drain_unless_left() {
  std::lock_guard lk(mu_);
  if (!owed_.empty() || left_) return false;
  draining_ = false;
  return true;
}

void Sender::send_owed() {
  std::unique_lock lk(mu_);
  while (!owed_.empty()) {
    if (sending_owed_) {
      room_.wait(lk);  // a caller short of batches is sending one of them
      continue;
    }
    send_owed_front(lk);
  }
}

bool Sender::end_drain() {
  std::lock_guard lk(mu_);
  if (!owed_.empty()) return false;
  draining_ = false;
  return true;
}

void Sender::stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopping_ = true;
    work_.notify_one();
  }
  if (thread_.joinable()) thread_.join();
  std::unique_lock lk(mu_);
  // A drainer's send under way ends before the sockets may go.
  room_.wait(lk, [&] { return !sending_owed_; });
  stopped_ = true;
  ended_ = false;  // joined above, if it had ended after a quiet spell
}

void Sender::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (!work_.wait_for(lk, QUIET_END, [&] { return !queue_.empty() || stopping_; })) {
      ended_ = true;
      return;
    }
    if (queue_.empty()) return;
    Batch* b = queue_.front();
    lk.unlock();
    // Datagrams whose protection failed go nowhere: the transport recovers their loss.
    if (!b->seal.jobs.empty() && !seal::finish(b->seal)) b->pkts.clear();
    send_all(*b);
    lk.lock();
    queue_.pop_front();
    give_back(b);
  }
}

void Sender::send_all(Batch& b) {
  std::span<const udp::OutPkt> rest(b.pkts);
  bool had_room = false;
  auto stuck_since = std::chrono::steady_clock::now();
  for (;;) {
    const size_t sent = b.sock->send(rest);
    rest = rest.subspan(sent);
    if (rest.empty()) return;
    const auto now = std::chrono::steady_clock::now();
    if (sent) stuck_since = now;
    {
      std::lock_guard lk(mu_);
      if (stopping_) return;  // the endpoint is closing: what the socket refuses is lost
    }
    // A socket that takes nothing for long is treated as one that refused for good: the
    // transport recovers the loss, and the batches behind this one are not held up.
    if (now - stuck_since >= GIVE_UP_AFTER) return;
    if (had_room) {
      // The socket had room and still refused: the kernel is out of buffers.
      ::ppoll(nullptr, 0, &NOBUFS_WAIT, nullptr);
      had_room = false;
      continue;
    }
    pollfd pfd{b.sock->fd(), POLLOUT, 0};
    had_room = ::ppoll(&pfd, 1, &ROOM_WAIT, nullptr) > 0 && (pfd.revents & POLLOUT);
  }
}

}  // namespace qiv::endpoint::tx
