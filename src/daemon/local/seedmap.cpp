/*
 * Serves launch seeds, pings and stop requests on a local socket, and holds the client calls that
 * talk to that service. The accept loop gives each connection a detached thread, which reads
 * envelopes in turn and works on one shared, mutex-guarded map. A stop request sets a flag shared
 * by these threads and wakes the accept loop with a connection of its own; the requester's
 * connection may then be parked until the daemon releases its sockets. Most client calls go
 * through exchange(), while stop_and_wait() keeps its connection open to follow the shutdown.
 */
#include "daemon/local/seedmap.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "daemon/local/codec.h"
#include "platform/thread_name.h"

namespace qiv::seedmap {

void SeedMap::put(Seed seed) {
  std::lock_guard lock(mu_);
  // The key is copied out first because the next statement moves the seed away.
  uint32_t pid = seed.parent_pid;
  seeds_.insert_or_assign(pid, std::move(seed));
}

// Lookup and removal happen under one lock, so two claimants of the same pid cannot both receive
// the seed.
std::optional<Seed> SeedMap::take(uint32_t parent_pid) {
  std::lock_guard lock(mu_);
  auto it = seeds_.find(parent_pid);
  if (it == seeds_.end()) return std::nullopt;
  Seed seed = std::move(it->second);
  seeds_.erase(it);
  return seed;
}

std::optional<Seed> SeedMap::get(uint32_t parent_pid) {
  std::lock_guard lock(mu_);
  auto it = seeds_.find(parent_pid);
  if (it == seeds_.end()) return std::nullopt;
  return it->second;
}

void SeedMap::restore(Seed seed) {
  std::lock_guard lock(mu_);
  uint32_t pid = seed.parent_pid;
  // try_emplace leaves an existing entry alone, where put() would overwrite it: if seed A was
  // taken and B stored for the same pid meanwhile, restoring A keeps B.
  seeds_.try_emplace(pid, std::move(seed));
}

namespace {

// Writes one envelope; the client functions below send their requests with it too.
template <class S>
IoResult<> reply(S& stream, std::string_view kind, Json payload) {
  return codec::write_frame(stream, frame::Envelope::make(kind, std::move(payload)));
}

}  // namespace

// The flag is tested under the same lock that guards the list, so a stream is either in the list
// when released() empties it or sees the flag and is answered here. None can be parked after the
// last answer went out.
void StopWaiters::hold(transport::LocalStream stream) {
  {
    std::lock_guard lock(mu_);
    if (!released_) {
      held_.push_back(std::move(stream));
      return;
    }
  }
  (void)reply(stream, "stopped", nullptr);
}

void StopWaiters::released() {
  std::vector<transport::LocalStream> held;
  {
    std::lock_guard lock(mu_);
    released_ = true;
    // The list is swapped out so that the writes below run without the lock, and a slow peer does
    // not block hold().
    held.swap(held_);
  }
  for (auto& s : held) (void)reply(s, "stopped", nullptr);
}

IoResult<> serve_connection(transport::LocalStream stream, SeedMap& map, std::atomic<bool>& stop,
                            const std::string& socket_name, const std::shared_ptr<StopWaiters>& waiters) {
  if (auto hello = transport::expect_hello(stream, frame::Role::Brain); !hello) return std::unexpected(hello.error());
  for (;;) {
    auto env = codec::read_frame<frame::Envelope>(stream);
    if (!env) return {};  // the client left, or sent what is no frame: the connection ends
    if (env->kind == "seed_put") {
      auto seed = rec::from_json<Seed>(env->payload);
      if (!seed) return io_fail(IoKind::InvalidData, std::move(seed.error()));
      // The reply's copy is made before the seed is moved into the map.
      SeedResult result{*seed};
      map.put(std::move(*seed));
      if (auto r = reply(stream, "seed_result", rec::to_json(result)); !r) return r;
    } else if (env->kind == "seed_take") {
      auto req = rec::from_json<TakeReq>(env->payload);
      if (!req) return io_fail(IoKind::InvalidData, std::move(req.error()));
      SeedResult result{map.take(req->parent_pid)};
      if (auto r = reply(stream, "seed_result", rec::to_json(result)); !r) {
        // The claimant never saw it: keep the seed for its next attempt.
        if (result.seed) map.restore(std::move(*result.seed));
        return r;
      }
    } else if (env->kind == "stop") {
      if (auto r = reply(stream, "stopping", nullptr); !r) return r;
      // The flag must be set before the wake-up connection: the other way round, the loop could
      // accept it, read false and block in accept again.
      stop.store(true);
      // Wakes the accept loop, which reads the flag after every accept.
      (void)transport::connect(socket_name);
      if (waiters) waiters->hold(std::move(stream));
      return {};
    } else if (env->kind == "ping") {
      if (auto r = reply(stream, "pong", nullptr); !r) return r;
    }
  }
}

// Connection threads are detached and may outlive this call, so each shares ownership of the map,
// the stop flag and the waiters and has its own copy of the socket name.
IoResult<> serve_listener(transport::LocalListener listener, std::shared_ptr<SeedMap> map, std::string socket_name,
                          std::shared_ptr<StopWaiters> waiters) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  for (;;) {
    auto stream = listener.accept();
    if (!stream) return std::unexpected(stream.error());
    // The connection that finds the flag set is dropped unserved, whether it is the wake-up or a
    // real client.
    if (stop->load()) return {};
    std::thread([conn = std::move(*stream), map, stop, name = socket_name, waiters]() mutable {
      name_this_thread("qiv-seed-conn");
      (void)serve_connection(std::move(conn), *map, *stop, name, waiters);
    }).detach();
  }
}

IoResult<> serve(const std::string& socket_name, std::shared_ptr<SeedMap> map) {
  auto listener = transport::bind(socket_name);
  if (!listener) return std::unexpected(listener.error());
  return serve_listener(std::move(*listener), std::move(map), socket_name);
}

IoResult<transport::LocalStream> connect(std::string_view socket_name) { return transport::connect_brain(socket_name); }

namespace {

// One request on a connection of its own, and its one reply frame.
IoResult<frame::Envelope> exchange(std::string_view socket_name, std::string_view kind, Json payload,
                                   std::optional<std::chrono::milliseconds> read_limit = std::nullopt) {
  auto stream = connect(socket_name);
  if (!stream) return std::unexpected(stream.error());
  if (read_limit) {
    // Splits the limit into seconds and microseconds: 1500 ms is 1500000 us, giving tv_sec 1 and
    // tv_usec 500000. It is set after connecting and bounds each receive, not the connect.
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(*read_limit).count();
    struct timeval tv {};
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
    if (::setsockopt(stream->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
      return std::unexpected(io_error_from_errno(errno));
  }
  if (auto r = reply(*stream, kind, std::move(payload)); !r) return std::unexpected(r.error());
  return codec::read_frame<frame::Envelope>(*stream);
}

}  // namespace

IoResult<> put(std::string_view socket_name, const Seed& seed) {
  auto env = exchange(socket_name, "seed_put", rec::to_json(seed));
  if (!env) return std::unexpected(env.error());
  return {};
}

IoResult<std::optional<Seed>> take(std::string_view socket_name, uint32_t parent_pid) {
  auto env = exchange(socket_name, "seed_take", rec::to_json(TakeReq{parent_pid}));
  if (!env) return std::unexpected(env.error());
  auto result = rec::from_json<SeedResult>(env->payload);
  if (!result) return io_fail(IoKind::InvalidData, std::move(result.error()));
  return std::move(result->seed);
}

IoResult<> ping(std::string_view socket_name) {
  auto env = exchange(socket_name, "ping", nullptr);
  if (!env) return std::unexpected(env.error());
  if (env->kind != "pong") return io_fail(IoKind::InvalidData, "expected pong");
  return {};
}

IoResult<> ping(std::string_view socket_name, std::chrono::milliseconds read_limit) {
  auto env = exchange(socket_name, "ping", nullptr, read_limit);
  if (!env) return std::unexpected(env.error());
  if (env->kind != "pong") return io_fail(IoKind::InvalidData, "expected pong");
  return {};
}

// Returns at "stopping", when the daemon may still hold its sockets; stop_and_wait() is the call
// that waits for their release.
IoResult<> stop(std::string_view socket_name) {
  auto env = exchange(socket_name, "stop", nullptr);
  if (!env) return std::unexpected(env.error());
  if (env->kind != "stopping") return io_fail(IoKind::InvalidData, "expected stopping");
  return {};
}

// Follows two sources at once, the connection and a descriptor for the daemon's process, and ends
// on whichever settles the matter. The states run from unanswered to answered to released; a
// silent timeout means an error, TimedOut or Released respectively.
IoResult<std::pair<StopEnd, pid_t>> stop_and_wait(std::string_view socket_name, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  auto stream = connect(socket_name);
  if (!stream) return std::unexpected(stream.error());
  // The daemon's process, taken before the request: once it has ended its pid may be
  // another's.
  pid_t pid = 0;
  Fd process;
  if (auto cred = stream->peer(); cred && cred->pid > 0) {
    pid = cred->pid;
    // A pidfd polls readable once its process ends. If none can be opened, process stays empty and
    // the connection alone decides.
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) process = Fd(fd);
  }
  if (auto r = reply(*stream, "stop", nullptr); !r) return std::unexpected(r.error());
  auto left_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A passed deadline gives 0 rather than a negative number, which poll would take as waiting
    // without limit.
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
  };
  bool answered = false;  // "stopping" came
  bool released = false;  // "stopped" came: only the process's end is waited for
  bool open = true;       // the connection may still bring a frame
  for (;;) {
    pollfd fds[2];
    nfds_t n = 0;
    if (open) fds[n++] = {stream->fd(), POLLIN, 0};
    // The stream, if open, is at index 0 and the process, if known, is last; the checks after poll
    // rely on this order.
    if (process) fds[n++] = {process.get(), POLLIN, 0};
    if (n == 0) return std::pair{StopEnd::Exited, pid};  // nothing more can be learnt
    if (released && !open && left_ms() == 0) return std::pair{StopEnd::Released, pid};
    int ready = ::poll(fds, n, left_ms());
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(io_error_from_errno(errno));
    if (ready == 0) {
      if (released) return std::pair{StopEnd::Released, pid};
      if (!answered) return io_fail(IoKind::TimedOut, "the daemon did not answer the stop request");
      return std::pair{StopEnd::TimedOut, pid};
    }
    // Checked before the stream, so a process that has ended gives Exited even if a frame is still
    // unread.
    if (process && fds[n - 1].revents) return std::pair{StopEnd::Exited, pid};
    if (open && fds[0].revents) {
      auto env = codec::read_frame<frame::Envelope>(*stream);
      if (!env) {
        // Before "stopping", a lost connection is a failure; after it, the daemon may simply be
        // closing down.
        if (!answered) return std::unexpected(env.error());
        open = false;  // a daemon that says nothing more: its process tells
        continue;
      }
      if (!answered) {
        if (env->kind != "stopping") return io_fail(IoKind::InvalidData, "expected stopping");
        answered = true;
      } else if (env->kind == "stopped") {
        // The sockets and ports are free; the process itself ends soon after (within the
        // daemon's own exit bound), and a caller that waits for its pid to go, as a
        // service manager or a start right after does, is not kept long.
        if (!process) return std::pair{StopEnd::Released, pid};
        released = true;
        open = false;
        // The wait for the process may shorten the deadline but not extend it: with a bound of
        // 10000 ms, "stopped" at 1000 ms moves the end to 3500 ms, while at 9000 ms it stays at
        // 10000.
        deadline = std::min(deadline, std::chrono::steady_clock::now() + kProcessEndWait);
      }
    }
  }
}

}  // namespace qiv::seedmap
