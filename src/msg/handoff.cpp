#include "msg/handoff.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "msg/frame.h"
#include "msg/send.h"
#include "platform/batch_scope.h"
#include "platform/file_changes.h"
#include "platform/io.h"
#include "platform/tcp.h"
#include "platform/thread_name.h"
#include "store/liveregistry.h"
#include "store/proc.h"

namespace qiv::msg {

namespace {

using Clock = std::chrono::steady_clock;

// Answered connections kept, all listeners together; past them one is closed once
// answered.
constexpr size_t kKeptAtMost = 128;
// A kept connection idle this long is closed rather than written on: its listener lets go
// of one idle for KEEP_OPEN, and a frame written on one it let go of costs a retry.
constexpr auto kIdleAtMost = KEEP_OPEN * 3 / 4;
constexpr int kEventsAtOnce = 64;
// Listeners remembered from their last look; past them all are forgotten at once.
constexpr size_t kLookedAtMost = 256;

}  // namespace

struct HandoffPipe::Impl {
  // One connection to a listener: kept between hand-offs, or carrying one.
  struct Conn {
    Fd fd;
    std::string who;  // the endpoint it goes to: root, target
    std::string key;  // the listener it goes to: who, address
    std::filesystem::path root;
    std::string target;
    LiveListener to;
    // Known to the epoll set: edge-triggered, from its first hand-off until it closes, so
    // a hand-off costs no call to arm it again. What comes while it is kept (its
    // listener letting go of it) wakes the thread once, which finds it in no hand-off.
    bool registered = false;
    // While it is listed in flying, its frame may be being written by the caller's thread
    // (kWriting), which owns it until then; an answer that came meanwhile (kWoke) is taken
    // by that thread once the write is over, with no wake-up of the pipe's. Only one
    // listed as kIdle is the pipe's thread's to take. An atomic, not mu: the write's end
    // (most often before any answer) takes no lock that the pipe's thread and every other
    // hand-off take too.
    std::atomic<uint8_t> phase{kIdle};
    Clock::time_point since;  // kept since; in flight: its answer's deadline
    // While a hand-off is in flight on it:
    std::string frame;  // written again on a fresh connection, should a kept one turn out let go
    Done done;
    bool reused = false;  // kept from before: closed without an answer means let go while idle
    ~Conn();              // out of line: one copy, not one wherever a connection goes
  };
  using ConnPtr = std::unique_ptr<Conn>;
  static constexpr uint8_t kIdle = 0, kWriting = 1, kWoke = 2;

  std::mutex mu;
  Fd ep;
  Fd wake;   // rung to end the thread
  Fd timer;  // a deadline for a thread that went to rest
  bool ending = false;
  // The thread waits with no deadline (nothing was in flight): the next hand-off sets
  // the timer, so the wait ends by that one's deadline.
  bool resting = false;
  std::vector<ConnPtr> flying;  // waiting for their answers
  std::vector<ConnPtr> kept;    // answered last at the back
  bool timer_set = false;       // the timer is set and has not rung yet
  // Each endpoint's listener as its last look found it, with the count of the registry
  // files' changes (FileChanges) taken before that look. While the count stands nothing
  // was committed to the registry: nobody registered, left or was pruned, so a connection
  // kept to that listener is still the way to it, and the message goes on it with no look
  // at the registry, the note or the process. A fresh connection is made only after a
  // full look, and a connection that fails sends every thread's next message to a full
  // look. Each thread that hands off keeps its own looks (a lock shared by all of them,
  // taken per message, had them queue on each other): a failure counts in `unlooked`,
  // which makes every thread forget what it looked at; an agent found not listening
  // drops only this thread's look at it.
  struct Looked {
    uint64_t changes;
    LiveListener listener;
  };
  struct LookedHere {
    uint64_t pipe = 0, unlooked = 0;
    std::map<std::string, Looked, std::less<>> by_who;
  };
  static inline std::atomic<uint64_t> next_id{1};
  const uint64_t id = next_id.fetch_add(1);
  std::atomic<uint64_t> unlooked{0};
  std::thread thread;

  LookedHere& looked_here() {
    thread_local LookedHere here;
    const uint64_t gen = unlooked.load(std::memory_order_acquire);
    if (here.pipe != id || here.unlooked != gen) {
      here.by_who.clear();
      here.pipe = id;
      here.unlooked = gen;
    }
    return here;
  }

  // A connection leaves the epoll set before its descriptor closes.
  void forget(Conn& c) {
    if (c.registered) (void)::epoll_ctl(ep.get(), EPOLL_CTL_DEL, c.fd.get(), nullptr);
    c.registered = false;
    c.fd.reset();
  }

  void fail(ConnPtr c) {
    forget(*c);
    unlook_everywhere();
    Done done = std::move(c->done);
    c.reset();
    if (done) done(false);
  }

  // Under mu: the connection in the epoll set, once. False when the system refuses.
  bool watch(Conn& c) {
    if (c.registered) return true;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.fd = c.fd.get();
    if (::epoll_ctl(ep.get(), EPOLL_CTL_ADD, c.fd.get(), &ev) != 0) return false;
    c.registered = true;
    return true;
  }

  // Under mu, with the connection listed in flying: the thread that waits with no
  // deadline is given this one's (see resting).
  void give_deadline(std::unique_lock<std::mutex>& l) {
    if (!std::exchange(resting, false)) return;
    // The thread waits with no deadline: the timer gives it this one, and wakes nobody
    // now (the answer itself wakes it, as a rule long before). A timer still set from an
    // earlier hand-off rings before this one's deadline: the thread wakes by it and waits
    // on to this one's, so it is left as it is.
    if (std::exchange(timer_set, true)) return;
    l.unlock();
    itimerspec at{};
    at.it_value.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(ACK_TIMEOUT).count();
    at.it_value.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(ACK_TIMEOUT % std::chrono::seconds(1)).count();
    (void)::timerfd_settime(timer.get(), 0, &at, nullptr);
  }

  // Waits for the connection's answer again (its last look found nothing to read); done(false)
  // when the pipe is ending.
  void arm(ConnPtr c) {
    std::unique_lock l(mu);
    if (ending) {
      l.unlock();
      return fail(std::move(c));
    }
    c->since = Clock::now() + ACK_TIMEOUT;
    // An answer that came while it was off the list woke nobody (the set tells only of
    // edges): told of its readiness again, once listed, the pipe's thread takes it.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.fd = c->fd.get();
    (void)::epoll_ctl(ep.get(), EPOLL_CTL_MOD, c->fd.get(), &ev);
    flying.push_back(std::move(c));
    give_deadline(l);
  }

  // Writes the frame on the connection and waits for its answer. The connection is
  // listed among those waiting before its frame goes: with the epoll set told only of
  // edges, an answer that came before it was listed would wake nobody again.
  void go(ConnPtr c) {
    Conn* const raw = c.get();
    {
      std::unique_lock l(mu);
      if (ending || !watch(*c)) {
        l.unlock();
        return fail(std::move(c));
      }
      c->phase.store(kWriting, std::memory_order_relaxed);
      c->since = Clock::now() + ACK_TIMEOUT;
      flying.push_back(std::move(c));
      give_deadline(l);
    }
    const bool written =
        tcp::write_all(raw->fd.get(), raw->frame.data(), raw->frame.size(), tcp::Clock::now() + FRAME_IO_TIMEOUT)
            .has_value();
    // Written, with no answer yet: it is let go of to the pipe's thread, which takes it as
    // its answer comes, and may be gone the moment it is let go of. Its answer (or its
    // end) came while the frame was being written (kWoke): the pipe's thread left it for
    // this one, and it is taken here, at once (ringing that thread to take it cost a second
    // wake-up of it, after the one the answer made). A failed write gives its phase up
    // under the lock too: until then nothing else takes the connection out.
    uint8_t phase = kWriting;
    if (written && raw->phase.compare_exchange_strong(phase, kIdle, std::memory_order_acq_rel)) return;
    std::unique_lock l(mu);
    raw->phase.store(kIdle, std::memory_order_relaxed);
    auto it = std::find_if(flying.begin(), flying.end(), [&](const ConnPtr& f) { return f.get() == raw; });
    if (it == flying.end()) return;  // the pipe ended meanwhile and failed it
    c = std::move(*it);
    flying.erase(it);
    l.unlock();
    if (written) {
      std::vector<ConnPtr> answered;
      answered.push_back(std::move(c));
      return settle(answered);
    }
    // A kept connection the listener let go of: once more on a fresh one.
    if (c->reused) return go_fresh(std::move(c));
    fail(std::move(c));
  }

  void go_fresh(ConnPtr c) {
    forget(*c);
    // A kept connection let go of may mean its listener ended: it is looked at again
    // before anything connects to its address (a look that spares the process check is
    // made only while a kept connection stands for it).
    if (c->reused) {
      unlook_everywhere();
      if (!proc::pid_alive(c->to.pid)) {
        forget_if_gone(c->target, c->to, c->root);
        return fail(std::move(c));
      }
    }
    c->reused = false;
    auto conn = tcp::connect(c->to.addr, CONNECT_TIMEOUT);
    if (!conn) {
      // Refused: the listener may be gone without its row; the row goes when it is.
      forget_if_gone(c->target, c->to, c->root);
      return fail(std::move(c));
    }
    c->fd = std::move(*conn);
    go(std::move(c));
  }

  // The listener of `who` from this thread's last look while the registry's files are as
  // they were.
  std::optional<LiveListener> looked_at(const std::string& who, std::optional<uint64_t> changes) {
    if (!changes) return std::nullopt;
    auto& here = looked_here();
    auto it = here.by_who.find(who);
    if (it == here.by_who.end() || it->second.changes != *changes) return std::nullopt;
    return it->second.listener;
  }

  void look(const std::string& who, std::optional<uint64_t> changes, const LiveListener& listener) {
    auto& here = looked_here();
    if (!changes) {
      here.by_who.erase(who);
      return;
    }
    if (here.by_who.size() >= kLookedAtMost) here.by_who.clear();
    here.by_who.insert_or_assign(who, Looked{*changes, listener});
  }

  void unlook(const std::string& who) { looked_here().by_who.erase(who); }

  // Every thread's look at every listener is forgotten: rare (a hand-off that failed).
  void unlook_everywhere() { unlooked.fetch_add(1, std::memory_order_acq_rel); }

  // The connection answered last to this listener, when one is kept.
  ConnPtr take_kept(const std::string& key) {
    std::lock_guard l(mu);
    for (size_t i = kept.size(); i-- > 0;)
      if (kept[i]->key == key) {
        ConnPtr out = std::move(kept[i]);
        kept.erase(kept.begin() + static_cast<long>(i));
        return out;
      }
    return nullptr;
  }

  // The listener answered, closed or reset the connections of these hand-offs: the
  // acknowledged ones are kept (all under one lock) before any is told, so a `done` that
  // hands off again finds its connection.
  void settle(std::vector<ConnPtr>& ready) {
    std::vector<Done> dones;
    for (auto& c : ready) {
      char answer[8];
      ssize_t n;
      while ((n = ::recv(c->fd.get(), answer, sizeof answer, MSG_DONTWAIT)) < 0 && errno == EINTR) {
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        arm(std::move(c));
      } else if (n == 1 && answer[0] == ACK) {
        dones.push_back(std::move(c->done));
        c->frame.clear();
        c->since = Clock::now();
        continue;  // kept below
      } else if (n <= 0 && c->reused) {
        // Closed before any answer: on a kept connection the listener let it go while idle.
        go_fresh(std::move(c));
      } else {
        fail(std::move(c));
      }
    }
    {
      std::lock_guard l(mu);
      for (auto& c : ready)
        if (c && !ending && kept.size() < kKeptAtMost) kept.push_back(std::move(c));
    }
    ready.clear();  // any not kept close here
    // The answers these hand-offs make (a reply to each message's sender) are sent
    // together once all are told: several to one peer leave in one datagram.
    BatchScope batch;
    for (auto& done : dones) done(true);
  }

  // What is late: hand-offs past their deadline, and kept connections idle so long their
  // listener lets go of them (oldest in front). The deadline of the next wait, when any.
  std::optional<Clock::time_point> take_late(std::vector<ConnPtr>& late, std::vector<ConnPtr>& idle) {
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    std::erase_if(flying, [&](ConnPtr& c) {
      // Its writer has it until the write is over (bounded by FRAME_IO_TIMEOUT).
      if (c->phase.load(std::memory_order_acquire) != kIdle) return false;
      if (c->since > now) {
        next = std::min(next.value_or(c->since), c->since);
        return false;
      }
      late.push_back(std::move(c));
      return true;
    });
    size_t old = 0;
    while (old < kept.size() && now - kept[old]->since >= kIdleAtMost) ++old;
    std::move(kept.begin(), kept.begin() + static_cast<long>(old), std::back_inserter(idle));
    kept.erase(kept.begin(), kept.begin() + static_cast<long>(old));
    return next;
  }

  void run() {
    name_this_thread("qiv-handoff");
    epoll_event events[kEventsAtOnce];
    int n = 0;
    for (;;) {
      // The counters of the wake and the timer are read before the lock: no system call
      // is made under it.
      bool rang = false;
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd != wake.get() && fd != timer.get()) continue;
        uint64_t count;
        (void)!::read(fd, &count, sizeof count);
        rang = rang || fd == timer.get();
      }
      int timeout = -1;
      bool end = false;
      std::vector<ConnPtr> ready, late, idle;
      {
        // One lock per wake: the answers the wait brought, then what is late by now.
        std::lock_guard l(mu);
        if (rang) timer_set = false;
        for (int i = 0; i < n; ++i) {
          const int fd = events[i].data.fd;
          auto it = std::find_if(flying.begin(), flying.end(), [&](const ConnPtr& c) { return c->fd.get() == fd; });
          if (it == flying.end()) continue;
          // Its writer takes it once the write is over, told by kWoke that it woke: one
          // woken before (a second edge, say its answer and then its end) is left as it is.
          uint8_t phase = kWriting;
          if ((*it)->phase.compare_exchange_strong(phase, kWoke, std::memory_order_acq_rel) || phase != kIdle) continue;
          ready.push_back(std::move(*it));
          *it = std::move(flying.back());
          flying.pop_back();
        }
        end = ending;
        if (!end) {
          const auto next = take_late(late, idle);
          resting = !next;
          if (next)
            timeout = static_cast<int>(
                std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count()));
        }
      }
      if (!ready.empty()) settle(ready);
      if (end) return;
      for (auto& c : idle) forget(*c);
      // Past ACK_TIMEOUT: closed here first, then told.
      for (auto& c : late) fail(std::move(c));
      if (!late.empty()) {
        n = 0;
        continue;
      }
      n = ::epoll_wait(ep.get(), events, kEventsAtOnce, timeout);
      if (n < 0) {
        if (errno != EINTR) return;
        n = 0;
      }
    }
  }
};

[[gnu::noinline]] HandoffPipe::Impl::Conn::~Conn() = default;

HandoffPipe::HandoffPipe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<HandoffPipe> HandoffPipe::start() {
  auto impl = std::make_unique<Impl>();
  impl->ep = Fd(::epoll_create1(EPOLL_CLOEXEC));
  impl->wake = Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  impl->timer = Fd(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!impl->ep || !impl->wake || !impl->timer) return nullptr;
  for (int fd : {impl->wake.get(), impl->timer.get()}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (::epoll_ctl(impl->ep.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return nullptr;
  }
  impl->thread = std::thread([raw = impl.get()] { raw->run(); });
  return std::unique_ptr<HandoffPipe>(new HandoffPipe(std::move(impl)));
}

HandoffPipe::~HandoffPipe() {
  {
    std::lock_guard l(impl_->mu);
    impl_->ending = true;
  }
  const uint64_t one = 1;
  (void)!::write(impl_->wake.get(), &one, sizeof one);
  impl_->thread.join();
  // The thread is gone: nothing else touches these now.
  impl_->kept.clear();
  std::vector<Impl::ConnPtr> flying = std::move(impl_->flying);
  for (auto& c : flying) impl_->fail(std::move(c));
}

void HandoffPipe::send(const std::filesystem::path& root, std::string_view target, std::string_view sender,
                       std::string_view body, std::string_view msg_id, Done done) {
  if (msg_id.size() != MSG_ID_LEN) return done(false);
  std::string who = root.string();
  who += '\n';
  who += target;
  std::string key;
  auto key_of = [&](const LiveListener& l) -> const std::string& {
    key.assign(who).append(1, '\n').append(l.address);
    return key;
  };
  // The listener of the last look while nothing was committed to the registry since, and
  // only with a connection kept to it: else a full look (the note, the process), as for
  // every first message.
  // Built once for the root a thread hands off under, not per message.
  thread_local std::pair<std::string, std::array<std::filesystem::path, 3>> registry;
  if (registry.second[0].empty() || registry.first != root.native()) registry = {root.native(), liveregistry::files(root)};
  const std::optional<uint64_t> changes = FileChanges::process().count(registry.second);
  std::optional<LiveListener> listener = impl_->looked_at(who, changes);
  Impl::ConnPtr c = listener ? impl_->take_kept(key_of(*listener)) : nullptr;
  if (!c) {
    listener = live_listener(target, root);
    if (!listener) {
      impl_->unlook(who);
      return done(false);
    }
    impl_->look(who, changes, *listener);
    c = impl_->take_kept(key_of(*listener));
  }
  if (!c) c = std::make_unique<Impl::Conn>();
  c->reused = c->fd.get() >= 0;
  // A kept connection was found by its key, which names its root, target and listener:
  // only a new one is told them.
  if (!c->reused) {
    c->key = std::move(key);
    c->who = std::move(who);
    c->root = root;
    c->target = target;
  }
  c->to = std::move(*listener);
  c->frame = frame_with_id(sender, body, msg_id);
  c->done = std::move(done);
  if (c->reused) return impl_->go(std::move(c));
  impl_->go_fresh(std::move(c));
}

}  // namespace qiv::msg
