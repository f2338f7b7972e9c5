/*
 * Relays bytes between the two ends of a tunnel through a pair of in-memory inboxes, and wraps
 * that in a socket server and its clients. A caller first ensures a tunnel or resolves its end to
 * a stream id; sends and receives then go by that id alone, without the token. Connection threads
 * share one TunnelHub, whose mutex is held for the whole of each public operation. Bytes travel as
 * base64 inside the envelopes and are raw in the inboxes.
 */
#include "daemon/shell/hub_tunnel.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "daemon/local/codec.h"
#include "daemon/local/hub_client.h"
#include "platform/base64.h"

namespace qiv::tunnelhub {

namespace {

// A link token is a secret: no early exit on the first differing byte.
bool same_token(std::string_view a, std::string_view b) {
  // Equal length is what makes b[i] valid in the loop below.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences pile up in diff through OR, so the loop runs its full length whether the first or
  // the last byte differs.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

template <class R>
IoResult<> reply(transport::LocalStream& stream, std::string_view kind, const R& record) {
  return codec::write_frame(stream, frame::Envelope::make(kind, rec::to_json(record)));
}

}  // namespace

std::pair<uint64_t, uint64_t> TunnelHub::ensure(const TunnelEnsureReq& req) {
  std::lock_guard lock(mu_);
  Key key{req.owner, req.shell_id};
  auto it = tunnels_.find(key);
  // Ensuring again under the same token returns the same ids and leaves the buffered bytes alone,
  // so both sides may call this in either order.
  if (it != tunnels_.end() && same_token(it->second.token, req.token))
    return {it->second.owner_stream, it->second.shell_stream};
  Tunnel t;
  t.token = req.token;
  // Ids come from one counter that starts at 1: the first tunnel gets 1 and 2, and a relink under
  // a new token gets 3 and 4. Stream 1 then names nothing, so a late holder of it cannot reach the
  // new tunnel.
  t.owner_stream = next_id_++;
  t.shell_stream = next_id_++;
  auto ids = std::pair{t.owner_stream, t.shell_stream};
  // This overwrites the old tunnel with its inboxes, which is how a relink drops undelivered
  // bytes.
  tunnels_.insert_or_assign(std::move(key), std::move(t));
  return ids;
}

std::optional<uint64_t> TunnelHub::resolve(const TunnelResolveReq& req) {
  std::lock_guard lock(mu_);
  auto it = tunnels_.find({req.owner, req.shell_id});
  // An unknown shell and a wrong token give the same empty answer.
  if (it == tunnels_.end() || !same_token(it->second.token, req.token)) return std::nullopt;
  return req.end == TunnelEnd::Owner ? it->second.owner_stream : it->second.shell_stream;
}

// Scans the tunnels, as the map is keyed by owner and shell id and not by stream. The caller must
// hold mu_, both for the scan and for as long as it uses the pointer, since clear or a relink
// under another thread would invalidate it.
std::pair<TunnelHub::Tunnel*, bool> TunnelHub::by_stream(uint64_t stream_id) {
  for (auto& [key, t] : tunnels_) {
    if (t.owner_stream == stream_id) return {&t, true};
    if (t.shell_stream == stream_id) return {&t, false};
  }
  return {nullptr, false};
}

void TunnelHub::send(uint64_t stream_id, std::string_view bytes, bool finish) {
  std::lock_guard lock(mu_);
  auto [t, owner_end] = by_stream(stream_id);
  if (!t) return;
  // Bytes land in the opposite end's inbox: what is sent on owner stream 1 goes to shell_inbox and
  // comes out of recv(2).
  Inbox& peer = owner_end ? t->shell_inbox : t->owner_inbox;
  // Finish is final for a direction; later bytes are dropped.
  if (peer.finished) return;
  // The min keeps the unsigned subtraction from wrapping. With 67108860 bytes waiting under the
  // 67108864 cap, room is 4, so a 10-byte send keeps its first 4 bytes.
  size_t room = kTunnelBufferCap - std::min(kTunnelBufferCap, peer.bytes.size());
  peer.bytes.append(bytes.substr(0, room));
  // The flag is set even when the bytes were cut or empty, so the receiver still learns of the
  // end.
  if (finish) peer.finished = true;
}

Received TunnelHub::recv(uint64_t stream_id) {
  std::lock_guard lock(mu_);
  auto [t, owner_end] = by_stream(stream_id);
  // Reporting an unknown id as finished lets a polling receiver stop once its tunnel is cleared or
  // replaced.
  if (!t) return Received{{}, true};
  Inbox& mine = owner_end ? t->owner_inbox : t->shell_inbox;
  // The last bytes and the finished flag can arrive together, so a receiver must use the bytes
  // before acting on the flag. The flag stays set for later calls.
  Received r{std::move(mine.bytes), mine.finished};
  // A moved-from string has unspecified content; clearing it makes sure nothing is delivered
  // twice.
  mine.bytes.clear();
  return r;
}

void TunnelHub::clear(const TunnelClearReq& req) {
  std::lock_guard lock(mu_);
  tunnels_.erase({req.owner, req.shell_id});
}

IoResult<> serve_connection(transport::LocalStream stream, TunnelHub& hub) {
  if (auto hello = transport::expect_hello(stream, frame::Role::Brain); !hello) return std::unexpected(hello.error());
  for (;;) {
    auto env = codec::read_frame<frame::Envelope>(stream);
    // A read error is taken as the client leaving, so it ends the connection without an error.
    if (!env) return {};
    const std::string& kind = env->kind;
    if (kind == "tunnel_ensure") {
      auto req = hub::decode_reply<TunnelEnsureReq>(*env);
      if (!req) return std::unexpected(req.error());
      auto [a, b] = hub.ensure(*req);
      if (auto r = reply(stream, "tunnel_ensured", TunnelEnsured{std::vector<uint64_t>{a, b}, std::nullopt}); !r)
        return r;
    } else if (kind == "tunnel_resolve") {
      auto req = hub::decode_reply<TunnelResolveReq>(*env);
      if (!req) return std::unexpected(req.error());
      if (auto r = reply(stream, "tunnel_result", TunnelResult{hub.resolve(*req)}); !r) return r;
    } else if (kind == "tunnel_send") {
      auto req = hub::decode_reply<TunnelSendReq>(*env);
      if (!req) return std::unexpected(req.error());
      // Decoding comes before the hub is touched, so bad base64 ends the connection with nothing
      // appended.
      auto bytes = base64::decode(req->data_b64);
      if (!bytes) return io_fail(IoKind::InvalidData, bytes.error());
      hub.send(req->stream_id, *bytes, req->finish);
    } else if (kind == "tunnel_recv") {
      auto req = hub::decode_reply<TunnelRecvReq>(*env);
      if (!req) return std::unexpected(req.error());
      Received got = hub.recv(req->stream_id);
      if (auto r = reply(stream, "tunnel_recv_result", TunnelRecvResult{base64::encode(got.bytes), got.finished}); !r)
        return r;
    } else if (kind == "tunnel_clear") {
      auto req = hub::decode_reply<TunnelClearReq>(*env);
      if (!req) return std::unexpected(req.error());
      hub.clear(*req);
    }
  }
}

IoResult<> serve_listener(transport::LocalListener& listener, std::shared_ptr<TunnelHub> hub) {
  for (;;) {
    auto stream = listener.accept();
    if (!stream) return std::unexpected(stream.error());
    // The closure is mutable because conn is moved out of it into serve_connection. The shared
    // pointer keeps the hub alive for detached threads after the loop returns.
    std::thread([conn = std::move(*stream), hub]() mutable { (void)serve_connection(std::move(conn), *hub); }).detach();
  }
}

IoResult<transport::LocalStream> dial(std::string_view socket_name) { return hub::dial(socket_name); }

IoResult<EnsureOutcome> tunnel_ensure(std::string_view socket_name, std::string_view owner, std::string_view shell_id,
                                      std::string_view token) {
  auto got = hub::exchange<TunnelEnsured>(
      socket_name, "tunnel_ensure", TunnelEnsureReq{std::string(owner), std::string(shell_id), std::string(token)});
  if (!got) return std::unexpected(got.error());
  if (got->streams) {
    // The record reads streams as a list of whatever length, so the size must be checked before
    // the two elements are indexed.
    if (got->streams->size() != 2)
      return io_fail(IoKind::InvalidData,
                     fmt::format("invalid length {}, expected a tuple of size 2", got->streams->size()));
    return EnsureOutcome{std::pair{(*got->streams)[0], (*got->streams)[1]}};
  }
  // A refusal from the hub is a successful exchange carrying text; the error side of the result is
  // kept for transport and decoding failures.
  if (got->error) return EnsureOutcome{*got->error};
  return EnsureOutcome{std::string("tunnel ensure: empty reply")};
}

IoResult<std::optional<uint64_t>> tunnel_resolve(std::string_view socket_name, std::string_view owner,
                                                 std::string_view shell_id, TunnelEnd end, std::string_view token) {
  auto got = hub::exchange<TunnelResult>(
      socket_name, "tunnel_resolve",
      TunnelResolveReq{std::string(owner), std::string(shell_id), end, std::string(token)});
  if (!got) return std::unexpected(got.error());
  // An empty value means the hub found no tunnel for this token, which is not an error.
  return got->stream_id;
}

IoResult<> tunnel_send(std::string_view socket_name, uint64_t stream_id, std::string_view bytes, bool finish) {
  // No reply is read, so success here does not tell whether the stream exists or whether the bytes
  // were cut at the cap.
  return hub::send_only(socket_name, "tunnel_send", TunnelSendReq{stream_id, base64::encode(bytes), finish});
}

IoResult<Received> tunnel_recv(std::string_view socket_name, uint64_t stream_id) {
  auto got = hub::exchange<TunnelRecvResult>(socket_name, "tunnel_recv", TunnelRecvReq{stream_id});
  if (!got) return std::unexpected(got.error());
  auto bytes = base64::decode(got->data_b64);
  if (!bytes) return io_fail(IoKind::InvalidData, bytes.error());
  return Received{std::move(*bytes), got->finished};
}

IoResult<> tunnel_clear(std::string_view socket_name, std::string_view owner, std::string_view shell_id) {
  return hub::send_only(socket_name, "tunnel_clear", TunnelClearReq{std::string(owner), std::string(shell_id)});
}

}  // namespace qiv::tunnelhub
