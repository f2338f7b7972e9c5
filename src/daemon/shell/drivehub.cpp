/*
 * Keeps pending drive frames in a mutex-guarded map and serves them over a local stream. The
 * accept loop gives a connection its own thread, which checks the hello and then turns envelopes
 * into DriveHub calls. The client functions at the end make the matching requests from the other
 * side of the socket.
 */
#include "daemon/shell/drivehub.h"

#include <thread>

#include "daemon/local/codec.h"
#include "daemon/local/hub_client.h"

namespace qiv::drivehub {

namespace {

// The link token is a secret: compare it without an early exit on the first
// differing byte.
bool same_token(std::string_view a, std::string_view b) {
  // The loop indexes both strings by the length of a, so unequal lengths must leave here first.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // OR can only set bits in diff, so a difference is kept to the end: 'a' ^ 'c' is 0x02 and later
  // equal bytes leave it there.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

template <class S, class R>
IoResult<> send(S& stream, std::string_view kind, const R& record) {
  return codec::write_frame(stream, frame::Envelope::make(kind, rec::to_json(record)));
}

template <class R>
IoResult<R> payload_as(const frame::Envelope& env) {
  return hub::decode_reply<R>(env);
}

}  // namespace

void DriveHub::write(const DriveWriteReq& req) {
  std::lock_guard lock(mu_);
  // Frame and token are replaced together, so a token from the earlier write cannot take the new
  // frame.
  slots_.insert_or_assign({req.owner, req.shell_id}, Slot{req.frame, req.token});
}

std::optional<std::string> DriveHub::take(const DriveTakeReq& req) {
  std::lock_guard lock(mu_);
  auto it = slots_.find({req.owner, req.shell_id});
  if (it == slots_.end() || !same_token(it->second.token, req.token)) return std::nullopt;
  // The frame is moved out before the erase destroys its slot. One lock covers lookup and removal,
  // so two takers cannot both get it.
  std::string frame = std::move(it->second.frame);
  slots_.erase(it);
  return frame;
}

void DriveHub::clear(const DriveClearReq& req) {
  std::lock_guard lock(mu_);
  slots_.erase({req.owner, req.shell_id});
}

IoResult<> serve_connection(transport::LocalStream stream, DriveHub& hub) {
  if (auto hello = transport::expect_hello(stream, frame::Role::Brain); !hello) return std::unexpected(hello.error());
  for (;;) {
    auto env = codec::read_frame<frame::Envelope>(stream);
    // A failed read, a client hanging up included, counts as a normal end.
    if (!env) return {};
    if (env->kind == "drive_write") {
      auto req = payload_as<DriveWriteReq>(*env);
      if (!req) return std::unexpected(req.error());
      hub.write(*req);
    } else if (env->kind == "drive_take") {
      auto req = payload_as<DriveTakeReq>(*env);
      if (!req) return std::unexpected(req.error());
      // An empty take is still answered, because the client waits for a reply.
      if (auto r = send(stream, "drive_result", DriveResult{hub.take(*req)}); !r) return r;
    } else if (env->kind == "drive_clear") {
      auto req = payload_as<DriveClearReq>(*env);
      if (!req) return std::unexpected(req.error());
      hub.clear(*req);
    }
  }
}

IoResult<> serve_listener(transport::LocalListener& listener, std::shared_ptr<DriveHub> hub) {
  for (;;) {
    auto stream = listener.accept();
    if (!stream) return std::unexpected(stream.error());
    // The thread shares ownership of the hub, so the hub outlives this loop if need be. The
    // connection's result is dropped and does not stop the accepting.
    std::thread([conn = std::move(*stream), hub]() mutable { (void)serve_connection(std::move(conn), *hub); }).detach();
  }
}

IoResult<transport::LocalStream> dial(std::string_view socket_name) { return hub::dial(socket_name); }

IoResult<std::optional<std::string>> drive_take(std::string_view socket_name, const DriveTakeReq& req) {
  auto result = hub::exchange<DriveResult>(socket_name, "drive_take", req);
  if (!result) return std::unexpected(result.error());
  return std::move(result->frame);
}

IoResult<> drive_write(std::string_view socket_name, const DriveWriteReq& req) {
  return hub::send_only(socket_name, "drive_write", req);
}

IoResult<> drive_clear(std::string_view socket_name, const DriveClearReq& req) {
  return hub::send_only(socket_name, "drive_clear", req);
}

}  // namespace qiv::drivehub
