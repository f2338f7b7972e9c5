// The endpoint's calls on streams and connections. Each waiting call is one attempt,
// run under the endpoint's lock, that either finishes or names what it waits for; the
// plain form blocks on it (block_on), the asynchronous form re-runs it on the I/O thread
// (start). Binding, accepting and dialling are in endpoint_dial.cpp.
#include "net/endpoint.h"

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "net/endpoint_core.h"
#include "net/endpoint_core_util.h"

namespace qiv::endpoint {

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

// ---- the attempts ----

using ReadR = IoResult<std::string>;
using WriteR = IoResult<>;
using StreamR = IoResult<Stream>;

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

// A write of a string the stream keeps shares of (and with them `held`) until the peer
// has acknowledged them: the string is never changed after. `held->second`: how much of
// it is queued so far.
struct KeptWrite {
  std::shared_ptr<detail::StreamUser> u;
  std::shared_ptr<std::pair<std::string, size_t>> held;
  bool fin = false;
  Step<WriteR> operator()(bool expired) const { return try_write(u, held->first, held->second, expired, held, fin); }
};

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
  size_t done = 0;
  return write(bytes, deadline, done);
}

IoResult<> Stream::write(std::string_view bytes, Deadline deadline, size_t& written) {
  auto& u = s_;
  written = 0;
  return s_->conn->ep->block_on<WriteR>(deadline, [&](bool expired) { return try_write(u, bytes, written, expired); });
}

IoResult<> Stream::write_and_finish(std::string_view bytes, Deadline deadline) {
  auto& u = s_;
  size_t done = 0;
  return s_->conn->ep->block_on<WriteR>(deadline,
                                        [&](bool expired) { return try_write(u, bytes, done, expired, nullptr, true); });
}

namespace {

// An answer left to the lock's holder (write_and_finish_or_leave): the copy of its bytes
// and the node in one allocation. Its write holds the copy through a share of the whole
// (`w.held`), kept by the stream until acknowledged; the node lets go of its own shares
// once dropped.
struct LeftAnswer : detail::LeftWork {
  std::pair<std::string, size_t> bytes;  // and how much of them is queued
  KeptWrite w;
  Deadline deadline = NO_DEADLINE;
  std::shared_ptr<LeftAnswer> self;  // while left
};

}  // namespace

IoResult<> Stream::write_and_finish_or_leave(std::string_view bytes, Deadline deadline) {
  EndpointCore& ep = *s_->conn->ep;
  // No holder taking work: written here, without the copy a left write needs.
  if (!ep.taking.load()) return write_and_finish(bytes, deadline);
  // The copy is made before the lock is taken, whichever thread queues it.
  auto a = std::make_shared<LeftAnswer>();
  a->bytes.first.assign(bytes);
  a->w = KeptWrite{s_, std::shared_ptr<std::pair<std::string, size_t>>(a, &a->bytes), true};
  a->deadline = deadline;
  a->run = [](detail::LeftWork& n) {
    auto& a = static_cast<LeftAnswer&>(n);
    // A send buffer still full of earlier bytes: the rest goes on as an asynchronous call.
    if (std::holds_alternative<Wait>(a.w(false)))
      a.w.u->conn->ep->start_locked<WriteR>(a.deadline, a.w, [](WriteR) {});
  };
  a->drop = [](detail::LeftWork& n) {
    auto& a = static_cast<LeftAnswer&>(n);
    const KeptWrite w = std::move(a.w);
    const std::shared_ptr<LeftAnswer> self = std::move(a.self);
  };
  a->self = a;
  if (ep.leave(*a)) return {};
  a->self.reset();
  const KeptWrite w = std::move(a->w);
  a.reset();
  return ep.block_on<WriteR>(deadline, w);
}

IoResult<> Stream::write_kept(std::string_view bytes, std::shared_ptr<const void> keep, bool finish, Deadline deadline) {
  auto& u = s_;
  size_t done = 0;
  return s_->conn->ep->block_on<WriteR>(
      deadline, [&](bool expired) { return try_write(u, bytes, done, expired, keep, finish); });
}

void Stream::write_async(std::string bytes, Then<IoResult<>> done, Deadline deadline) {
  s_->conn->ep->start<WriteR>(
      deadline, KeptWrite{s_, std::make_shared<std::pair<std::string, size_t>>(std::move(bytes), 0), false},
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

bool Stream::withdraw_unacknowledged(uint64_t code, Clock::time_point written_by, std::string* why) {
  EndpointCore& ep = *s_->conn->ep;
  detail::ConnCore& c = *s_->conn->core;
  detail::StreamCore& s = *s_->core;
  detail::Settled lk(ep);
  // Acknowledgements come in order from the stream's start: any at all, and the peer
  // holds the first bytes at least.
  if (s.acked > 0 || s.closed || s.wstopped || c.state != ConnState::Established || !c.conn) return false;
  // Or none of it left this node: this node's kernel refused every datagram to the peer
  // since before the stream's first byte (its link or route gone). A path the relay
  // backs may have carried it the relay's way. The transport's own path, not the last
  // address read from: after a failed validation of a new address it sends on the old.
  const ngtcp2_path* path = ngtcp2_conn_get_path(c.conn);
  const bool unsent = c.sock && !c.relay_backed && path &&
                      c.sock->nothing_left_since(detail::from_raw(path->remote.addr, path->remote.addrlen), s.made);
  // Or the peer's port refused what was sent (port unreachable, since the last datagram
  // heard) and nothing was heard since before the stream was made: no process there took
  // it, and a run started there later does not hold this connection. The refusal must
  // come a probe timeout (a round trip and the peer's acknowledgement delay) after the
  // last write: a daemon that read the first datagrams and died before its
  // acknowledgement was due may have kept them.
  const bool refused = c.refused_at != Clock::time_point{} && c.last_rx < detail::ts_of(s.made) &&
                       c.refused_last > written_by + std::chrono::nanoseconds(ngtcp2_conn_get_pto(c.conn));
  if (!unsent && !refused && c.last_rx <= detail::ts_of(written_by) + ngtcp2_conn_get_pto(c.conn)) return false;
  // A reset would not do: this transport sends a reset stream's unacknowledged bytes
  // again on its probe timer, and they land once the path heals. Ending the connection
  // (with no last flush, which could carry them once more) stops every transmission.
  // The way to the peer is dead anyway: the streams still open on it end with it, and
  // the owner dials afresh.
  s.wstopped = true;
  s.reset_here = true;
  c.close_flushed = true;
  // The heard case keeps the words it always had, which readers of older builds know.
  const std::string_view said = unsent ? kWithdrawnUnsent : refused ? kWithdrawnRefused : std::string_view{};
  ep.close_app(c, code, "withdrawn",
               said.empty() ? std::string("ended to take back a record the peer never acknowledged though it was heard since")
                            : fmt::format("ended to take back a record: {}", said));
  if (why) *why = said;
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
struct OpenSending : detail::LeftWork {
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
  std::shared_ptr<OpenSending> self;  // while its open is left to the lock's holder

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
  // One look at `taking` decides both: work is left only when the bytes were made safe
  // for it (a holder that starts taking after the look is not left anything).
  if (bytes.size() <= detail::SEND_BUFFER && ep.taking.load()) {
    if (!op->keep && !bytes.empty()) {
      // A left open queues the bytes after this call returned: bytes nothing keeps are
      // copied now, while they are still the caller's.
      auto copy = std::make_shared<const std::string>(bytes);
      op->bytes = *copy;
      op->keep = std::move(copy);
    }
    op->run = [](detail::LeftWork& n) {
      const std::shared_ptr<OpenSending> op = static_cast<OpenSending&>(n).self;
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
    op->drop = [](detail::LeftWork& n) {
      const std::shared_ptr<OpenSending> self = std::move(static_cast<OpenSending&>(n).self);
    };
    op->self = op;
    if (ep.leave(*op)) return Access::stream(op->user);
    op->self.reset();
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

}  // namespace qiv::endpoint
