// Subscribe, unsubscribe and resize: the requests that change who watches a session.

#include "daemon/broker/broker.h"

namespace qiv::broker {

namespace {

std::string no_such_session(uint64_t id) { return fmt::format("no such session {}", id); }

// A member of the payload that must be an unsigned number when present.
std::expected<std::optional<uint64_t>, std::string> number_member(const Json& payload, std::string_view name) {
  // A payload that is no object counts as one without the member, so the caller sees "absent" and
  // not an error.
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(std::string(name));
  if (it == payload.end()) return std::nullopt;
  // 7 passes, while -1, 1.5 and "7" are refused: a wrong type is reported instead of being taken
  // for a missing member.
  if (!it->is_number_unsigned()) return std::unexpected(fmt::format("bad subscribe payload: {} is not a seq or id", name));
  return it->get<uint64_t>();
}

}  // namespace

// Gives an error for a bad member or a missing network host, nullopt when the subscriber wants its
// output on its own connection, and otherwise a sink for the named stream.
std::expected<std::optional<StreamSink>, std::string> Broker::stream_sink(const Json& payload) {
  auto stream = number_member(payload, msg::kIntoStreamMember);
  if (!stream) return std::unexpected(std::move(stream.error()));
  // This tests whether the member was there, not its value: a stream id of 0 still goes on to a
  // sink. Past this point the payload is known to be an object, which the lookups below rely on.
  if (!*stream) return std::nullopt;
  if (!net_) return std::unexpected(std::string(net_.why_none(kNetDisabled)));
  const std::string base64_member(msg::kBase64Member);
  const bool base64 = payload.contains(base64_member) && payload.at(base64_member) == Json(true);
  const std::string ring_member(msg::kRingMember);
  const bool ring = payload.contains(ring_member) && payload.at(ring_member) == Json(true);
  return StreamSink{net_.shared(), **stream, std::nullopt, base64, ring};
}

HandlerResult Broker::on_session_ring(const Json& payload, const Conn& conn) {
  auto req = msg::decode_request<msg::SessionRingReq>(msg::BrokerRequest::SessionRing, payload);
  if (!req) return std::unexpected(std::move(req.error()));
  LiveRef live = session_live(req->session_id);
  if (!live) return std::unexpected(no_such_session(req->session_id));
  std::shared_ptr<ShmRingWriter> ring;
  {
    std::lock_guard lock(live->mu);
    // The ring is made on the first request and kept in the session's state, so later requests get
    // the same one. Checking and creating under the lock keeps two requests from making two rings.
    if (!live->st.shm) {
      auto made = ShmRingWriter::create(kOutputRingBytes);
      if (!made) return std::unexpected("session-ring: " + made.error().message);
      live->st.shm = std::move(*made);
    }
    // This second reference keeps the ring and its descriptor alive for the write below, which
    // runs after the lock is released.
    ring = live->st.shm;
  }
  const Frame reply =
      encode_frame(msg::envelope(msg::kSessionRingReply, msg::SessionRingReply{req->session_id, ring->capacity()}),
                   "SessionRingReply");
  (void)conn->write_with_fd(reply, ring->fd());
  return std::nullopt;
}

HandlerResult Broker::on_subscribe(const Json& payload, const Conn& conn) {
  auto req = msg::decode_request<msg::SubscribeReq>(msg::BrokerRequest::Subscribe, payload);
  if (!req) return std::unexpected(std::move(req.error()));
  LiveRef live = session_live(req->session_id);
  if (!live) return std::unexpected(no_such_session(req->session_id));
  const std::string raw_member(msg::kRawSubscribeMember);
  const bool raw = payload.is_object() && payload.contains(raw_member) && payload.at(raw_member) == Json(true);
  // Built before the lock is taken, so a bad stream member ends the request with the session
  // untouched.
  auto sink = stream_sink(payload);
  if (!sink) return std::unexpected(std::move(sink.error()));
  const std::string rejoin_member(msg::kRejoinMember);
  // A rejoin counts only together with a stream sink. Testing the sink first also ensures that the
  // payload is an object before it is searched.
  const bool rejoin = *sink && payload.contains(rejoin_member) && payload.at(rejoin_member) == Json(true);
  msg::SubscribeOutcome outcome;
  {
    std::lock_guard lock(live->mu);
    uint64_t from_seq = req->from_seq;
    // Rejoining and choosing share one hold of the lock, so nothing else that takes it can change
    // the subscribers in between.
    if (rejoin) take_rejoin(live->st, conn, from_seq, **sink);
    outcome = choose_subscription(live->st, conn, from_seq, req->intent, req->by, raw, *sink);
  }
  // The writer thread may already have sent backlog frames ahead of this reply.
  send_to_conn(conn, msg::subscribed_envelope(req->session_id, outcome));
  return req->session_id;
}

HandlerResult Broker::on_unsubscribe(const Json& payload, const Conn& conn) {
  auto req = msg::decode_request<msg::UnsubscribeReq>(msg::BrokerRequest::Unsubscribe, payload);
  if (!req) return std::unexpected(std::move(req.error()));
  LiveRef live = session_live(req->session_id);
  // An unknown session is no error here: it may have ended already, and then there is nothing left
  // to drop.
  if (!live) return std::nullopt;
  std::lock_guard lock(live->mu);
  drop_subscriber(live->st, conn);
  return std::nullopt;
}

HandlerResult Broker::on_resize(const Json& payload, const Conn& conn) {
  auto req = msg::decode_request<msg::ResizeReq>(msg::BrokerRequest::Resize, payload);
  if (!req) return std::unexpected(std::move(req.error()));
  std::shared_ptr<term::PtySurface> surface;
  LiveRef live;
  {
    std::lock_guard lock(table_->mu);
    auto it = table_->map.find(req->session_id);
    if (it == table_->map.end()) return std::unexpected(no_such_session(req->session_id));
    // Both references are copied so that the session's parts outlive the table lock, even if the
    // exit watcher removes the entry meanwhile.
    surface = it->second.surface;
    live = it->second.live;
  }
  {
    std::lock_guard lock(live->mu);
    if (!live->st.controller || live->st.controller->conn != conn)
      return std::unexpected(std::string("resize is controller-exclusive: only the interactive controller may resize"));
  }
  // The terminal is resized first and the new size is recorded after it, so a failed resize leaves
  // the recorded size as it was.
  if (auto r = surface->resize(term::pty_size(req->rows, req->cols)); !r)
    return std::unexpected("resize failed: " + r.error().display());
  std::lock_guard lock(live->mu);
  apply_resize(live->st, req->rows, req->cols);
  return std::nullopt;
}

}  // namespace qiv::broker
