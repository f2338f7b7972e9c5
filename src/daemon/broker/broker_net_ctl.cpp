// The network requests that run once per connection, transfer or question: status,
// dials, pairing joins, files, subscriptions, a stream's release, abandon, withdraw and
// probe (see broker_net.cpp for the common rules and the per-message requests).
#include "daemon/broker/broker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "daemon/local/recv_file_msg.h"
#include "net/transfer_records.h"

namespace qiv::broker {

namespace {

using R = msg::BrokerRequest;

// How long a file's first range waits for the records before it to be acknowledged (see
// NetHostOps::begin_bulk): a round trip between machines nearby, a small part of the
// 200 ms the wait spares.
constexpr std::chrono::milliseconds kBulkSettle{10};
// The longest a stream probe waits for its answer: a client never holds a probe longer.
constexpr std::chrono::milliseconds kMaxStreamProbeWait{10'000};

// The node text is read through a pointer that newest_held_id sets, so it is used only once an id
// has come back; the result carries its own copy. No held connection gives nullopt, which sends
// on_net_dial on to a real dial.
std::optional<NetHostOps::Dialed> newest_held(NetHostOps& net, const Json& addr) {
  const std::string* node = nullptr;
  const auto newest = newest_held_id(net, addr, &node);
  if (!newest) return std::nullopt;
  return NetHostOps::Dialed{*newest, *node};
}

}  // namespace


// Turns each ceremony outcome into the one reply on_pair_join sends: success carries only the
// outcome's text, a failure carries a class, an optional retry delay and a message. The switch has
// no default, and Other leaves it for the shared return at the end, where the outcome's own text
// is the message.
msg::PairJoinReply pair_join_reply(const PairJoinOutcome& o) {
  using K = PairJoinOutcome::Kind;
  using C = msg::PairFailClass;
  switch (o.kind) {
    case K::Joined: return msg::PairJoinReply{true, std::nullopt, std::nullopt, o.text};
    case K::NoSeedHolder: return msg::PairJoinReply::failed(C::NoSeedHolder, std::nullopt, "no seed-holder found: " + o.text);
    case K::WrongCode:
      return msg::PairJoinReply::failed(C::WrongCode, std::nullopt, "pairing confirmation failed (wrong code?)");
    case K::RateLimited:
      // Both branches report the same class; only the delay and the wording differ. With 30
      // seconds known the reply carries 30 and says "retry in 30s", without a number it says the
      // responder is busy.
      if (o.retry_after_secs)
        return msg::PairJoinReply::failed(C::RateLimited, o.retry_after_secs,
                                          fmt::format("rate-limited — retry in {}s", *o.retry_after_secs));
      return msg::PairJoinReply::failed(C::RateLimited, std::nullopt, "responder busy with another ceremony");
    case K::UnknownSubnet:
      return msg::PairJoinReply::failed(C::UnknownSubnet, std::nullopt,
                                        fmt::format("responder holds no subnet '{}'", o.text));
    case K::ClockSkew:
      return msg::PairJoinReply::failed(C::ClockSkew, std::nullopt, "TOTP step rejected — check this machine's clock");
    case K::Other: break;
  }
  return msg::PairJoinReply::failed(C::Other, std::nullopt, o.text);
}

// Unlike the other requests here, this one answers without a network host too: the reply then
// starts with false, so a client can ask whether the network runs without getting an error.
HandlerResult Broker::on_net_status(const Conn& conn) {
  msg::NetStatusReply reply{false, std::nullopt, nullptr, 0};
  if (net_)
    reply = msg::NetStatusReply{true,           net_->node_id(),     net_->own_addr(),
                                net_->conn_count(), net_->connections(), net_->pump_tick_ms(),
                                net_->relay(),      net_->endpoint_counts(), net_->key_elsewhere(),
                                net_->peer_key_twice()};
  send_to_conn(conn, msg::envelope("net-status-reply", reply));
  return std::nullopt;
}

// Two roads lead to "net-dialed". Without an op_id the dial runs directly and a repeated request
// may dial again; with one it goes through the effect journal, so that a retry under the same
// op_id is answered from the earlier dial.
HandlerResult Broker::on_net_dial(const Json& payload, const Conn& conn) {
  auto req = msg::decode_request<msg::NetDialReq>(R::NetDial, payload);
  if (!req) return std::unexpected(std::move(req.error()));
  if (!net_) return std::unexpected<std::string>(net_.why_none(kNetDisabledBound));
  // Checked ahead of both roads, so a bad address is refused before a held connection is looked up
  // or the journal gets an entry.
  if (auto ok = net_->check_addr(req->addr); !ok) return std::unexpected("bad net-dial addr: " + ok.error());

  if (!req->op_id) {
    if (req->held) {
      // applied_now false: this request made no connection.
      if (auto held = newest_held(*net_, req->addr)) {
        send_to_conn(conn, msg::envelope("net-dialed", msg::NetDialed{held->conn_id, held->remote_id_hex, std::nullopt,
                                                                      false, net_->conn_info(held->conn_id)}));
        return std::nullopt;
      }
    }
    // Reached only when no held connection was returned above. The host is told first and dials
    // second, so the report is already in when it handles the new dial.
    if (req->unanswered) net_->found_unanswered(*req->unanswered);
    auto d = net_->dial(req->addr);
    if (!d) return std::unexpected(std::move(d.error().message));
    // A held dial says whether it found a connection (one may have come meanwhile).
    const bool made = !req->held || d->dialled_now;
    send_to_conn(conn, msg::envelope("net-dialed", msg::NetDialed{d->conn_id, d->remote_id_hex, std::nullopt, made,
                                                                  net_->conn_info(d->conn_id)}));
    return std::nullopt;
  }

  uint64_t op = *req->op_id;
  // The key is scope 0 plus the client's op_id. The connection id is recorded inside the effect,
  // because the lookup after it finds the dial by op_id alone, whether this request made it or an
  // earlier one did.
  auto outcome = effect::run_effect(*journal_, effect::EffectKey{0, op}, effect::EffectKind::NetDial, [&]() -> IoResult<> {
    auto d = net_->dial(req->addr);
    if (!d) return std::unexpected(std::move(d.error()));
    net_->record_applied_dial(op, d->conn_id);
    return {};
  });
  if (!outcome) return std::unexpected("net-dial failed: " + outcome.error().message);
  // The journal outlives a restart; the host's memory of what the dial produced does not.
  auto conn_id = net_->applied_dial(op);
  // The effect counts as done but its connection id is no longer known. The client gets an error
  // rather than a second dial under an op_id that was already spent.
  if (!conn_id) return std::unexpected<std::string>(kDialRestarted);
  // An id on record does not mean the connection still exists, so the host is asked again for its
  // remote end; a connection gone since then is answered with an error of its own.
  auto remote = net_->conn(*conn_id);
  if (!remote) return std::unexpected<std::string>(kDialedMissing);
  send_to_conn(conn, msg::envelope("net-dialed", msg::NetDialed{*conn_id, *remote, op,
                                                                *outcome == effect::EffectOutcome::Applied,
                                                                net_->conn_info(*conn_id)}));
  return std::nullopt;
}

// There is no address to check and no failure to pass on, so the reply always says that a
// connection was made, and it carries no connection info.
HandlerResult Broker::on_net_dial_loopback(const Conn& conn) {
  if (!net_) return std::unexpected<std::string>(net_.why_none(kNetDisabledBound));
  auto d = net_->dial_loopback();
  send_to_conn(conn,
               msg::envelope("net-dialed", msg::NetDialed{d.conn_id, d.remote_id_hex, std::nullopt, true, nullptr}));
  return std::nullopt;
}

HandlerResult Broker::on_pair_join(const Json& payload, const Conn& conn) {
  auto req = msg::decode_request<msg::PairJoinReq>(R::PairJoin, payload);
  if (!req) return std::unexpected(std::move(req.error()));
  if (!net_) return std::unexpected<std::string>(net_.why_none(kNetDisabledBound));
  // The address is optional. When it is absent, pair_join receives the empty optional and has to
  // find a responder itself; when present, it must pass the same check as a dial's address.
  if (req->responder_addr) {
    if (auto ok = net_->check_addr(*req->responder_addr); !ok)
      return std::unexpected("bad pair-join responder_addr: " + ok.error());
  }
  // Ceremony failures are replies, never error events.
  auto outcome = net_->pair_join(req->subnet, req->code, req->responder_addr);
  send_to_conn(conn, msg::envelope("pair-joined", pair_join_reply(outcome)));
  return std::nullopt;
}

// Sends the range [offset, offset + length) of the file as raw frames on the stream and answers
// once, at the end. An error part way leaves the earlier frames sent, and the client then gets the
// error instead of "net-sent".
HandlerResult Broker::on_net_stream_send_file(const Json& payload, std::optional<Fd> file, const Conn& conn) {
  auto req = msg::decode_request<msg::NetStreamSendFileReq>(R::NetStreamSendFile, payload);
  if (!req) return std::unexpected(std::move(req.error()));
  if (!net_) return std::unexpected<std::string>(net_.why_none(kNetDisabled));
  if (!file || !*file) return std::unexpected<std::string>("net-stream-send-file: no open file came with the request");
  // The client opened the file itself: the daemon reads only what its caller (of this
  // user, or root, as the socket allows) could already read.
  struct stat st {};
  // The loop below reads at explicit offsets with pread, which a pipe or a socket cannot do, and
  // expects a file with an end.
  if (::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected<std::string>("net-stream-send-file: the descriptor is not a regular file");
  // The sum is the loop's end and must not wrap. With offset UINT64_MAX - 10 and length 20 it
  // would come out as 9, the loop would not run at all, and the client would be told that
  // everything was sent.
  if (req->offset > UINT64_MAX - req->length)
    return std::unexpected(fmt::format("net-stream-send-file: offset {} + length {} overflows", req->offset, req->length));
  net_->begin_bulk(req->stream_id, kBulkSettle);
  // One buffer for the whole request: the head, then the bytes read in place after it.
  std::string frame;
  // The position moves only by what was really read and sent, at the foot of the loop. A length of
  // 0 sends no frame and still gets its answer.
  for (uint64_t at = req->offset, end = req->offset + req->length; at < end;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(wire::kRawChunkBytes, end - at));
    frame = wire::raw_head(req->xfer_id, at, want);
    const size_t head = frame.size();
    // The buffer grows by the wanted bytes behind the head, so pread can write straight into the
    // frame without a second copy.
    frame.resize(head + want);
    ssize_t n = ::pread(file->get(), frame.data() + head, want, static_cast<off_t>(at));
    // A signal cut the read off before any byte came. The position has not moved, so the next pass
    // builds the same head and reads the same range again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fmt::format("net-stream-send-file: read: {}", std::system_category().message(errno)));
    // The file is shorter than the range asked for, perhaps cut since the client measured it.
    // Without this return the position would stand still and the loop would never end.
    if (n == 0) return std::unexpected(fmt::format("net-stream-send-file: the file ends at {}, before {}", at, end));
    // The head already written names the full wanted length, so it has to be rebuilt. If 1000
    // bytes were wanted and 600 came, the new frame names and holds 600, and the next pass starts
    // 600 further on.
    if (static_cast<size_t>(n) < want) {  // a short read: the head names what came
      std::string shorter = wire::raw_head(req->xfer_id, at, static_cast<uint64_t>(n));
      shorter.append(frame, head, static_cast<size_t>(n));
      frame = std::move(shorter);
    }
    if (auto r = net_->send(req->stream_id, frame, false); !r)
      return std::unexpected("net-stream-send-file failed: " + r.error().message);
    at += static_cast<uint64_t>(n);
  }
  send_to_conn(conn, msg::envelope("net-sent", msg::NetSent{req->stream_id, req->op_id, true}));
  return std::nullopt;
}

// Only sets the transfer up. The open file moves into the receiver, and the caller gets the stream
// id together with sole ownership of the receiver; this function sends no reply of its own.
std::expected<std::pair<uint64_t, std::unique_ptr<FileReceiver>>, std::string> Broker::on_net_stream_recv_file(
    const Json& payload, std::optional<Fd> file, const Conn& conn) {
  auto req = msg::decode_request<msg::NetStreamRecvFileReq>(R::NetStreamRecvFile, payload);
  if (!req) return std::unexpected(std::move(req.error()));
  auto* host = net_.get();
  if (!host) return std::unexpected<std::string>(net_.why_none(kNetDisabled));
  if (!file || !*file) return std::unexpected<std::string>("net-stream-recv-file: no open file came with the request");
  auto receiver = FileReceiver::start(*host, *req, std::move(*file), conn);
  if (!receiver) return std::unexpected(std::move(receiver.error()));
  return std::pair{req->stream_id, std::move(*receiver)};
}

HandlerResult Broker::on_net_streams(const Conn& conn) {
  if (!net_) return std::unexpected<std::string>(net_.why_none(kNetDisabled));
  send_to_conn(conn, msg::envelope("net-streams-reply", msg::NetStreamsReply{net_->list_streams()}));
  return std::nullopt;
}

// Sends no acknowledgement itself: on success it gives the stream id back to its caller, and only
// errors become text here.
HandlerResult Broker::on_net_stream_subscribe(const Json& payload, const Conn& conn) {
  auto req = msg::decode_request<msg::NetStreamSubscribeReq>(R::NetStreamSubscribe, payload);
  if (!req) return std::unexpected(std::move(req.error()));
  if (!net_) return std::unexpected<std::string>(net_.why_none(kNetDisabled));
  const std::string raw_member(msg::kRawSubscribeMember);
  // The raw flag is read from the payload itself, not from the decoded request. Only a JSON true
  // selects raw delivery; a missing member, a number or the string "true" means the ordinary kind.
  const bool raw = payload.is_object() && payload.contains(raw_member) && payload.at(raw_member) == Json(true);
  auto subscribed = raw ? net_->subscribe_stream_raw(req->stream_id, conn, req->from_seq)
                             : net_->subscribe_stream(req->stream_id, conn, req->from_seq);
  if (auto r = subscribed; !r)
    return std::unexpected(std::move(r.error().message));
  // A raw subscriber reads bulk bytes (a file, a feed): more of them may wait for it.
  if (raw) conn->widen_send_buffer();
  return req->stream_id;
}

HandlerResult Broker::on_net_stream_release(const Json& payload, const Conn& conn) {
  auto req = msg::decode_request<msg::NetStreamReleaseReq>(R::NetStreamRelease, payload);
  if (!req) return std::unexpected(std::move(req.error()));
  if (!net_) return std::unexpected<std::string>(net_.why_none(kNetDisabled));
  // After the host let go of the subscription nothing more of the stream is written to
  // this connection: the answer is the last the client hears of it.
  net_->release_stream(req->stream_id, conn);
  send_to_conn(conn, frame::Envelope::make(msg::kStreamReleased, Json{{"stream_id", req->stream_id}}));
  return req->stream_id;
}

HandlerResult Broker::on_net_stream_abandon(const Json& payload, const Conn& conn) {
  auto req = msg::decode_request<msg::NetStreamAbandonReq>(R::NetStreamAbandon, payload);
  if (!req) return std::unexpected(std::move(req.error()));
  if (!net_) return std::unexpected<std::string>(net_.why_none(kNetDisabled));
  // No connection is passed along, unlike in a release: this acts on the stream itself, not on one
  // client's subscription, and it can fail.
  if (auto r = net_->abandon_stream(req->stream_id); !r) return std::unexpected(std::move(r.error().message));
  send_to_conn(conn, frame::Envelope::make(msg::kStreamAbandoned, Json{{"stream_id", req->stream_id}}));
  return std::nullopt;
}

HandlerResult Broker::on_net_stream_withdraw(const Json& payload, const Conn& conn) {
  auto req = msg::decode_request<msg::NetStreamWithdrawReq>(R::NetStreamWithdraw, payload);
  if (!req) return std::unexpected(std::move(req.error()));
  if (!net_) return std::unexpected<std::string>(net_.why_none(kNetDisabled));
  // There are three results: an error, success with an empty optional, and success with a value.
  // The last two both get a reply, whose flag tells them apart, so finding nothing to withdraw is
  // not an error.
  auto withdrawn = net_->withdraw_stream(req->stream_id, std::chrono::milliseconds(req->waited_ms));
  if (!withdrawn) return std::unexpected(std::move(withdrawn.error().message));
  send_to_conn(conn, frame::Envelope::make(msg::kStreamWithdrawn, rec::to_json(msg::NetStreamWithdrawn{
                                                                      req->stream_id, withdrawn->has_value(), *withdrawn})));
  return std::nullopt;
}

HandlerResult Broker::on_net_stream_probe(const Json& payload, const Conn& conn) {
  auto req = msg::decode_request<msg::NetStreamProbeReq>(R::NetStreamProbe, payload);
  if (!req) return std::unexpected(std::move(req.error()));
  if (!net_) return std::unexpected<std::string>(net_.why_none(kNetDisabled));
  // The answer comes from the host's thread: this connection reads on meanwhile.
  const auto wait = std::chrono::milliseconds(std::min<uint64_t>(req->wait_ms, kMaxStreamProbeWait.count()));
  // The callback keeps its own copy of conn, since the reference ends with this handler, which
  // returns before the answer is there. For the same reason it must send errors itself. A wait_ms
  // of 60000 is cut to 10000 here.
  net_->probe_stream(req->stream_id, wait, [conn](IoResult<msg::NetStreamProbed> r) {
    if (!r) send_error(conn, r.error().message);
    else send_to_conn(conn, frame::Envelope::make(msg::kStreamProbed, rec::to_json(*r)));
  });
  return std::nullopt;
}

HandlerResult Broker::on_net_presence_subscribe(const Json& payload, const Conn& conn) {
  auto req = msg::decode_request<msg::NetPresenceSubscribeReq>(R::NetPresenceSubscribe, payload);
  if (!req) return std::unexpected(std::move(req.error()));
  if (!net_) return std::unexpected<std::string>(net_.why_none(kNetDisabled));
  // Nothing is returned by the host and no reply is sent from here, so a client sees an error only
  // for a bad payload or a missing network host.
  net_->subscribe_presence(conn, req->from_seq);
  return std::nullopt;
}

}  // namespace qiv::broker
