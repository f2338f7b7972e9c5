#include "daemon/broker/broker.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <system_error>
#include <thread>

#include "daemon/broker/client_drop.h"
#include "daemon/local/codec.h"
#include "platform/record.h"
#include "proto/identity.h"
#include "store/perch.h"
#include "platform/thread_name.h"

namespace qiv::broker {

Broker::Broker(std::string socket_name, transport::LocalListener listener,
               std::unique_ptr<effect::EffectJournal> journal, BrokerOptions options)
    : socket_name_(std::move(socket_name)),
      listener_(std::move(listener)),
      journal_(std::move(journal)),
      net_(options.net_host_promised ? NetHostHold(std::move(options.net_host_promised))
                                     : NetHostHold(std::move(options.net_host))),
      exit_drain_bound_(options.exit_drain_bound),
      hold_sent_for_(options.hold_sent_for),
      brain_restart_(std::move(options.brain_restart)),
      hosted_changed_(std::move(options.hosted_changed)),
      spool_root_(std::move(options.spool_root)),
      spool_writers_(std::make_unique<spool::HeldWriters>()) {
  auto ctx = std::make_shared<SessionContext>();
  ctx->ring_limit = options.ring_limit;
  ctx->now = std::move(options.now);
  ctx->perch = std::move(options.perch);
  ctx_ = std::move(ctx);
}

IoResult<std::shared_ptr<Broker>> Broker::bind(std::string_view socket_name, const std::filesystem::path& journal,
                                               std::shared_ptr<NetHostOps> net_host) {
  BrokerOptions options;
  options.net_host = std::move(net_host);
  return bind_with(socket_name, journal, std::move(options));
}

IoResult<std::shared_ptr<Broker>> Broker::bind_with(std::string_view socket_name, const std::filesystem::path& journal,
                                                    BrokerOptions options) {
  auto listener = transport::bind(socket_name);
  if (!listener) return std::unexpected(listener.error());
  // The listener is dropped, releasing the name, when the journal cannot be opened.
  auto opened = effect::EffectJournal::open(journal);
  if (!opened) return std::unexpected(opened.error());
  return std::shared_ptr<Broker>(
      new Broker(std::string(socket_name), std::move(*listener), std::move(*opened), std::move(options)));
}

IoResult<> Broker::serve() {
  for (;;) {
    auto stream = listener_.accept();
    if (!stream) return std::unexpected(stream.error());
    if (stopping_.load()) return io_fail(IoKind::Interrupted, "broker stopped");
    try {
      std::thread([self = shared_from_this(), s = std::move(*stream)]() mutable {
        name_this_thread("qiv-broker-conn");
        (void)self->handle_connection(std::move(s));
      }).detach();
    } catch (const std::system_error&) {
      // No thread for this connection: dropping the stream closes it; serve on.
    }
  }
}

void Broker::register_conn(const Conn& conn) {
  std::lock_guard lock(conns_mu_);
  std::erase_if(conns_, [](const std::weak_ptr<ConnWriter>& w) { return w.expired(); });
  conns_.push_back(conn);
  if (stopping_.load()) conn->stop_reading();
}

bool acts_older_for(std::string_view kind) {
  static const std::string without = [] {
    const char* v = std::getenv("QIV_BROKER_WITHOUT");
    return v ? "," + std::string(v) + "," : std::string();
  }();
  return !without.empty() && without.find("," + std::string(kind) + ",") != std::string::npos;
}

namespace {
// How many subscribed streams a connection notes before it first asks the host which
// it still reads.
constexpr size_t kStreamsFirstCheck = 64;
}  // namespace

IoResult<> Broker::handle_connection(transport::LocalStream stream) {
  auto [recv, send] = std::move(stream).split();
  auto conn = std::make_shared<ConnWriter>(std::move(send));
  if (auto hello = transport::expect_hello(recv, frame::Role::Brain); !hello) return std::unexpected(hello.error());
  register_conn(conn);
  // The listener lets only this user and root connect; spooling is checked again here,
  // where it writes into the perches on the caller's behalf.
  auto cred = local_socket::peer_cred(recv.fd());
  const bool may_spool = cred && local_socket::peer_allowed(::geteuid(), cred->uid);

  std::set<uint64_t> touched;
  // The streams this connection subscribed to, for the unsubscribes at its end. Most let
  // go of their subscriber themselves (a dial-send's at its answer's end), so on a
  // connection that stays open for many messages the ones the host no longer has it
  // subscribed to are forgotten once the set has doubled: it stays about as large as
  // what is still live, and each entry is looked at about once.
  std::set<uint64_t> streams;
  size_t streams_checked_at = kStreamsFirstCheck;
  auto note_stream = [&](uint64_t id) {
    streams.insert(id);
    if (streams.size() < streams_checked_at || !net_) return;
    net_->keep_subscribed(streams, conn);
    streams_checked_at = std::max(kStreamsFirstCheck, 2 * streams.size());
  };
  std::set<uint64_t> opened;
  // Opened streams to give up, not finish, should the client drop before it ends them.
  DropWatch drop;
  bool presence = false;
  DialSendMemo dial_memo;
  // Files this connection's client has the broker write (net-stream-recv-file): they stop
  // with the connection.
  std::vector<std::unique_ptr<FileReceiver>> receivers;
  for (;;) {
    // A held answer (a dial-send's) goes with the next write to this client, or alone
    // once its time is up while nothing comes to read.
    while (auto until = conn->held_until()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
      auto readable = recv.wait_for(static_cast<int>(std::max<int64_t>(left.count(), 0)));
      if (!readable || *readable) break;
      (void)conn->release_held();
    }
    auto again = drop.take_again();
    IoResult<std::string> body = again ? IoResult<std::string>(std::move(*again)) : codec::read_body(recv);
    if (!body) break;
    if (!again && drop.hold(*body, *conn)) {
      recv.drop_passed_fds();  // a send brings none
      continue;
    }
    if (auto raw = msg::read_raw_send_body(*body)) {
      // A stream send without an op id as its raw bytes: as the enveloped one, fire and forget.
      recv.drop_passed_fds();
      if (!net_) {
        send_error(conn, std::string(net_.why_none(kNetDisabled)));
      } else if (auto r = net_->send(raw->stream_id, body->erase(0, msg::kRawFrameHeader), raw->finish); !r) {
        send_error(conn, r.error().message);
      } else if (raw->finish) {
        opened.erase(raw->stream_id);
        drop.finished(raw->stream_id);
      }
      continue;
    }
    if (!body->empty() && (*body)[0] == msg::kRawDialSendMark) {
      recv.drop_passed_fds();
      if (auto r = on_net_dial_send_raw(*body, conn, dial_memo); !r) send_error(conn, r.error());
      else if (*r) note_stream(**r);
      continue;
    }
    auto env = codec::decode_body<frame::Envelope>(*body);
    if (!env) break;
    auto kind = acts_older_for(env->kind) ? std::nullopt : msg::request_of(env->kind);
    // A descriptor belongs to the request it came with and to no later one.
    std::optional<Fd> passed = recv.take_passed_fd();
    recv.drop_passed_fds();
    if (!kind) {
      send_error(conn, msg::unknown_command(rec::debug_quote(env->kind)));
      continue;
    }
    if (*kind == msg::BrokerRequest::NetStreamSendFile) {
      if (auto r = on_net_stream_send_file(env->payload, std::move(passed), conn); !r) send_error(conn, r.error());
      continue;
    }
    if (*kind == msg::BrokerRequest::NetStreamRecvFile) {
      auto r = on_net_stream_recv_file(env->payload, std::move(passed), conn);
      if (!r) {
        send_error(conn, r.error());
      } else {
        opened.erase(r->first);  // finished by the broker: nothing is left to end
        drop.finished(r->first);
        receivers.push_back(std::move(r->second));
      }
      continue;
    }
    passed.reset();
    if (*kind == msg::BrokerRequest::SpoolEnqueue) {
      if (auto r = on_spool_enqueue(env->payload, may_spool, conn); !r) send_error(conn, r.error());
      continue;
    }
    // A send read just now on a stream watched for the client's drop gives up waiting
    // for the far end once the client has hung up; one handed back after its stream's
    // finish goes on waiting: that stream ended in order.
    auto r = *kind == msg::BrokerRequest::NetStreamSend && !again ? on_net_stream_send(env->payload, conn, &drop)
                                                                   : dispatch(env->kind, env->payload, conn);
    if (!r) {
      send_error(conn, r.error());
    } else if (*r && (*kind == msg::BrokerRequest::Spawn || *kind == msg::BrokerRequest::Subscribe)) {
      touched.insert(**r);
    } else if (*r && (*kind == msg::BrokerRequest::NetStreamSubscribe || *kind == msg::BrokerRequest::NetDialSend)) {
      note_stream(**r);
    } else if (*r && *kind == msg::BrokerRequest::NetStreamRelease) {
      streams.erase(**r);  // let go already: nothing is left to end
    } else if (*r && *kind == msg::BrokerRequest::NetStreamOpen) {
      opened.insert(**r);
      if (asks_abandon_if_dropped(env->payload)) drop.watch(**r);
    } else if (*r && *kind == msg::BrokerRequest::NetStreamSend) {
      opened.erase(**r);  // finished here: nothing is left to end
      drop.finished(**r);
    } else if (*kind == msg::BrokerRequest::NetPresenceSubscribe) {
      presence = true;
    }
  }

  receivers.clear();
  // The connection's controller and viewer roles end with it; its sessions go on.
  {
    std::lock_guard table_lock(table_->mu);
    for (uint64_t id : touched) {
      auto it = table_->map.find(id);
      if (it == table_->map.end()) continue;
      std::lock_guard session_lock(it->second.live->mu);
      drop_subscriber(it->second.live->st, conn);
    }
  }
  // Only a connection that used the network looks for the host (it is there by now).
  if ((!streams.empty() || !opened.empty() || presence) && net_) {
    for (uint64_t id : streams) net_->unsubscribe_stream(id, conn);
    // Nothing more will be written on the streams this connection opened: the far end
    // learns it from their end, as from a client that finished them (a client killed
    // mid-attach must not keep its session's control).
    // A stream the client asked to have given up if it dropped is abandoned instead: the
    // keys it had on their way go nowhere (DropWatch).
    for (uint64_t id : opened)
      if (!drop.watching(id) || !net_->abandon_stream(id)) (void)net_->send(id, "", true);
    if (presence) net_->drop_presence_subscriber(conn);
  }
  return {};
}

HandlerResult Broker::dispatch(std::string_view kind_text, const Json& payload, const Conn& conn) {
  auto kind = msg::request_of(kind_text);
  if (!kind) return std::unexpected(msg::unknown_command(rec::debug_quote(kind_text)));
  using R = msg::BrokerRequest;
  switch (*kind) {
    case R::Spawn: return on_spawn(payload, conn);
    case R::Subscribe: return on_subscribe(payload, conn);
    case R::Unsubscribe: return on_unsubscribe(payload, conn);
    case R::Input: return on_input(payload, conn);
    case R::Resize: return on_resize(payload, conn);
    case R::Kill: return on_kill(payload);
    case R::Sessions: return list_sessions(conn);
    case R::EndpointInput: return on_endpoint_input(payload, conn);
    case R::BrainRestart: return on_brain_restart(conn);
    case R::NetStatus: return on_net_status(conn);
    case R::NetDial: return on_net_dial(payload, conn);
    case R::NetDialLoopback: return on_net_dial_loopback(conn);
    case R::PairJoin: return on_pair_join(payload, conn);
    case R::NetStreamOpen: return on_net_stream_open(payload, conn);
    case R::NetStreamSend: return on_net_stream_send(payload, conn);
    case R::NetStreams: return on_net_streams(conn);
    case R::NetStreamSubscribe: return on_net_stream_subscribe(payload, conn);
    case R::NetPresenceSubscribe: return on_net_presence_subscribe(payload, conn);
    case R::NetStreamSendFile: return on_net_stream_send_file(payload, std::nullopt, conn);
    case R::NetDialSend: return on_net_dial_send(payload, conn);
    case R::SpoolEnqueue: return on_spool_enqueue(payload, false, conn);
    case R::NetStreamRelease: return on_net_stream_release(payload, conn);
    case R::NetStreamAbandon: return on_net_stream_abandon(payload, conn);
    case R::NetStreamProbe: return on_net_stream_probe(payload, conn);
    case R::NetStreamWithdraw: return on_net_stream_withdraw(payload, conn);
    case R::SessionRing: return on_session_ring(payload, conn);
    case R::NetStreamRecvFile:
      return std::unexpected(std::string("net-stream-recv-file: no open file came with the request"));
    case R::NetDialSendRaw:
      // Asked in JSON: whether this broker reads the raw frame of a dial-send. It does.
      send_to_conn(conn, frame::Envelope::make(msg::kDialSendRawReady, Json::object()));
      return std::nullopt;
  }
  return std::unexpected(msg::unknown_command(rec::debug_quote(kind_text)));
}

void Broker::send_to_conn(const Conn& conn, const frame::Envelope& env) { (void)conn->write(env); }

void Broker::send_error(const Conn& conn, std::string_view message) {
  (void)conn->write(encode_frame(msg::error_envelope(message), "ErrorEvent"));
}

LiveRef Broker::session_live(uint64_t session_id) {
  std::lock_guard lock(table_->mu);
  auto it = table_->map.find(session_id);
  return it == table_->map.end() ? nullptr : it->second.live;
}

size_t Broker::session_count() {
  std::lock_guard lock(table_->mu);
  return table_->map.size();
}

namespace {

void wait_or_until(Clock::time_point deadline, const std::function<bool()>& done) {
  while (!done() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

void Broker::end_sessions(std::chrono::milliseconds bound) {
  {
    std::lock_guard lock(table_->mu);
    for (auto& [id, s] : table_->map) s.surface->kill();
  }
  // The exit watchers queue "exit" for every subscriber and empty the table.
  const auto deadline = Clock::now() + bound;
  wait_or_until(deadline, [&] { return session_count() == 0; });
  // Every subscriber's writer has its exit now: it writes that behind the last output
  // (onto the stream, for a terminal reading attach records) and ends.
  wait_or_until(deadline, [&] { return ctx_->writers->load() == 0; });
}

void Broker::shutdown(std::chrono::milliseconds bound) {
  if (stopping_.exchange(true)) return;
  ::shutdown(listener_.fd(), SHUT_RDWR);  // wakes the accept loop
  auto deadline = Clock::now() + bound;
  end_sessions(bound);
  auto wait = [&](const std::function<bool()>& done) { wait_or_until(deadline, done); };
  // Connections stop reading; each closes once its writers have written what they hold.
  std::vector<std::weak_ptr<ConnWriter>> conns;
  {
    std::lock_guard lock(conns_mu_);
    conns.swap(conns_);
  }
  for (auto& w : conns)
    if (auto c = w.lock()) c->stop_reading();
  auto all_closed = [&] {
    for (auto& w : conns)
      if (!w.expired()) return false;
    return true;
  };
  wait(all_closed);
  for (auto& w : conns)
    if (auto c = w.lock()) c->shut_down();
}

void Broker::release_listener() { listener_ = transport::LocalListener(); }

HandlerResult Broker::on_brain_restart(const Conn& conn) {
  bool honored = false;
  if (brain_restart_) {
    brain_restart_();
    honored = true;
  }
  send_to_conn(conn, msg::envelope("brain-restarted", msg::BrainRestarted{honored}));
  return std::nullopt;
}

HandlerResult Broker::on_spool_enqueue(const Json& payload, bool caller_allowed, const Conn& conn) {
  if (spool_root_.empty()) return std::unexpected(std::string("spool-enqueue refused: this broker keeps no spools"));
  if (!caller_allowed)
    return std::unexpected(std::string("spool-enqueue refused: the caller is neither this daemon's user nor root"));
  auto req = msg::decode_request<msg::SpoolEnqueueReq>(msg::BrokerRequest::SpoolEnqueue, payload);
  if (!req) return std::unexpected(req.error());
  // The path is this daemon's own: only an endpoint id is taken from the caller.
  if (!validate_endpoint_id(req->target))
    return std::unexpected(fmt::format("spool-enqueue refused: {}: not an endpoint id", rec::debug_quote(req->target)));
  const std::filesystem::path perch = perch::resolve_under(spool_root_, req->target, perch::ParentHint::Infer());
  std::error_code ec;
  if (!std::filesystem::is_directory(perch, ec))
    return std::unexpected(fmt::format("spool-enqueue refused: {}: no perch", req->target));
  if (auto r = spool_writers_->enqueue(perch, req->from, req->body, req->msg_id); !r)
    return std::unexpected(fmt::format("spool-enqueue failed: {}", r.error().text()));
  send_to_conn(conn, msg::envelope("spool-enqueued", msg::SpoolEnqueued{req->target}));
  return std::nullopt;
}

}  // namespace qiv::broker
