// The network host's operations, as the broker calls them on its connection threads.
#include "daemon/net/net_host.h"

#include <algorithm>

#include <fmt/format.h>

#include "daemon/broker/stream_inbox.h"
#include "daemon/net/net_host_state.h"
#include "platform/duration.h"

namespace qiv::nethost {

std::string bound_exceeded_text(std::chrono::nanoseconds bound) {
  return fmt::format("broker QUIC op exceeded the {} bound (peer unresponsive) — failing as an ordinary per-peer error",
                     duration_debug(bound));
}

endpoint::Deadline NetHost::Impl::op_deadline() const { return endpoint::Clock::now() + bound(); }

std::chrono::milliseconds NetHost::Impl::bound() const {
  return std::chrono::milliseconds(op_bound_ms.load(std::memory_order_relaxed));
}

Json NetHost::Impl::own_addr_json() const { return endpoint::addr_to_json(endpoint::own_addr(ep)); }

void NetHost::wait_sends_acknowledged(endpoint::Deadline deadline) {
  std::vector<endpoint::Stream> peer_streams;
  {
    std::lock_guard l(impl_->streams_mu);
    for (const auto& [id, e] : impl_->streams)
      if (const auto* s = std::get_if<endpoint::Stream>(&e->io)) peer_streams.push_back(*s);
  }
  for (auto& s : peer_streams) (void)s.wait_acknowledged(deadline);
}

uint64_t NetHost::wait_arrival(uint64_t seen, std::chrono::milliseconds max) {
  {
    // While streams are listed some may linger out, and the waiter's next listing is
    // what drops them.
    std::lock_guard l(impl_->streams_mu);
    if (!impl_->streams.empty()) {
      const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
      const int64_t due_ms = impl_->sweep_due_ms.load(std::memory_order_relaxed);
      const auto left = due_ms == INT64_MAX ? max : std::chrono::milliseconds(std::max<int64_t>(due_ms - now_ms, 0));
      max = std::min(max, std::max(left, SWEEP_EVERY));
    }
  }
  std::unique_lock l(impl_->arrivals_mu);
  impl_->arrivals_cv.wait_for(l, max, [&] { return impl_->arrivals != seen; });
  return impl_->arrivals;
}

void NetHost::wake_arrival_waiters() { impl_->note_arrival(); }

void NetHost::set_arrival_pass(std::function<bool()> pass) {
  auto held = pass ? std::make_shared<const std::function<bool()>>(std::move(pass)) : nullptr;
  std::lock_guard l(impl_->arrival_pass_mu);
  impl_->arrival_pass = std::move(held);
}

namespace {
// A connection the host holds to the node as that node's primary.
bool primary_to(const ConnEntry& c, std::string_view node) {
  return c.connection && c.role == ConnRole::Primary && c.remote_id_hex == node;
}
}  // namespace

std::vector<uint64_t> NetHost::conns_to(std::string_view node) {
  std::vector<uint64_t> out;
  std::lock_guard l(impl_->conns_mu);
  for (const auto& [id, c] : impl_->conns)
    if (primary_to(c, node)) out.push_back(id);
  return out;
}

std::optional<uint64_t> NetHost::newest_conn_to(std::string_view node) {
  // The node's slot names its one primary, kept as connections come, duel and go: a
  // lookup by key, not a walk of every connection, on every held dial-send.
  std::lock_guard l(impl_->conns_mu);
  auto it = impl_->peers.find(node);
  if (it == impl_->peers.end() || it->second.primary == 0) return std::nullopt;
  return it->second.primary;
}

namespace {
// Where a stream opened on `conn_id` goes: the connection (none: the loopback one), the
// id it is listed under and its peer's id.
struct OpenOn {
  std::optional<endpoint::Connection> connection;
  uint64_t conn_id = 0;
  std::string remote;
};

IoResult<OpenOn> open_on(NetHost::Impl& impl, uint64_t conn_id) {
  std::lock_guard l(impl.conns_mu);
  auto it = impl.conns.find(conn_id);
  if (it == impl.conns.end()) return io_fail(IoKind::NotFound, fmt::format("no such conn {}", conn_id));
  OpenOn on{it->second.connection, conn_id, it->second.remote_id_hex};
  // A connection that lost to another to the same node is not handed out again: a
  // caller that got it before goes on the one kept.
  if (on.connection && it->second.role != ConnRole::Primary)
    if (auto p = impl.peers.find(on.remote); p != impl.peers.end() && p->second.primary != 0) {
      on.conn_id = p->second.primary;
      on.connection = impl.conns.at(on.conn_id).connection;
    }
  return on;
}
}  // namespace

IoResult<uint64_t> NetHost::open_stream(uint64_t conn_id) {
  auto on = open_on(*impl_, conn_id);
  if (!on) return std::unexpected(std::move(on.error()));
  if (!on->connection) return impl_->open_loopback_pair(on->conn_id, on->remote);
  return impl_->stream_open_task(std::move(*on->connection), on->conn_id, on->remote, impl_->op_deadline());
}

IoResult<broker::NetHostOps::OpenSent> NetHost::open_send(uint64_t conn_id, const broker::Conn& conn, bool raw,
                                                          bool release, broker::SharedBytes& bytes) {
  auto on = open_on(*impl_, conn_id);
  if (!on) return std::unexpected(std::move(on.error()));
  // A loopback stream, or bytes in several parts, take the steps one by one.
  if (!on->connection || bytes.part_count() > 1 || !conn)
    return NetHostOps::open_send(conn_id, conn, raw, release, bytes);
  return impl_->open_send_task(std::move(*on->connection), on->conn_id, on->remote, conn, raw, release, bytes);
}

void NetHost::record_applied_open(uint64_t op_id, uint64_t stream_id) { impl_->applied_opens.record(op_id, stream_id); }

std::optional<uint64_t> NetHost::applied_open(uint64_t op_id) { return impl_->applied_opens.find(op_id); }

std::shared_ptr<StreamEntry> find_stream(NetHost::Impl& impl, uint64_t stream_id) {
  std::lock_guard l(impl.streams_mu);
  auto it = impl.streams.find(stream_id);
  if (it == impl.streams.end()) return nullptr;
  return it->second;
}

IoError no_such_stream(uint64_t stream_id) {
  return IoError{IoKind::NotFound, fmt::format(fmt::runtime(msg::kNoSuchStream), stream_id)};
}

IoResult<> NetHost::send(uint64_t stream_id, const std::string& bytes, bool finish) {
  auto entry = find_stream(*impl_, stream_id);
  if (!entry) return std::unexpected(no_such_stream(stream_id));
  auto sent = impl_->stream_writer(*entry, {}, bytes, finish, impl_->op_deadline());
  // The peer's end (and with it the release its reader asked for ahead) may have come
  // before this side's: the stream goes now.
  if (finish && sent) impl_->drop_if_done(*entry->state);
  return sent;
}

IoResult<> NetHost::send_unless_gone(uint64_t stream_id, const std::string& bytes, const std::function<bool()>& gone,
                                     size_t& taken) {
  taken = 0;
  auto entry = find_stream(*impl_, stream_id);
  if (!entry) return std::unexpected(no_such_stream(stream_id));
  auto* quic = std::get_if<endpoint::Stream>(&entry->io);
  if (!quic || !entry->pipe_peer.expired()) {
    // A loopback stream's reader is in this process and takes what it can as it comes.
    auto sent = send(stream_id, bytes, false);
    if (sent) taken = bytes.size();
    return sent;
  }
  const auto deadline = impl_->op_deadline();
  std::unique_lock lock(entry->send_mu, std::defer_lock);
  if (!lock.try_lock_until(deadline)) return io_fail(IoKind::TimedOut, bound_exceeded_text(impl_->bound()));
  // The wait for room in turns of kGoneAsk, each going on from what the last queued.
  for (;;) {
    size_t queued = 0;
    auto w = quic->write(std::string_view(bytes).substr(taken), std::min(deadline, endpoint::Clock::now() + kGoneAsk),
                         queued);
    taken += queued;
    if (w || w.error().kind != IoKind::TimedOut) return w;
    if (endpoint::Clock::now() >= deadline) return io_fail(IoKind::TimedOut, bound_exceeded_text(impl_->bound()));
    if (gone()) return io_fail(IoKind::Interrupted, fmt::format("the writer of stream {} has gone", stream_id));
  }
}

void NetHost::begin_bulk(uint64_t stream_id, std::chrono::milliseconds bound) {
  auto entry = find_stream(*impl_, stream_id);
  if (!entry || entry->state->bulk_begun.exchange(true)) return;
  if (auto* quic = std::get_if<endpoint::Stream>(&entry->io)) (void)quic->wait_acknowledged(endpoint::Clock::now() + bound);
}

IoResult<> NetHost::send_owned(uint64_t stream_id, std::string bytes, bool finish) {
  return send_shared(stream_id, broker::SharedBytes(std::move(bytes)), finish);
}

IoResult<> NetHost::send_shared(uint64_t stream_id, broker::SharedBytes bytes, bool finish) {
  auto entry = find_stream(*impl_, stream_id);
  if (!entry) return std::unexpected(no_such_stream(stream_id));
  auto sent = impl_->stream_writer(*entry, {}, {}, finish, impl_->op_deadline(), &bytes);
  if (finish && sent) impl_->drop_if_done(*entry->state);
  return sent;
}

IoResult<> NetHost::try_send_shared(uint64_t stream_id, broker::SharedBytes& bytes) {
  auto would_block = [] { return io_fail(IoKind::WouldBlock, "the stream takes nothing now"); };
  auto entry = find_stream(*impl_, stream_id);
  if (!entry) return std::unexpected(no_such_stream(stream_id));
  // One piece, as the reader takes it; a larger batch goes the waiting way, in pieces.
  if (bytes.empty() || bytes.size() > SHARED_SEND_MAX) return would_block();
  std::unique_lock send(entry->send_mu, std::try_to_lock);
  if (!send.owns_lock()) return would_block();
  auto peer = entry->pipe_peer.lock();
  if (!peer) return would_block();
  std::unique_lock l(peer->mu, std::try_to_lock);
  if (!l.owns_lock()) return would_block();
  if (peer->finished) return io_fail(IoKind::BrokenPipe, "pipe's writing side is shut down");
  if (peer->inline_take) return would_block();  // offered on the waiting way (stream_writer)
  if (peer->full()) return would_block();
  const bool first = peer->next_seq == 0;
  if (!peer->try_push_data(bytes)) return would_block();
  // The arrivals lock is only ever taken after a stream's own.
  if (first || peer->awaits_dispatch()) impl_->note_arrival();
  return {};
}

size_t NetHost::shared_send_max(uint64_t stream_id) {
  auto entry = find_stream(*impl_, stream_id);
  return entry && !entry->pipe_peer.expired() ? SHARED_SEND_MAX : broker::kSharedSendDefault;
}

bool NetHost::offer_inline(uint64_t stream_id, uint64_t next_seq, std::function<bool(std::string_view)> take) {
  auto served = find_stream(*impl_, stream_id);
  if (!served || served->initiated_locally || !served->pipe_peer.lock()) return false;
  // A writer may hold the state while it waits for this very reader to take the bytes it
  // hands over (the reader caught up late, say after keys waited for room): no offer then,
  // the reader reads on and offers again after the next chunk, instead of the two
  // waiting on each other until the writer's bound cuts the reader off.
  std::unique_lock l(served->state->mu, std::try_to_lock);
  if (!l.owns_lock()) return false;
  if (served->state->finished || served->state->next_seq != next_seq) return false;
  served->state->inline_take = std::move(take);
  return true;
}

void NetHost::end_inline(uint64_t stream_id) {
  auto served = find_stream(*impl_, stream_id);
  if (!served) return;
  // The opener's writer offers under its send lock: once this has it, no take runs.
  std::shared_ptr<StreamEntry> opener;
  {
    std::lock_guard l(served->state->mu);
    served->state->inline_take = nullptr;
  }
  if (auto near = served->pipe_peer.lock()) {
    std::lock_guard table(impl_->streams_mu);
    for (const auto& [id, e] : impl_->streams)
      if (e->state == near) opener = e;
  }
  if (opener) std::lock_guard wait(opener->send_mu);
}

std::function<bool()> NetHost::opener_left(uint64_t stream_id) {
  auto served = find_stream(*impl_, stream_id);
  if (!served || served->initiated_locally) return {};
  if (const auto* quic = std::get_if<endpoint::Stream>(&served->io)) {
    // Asked of the transport's own state, which the peer's reset or stop (or the
    // connection's loss) changes as soon as it arrives, ahead of the bytes still queued.
    return [stream = *quic] { return stream.abandoned_by_peer(); };
  }
  std::weak_ptr<StreamState> near = served->pipe_peer;
  if (near.expired()) return {};
  struct Probe {
    std::mutex mu;
    std::weak_ptr<StreamState> near;
    std::weak_ptr<broker::ConnWriter> reader;  // the opener's end's subscriber, once seen
    bool seen = false;
    bool left = false;
  };
  auto probe = std::make_shared<Probe>();
  probe->near = std::move(near);
  return [probe] {
    std::lock_guard l(probe->mu);
    if (probe->left) return true;
    if (!probe->seen) {
      auto state = probe->near.lock();
      if (!state) return probe->left = true;  // the opener's end is gone with its data
      // Its writer may hold the state a while (a stuck terminal): asked again later.
      std::unique_lock s(state->mu, std::try_to_lock);
      if (!s.owns_lock()) return false;
      // Subscribed once and no longer: its reader has gone.
      if (!state->subscriber) return probe->left = state->subscriptions > 0;
      probe->reader = state->subscriber;
      probe->seen = true;
    }
    auto reader = probe->reader.lock();
    probe->left = !reader || reader->hung_up();
    return probe->left;
  };
}

IoResult<> NetHost::send_parts(uint64_t stream_id, std::string_view head, std::string_view body, bool finish) {
  auto entry = find_stream(*impl_, stream_id);
  if (!entry) return std::unexpected(no_such_stream(stream_id));
  return impl_->stream_writer(*entry, head, body, finish, impl_->op_deadline());
}

namespace {

// The streams' table and the drop of those that lingered out. A stream's lock is never
// waited for while the table's is held: a stream's writer keeps its stream locked while
// it hands data to a reader that may take its time (up to the bound), and every send of
// every stream looks its stream up in the table. `wait`: a stream busy now is waited
// for and listed; else it is passed over (and kept), as the sweep does.
std::vector<msg::NetStreamInfo> list_and_drop(NetHost::Impl& impl, bool wait) {
  std::vector<std::pair<uint64_t, std::shared_ptr<StreamEntry>>> entries;
  {
    std::lock_guard l(impl.streams_mu);
    entries.assign(impl.streams.begin(), impl.streams.end());
  }
  const auto now = std::chrono::steady_clock::now();
  const auto linger = std::chrono::milliseconds(impl.linger_ms.load(std::memory_order_relaxed));
  // Finished and unwatched for long enough (or let go of for good): nobody is coming
  // for its data.
  auto lingered = [&](const StreamState& st) {
    return st.unwatched_since && (st.done_with() || now - *st.unwatched_since >= linger);
  };
  std::vector<msg::NetStreamInfo> out;
  out.reserve(entries.size());
  std::vector<uint64_t> gone;
  // When the first stream kept can have lingered out: a linger after it is let go of,
  // and one still watched or unfinished a linger from now at the earliest. A stream
  // passed over, or let go of for good, is looked at again at the next sweep.
  auto first = std::chrono::steady_clock::time_point::max();
  for (const auto& [id, e] : entries) {
    std::unique_lock s(e->state->mu, std::defer_lock);
    if (wait) {
      s.lock();
    } else if (!s.try_lock()) {
      first = now;
      continue;
    }
    if (lingered(*e->state)) {
      gone.push_back(id);
      first = now;  // one that cannot go yet is tried again
      continue;
    }
    const StreamState& st = *e->state;
    first = std::min(first, st.done_with() ? now : st.unwatched_since ? *st.unwatched_since + linger : now + linger);
    out.push_back(msg::NetStreamInfo{id, e->conn_id, e->remote_id_hex, e->state->next_seq, e->state->finished,
                                     e->initiated_locally});
  }
  // Let go of once the table's lock is (as in drop_if_done).
  std::vector<std::shared_ptr<StreamEntry>> let_go;
  if (!gone.empty()) {
    // Looked at again under the table's lock: one subscribed meanwhile stays. A stream
    // busy now is left for the next sweep rather than waited for here.
    std::lock_guard l(impl.streams_mu);
    for (uint64_t id : gone) {
      auto it = impl.streams.find(id);
      if (it == impl.streams.end()) continue;
      std::unique_lock s(it->second->state->mu, std::try_to_lock);
      if (!s.owns_lock() || !lingered(*it->second->state)) continue;
      s.unlock();
      let_go.push_back(std::move(it->second));
      impl.streams.erase(it);
      impl.forget_unread(id);
    }
  }
  using std::chrono::milliseconds;
  const int64_t now_ms = std::chrono::duration_cast<milliseconds>(now.time_since_epoch()).count();
  const int64_t due_ms = first == std::chrono::steady_clock::time_point::max()
                             ? INT64_MAX
                             : std::chrono::duration_cast<milliseconds>(first.time_since_epoch()).count();
  impl.sweep_due_ms.store(std::max(due_ms, now_ms + SWEEP_EVERY.count()), std::memory_order_relaxed);
  return out;
}

}  // namespace

std::vector<msg::NetStreamInfo> NetHost::list_streams() { return list_and_drop(*impl_, true); }

std::vector<msg::NetStreamInfo> NetHost::list_unread_inbound() {
  // The drop of lingered-out streams that list_streams makes on every call, here at most
  // once a second: a stream may linger up to a second longer.
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now().time_since_epoch()).count();
  if (now_ms >= impl_->sweep_due_ms.load(std::memory_order_relaxed) &&
      now_ms - impl_->last_sweep_ms.load(std::memory_order_relaxed) >= SWEEP_EVERY.count()) {
    impl_->last_sweep_ms.store(now_ms, std::memory_order_relaxed);
    (void)list_and_drop(*impl_, false);
  }
  std::vector<msg::NetStreamInfo> out;
  std::lock_guard l(impl_->streams_mu);
  auto& unread = impl_->unread_inbound;
  size_t kept = 0;
  for (const uint64_t id : unread) {
    auto found = impl_->streams.find(id);
    // Read (or gone) for good: never listed again.
    if (found == impl_->streams.end() || found->second->state->read.load(std::memory_order_relaxed)) continue;
    unread[kept++] = id;
    const auto& e = found->second;
    std::lock_guard s(e->state->mu);
    out.push_back(msg::NetStreamInfo{id, e->conn_id, e->remote_id_hex, e->state->next_seq, e->state->finished, false});
  }
  unread.resize(kept);
  return out;
}

std::optional<std::string> NetHost::take_first_line(uint64_t stream_id) {
  auto entry = find_stream(*impl_, stream_id);
  if (!entry || entry->initiated_locally) return std::nullopt;
  StreamState& st = *entry->state;
  std::lock_guard l(st.mu);
  // Only the stream's first read may take it: a later one would count twice. Once the
  // stop is closing the connections none is taken (see close_answered).
  if (st.subscriptions != 0 || st.subscriber || impl_->sealed.load()) return std::nullopt;
  // A long first line is asked for at each of its chunks: whether it is whole is known
  // from what came (see StreamState::keep_data), so until then, while more may come,
  // nothing is looked at, and a whole one is walked once, copying.
  if (!st.line_ended && !st.finished) return std::nullopt;
  std::string line;
  uint64_t want = 0;
  // What the stream's reader copied out already, when it still starts the stream; when
  // its start was dropped no take can use it, and it goes now, not with the stream.
  if (st.line_ahead_to > 0) {
    if (!st.events.empty() && st.events.front().first == 0 && st.events.size() >= st.line_ahead_to &&
        st.events[st.line_ahead_to - 1].first == st.line_ahead_to - 1) {
      line = std::exchange(st.line_ahead, {});
      want = std::exchange(st.line_ahead_to, 0);
    } else {
      std::string().swap(st.line_ahead);
      st.line_ahead_to = 0;
    }
  }
  line.reserve(static_cast<size_t>(st.retained_bytes));
  bool whole = false;
  for (auto it = st.events.begin() + static_cast<ptrdiff_t>(want); it != st.events.end(); ++it) {
    const auto& [seq, bytes] = *it;
    if (seq != want) return std::nullopt;  // its start was dropped
    ++want;
    bytes.each_part([&](std::string_view part) {
      if (whole) return;
      auto nl = part.find('\n');
      whole = nl != std::string_view::npos;
      line.append(part.substr(0, whole ? nl : part.size()));
    });
    if (whole) break;
  }
  if (!whole && !(st.finished && want == st.next_seq && want > 0)) return std::nullopt;
  ++st.subscriptions;
  st.read.store(true, std::memory_order_relaxed);
  // Read now, so an ended stream nobody subscribes to after this (no service for its
  // class) lingers and goes like any other; its service's subscription keeps it.
  st.note_unwatched();
  return line;
}

std::optional<std::string> NetHost::take_whole(uint64_t stream_id, std::chrono::milliseconds wait,
                                               std::string first_line) {
  auto entry = find_stream(*impl_, stream_id);
  if (!entry || entry->initiated_locally) return std::nullopt;
  StreamState& st = *entry->state;
  std::unique_lock l(st.mu);
  // Read by the dispatcher's first-line take alone: a subscription serves it otherwise.
  auto untouched = [&] { return st.subscriptions == 1 && !st.subscriber; };
  // The end wakes the stream's waiters (see StreamState::finish).
  if (!st.room.wait_for(l, wait, [&] { return st.finished || !untouched(); }) || !untouched()) return std::nullopt;
  // Nor here, once the stop is closing the connections.
  if (impl_->sealed.load()) return std::nullopt;
  // Every byte from the first on is still here, or the stream is not whole.
  if (st.events.size() != st.next_seq || (!st.events.empty() && st.events.front().first != 0)) return std::nullopt;
  std::string all;
  // The first line is a prefix of the stream (kept from its first byte on): when it is
  // all of it but at most one byte, that byte is its line feed.
  if (!first_line.empty() && (st.retained_bytes == first_line.size() || st.retained_bytes == first_line.size() + 1)) {
    all = std::move(first_line);
    if (st.retained_bytes == all.size() + 1) all.push_back('\n');
  } else {
    all.reserve(static_cast<size_t>(st.retained_bytes));
    for (const auto& [seq, bytes] : st.events) bytes.each_part([&](std::string_view part) { all.append(part); });
  }
  ++st.subscriptions;
  st.note_unwatched();
  return all;
}

void NetHost::Impl::drop_if_done(const StreamState& state) {
  const uint64_t stream_id = state.stream_id;
  // Let go of once the table's lock is: the last handle of its stream takes the
  // endpoint's lock, which every sender's stream open waits on too.
  std::shared_ptr<StreamEntry> gone;
  std::lock_guard t(streams_mu);
  auto it = streams.find(stream_id);
  if (it == streams.end() || it->second->state.get() != &state) return;
  std::unique_lock s(it->second->state->mu, std::try_to_lock);
  if (!s.owns_lock() || !it->second->state->done_with()) return;
  s.unlock();
  gone = std::move(it->second);
  streams.erase(it);
  forget_unread(stream_id);
}

IoResult<> NetHost::answer_whole(uint64_t stream_id, std::string_view bytes) {
  auto entry = find_stream(*impl_, stream_id);
  if (!entry) return std::unexpected(no_such_stream(stream_id));
  // Nothing is done with the answer's outcome but its end (which a left write carries).
  auto sent = impl_->stream_writer(*entry, {}, bytes, true, impl_->op_deadline(), nullptr, true);
  // As a service that read it over the broker: its end goes even when its answer did not.
  if (!sent) (void)impl_->stream_writer(*entry, {}, {}, true, impl_->op_deadline());
  {
    std::lock_guard l(entry->state->mu);
    entry->state->released = true;
    entry->state->note_unwatched();
  }
  impl_->drop_if_done(*entry->state);
  return sent;
}

namespace {
IoResult<> subscribe(NetHost::Impl& impl, uint64_t stream_id, const broker::Conn& conn, uint64_t from_seq, bool raw) {
  auto entry = find_stream(impl, stream_id);
  if (!entry) return std::unexpected(no_such_stream(stream_id));
  StreamState& st = *entry->state;
  std::function<void()> resume;
  {
    // Replay and attachment under the lock the reader appends under: nothing is missed
    // or doubled between the two.
    std::lock_guard l(st.mu);
    st.subscriber = conn;
    st.subscriber_raw = raw;
    st.unwatched_since.reset();
    // A reader in this process subscribes on the thread that reads it: what is replayed
    // must not wait for room.
    broker::StreamInbox* inbox = conn ? conn->inbox() : nullptr;
    for (const auto& [seq, bytes] : st.events) {
      if (seq < from_seq) continue;
      if (inbox)
        (void)inbox->put_replay(stream_id, seq, bytes);
      else
        write_data(conn, raw, stream_id, seq, bytes);
    }
    if (st.finished) write_event(conn, msg::net_stream_eof_envelope(stream_id, st.next_seq, st.peer_stopping, st.cut));
    resume = st.subscribed();
  }
  if (resume) impl.tasks.post(std::move(resume));
  return {};
}
}  // namespace

IoResult<> NetHost::subscribe_stream(uint64_t stream_id, const broker::Conn& conn, uint64_t from_seq) {
  return subscribe(*impl_, stream_id, conn, from_seq, false);
}

IoResult<> NetHost::subscribe_stream_raw(uint64_t stream_id, const broker::Conn& conn, uint64_t from_seq) {
  return subscribe(*impl_, stream_id, conn, from_seq, true);
}


void NetHost::subscribe_presence(const broker::Conn& conn, uint64_t from_seq) {
  std::lock_guard l(impl_->presence.mu);
  impl_->presence.subscriber = conn;
  for (const auto& ev : impl_->presence.events)
    if (ev.seq >= from_seq) write_event(conn, msg::net_presence_event_envelope(ev));
}

uint64_t NetHost::watch_presence(std::function<void()> fn) {
  std::lock_guard l(impl_->presence.mu);
  const uint64_t id = impl_->presence.next_watch++;
  impl_->presence.watchers.emplace(id, std::move(fn));
  return id;
}

void NetHost::unwatch_presence(uint64_t id) {
  std::lock_guard l(impl_->presence.mu);
  impl_->presence.watchers.erase(id);
}

void NetHost::unsubscribe_stream(uint64_t stream_id, const broker::Conn& conn) {
  auto entry = find_stream(*impl_, stream_id);
  if (!entry) return;
  std::lock_guard l(entry->state->mu);
  if (entry->state->subscriber == conn) entry->state->subscriber.reset();
  entry->state->note_unwatched();
}

void NetHost::release_stream(uint64_t stream_id, const broker::Conn& conn) {
  auto entry = find_stream(*impl_, stream_id);
  if (!entry) return;
  std::function<void()> read_on;
  {
    std::lock_guard l(entry->state->mu);
    if (entry->state->subscriber != conn) return;  // another's subscription stays
    entry->state->subscriber.reset();
    entry->state->released = true;
    entry->state->note_unwatched();
    // A reader waiting for room reads on: what still comes is dropped as it comes, so
    // the peer's rest neither waits nor holds the connection's credit.
    read_on = std::exchange(entry->state->resume, nullptr);
    entry->state->room.notify_all();
  }
  if (read_on) read_on();
  {
    std::lock_guard l(entry->state->mu);
    if (!entry->state->done_with()) return;  // the sweep takes it once it has ended
  }
  // Ended both ways already: gone now, not at the next sweep.
  impl_->drop_if_done(*entry->state);
}

bool NetHost::release_at_end(uint64_t stream_id, const broker::Conn& conn) {
  auto entry = find_stream(*impl_, stream_id);
  if (!entry) return false;
  {
    std::lock_guard l(entry->state->mu);
    if (entry->state->subscriber != conn) return false;
    if (!entry->state->finished) {
      entry->state->release_at_end = true;
      return true;
    }
    // Ended already, its end written to the subscriber with the replay: let go now.
    entry->state->subscriber.reset();
    entry->state->released = true;
    entry->state->note_unwatched();
  }
  impl_->drop_if_done(*entry->state);
  return true;
}

void NetHost::keep_subscribed(std::set<uint64_t>& stream_ids, const broker::Conn& conn) {
  // The entries are looked up under the map's lock once, their states each under its own.
  std::vector<std::pair<uint64_t, std::shared_ptr<StreamEntry>>> held;
  held.reserve(stream_ids.size());
  {
    std::lock_guard l(impl_->streams_mu);
    for (uint64_t id : stream_ids) {
      auto it = impl_->streams.find(id);
      held.emplace_back(id, it == impl_->streams.end() ? nullptr : it->second);
    }
  }
  for (auto& [id, entry] : held) {
    bool still = false;
    if (entry) {
      std::lock_guard l(entry->state->mu);
      still = entry->state->subscriber == conn;
    }
    if (!still) stream_ids.erase(id);
  }
}

void NetHost::drop_presence_subscriber(const broker::Conn& conn) {
  std::lock_guard l(impl_->presence.mu);
  if (impl_->presence.subscriber == conn) impl_->presence.subscriber.reset();
}

std::chrono::milliseconds NetHost::op_bound() const { return impl_->bound(); }

void NetHost::set_stream_linger(std::chrono::milliseconds linger) {
  impl_->linger_ms.store(static_cast<uint64_t>(linger.count()), std::memory_order_relaxed);
  impl_->sweep_due_ms.store(0, std::memory_order_relaxed);  // the next listing drops by the new linger
}

void NetHost::set_op_bound(std::chrono::milliseconds bound) {
  impl_->op_bound_ms.store(static_cast<uint64_t>(bound.count()), std::memory_order_relaxed);
}

}  // namespace qiv::nethost
