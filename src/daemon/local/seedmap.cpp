#include "daemon/local/seedmap.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <thread>

#include "daemon/local/codec.h"

namespace qiv::seedmap {

void SeedMap::put(Seed seed) {
  std::lock_guard lock(mu_);
  uint32_t pid = seed.parent_pid;
  seeds_.insert_or_assign(pid, std::move(seed));
}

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
  seeds_.try_emplace(pid, std::move(seed));
}

namespace {

template <class S>
IoResult<> reply(S& stream, std::string_view kind, Json payload) {
  return codec::write_frame(stream, frame::Envelope::make(kind, std::move(payload)));
}

}  // namespace

IoResult<> serve_connection(transport::LocalStream stream, SeedMap& map, std::atomic<bool>& stop,
                            const std::string& socket_name) {
  if (auto hello = transport::expect_hello(stream, frame::Role::Brain); !hello) return std::unexpected(hello.error());
  for (;;) {
    auto env = codec::read_frame<frame::Envelope>(stream);
    if (!env) return {};  // the client left, or sent what is no frame: the connection ends
    if (env->kind == "seed_put") {
      auto seed = rec::from_json<Seed>(env->payload);
      if (!seed) return io_fail(IoKind::InvalidData, std::move(seed.error()));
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
      stop.store(true);
      // Wakes the accept loop, which reads the flag after every accept.
      (void)transport::connect(socket_name);
      return {};
    } else if (env->kind == "ping") {
      if (auto r = reply(stream, "pong", nullptr); !r) return r;
    }
  }
}

IoResult<> serve_listener(transport::LocalListener listener, std::shared_ptr<SeedMap> map, std::string socket_name) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  for (;;) {
    auto stream = listener.accept();
    if (!stream) return std::unexpected(stream.error());
    if (stop->load()) return {};
    std::thread([conn = std::move(*stream), map, stop, name = socket_name]() mutable {
      (void)serve_connection(std::move(conn), *map, *stop, name);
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

IoResult<> stop(std::string_view socket_name) {
  auto env = exchange(socket_name, "stop", nullptr);
  if (!env) return std::unexpected(env.error());
  if (env->kind != "stopping") return io_fail(IoKind::InvalidData, "expected stopping");
  return {};
}

}  // namespace qiv::seedmap
