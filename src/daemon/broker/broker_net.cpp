// The network requests: forwarded to the network host, the side-effecting ones with
// an op id through the effect journal (key (0, op id)), so a repeat does not dial,
// open or write twice. Payloads are read before the host is looked for, so a bad
// payload is reported as such on a broker without one.
//
// Here the requests every message and keystroke between nodes runs (a dial-send, a
// stream's open and its sends); the others, once per connection, transfer or question,
// are in broker_net_ctl.cpp.
#include "daemon/broker/broker.h"
#include "daemon/broker/client_drop.h"

#include <fmt/format.h>

#include "platform/clock.h"

namespace qiv::broker {

namespace {

using R = msg::BrokerRequest;

template <class T>
std::expected<T, std::string> decode(R kind, const Json& payload) {
  return msg::decode_request<T>(kind, payload);
}

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace

std::optional<uint64_t> newest_held_id(NetHostOps& net, const Json& addr, const std::string** node) {
  auto id = addr.find("id");
  if (id == addr.end() || !id->is_string()) return std::nullopt;
  const auto& hex = id->get_ref<const std::string&>();
  if (node) *node = &hex;
  return net.newest_conn_to(hex);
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

}  // namespace qiv::broker
