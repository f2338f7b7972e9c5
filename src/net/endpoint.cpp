// The endpoint's public calls. Each waiting call is one attempt, run under the
// endpoint's lock, that either finishes or names what it waits for; the plain form
// blocks on it (block_on), the asynchronous form re-runs it on the I/O thread (start).
#include "net/endpoint.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <pthread.h>
#include <sodium.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "net/endpoint_core.h"

namespace qiv::endpoint {

std::string EndpointError::message() const {
  return (kind == Kind::Bind ? "endpoint bind failed: " : "connect failed: ") + text;
}

TransportConfig transport_config() { return TransportConfig{}; }

namespace detail {

struct Access {
  static Endpoint endpoint(std::shared_ptr<EndpointCore> core) {
    Endpoint e;
    e.e_ = std::move(core);
    return e;
  }
  static const std::shared_ptr<EndpointCore>& core(const Endpoint& e) { return e.e_; }
  static Connection connection(std::shared_ptr<ConnUser> u) { return Connection(std::move(u)); }
  static Incoming incoming(std::shared_ptr<ConnUser> u) { return Incoming(std::move(u)); }
  static Stream stream(std::shared_ptr<StreamUser> u) { return Stream(std::move(u)); }
  static const std::shared_ptr<StreamUser>& user(const Stream& s) { return s.s_; }
  static const std::shared_ptr<ConnUser>& user(const Connection& c) { return c.c_; }
  static const std::shared_ptr<ConnUser>& user(const Incoming& i) { return i.c_; }
};

}  // namespace detail

using detail::Access;
using detail::ConnState;
using detail::EndpointCore;
using detail::Step;
using detail::Wait;

namespace {

std::unexpected<IoError> timed_out(std::string what) { return std::unexpected(IoError{IoKind::TimedOut, std::move(what)}); }
std::unexpected<IoError> lost(const detail::ConnCore& c) {
  return std::unexpected(IoError{IoKind::ConnectionReset, "connection lost: " + c.close_text});
}

bool same_addr(const SockAddr& a, const SockAddr& b) { return a.len == b.len && std::memcmp(&a.ss, &b.ss, a.len) == 0; }

// ---- the attempts ----

using ReadR = IoResult<std::string>;
using WriteR = IoResult<>;
using StreamR = IoResult<Stream>;
using CompleteR = std::expected<Connection, std::string>;
using ConnectR = std::expected<Connection, EndpointError>;

Step<ReadR> try_read(const std::shared_ptr<detail::StreamUser>& u, size_t max, bool expired) {
  EndpointCore& ep = *u->conn->ep;
  detail::ConnCore& c = *u->conn->core;
  detail::StreamCore& s = *u->core;
  if (max == 0) return ReadR(std::string());
  if (s.unread() > 0) {
    std::string out = detail::rbuf_take(s.rbuf, max);
    const size_t n = out.size();
    ep.consumed(c, s, n);
    // A small read's window update waits for the connection's next datagram (a reply
    // the caller writes next carries it and the pending acknowledgement together);
    // a timer sends both if none comes.
    if (c.credit_unflushed >= detail::CREDIT_FLUSH || ep.on_io_thread()) ep.touched(c);
    return ReadR(std::move(out));
  }
  if (s.rfin) return ReadR(std::string());
  if (s.rreset) return ReadR(std::unexpected(IoError{IoKind::ConnectionReset, fmt::format("stream reset by peer: {}", s.rreset_code)}));
  if (s.rstopped) return ReadR(std::unexpected(IoError{IoKind::BrokenPipe, "stream reading was stopped"}));
  if (c.state == ConnState::Closed) return ReadR(lost(c));
  if (expired) return ReadR(timed_out("timed out reading the stream"));
  detail::rbuf_expect(s.rbuf, max);  // what arrives meanwhile lands in chunks of this read's size
  return Wait{{&s.readers}};
}

// Queues what fits from `bytes` past `done`; finished once all is queued (and, with
// `fin`, the direction's end after them, so the last bytes and the end leave in one
// datagram). With `owner` (what keeps `bytes` alive and unchanged) the stream shares the
// bytes instead of copying them.
Step<WriteR> try_write(const std::shared_ptr<detail::StreamUser>& u, std::string_view bytes, size_t& done, bool expired,
                       const std::shared_ptr<const void>& owner = nullptr, bool fin = false) {
  EndpointCore& ep = *u->conn->ep;
  detail::ConnCore& c = *u->conn->core;
  detail::StreamCore& s = *u->core;
  bool queued = false;
  auto result = [&](Step<WriteR> r) {
    if (queued) ep.touched(c);
    return r;
  };
  for (;;) {
    if (c.state == ConnState::Closed) return result(WriteR(lost(c)));
    if (s.fin_req) return result(WriteR(std::unexpected(IoError{IoKind::BrokenPipe, "stream already finished"})));
    if (s.wstopped || s.closed) return result(WriteR(std::unexpected(IoError{IoKind::BrokenPipe, "stream stopped by peer"})));
    if (done >= bytes.size()) {
      if (fin) {
        s.fin_req = true;
        ep.queue_send(c, u->core);
        queued = true;
      }
      return result(WriteR());
    }
    uint64_t held = s.queued - s.acked;
    if (held >= detail::SEND_BUFFER) {
      if (expired) return result(WriteR(timed_out("timed out writing the stream")));
      return result(Wait{{&s.writers}});
    }
    size_t take = std::min<size_t>({bytes.size() - done, static_cast<size_t>(detail::SEND_BUFFER - held), detail::CHUNK});
    auto* p = reinterpret_cast<const uint8_t*>(bytes.data()) + done;
    if (owner) {
      s.chunks.push_back(detail::SendChunk{owner, p, take});
    } else {
      auto copy = std::make_shared_for_overwrite<uint8_t[]>(take);
      std::memcpy(copy.get(), p, take);
      const uint8_t* at = copy.get();
      s.chunks.push_back(detail::SendChunk{std::move(copy), at, take});
    }
    s.queued += take;
    done += take;
    ep.queue_send(c, u->core);
    queued = true;
  }
}

Step<bool> try_acknowledged(const std::shared_ptr<detail::StreamUser>& u, bool expired) {
  detail::ConnCore& c = *u->conn->core;
  detail::StreamCore& s = *u->core;
  if (s.closed || s.acked >= s.queued) return true;
  if (c.state == ConnState::Closed || s.wstopped) return false;
  if (expired) return false;
  // The writers are woken by acknowledgements that leave the send buffer room, the last
  // one among them, and by the stream's close.
  return Wait{{&s.writers, &c.closing}};
}

Step<StreamR> try_open(const std::shared_ptr<detail::ConnUser>& u, bool expired) {
  detail::ConnCore& c = *u->core;
  if (c.state == ConnState::Closed) return StreamR(lost(c));
  int64_t id = -1;
  int rv = ngtcp2_conn_open_bidi_stream(c.conn, &id, nullptr);
  if (rv == 0) {
    auto s = std::make_shared<detail::StreamCore>();
    s->id = id;
    s->conn = &c;
    // A stream opened here most often gets an answer, which the I/O thread stores: the
    // room for its first chunk is made on the caller's thread instead.
    s->rbuf.chunks.reserve(1);
    c.streams[id] = s;
    ngtcp2_conn_set_stream_user_data(c.conn, id, s.get());
    return StreamR(Access::stream(std::make_shared<detail::StreamUser>(u, std::move(s))));
  }
  if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) return StreamR(std::unexpected(IoError{IoKind::Other, ngtcp2_strerror(rv)}));
  if (expired) return StreamR(timed_out("timed out waiting for the peer to allow another stream"));
  return Wait{{&c.openers}};
}

Step<StreamR> try_accept_bi(const std::shared_ptr<detail::ConnUser>& u, bool expired) {
  detail::ConnCore& c = *u->core;
  if (!c.accept_q.empty()) {
    auto s = std::move(c.accept_q.front());
    c.accept_q.pop_front();
    return StreamR(Access::stream(std::make_shared<detail::StreamUser>(u, std::move(s))));
  }
  if (c.state == ConnState::Closed) return StreamR(lost(c));
  if (expired) return StreamR(timed_out("timed out waiting for a stream"));
  return Wait{{&c.accepters}};
}

Step<std::optional<std::string>> try_closed(const std::shared_ptr<detail::ConnUser>& u, bool expired) {
  detail::ConnCore& c = *u->core;
  if (c.state == ConnState::Closed) return std::optional<std::string>(c.close_text);
  if (expired) return std::optional<std::string>();
  return Wait{{&c.closing}};
}

Step<bool> try_heard(const std::shared_ptr<detail::ConnUser>& u, ngtcp2_tstamp since, bool expired) {
  detail::ConnCore& c = *u->core;
  if (c.state == ConnState::Closed) return false;
  if (c.last_rx > since) return true;
  if (expired) return false;
  return Wait{{&c.heard, &c.closing}};
}

Step<bool> try_quiet(const std::shared_ptr<detail::ConnUser>& u, Deadline earliest, bool expired) {
  detail::ConnCore& c = *u->core;
  if (c.state == ConnState::Closed) return false;
  const bool settled = Clock::now() >= earliest;
  if (settled && c.streams.empty()) return true;
  if (expired) return false;
  return Wait{{&c.quiet, &c.closing}, settled ? NO_DEADLINE : earliest};
}

Step<CompleteR> try_complete(const std::shared_ptr<detail::ConnUser>& u, bool expired) {
  EndpointCore& ep = *u->ep;
  detail::ConnCore& c = *u->core;
  if (c.state == ConnState::Handshaking) {
    if (!expired) return Wait{{&c.handshake, &c.closing}};
    // The dialer is told: a handshake dropped without a word leaves it sending to a
    // connection that is gone (its packets draw stateless resets it cannot check yet)
    // until its own deadline.
    ep.close_app(c, 0, {}, "handshake timed out");
  }
  if (c.handshake_done) return CompleteR(Access::connection(u));
  return CompleteR(std::unexpected(c.close_text));
}

Step<std::optional<Incoming>> try_accept(const std::shared_ptr<EndpointCore>& core, bool expired) {
  if (core->stopping) return std::optional<Incoming>();
  if (!core->incoming.empty()) {
    auto c = std::move(core->incoming.front());
    core->incoming.pop_front();
    return std::optional<Incoming>(Access::incoming(std::make_shared<detail::ConnUser>(core, std::move(c))));
  }
  if (expired) return std::optional<Incoming>();
  return Wait{{&core->incoming_waiters}};
}

// A dial: addresses are tried in order, a next one joining when the earlier ones have
// failed or are slow to answer; the first handshake wins and the others are called off.
struct Dial {
  std::shared_ptr<EndpointCore> core;
  identity::PublicKey id;
  std::string alpn;
  std::vector<SockAddr> targets;
  std::optional<SockAddr> via_relay;  // tried after the direct addresses
  std::vector<std::shared_ptr<detail::ConnCore>> attempts;
  std::string first_error;
  size_t next = 0;
  Deadline next_at{};
  bool started = false;
  bool called_off = false;

  ConnectR fail(std::string text) { return std::unexpected(EndpointError{EndpointError::Kind::Connect, std::move(text)}); }

  void start_next() {
    auto c = core->new_client_conn(targets[next++], id, alpn);
    if (!c) {
      if (first_error.empty()) first_error = c.error();
      return;
    }
    core->touched(**c);
    attempts.push_back(std::move(*c));
  }
  std::shared_ptr<detail::ConnCore> winner() {
    for (auto& a : attempts)
      if (a->handshake_done) return a;
    return nullptr;
  }
  bool all_closed() {
    return std::all_of(attempts.begin(), attempts.end(), [](auto& a) { return a->state == ConnState::Closed; });
  }
  void call_off(const std::shared_ptr<detail::ConnCore>& won) {
    for (auto& a : attempts)
      if (a != won) core->close_app(*a, 0, {}, a->state == ConnState::Closed ? a->close_text : "timed out");
  }

  Step<ConnectR> attempt(bool expired) {
    if (!started) {
      started = true;
      if (core->stopping) return fail("endpoint closed");
      if (targets.empty()) {
        auto it = core->learned.find(id.bytes);
        if (it != core->learned.end()) targets = it->second;
      }
      if (via_relay) targets.push_back(*via_relay);
      if (targets.empty()) return fail(fmt::format("no direct address known for node {}", identity::pubkey_hex(id)));
      next_at = Clock::now();
    }
    for (;;) {
      if (called_off) {
        call_off(nullptr);
        attempts.clear();
        return fail("called off");
      }
      if (auto won = winner()) {
        call_off(won);
        attempts.clear();
        return ConnectR(Access::connection(std::make_shared<detail::ConnUser>(core, std::move(won))));
      }
      if (next < targets.size() && (all_closed() || Clock::now() >= next_at)) {
        start_next();
        next_at = Clock::now() + detail::NEXT_ADDRESS_AFTER;
        continue;
      }
      if (all_closed()) {
        std::string why = attempts.empty() ? first_error : attempts.front()->close_text;
        attempts.clear();
        return fail(why);
      }
      if (expired) {
        call_off(nullptr);
        attempts.clear();
        return fail("timed out");
      }
      Wait w;
      for (auto& a : attempts) {
        w.on.push_back(&a->handshake);
        w.on.push_back(&a->closing);
      }
      if (next < targets.size()) w.at = next_at;
      return w;
    }
  }
};

std::shared_ptr<Dial> make_dial(const Endpoint& ep, const EndpointAddr& addr, std::string_view alpn) {
  auto d = std::make_shared<Dial>();
  d->core = Access::core(ep);
  d->id = addr.id;
  d->alpn = std::string(alpn);
  for (const auto& t : addr.addrs) {
    if (t.kind != TransportAddr::Kind::Ip) continue;
    auto sa = parse_sockaddr(t.value);
    if (!sa) continue;
    bool dup = std::any_of(d->targets.begin(), d->targets.end(), [&](const SockAddr& o) { return same_addr(o, *sa); });
    if (!dup) d->targets.push_back(*sa);
  }
  d->via_relay = detail::relay_target(*d->core, addr);
  return d;
}

}  // namespace

// ---- Stream ----

int64_t Stream::id() const { return s_->core->id; }

IoResult<std::string> Stream::read(size_t max, Deadline deadline) {
  auto& u = s_;
  return s_->conn->ep->block_on<ReadR>(deadline, [&](bool expired) { return try_read(u, max, expired); });
}

void Stream::read_async(size_t max, Then<IoResult<std::string>> done, Deadline deadline) {
  auto u = s_;
  u->conn->ep->start<ReadR>(deadline, [u, max](bool expired) { return try_read(u, max, expired); }, std::move(done));
}

IoResult<> Stream::write(std::string_view bytes, Deadline deadline) {
  auto& u = s_;
  size_t done = 0;
  bool empty_checked = false;
  return s_->conn->ep->block_on<WriteR>(deadline, [&](bool expired) {
    empty_checked = true;
    return try_write(u, bytes, done, expired);
  });
}

IoResult<> Stream::write_and_finish(std::string_view bytes, Deadline deadline) {
  auto& u = s_;
  size_t done = 0;
  return s_->conn->ep->block_on<WriteR>(deadline,
                                        [&](bool expired) { return try_write(u, bytes, done, expired, nullptr, true); });
}

IoResult<> Stream::write_and_finish_or_leave(std::string_view bytes, Deadline deadline) {
  // The copy is made before the lock is taken, whichever thread queues it.
  struct Answer {
    std::shared_ptr<detail::StreamUser> u;
    std::shared_ptr<const std::string> bytes;
    Deadline deadline;
    size_t done = 0;
    Step<WriteR> attempt(bool expired) { return try_write(u, *bytes, done, expired, bytes, true); }
  };
  auto a = std::make_shared<Answer>(Answer{s_, std::make_shared<const std::string>(bytes), deadline});
  EndpointCore::Left work = [a] {
    // A send buffer still full of earlier bytes: the rest goes on as an asynchronous call.
    if (std::holds_alternative<Wait>(a->attempt(false)))
      a->u->conn->ep->start_locked<WriteR>(
          a->deadline, [a](bool expired) { return a->attempt(expired); }, [](WriteR) {});
  };
  if (s_->conn->ep->leave(work)) return {};
  return s_->conn->ep->block_on<WriteR>(deadline, [&](bool expired) { return a->attempt(expired); });
}

IoResult<> Stream::write_kept(std::string_view bytes, std::shared_ptr<const void> keep, bool finish, Deadline deadline) {
  auto& u = s_;
  size_t done = 0;
  return s_->conn->ep->block_on<WriteR>(
      deadline, [&](bool expired) { return try_write(u, bytes, done, expired, keep, finish); });
}

void Stream::write_async(std::string bytes, Then<IoResult<>> done, Deadline deadline) {
  auto u = s_;
  // The string is never changed after this: the stream keeps shares of it (and with them
  // `held`) until the peer has acknowledged them.
  auto held = std::make_shared<std::pair<std::string, size_t>>(std::move(bytes), 0);
  u->conn->ep->start<WriteR>(
      deadline, [u, held](bool expired) { return try_write(u, held->first, held->second, expired, held); },
      std::move(done));
}

IoResult<> Stream::finish() {
  EndpointCore& ep = *s_->conn->ep;
  detail::ConnCore& c = *s_->conn->core;
  detail::StreamCore& s = *s_->core;
  detail::Settled lk(ep);
  if (s.fin_req) return {};
  if (c.state == ConnState::Closed) return lost(c);
  if (s.wstopped || s.closed) return std::unexpected(IoError{IoKind::BrokenPipe, "stream stopped by peer"});
  s.fin_req = true;
  ep.queue_send(c, s_->core);
  ep.touched(c);
  return {};
}

bool Stream::wait_acknowledged(Deadline deadline) {
  auto& u = s_;
  return s_->conn->ep->block_on<bool>(deadline, [&](bool expired) { return try_acknowledged(u, expired); });
}

namespace {

// This side's reset of a stream's sending direction, under the endpoint's lock: its
// writers woken, the connection flushed.
void reset_here_locked(EndpointCore& ep, detail::ConnCore& c, detail::StreamCore& s, uint64_t code) {
  s.wstopped = true;
  s.reset_here = true;
  ngtcp2_conn_shutdown_stream_write(c.conn, s.id, code);
  ep.fire(s.writers);
  ep.touched(c);
}

}  // namespace

void Stream::reset(uint64_t code) {
  EndpointCore& ep = *s_->conn->ep;
  detail::ConnCore& c = *s_->conn->core;
  detail::StreamCore& s = *s_->core;
  detail::Settled lk(ep);
  if (c.state == ConnState::Closed || s.closed || s.wstopped) return;
  reset_here_locked(ep, c, s, code);
}

void Stream::stop(uint64_t code) {
  EndpointCore& ep = *s_->conn->ep;
  detail::ConnCore& c = *s_->conn->core;
  detail::StreamCore& s = *s_->core;
  detail::Settled lk(ep);
  if (c.state == ConnState::Closed || s.closed || s.rstopped) return;
  s.rstopped = true;
  ngtcp2_conn_shutdown_stream_read(c.conn, s.id, code);
  ep.consumed(c, s, s.unread());
  detail::rbuf_clear(s.rbuf);
  ep.fire(s.readers);
  ep.touched(c);
}

bool Stream::abandoned_by_peer() const {
  EndpointCore& ep = *s_->conn->ep;
  detail::ConnCore& c = *s_->conn->core;
  detail::StreamCore& s = *s_->core;
  detail::Settled lk(ep);
  if (s.rreset || c.state == ConnState::Closed) return true;
  // Closed (or its sending refused) with this side's end never asked for: the peer's
  // STOP_SENDING, answered by the transport's own reset of this direction (not a reset
  // this side made itself).
  return (s.closed || s.wstopped) && !s.fin_req && !s.reset_here;
}

bool Stream::withdraw_unacknowledged(uint64_t code, Clock::time_point written_by) {
  EndpointCore& ep = *s_->conn->ep;
  detail::ConnCore& c = *s_->conn->core;
  detail::StreamCore& s = *s_->core;
  detail::Settled lk(ep);
  // Acknowledgements come in order from the stream's start: any at all, and the peer
  // holds the first bytes at least.
  if (s.acked > 0 || s.closed || s.wstopped || c.state != ConnState::Established || !c.conn) return false;
  if (c.last_rx <= detail::ts_of(written_by) + ngtcp2_conn_get_pto(c.conn)) return false;
  reset_here_locked(ep, c, s, code);
  return true;
}

// ---- Connection ----

const identity::PublicKey& Connection::remote_key() const { return c_->core->remote_key; }
std::string Connection::remote_id_hex() const { return identity::pubkey_hex(c_->core->remote_key); }
const std::string& Connection::alpn() const { return c_->core->alpn; }

IoResult<Stream> Connection::open_bi(Deadline deadline) {
  auto& u = c_;
  return c_->ep->block_on<StreamR>(deadline, [&](bool expired) { return try_open(u, expired); });
}

IoResult<Stream> Connection::accept_bi(Deadline deadline) {
  auto& u = c_;
  return c_->ep->block_on<StreamR>(
      deadline, [&](bool expired) { return try_accept_bi(u, expired); }, EndpointCore::Lend::Yield);
}

void Connection::open_bi_async(Then<IoResult<Stream>> done, Deadline deadline) {
  auto u = c_;
  u->ep->start<StreamR>(deadline, [u](bool expired) { return try_open(u, expired); }, std::move(done));
}

namespace {

// A request in one call (open_bi_sending), every piece of it made before the lock is
// taken: the stream and its place in the connection's table, the read of its answer
// with that read's completion. Under the lock only the transport's calls and the linking
// in remain.
struct OpenSending {
  using Read = std::pair<ReadR, bool>;
  using Node = std::map<int64_t, std::shared_ptr<detail::StreamCore>>::node_type;

  std::shared_ptr<detail::ConnUser> conn;
  std::shared_ptr<detail::StreamUser> user;
  Node node;
  std::string_view bytes;
  std::shared_ptr<const void> keep;
  std::shared_ptr<Connection::ReadThen> read_done;  // the read's, or the open's failure's
  Deadline deadline = NO_DEADLINE;
  size_t done = 0;
  bool opened = false;
  WriteR written;

  // The read of the answer, a call of its own: started under the lock once the stream is open.
  struct ReadAttempt {
    std::shared_ptr<detail::StreamUser> su;
    size_t read_max = 0;
    Step<Read> operator()(bool expired) const {
      Step<ReadR> r = try_read(su, read_max, expired);
      if (auto* wait = std::get_if<Wait>(&r)) return std::move(*wait);
      const detail::StreamCore& s = *su->core;
      return Read(std::move(std::get<ReadR>(r)), s.rfin && s.unread() == 0);
    }
  };
  using ReadOp = detail::AsyncOp<Read, ReadAttempt>;
  std::shared_ptr<ReadOp> read;

  OpenSending(const std::shared_ptr<detail::ConnUser>& c, std::string_view b, std::shared_ptr<const void> k,
              size_t read_max, Connection::ReadThen then, Deadline d)
      : conn(c), bytes(b), keep(std::move(k)), read_done(std::make_shared<Connection::ReadThen>(std::move(then))),
        deadline(d) {
    auto s = std::make_shared<detail::StreamCore>();
    s->conn = c->core.get();
    // A stream opened here most often gets an answer, which the I/O thread stores: the
    // room for its first chunk, and for the read's waker, is made on the caller's thread.
    s->rbuf.chunks.reserve(1);
    s->readers.reserve(1);
    std::map<int64_t, std::shared_ptr<detail::StreamCore>> one;
    one.emplace(-1, s);
    node = one.extract(one.begin());
    user = std::make_shared<detail::StreamUser>(c, std::move(s));
    read = std::make_shared<ReadOp>(c->ep, NO_DEADLINE, ReadAttempt{user, read_max},
                                    [s = Access::stream(user), rd = read_done](Read r) {
                                      (*rd)(s, std::move(r.first), r.second);
                                    });
  }

  // Under the lock: opens the stream (once), starts its read, queues the bytes and the
  // end. Finished with the stream, or with open_bi's error when it did not open.
  Step<StreamR> attempt(bool expired) {
    EndpointCore& ep = *conn->ep;
    detail::ConnCore& c = *conn->core;
    if (!opened) {
      if (c.state == ConnState::Closed) return StreamR(lost(c));
      int64_t id = -1;
      int rv = ngtcp2_conn_open_bidi_stream(c.conn, &id, nullptr);
      if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
        if (expired) return StreamR(timed_out("timed out waiting for the peer to allow another stream"));
        return Wait{{&c.openers}};
      }
      if (rv != 0) return StreamR(std::unexpected(IoError{IoKind::Other, ngtcp2_strerror(rv)}));
      opened = true;
      user->core->id = id;
      node.key() = id;
      c.streams.insert(c.streams.end(), std::move(node));  // ids only grow
      ngtcp2_conn_set_stream_user_data(c.conn, id, user->core.get());
      // A stream just opened holds nothing to read: its read waits for the peer.
      ReadOp::run(*read);
      read.reset();
    }
    (void)ep;
    Step<WriteR> w = try_write(user, bytes, done, expired, keep, true);
    if (auto* wait = std::get_if<Wait>(&w)) return std::move(*wait);
    written = std::move(std::get<WriteR>(w));
    return StreamR(Access::stream(user));
  }

  // Under the lock, for an open left to the lock's holder that did not open: the stream
  // the caller holds is done with both ways, and the answer's reader is told why.
  void failed(const IoError& e) {
    detail::StreamCore& s = *user->core;
    s.closed = s.wstopped = s.rstopped = true;
    EndpointCore& ep = *conn->ep;
    ep.ready.push_back([s = Access::stream(user), rd = read_done, e] { (*rd)(s, std::unexpected(e), false); });
    if (!ep.on_io_thread()) ep.wake();
  }
};

}  // namespace

IoResult<Stream> Connection::open_bi_sending(std::string_view bytes, std::shared_ptr<const void> keep, size_t read_max,
                                             ReadThen read_done, IoResult<>& written, Deadline deadline) {
  EndpointCore& ep = *c_->ep;
  auto op = std::make_shared<OpenSending>(c_, bytes, std::move(keep), read_max, std::move(read_done), deadline);
  written = {};
  // The lock's holder takes the request when it takes work: a new stream's bytes always
  // fit its send buffer, so nothing is waited for but a stream the peer may not allow
  // yet (then the open goes on as an asynchronous call) or a connection already gone,
  // which the answer's read is told of. The caller learns of a failure from that read,
  // as of a connection lost after its bytes went.
  if (bytes.size() <= detail::SEND_BUFFER) {
    EndpointCore::Left work = [op] {
      Step<StreamR> s = op->attempt(false);
      if (std::holds_alternative<Wait>(s)) {
        op->conn->ep->start_locked<StreamR>(
            op->deadline, [op](bool expired) { return op->attempt(expired); },
            [op](StreamR r) {
              if (r) return;
              detail::Settled lk(*op->conn->ep);
              if (!op->opened) op->failed(r.error());
            });
        return;
      }
      if (auto& r = std::get<StreamR>(s); !r && !op->opened) op->failed(r.error());
    };
    if (ep.leave(work)) return Access::stream(op->user);
  }
  auto r = ep.block_on<StreamR>(deadline, [&](bool expired) { return op->attempt(expired); });
  if (r) written = std::move(op->written);
  return r;
}

void Connection::accept_bi_async(Then<IoResult<Stream>> done, Deadline deadline) {
  auto u = c_;
  u->ep->start<StreamR>(deadline, [u](bool expired) { return try_accept_bi(u, expired); }, std::move(done));
}

IoResult<> Connection::update_keys() {
  EndpointCore& ep = *c_->ep;
  detail::ConnCore& c = *c_->core;
  detail::Settled lk(ep);
  if (c.state == ConnState::Closed) return lost(c);
  int rv = ngtcp2_conn_initiate_key_update(c.conn, detail::now_ts());
  if (rv != 0) return std::unexpected(IoError{IoKind::WouldBlock, fmt::format("key update refused: {}", ngtcp2_strerror(rv))});
  ep.touched(c);
  return {};
}

void Connection::close(uint64_t code, std::string_view reason) {
  EndpointCore& ep = *c_->ep;
  detail::Settled lk(ep);
  ep.close_app(*c_->core, code, reason, "closed");
}

bool Connection::is_closed() const {
  detail::Settled lk(*c_->ep);
  return c_->core->state == ConnState::Closed;
}

std::optional<std::string> Connection::wait_closed(Deadline deadline) const {
  auto& u = c_;
  return c_->ep->block_on<std::optional<std::string>>(
      deadline, [&](bool expired) { return try_closed(u, expired); }, EndpointCore::Lend::Yield);
}

void Connection::on_closed(Then<std::string> done) const {
  auto u = c_;
  u->ep->start<std::optional<std::string>>(
      NO_DEADLINE, [u](bool expired) { return try_closed(u, expired); },
      [done = std::move(done)](std::optional<std::string> why) { done(why.value_or("closed")); });
}

Clock::time_point Connection::last_heard() const {
  detail::Settled lk(*c_->ep);
  const detail::ConnCore& c = *c_->core;
  return Clock::time_point(std::chrono::nanoseconds(c.last_rx != 0 ? c.last_rx : c.created));
}

namespace {
// Pings the peer and says since when an answer counts.
ngtcp2_tstamp start_probe(const std::shared_ptr<detail::ConnUser>& u) {
  detail::Settled lk(*u->ep);
  const ngtcp2_tstamp since = detail::now_ts();
  u->ep->ping(*u->core);
  return since;
}
}  // namespace

bool Connection::probe(Deadline deadline) {
  auto& u = c_;
  const ngtcp2_tstamp since = start_probe(u);
  return c_->ep->block_on<bool>(deadline, [&](bool expired) { return try_heard(u, since, expired); });
}

void Connection::probe_async(Then<bool> done, Deadline deadline) {
  auto u = c_;
  const ngtcp2_tstamp since = start_probe(u);
  u->ep->start<bool>(deadline, [u, since](bool expired) { return try_heard(u, since, expired); }, std::move(done));
}

void Connection::on_quiet(Deadline earliest, Deadline latest, Then<bool> done) const {
  auto u = c_;
  u->ep->start<bool>(latest, [u, earliest](bool expired) { return try_quiet(u, earliest, expired); }, std::move(done));
}

// ---- Incoming ----

std::expected<Connection, std::string> Incoming::complete(Deadline deadline) {
  auto& u = c_;
  return c_->ep->block_on<CompleteR>(deadline, [&](bool expired) { return try_complete(u, expired); });
}

void Incoming::complete_async(Then<std::expected<Connection, std::string>> done, Deadline deadline) {
  auto u = c_;
  u->ep->start<CompleteR>(deadline, [u](bool expired) { return try_complete(u, expired); }, std::move(done));
}

std::string Incoming::remote_socket() const {
  detail::Settled lk(*c_->ep);
  return format_sockaddr(c_->core->remote.sa());
}

// ---- the peer's codes ----

std::optional<uint64_t> peer_app_code(const IoError& e) {
  // The texts try_read and lost() give a reset stream and a connection the peer closed
  // with an application code.
  std::string_view t = e.message;
  for (std::string_view head : {std::string_view("stream reset by peer: "), std::string_view("connection lost: closed by peer: ")}) {
    if (!t.starts_with(head)) continue;
    t.remove_prefix(head.size());
    uint64_t code = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), code);
    if (ec != std::errc() || end == t.data()) return std::nullopt;
    std::string_view rest(end, static_cast<size_t>(t.data() + t.size() - end));
    if (!rest.empty() && !rest.starts_with(" (")) return std::nullopt;
    return code;
  }
  return std::nullopt;
}

// ---- Endpoint ----

void Endpoint::close() {
  if (!e_) return;
  e_->close();
  detail::stop_relay(*e_);
}

void Endpoint::close(uint64_t code, std::string_view reason) {
  if (!e_) return;
  e_->close(code, reason);
  detail::stop_relay(*e_);
}

bool Endpoint::is_closed() const {
  detail::Settled lk(*e_);
  return e_->stopping;
}

std::vector<SockAddr> Endpoint::local_sockets() const {
  detail::Settled lk(*e_);
  std::vector<SockAddr> out;
  for (auto& s : e_->socks) out.push_back(s->local());
  return out;
}

std::expected<Endpoint, EndpointError> bind(const identity::SecretKey& secret, const RelayChoice& relay, bool no_local_discovery,
                                            const std::vector<std::string>& alpns, BindMode mode,
                                            const TransportConfig& transport) {
  // Local discovery is not part of this transport; no_local_discovery is what it always
  // does.
  (void)no_local_discovery;
  auto fail = [](std::string text) { return std::unexpected(EndpointError{EndpointError::Kind::Bind, std::move(text)}); };
  if (alpns.empty()) return fail("no protocol identifiers to offer");
  std::string v4, v6;
  switch (mode.tag) {
    case BIND_DEFAULT: v4 = "0.0.0.0:0", v6 = "[::]:0"; break;
    case BIND_LOOPBACK: v4 = "127.0.0.1:0", v6 = "[::1]:0"; break;
    case BIND_PORT: v4 = fmt::format("0.0.0.0:{}", mode.port), v6 = fmt::format("[::]:{}", mode.port); break;
    case BIND_ADDR: {
      auto sa = parse_sockaddr(mode.addr);
      if (!sa) return fail(fmt::format("not an address with a port: {}", mode.addr));
      (sa->family() == AF_INET6 ? v6 : v4) = mode.addr;
      break;
    }
    default: return fail(fmt::format("unknown bind mode {}", mode.tag));
  }
  if (sodium_init() < 0) return fail("the random source is unavailable");

  auto core = std::make_shared<EndpointCore>();
  core->pub = identity::public_key(secret);
  core->alpns = alpns;
  core->cfg = transport;
  auto cred = endpoint_tls::Credentials::create(secret);
  if (!cred) return fail(cred.error());
  core->cred.emplace(std::move(*cred));
  // Reset tokens depend on the node key alone, so a restarted node can end what its
  // former run left open; Retry tokens need live only as long as this run.
  static constexpr char RESET_LABEL[] = "qiv endpoint stateless reset";
  crypto_generichash(core->reset_secret.data(), core->reset_secret.size(), reinterpret_cast<const uint8_t*>(RESET_LABEL),
                     sizeof RESET_LABEL - 1, identity::secret_bytes(secret).data(), 32);
  randombytes_buf(core->retry_secret.data(), core->retry_secret.size());

  if (!v4.empty()) {
    auto s4 = udp::Socket::open(*parse_sockaddr(v4));
    if (!s4) return fail(fmt::format("{}: {}", v4, s4.error().message));
    core->socks.push_back(std::make_unique<udp::Socket>(std::move(*s4)));
  }
  if (!v6.empty()) {
    auto s6 = udp::Socket::open(*parse_sockaddr(v6));
    if (s6) {
      core->socks.push_back(std::make_unique<udp::Socket>(std::move(*s6)));
    } else if (v4.empty() || (s6.error().code != EAFNOSUPPORT && s6.error().code != EADDRNOTAVAIL)) {
      // A host without IPv6 keeps its IPv4 socket; any other refusal is the bind's.
      return fail(fmt::format("{}: {}", v6, s6.error().message));
    }
  }
  if (core->socks.size() == 2) {  // a connection may move between the families' paths
    core->socks[0]->pair_with(core->socks[1].get());
    core->socks[1]->pair_with(core->socks[0].get());
  }
  int wfd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wfd < 0) return fail(io_error_from_errno(errno).message);
  core->wake_fd = Fd(wfd);
  if (!core->open_polls()) return fail(io_error_from_errno(errno).message);
  if (auto r = detail::start_relay(*core, secret, relay); !r) return fail(r.error());
  EndpointCore* raw = core.get();
  core->thread = std::thread(&EndpointCore::io_main, raw);
  return Access::endpoint(std::move(core));
}

std::optional<Incoming> accept(const Endpoint& ep, Deadline deadline) {
  const auto& core = Access::core(ep);
  return core->block_on<std::optional<Incoming>>(
      deadline, [&](bool expired) { return try_accept(core, expired); }, EndpointCore::Lend::Yield);
}

void accept_async(const Endpoint& ep, Then<std::optional<Incoming>> done, Deadline deadline) {
  auto core = Access::core(ep);
  core->start<std::optional<Incoming>>(deadline, [core](bool expired) { return try_accept(core, expired); }, std::move(done));
}

std::expected<Connection, EndpointError> connect_alpn(const Endpoint& ep, const EndpointAddr& addr, std::string_view alpn,
                                                      Deadline deadline) {
  auto d = make_dial(ep, addr, alpn);
  return d->core->block_on<ConnectR>(deadline, [&](bool expired) { return d->attempt(expired); });
}

CallOff connect_alpn_async(const Endpoint& ep, const EndpointAddr& addr, std::string_view alpn,
                           Then<std::expected<Connection, EndpointError>> done, Deadline deadline) {
  auto d = make_dial(ep, addr, alpn);
  d->core->start<ConnectR>(deadline, [d](bool expired) { return d->attempt(expired); }, std::move(done));
  return [weak = std::weak_ptr<Dial>(d)] {
    auto d = weak.lock();  // a dial that completed is gone with its call
    if (!d) return;
    detail::Settled lk(*d->core);
    if (d->called_off) return;
    d->called_off = true;
    // Each attempt's close wakes the dial, which then ends "called off" (a dial always
    // has an attempt open while it waits).
    for (auto& a : d->attempts) d->core->close_app(*a, 0, {}, "called off");
  };
}

std::expected<Connection, EndpointError> connect(const Endpoint& ep, const EndpointAddr& addr, Deadline deadline) {
  return connect_alpn(ep, addr, ALPN_NET, deadline);
}

bool lend(const Endpoint& ep, Deadline deadline) {
  // The handle held for the call keeps the endpoint while this thread plays its loop.
  const std::shared_ptr<detail::EndpointCore> core = Access::core(ep);
  return core && !core->on_io_thread() && core->lend(deadline);
}

void end_lend(const Endpoint& ep) {
  const auto& core = Access::core(ep);
  if (!core) return;
  detail::Settled lk(*core);
  core->end_lend();
}

EndpointStats stats(const Endpoint& ep) {
  const auto& core = Access::core(ep);
  detail::Settled lk(*core);
  EndpointStats out = core->st;
  out.connections = core->conns.size();
  out.handshakes_in_flight = core->handshaking + core->incoming.size();
  return out;
}

identity::PublicKey own_pubkey(const Endpoint& ep) { return Access::core(ep)->pub; }

std::string own_id_hex(const Endpoint& ep) { return identity::pubkey_hex(own_pubkey(ep)); }

EndpointAddr own_addr(const Endpoint& ep) {
  const auto& core = Access::core(ep);
  EndpointAddr out{core->pub, {}};
  std::vector<SockAddr> socks = ep.local_sockets();
  auto add = [&](const sockaddr* sa) {
    TransportAddr t = ip_addr(sa);
    if (std::find(out.addrs.begin(), out.addrs.end(), t) == out.addrs.end()) out.addrs.push_back(std::move(t));
  };
  for (const auto& s : socks) {
    bool wildcard = false;
    if (s.family() == AF_INET)
      wildcard = reinterpret_cast<const sockaddr_in*>(s.sa())->sin_addr.s_addr == htonl(INADDR_ANY);
    else
      wildcard = IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(s.sa())->sin6_addr);
    if (!wildcard) {
      add(s.sa());
      continue;
    }
    // Every interface: list the machine's addresses of that family on the socket's port.
    ifaddrs* ifs = nullptr;
    if (::getifaddrs(&ifs) != 0) continue;
    for (ifaddrs* i = ifs; i; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != s.family()) continue;
      SockAddr a;
      if (s.family() == AF_INET) {
        auto in = *reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        in.sin_port = reinterpret_cast<const sockaddr_in*>(s.sa())->sin_port;
        add(reinterpret_cast<const sockaddr*>(&in));
      } else {
        auto in6 = *reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
        if (IN6_IS_ADDR_LINKLOCAL(&in6.sin6_addr)) continue;  // needs a scope no peer can know
        in6.sin6_port = reinterpret_cast<const sockaddr_in6*>(s.sa())->sin6_port;
        in6.sin6_scope_id = 0;
        add(reinterpret_cast<const sockaddr*>(&in6));
      }
    }
    ::freeifaddrs(ifs);
  }
  if (core->relay) out.addrs.push_back(TransportAddr{TransportAddr::Kind::Relay, detail::relay_url(*core)});
  return out;
}

EndpointAddr remote_addr(const Connection& conn) {
  detail::Settled lk(*conn.c_->ep);
  const auto& c = *conn.c_->core;
  EndpointAddr out{c.remote_key, {}};
  if (c.state != ConnState::Closed)
    out.addrs.push_back(c.ep->relayed(c.remote) ? TransportAddr{TransportAddr::Kind::Relay, detail::relay_url(*c.ep)}
                                                : ip_addr(c.remote.sa()));
  return out;
}

std::vector<TransportAddr> learned_addrs(const Endpoint& ep, const identity::PublicKey& id) {
  const auto& core = Access::core(ep);
  detail::Settled lk(*core);
  std::vector<TransportAddr> out;
  if (auto it = core->learned.find(id.bytes); it != core->learned.end())
    for (const auto& a : it->second) out.push_back(ip_addr(a.sa()));
  return out;
}

std::optional<RelayState> relay_state(const Endpoint& ep) { return detail::relay_status(*Access::core(ep)); }

std::optional<EndpointAddr> endpoint_id_from_hex(std::string_view hex) {
  auto key = identity::pubkey_from_hex(hex);
  if (!key) return std::nullopt;
  return EndpointAddr{*key, {}};
}

}  // namespace qiv::endpoint
