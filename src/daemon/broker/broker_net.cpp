// The network requests: forwarded to the network host, the side-effecting ones with
// an op id through the effect journal (key (0, op id)), so a repeat does not dial,
// open or write twice. Payloads are read before the host is looked for, so a bad
// payload is reported as such on a broker without one.
#include "daemon/broker/broker.h"
#include "daemon/broker/client_drop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "daemon/local/recv_file_msg.h"
#include "net/transfer_records.h"
#include "platform/clock.h"

namespace qiv::broker {

namespace {

using R = msg::BrokerRequest;

// How long a file's first range waits for the records before it to be acknowledged (see
// NetHostOps::begin_bulk): a round trip between machines nearby, a small part of the
// 200 ms the wait spares.
constexpr std::chrono::milliseconds kBulkSettle{10};
// The longest a stream probe waits for its answer: a client never holds a probe longer.
constexpr std::chrono::milliseconds kMaxStreamProbeWait{10'000};

template <class T>
std::expected<T, std::string> decode(R kind, const Json& payload) {
  return msg::decode_request<T>(kind, payload);
}

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// The newest connection the host holds to the node `addr` names, and that node.
std::optional<uint64_t> newest_held_id(NetHostOps& net, const Json& addr, const std::string** node = nullptr) {
  auto id = addr.find("id");
  if (id == addr.end() || !id->is_string()) return std::nullopt;
  const auto& hex = id->get_ref<const std::string&>();
  if (node) *node = &hex;
  return net.newest_conn_to(hex);
}

std::optional<NetHostOps::Dialed> newest_held(NetHostOps& net, const Json& addr) {
  const std::string* node = nullptr;
  const auto newest = newest_held_id(net, addr, &node);
  if (!newest) return std::nullopt;
  return NetHostOps::Dialed{*newest, *node};
}

}  // namespace

msg::PairJoinReply pair_join_reply(const PairJoinOutcome& o) {
  using K = PairJoinOutcome::Kind;
  using C = msg::PairFailClass;
  switch (o.kind) {
    case K::Joined: return msg::PairJoinReply{true, std::nullopt, std::nullopt, o.text};
    case K::NoSeedHolder: return msg::PairJoinReply::failed(C::NoSeedHolder, std::nullopt, "no seed-holder found: " + o.text);
    case K::WrongCode:
      return msg::PairJoinReply::failed(C::WrongCode, std::nullopt, "pairing confirmation failed (wrong code?)");
    case K::RateLimited:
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

HandlerResult Broker::on_net_status(const Conn& conn) {
  msg::NetStatusReply reply{false, std::nullopt, nullptr, 0};
  if (net_)
    reply = msg::NetStatusReply{true,           net_->node_id(),     net_->own_addr(),
                                net_->conn_count(), net_->connections(), net_->pump_tick_ms(),
                                net_->relay(),      net_->endpoint_counts()};
  send_to_conn(conn, msg::envelope("net-status-reply", reply));
  return std::nullopt;
}

HandlerResult Broker::on_net_dial(const Json& payload, const Conn& conn) {
  auto req = decode<msg::NetDialReq>(R::NetDial, payload);
  if (!req) return std::unexpected(std::move(req.error()));
  if (!net_) return fail(net_.why_none(kNetDisabledBound));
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
  auto outcome = effect::run_effect(*journal_, effect::EffectKey{0, op}, effect::EffectKind::NetDial, [&]() -> IoResult<> {
    auto d = net_->dial(req->addr);
    if (!d) return std::unexpected(std::move(d.error()));
    net_->record_applied_dial(op, d->conn_id);
    return {};
  });
  if (!outcome) return std::unexpected("net-dial failed: " + outcome.error().message);
  // The journal outlives a restart; the host's memory of what the dial produced does not.
  auto conn_id = net_->applied_dial(op);
  if (!conn_id) return fail(kDialRestarted);
  auto remote = net_->conn(*conn_id);
  if (!remote) return fail(kDialedMissing);
  send_to_conn(conn, msg::envelope("net-dialed", msg::NetDialed{*conn_id, *remote, op,
                                                                *outcome == effect::EffectOutcome::Applied,
                                                                net_->conn_info(*conn_id)}));
  return std::nullopt;
}

HandlerResult Broker::on_net_dial_loopback(const Conn& conn) {
  if (!net_) return fail(net_.why_none(kNetDisabledBound));
  auto d = net_->dial_loopback();
  send_to_conn(conn,
               msg::envelope("net-dialed", msg::NetDialed{d.conn_id, d.remote_id_hex, std::nullopt, true, nullptr}));
  return std::nullopt;
}

HandlerResult Broker::on_pair_join(const Json& payload, const Conn& conn) {
  auto req = decode<msg::PairJoinReq>(R::PairJoin, payload);
  if (!req) return std::unexpected(std::move(req.error()));
  if (!net_) return fail(net_.why_none(kNetDisabledBound));
  if (req->responder_addr) {
    if (auto ok = net_->check_addr(*req->responder_addr); !ok)
      return std::unexpected("bad pair-join responder_addr: " + ok.error());
  }
  // Ceremony failures are replies, never error events.
  auto outcome = net_->pair_join(req->subnet, req->code, req->responder_addr);
  send_to_conn(conn, msg::envelope("pair-joined", pair_join_reply(outcome)));
  return std::nullopt;
}

HandlerResult Broker::on_net_stream_open(const Json& payload, const Conn& conn) {
  auto req = decode<msg::NetStreamOpenReq>(R::NetStreamOpen, payload);
  if (!req) return std::unexpected(std::move(req.error()));
  if (!net_) return fail(net_.why_none(kNetDisabled));

  if (!req->op_id) {
    auto s = net_->open_stream(req->conn_id);
    if (!s) return std::unexpected(std::move(s.error().message));
    send_to_conn(conn, msg::envelope("net-stream-opened", msg::NetStreamOpened{*s, req->conn_id, std::nullopt, true}));
    return *s;
  }

  uint64_t op = *req->op_id;
  auto outcome = effect::run_effect(*journal_, effect::EffectKey{0, op}, effect::EffectKind::NetSend, [&]() -> IoResult<> {
    auto s = net_->open_stream(req->conn_id);
    if (!s) return std::unexpected(std::move(s.error()));
    net_->record_applied_open(op, *s);
    return {};
  });
  if (!outcome) return std::unexpected("net-stream-open failed: " + outcome.error().message);
  auto stream = net_->applied_open(op);
  if (!stream) return fail(kOpenRestarted);
  send_to_conn(conn, msg::envelope("net-stream-opened",
                                   msg::NetStreamOpened{*stream, req->conn_id, op,
                                                        *outcome == effect::EffectOutcome::Applied}));
  // A replayed open names a stream some earlier connection opened (possibly another
  // client's, whose op id this one repeated): this connection's end must not finish it.
  if (*outcome != effect::EffectOutcome::Applied) return std::nullopt;
  return *stream;
}

HandlerResult Broker::on_net_stream_send(const Json& payload, const Conn& conn, DropWatch* drop) {
  auto req = decode<msg::NetStreamSendReq>(R::NetStreamSend, payload);
  if (!req) return std::unexpected(std::move(req.error()));
  auto bytes = msg::decode_data(R::NetStreamSend, req->data_b64);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!net_) return fail(net_.why_none(kNetDisabled));

  if (!req->op_id && !req->finish && drop && drop->watching(req->stream_id)) {
    size_t taken = 0;
    auto r = net_->send_unless_gone(req->stream_id, *bytes, [&] { return conn->hung_up(); }, taken);
    if (!r && r.error().kind == IoKind::Interrupted) {
      drop->hold_rest(req->stream_id, msg::net_stream_send_body(req->stream_id, std::string_view(*bytes).substr(taken), false));
      return std::nullopt;
    }
    if (!r) return std::unexpected(std::move(r.error().message));
    return std::nullopt;
  }
  if (!req->op_id) {
    // Fire and forget: success sends nothing.
    if (auto r = net_->send(req->stream_id, *bytes, req->finish); !r) return std::unexpected(std::move(r.error().message));
    return req->finish ? std::optional(req->stream_id) : std::nullopt;
  }
  uint64_t op = *req->op_id;
  auto outcome = effect::run_effect(*journal_, effect::EffectKey{0, op}, effect::EffectKind::NetSend,
                                    [&]() -> IoResult<> { return net_->send(req->stream_id, *bytes, req->finish); });
  if (!outcome) return std::unexpected("net-stream-send failed: " + outcome.error().message);
  send_to_conn(conn, msg::envelope("net-sent", msg::NetSent{req->stream_id, op,
                                                            *outcome == effect::EffectOutcome::Applied}));
  return req->finish ? std::optional(req->stream_id) : std::nullopt;
}

HandlerResult Broker::on_net_dial_send(const Json& payload, const Conn& conn) {
  auto req = decode<msg::NetDialSendReq>(R::NetDialSend, payload);
  if (!req) return std::unexpected(std::move(req.error()));
  auto bytes = msg::decode_data(R::NetDialSend, req->data_b64);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return dial_send(*req, req->addr, SharedBytes(std::move(*bytes)), conn);
}

HandlerResult Broker::on_net_dial_send_raw(std::string& body, const Conn& conn, DialSendMemo& memo) {
  auto raw = msg::read_raw_dial_send_body(body);
  if (!raw) return fail("bad net-dial-send-raw frame: its request runs past the frame's end");
  const std::string_view text = raw->request;
  const bool same_addr = !memo.prefix.empty() && text.starts_with(memo.prefix);
  // Past an address it knows, the request of the client's own shape is read from the
  // text as it lies; any other the general way.
  std::optional<msg::NetDialSendReq> quick;
  if (same_addr) quick = msg::read_dial_send_rest(text.substr(memo.prefix.size()));
  if (same_addr && !quick) memo.rest.assign("{\"addr\":null,").append(text.substr(memo.prefix.size()));
  auto req = quick ? rec::Result<msg::NetDialSendReq>(std::move(*quick))
                   : rec::from_text<msg::NetDialSendReq>(same_addr ? std::string_view(memo.rest) : text);
  if (!req) return std::unexpected(msg::bad_payload(msg::kind_of(R::NetDialSendRaw), req.error()));
  if (!req->data_b64.empty())
    return fail("bad net-dial-send-raw payload: its bytes go after the request, not in data_b64");
  // Where this request's address ends in its text, when it is written as it would be
  // written again (compact): remembered once the address has passed its check.
  std::optional<DialSendMemo> next;
  if (!same_addr)
    if (auto addr = json_compact(req->addr)) {
      std::string prefix = "{\"addr\":" + *addr + ",";
      if (text.starts_with(prefix)) next = DialSendMemo{std::move(prefix), req->addr};
    }
  // The bytes stay where they came, in the body, which the stream keeps until they are
  // acknowledged: neither moved to its front nor copied.
  const size_t at = static_cast<size_t>(raw->bytes.data() - body.data());
  auto kept = std::make_shared<const std::string>(std::move(body));
  SharedBytes bytes;
  bytes.append_shared(kept, std::string_view(*kept).substr(at));
  // The memo's address is used where it is, not copied into the request (a tree of
  // strings per message); the memo changes only after the send.
  auto r = dial_send(*req, same_addr ? memo.addr : req->addr, std::move(bytes), conn, same_addr);
  // A dial-send that went got past the address's check.
  if (!same_addr) {
    std::string room = std::move(memo.rest);
    memo = r && next ? std::move(*next) : DialSendMemo{};
    memo.rest = std::move(room);
  }
  return r;
}

HandlerResult Broker::dial_send(const msg::NetDialSendReq& request, const Json& addr, SharedBytes bytes,
                                const Conn& conn, bool addr_checked) {
  const auto* req = &request;
  if (!net_) return fail(net_.why_none(kNetDisabledBound));
  if (!addr_checked)
    if (auto ok = net_->check_addr(addr); !ok) return std::unexpected("bad net-dial-send addr: " + ok.error());

  // Only the held connection's id is needed, not its node's name.
  std::optional<uint64_t> held = req->held ? newest_held_id(*net_, addr) : std::nullopt;
  // Counted before the write: the peer's answer may be written to the client before
  // this request's, which then goes at once.
  uint64_t writes = conn->writes();
  // Subscribed before the write, so the peer's answer cannot pass it by, and let go of
  // at its end when asked, before the write, so the answer cannot end the stream first.
  // The write goes before this request's answer: the record is on its way while the
  // client wakes.
  auto open_send = [&](uint64_t conn_id) {
    return net_->open_send(conn_id, conn, req->raw_answer, req->release_at_end, bytes);
  };
  std::optional<IoResult<NetHostOps::OpenSent>> opened;
  // A held connection that closed since it was listed is no answer: one is dialled.
  if (held) {
    opened = open_send(*held);
    if (!*opened) {
      held.reset();
      opened.reset();
    }
  }
  uint64_t on = held.value_or(0);
  bool dialled_now = false;
  if (!held) {
    if (req->unanswered) net_->found_unanswered(*req->unanswered);
    auto d = net_->dial(addr);
    if (!d) return std::unexpected(std::move(d.error().message));
    // The sender has given up on this try and said so: what it asked must not arrive.
    if (req->send_by_ms && clock::wall_ms() > *req->send_by_ms) return std::unexpected(std::string(msg::kDialSendTooLate));
    on = d->conn_id;
    dialled_now = d->dialled_now;
    writes = conn->writes();
    opened = open_send(on);
    if (!*opened) return std::unexpected(std::move(opened->error().message));
  }
  const uint64_t stream = (*opened)->stream_id;
  const bool releases = (*opened)->releases;
  const IoResult<>& sent = (*opened)->sent;
  const msg::NetDialSent answer{on, stream, dialled_now, releases};
  // Held for the stream's answer, so the client wakes once for both; an error event
  // that follows takes it along.
  if (conn->inbox()) {
    send_to_conn(conn, msg::envelope("net-dial-sent", answer));
  } else if (req->hold_sent) {
    // Copied into what the connection holds: written into a buffer this thread keeps.
    thread_local std::string wire;
    wire.clear();
    append_dial_sent_frame(wire, answer.conn_id, answer.stream_id, answer.dialed_now, answer.releases_at_end);
    (void)conn->hold(wire, writes, std::chrono::steady_clock::now() + hold_sent_for_);
  } else {
    (void)conn->write(encode_dial_sent_frame(answer.conn_id, answer.stream_id, answer.dialed_now, answer.releases_at_end));
  }
  // As a send without an op id reports it: an event once the stream is known.
  if (!sent) send_error(conn, sent.error().message);
  return stream;
}

HandlerResult Broker::on_net_stream_send_file(const Json& payload, std::optional<Fd> file, const Conn& conn) {
  auto req = decode<msg::NetStreamSendFileReq>(R::NetStreamSendFile, payload);
  if (!req) return std::unexpected(std::move(req.error()));
  if (!net_) return fail(net_.why_none(kNetDisabled));
  if (!file || !*file) return fail("net-stream-send-file: no open file came with the request");
  // The client opened the file itself: the daemon reads only what its caller (of this
  // user, or root, as the socket allows) could already read.
  struct stat st {};
  if (::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail("net-stream-send-file: the descriptor is not a regular file");
  if (req->offset > UINT64_MAX - req->length)
    return std::unexpected(fmt::format("net-stream-send-file: offset {} + length {} overflows", req->offset, req->length));
  net_->begin_bulk(req->stream_id, kBulkSettle);
  // One buffer for the whole request: the head, then the bytes read in place after it.
  std::string frame;
  for (uint64_t at = req->offset, end = req->offset + req->length; at < end;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(wire::kRawChunkBytes, end - at));
    frame = wire::raw_head(req->xfer_id, at, want);
    const size_t head = frame.size();
    frame.resize(head + want);
    ssize_t n = ::pread(file->get(), frame.data() + head, want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fmt::format("net-stream-send-file: read: {}", std::system_category().message(errno)));
    if (n == 0) return std::unexpected(fmt::format("net-stream-send-file: the file ends at {}, before {}", at, end));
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

std::expected<std::pair<uint64_t, std::unique_ptr<FileReceiver>>, std::string> Broker::on_net_stream_recv_file(
    const Json& payload, std::optional<Fd> file, const Conn& conn) {
  auto req = decode<msg::NetStreamRecvFileReq>(R::NetStreamRecvFile, payload);
  if (!req) return std::unexpected(std::move(req.error()));
  auto* host = net_.get();
  if (!host) return fail(net_.why_none(kNetDisabled));
  if (!file || !*file) return fail("net-stream-recv-file: no open file came with the request");
  auto receiver = FileReceiver::start(*host, *req, std::move(*file), conn);
  if (!receiver) return std::unexpected(std::move(receiver.error()));
  return std::pair{req->stream_id, std::move(*receiver)};
}

HandlerResult Broker::on_net_streams(const Conn& conn) {
  if (!net_) return fail(net_.why_none(kNetDisabled));
  send_to_conn(conn, msg::envelope("net-streams-reply", msg::NetStreamsReply{net_->list_streams()}));
  return std::nullopt;
}

HandlerResult Broker::on_net_stream_subscribe(const Json& payload, const Conn& conn) {
  auto req = decode<msg::NetStreamSubscribeReq>(R::NetStreamSubscribe, payload);
  if (!req) return std::unexpected(std::move(req.error()));
  if (!net_) return fail(net_.why_none(kNetDisabled));
  const std::string raw_member(msg::kRawSubscribeMember);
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
  auto req = decode<msg::NetStreamReleaseReq>(R::NetStreamRelease, payload);
  if (!req) return std::unexpected(std::move(req.error()));
  if (!net_) return fail(net_.why_none(kNetDisabled));
  // After the host let go of the subscription nothing more of the stream is written to
  // this connection: the answer is the last the client hears of it.
  net_->release_stream(req->stream_id, conn);
  send_to_conn(conn, frame::Envelope::make(msg::kStreamReleased, Json{{"stream_id", req->stream_id}}));
  return req->stream_id;
}

HandlerResult Broker::on_net_stream_abandon(const Json& payload, const Conn& conn) {
  auto req = decode<msg::NetStreamAbandonReq>(R::NetStreamAbandon, payload);
  if (!req) return std::unexpected(std::move(req.error()));
  if (!net_) return fail(net_.why_none(kNetDisabled));
  if (auto r = net_->abandon_stream(req->stream_id); !r) return std::unexpected(std::move(r.error().message));
  send_to_conn(conn, frame::Envelope::make(msg::kStreamAbandoned, Json{{"stream_id", req->stream_id}}));
  return std::nullopt;
}

HandlerResult Broker::on_net_stream_withdraw(const Json& payload, const Conn& conn) {
  auto req = decode<msg::NetStreamWithdrawReq>(R::NetStreamWithdraw, payload);
  if (!req) return std::unexpected(std::move(req.error()));
  if (!net_) return fail(net_.why_none(kNetDisabled));
  auto withdrawn = net_->withdraw_stream(req->stream_id, std::chrono::milliseconds(req->waited_ms));
  if (!withdrawn) return std::unexpected(std::move(withdrawn.error().message));
  send_to_conn(conn, frame::Envelope::make(msg::kStreamWithdrawn,
                                           rec::to_json(msg::NetStreamWithdrawn{req->stream_id, *withdrawn})));
  return std::nullopt;
}

HandlerResult Broker::on_net_stream_probe(const Json& payload, const Conn& conn) {
  auto req = decode<msg::NetStreamProbeReq>(R::NetStreamProbe, payload);
  if (!req) return std::unexpected(std::move(req.error()));
  if (!net_) return fail(net_.why_none(kNetDisabled));
  // The answer comes from the host's thread: this connection reads on meanwhile.
  const auto wait = std::chrono::milliseconds(std::min<uint64_t>(req->wait_ms, kMaxStreamProbeWait.count()));
  net_->probe_stream(req->stream_id, wait, [conn](IoResult<msg::NetStreamProbed> r) {
    if (!r) send_error(conn, r.error().message);
    else send_to_conn(conn, frame::Envelope::make(msg::kStreamProbed, rec::to_json(*r)));
  });
  return std::nullopt;
}

HandlerResult Broker::on_net_presence_subscribe(const Json& payload, const Conn& conn) {
  auto req = decode<msg::NetPresenceSubscribeReq>(R::NetPresenceSubscribe, payload);
  if (!req) return std::unexpected(std::move(req.error()));
  if (!net_) return fail(net_.why_none(kNetDisabled));
  net_->subscribe_presence(conn, req->from_seq);
  return std::nullopt;
}

}  // namespace qiv::broker
