// The host's tasks: accepting connections, stream registration and reading, the
// loopback pipe pair and the stream writer. (Dialling, registration and the choice of
// one connection per peer: net_host_conns.cpp.)
#include <malloc.h>

#include <cstring>
#include <utility>

#include "daemon/broker/stream_inbox.h"
#include "daemon/net/net_host_state.h"

namespace qiv::nethost {

void write_event(const broker::Conn& to, const frame::Envelope& env) {
  if (to) (void)to->write(env);
}

void write_data(const broker::Conn& to, bool raw, uint64_t stream_id, uint64_t seq, const broker::SharedBytes& bytes,
                std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!to) return;
  // A reader in this process takes the chunk itself (shared, see push_data).
  if (auto* inbox = to->inbox()) return (void)inbox->put_data(stream_id, seq, bytes, deadline);
  if (!raw) {
    std::string scratch;
    auto frame = broker::encode_stream_data_frame(stream_id, seq, bytes.flat(scratch));
    if (deadline) return (void)to->write_parts_until(*deadline, *frame.wire);
    return (void)to->write(frame);
  }
  // The head, then the parts where they lie: a chunk shared with other streams is not
  // copied for this one.
  const std::string head = msg::raw_frame_head(msg::kRawFrameMark, stream_id, seq, bytes.size());
  thread_local std::vector<std::string_view> parts;
  parts.clear();
  parts.push_back(head);
  bytes.views(parts);
  (void)to->write_gathered(parts, deadline);
}

namespace {
bool settled(const StreamState& s) { return s.subscriber && s.subscriptions >= (s.initiated_locally ? 1u : 2u); }

void count_delivered(StreamState& s, uint64_t bytes, bool add) {
  if (add)
    s.delivered_bytes += bytes;
  else
    s.delivered_bytes -= bytes;
  if (s.budget) {
    if (add)
      s.budget->delivered.fetch_add(bytes, std::memory_order_relaxed);
    else
      s.budget->delivered.fetch_sub(bytes, std::memory_order_relaxed);
  }
}

// What a stream may keep of the data its reader already has: a short tail once the
// stream ended (its reader has had all of it; the tail serves one that lost its last
// frames and comes back), nothing while the host's streams together keep more than the
// total, else the per-stream bound.
uint64_t delivered_limit(const StreamState& s) {
  if (s.finished) return STREAM_FINISHED_TAIL;
  if (s.budget && s.budget->delivered.load(std::memory_order_relaxed) > STREAM_RETENTION_TOTAL) return 0;
  return STREAM_RETENTION_BYTES;
}

void trim(StreamState& s) {
  auto drop = [&] {
    const auto& [seq, bytes] = s.events.front();
    s.retained_bytes -= bytes.size();
    if (seq < s.delivered_to) count_delivered(s, bytes.size(), false);
    s.events.pop_front();
  };
  while (s.events.size() > STREAM_RETENTION) drop();
  // The newest event stays, so a late subscriber still learns where the stream is.
  const uint64_t limit = delivered_limit(s);
  while (s.events.size() > 1 && s.events.front().first < s.delivered_to && s.delivered_bytes > limit) drop();
}

// Everything retained has reached the reader that serves the stream.
void all_delivered(StreamState& s) {
  if (!settled(s)) return;
  count_delivered(s, s.retained_bytes - s.delivered_bytes, true);
  s.delivered_to = s.next_seq;
}
}  // namespace

StreamState::~StreamState() {
  if (budget) budget->delivered.fetch_sub(delivered_bytes, std::memory_order_relaxed);
}

namespace {
// The frame write_data would write, appended to `out`.
void gather_data(std::string& out, bool raw, uint64_t stream_id, uint64_t seq, const broker::SharedBytes& bytes) {
  if (!raw) {
    std::string scratch;
    out += *broker::encode_stream_data_frame(stream_id, seq, bytes.flat(scratch)).wire;
    return;
  }
  msg::append_raw_frame_head(out, msg::kRawFrameMark, stream_id, seq, bytes.size());
  bytes.each_part([&](std::string_view part) { out += part; });
}
}  // namespace

void StreamState::push_data(broker::SharedBytes bytes, std::optional<std::chrono::steady_clock::time_point> deadline) {
  uint64_t seq = next_seq;
  // Kept here and handed to a reader in this process: one buffer for both, not a copy.
  if (subscriber && subscriber->inbox()) bytes.share();
  if (subscriber && gathering)
    gather_data(*gathering, subscriber_raw, stream_id, seq, bytes);
  else if (subscriber)
    write_data(subscriber, subscriber_raw, stream_id, seq, bytes, deadline);
  keep_data(std::move(bytes));
}

bool StreamState::try_push_data(broker::SharedBytes& bytes) {
  if (subscriber) {
    if (subscriber->inbox() || gathering) return false;
    std::string scratch;
    std::string head;
    std::string framed;
    thread_local std::vector<std::string_view> parts;
    parts.clear();
    if (subscriber_raw) {
      head = msg::raw_frame_head(msg::kRawFrameMark, stream_id, next_seq, bytes.size());
      parts.push_back(head);
      bytes.views(parts);
    } else {
      framed = *broker::encode_stream_data_frame(stream_id, next_seq, bytes.flat(scratch)).wire;
      parts.push_back(framed);
    }
    auto w = subscriber->try_write_gathered(parts);
    // Any other failure is the connection's end, which a waiting write meets as well.
    if (!w && w.error().kind == IoKind::WouldBlock) return false;
  }
  keep_data(std::move(bytes));
  return true;
}

void StreamState::keep_data(broker::SharedBytes bytes) {
  // Let go of for good with nobody reading: nobody comes back for these bytes, so they
  // are not kept (kept, they would hold the reading and, unread, the connection's credit).
  if (released && !subscriber) {
    ++next_seq;
    return;
  }
  const uint64_t seq = next_seq++;
  retained_bytes += bytes.size();
  if (!line_ended)
    bytes.each_part([&](std::string_view part) {
      line_ended = line_ended || std::memchr(part.data(), '\n', part.size()) != nullptr;
    });
  events.emplace_back(seq, std::move(bytes));
  all_delivered(*this);
  trim(*this);
}

// Only a stream nobody reads waits: the dispatcher's first-line read takes what comes
// (a first line may be a long message), the service after it gets the rest. A peer's
// stream nobody has read yet keeps reading until its first line is whole (as long as a
// message's record may be), since that line is what the dispatcher waits for.
bool StreamState::full() const {
  const uint64_t bound = awaits_dispatch() && !line_ended ? STREAM_FIRST_LINE_BYTES : STREAM_RETENTION_BYTES;
  return !subscriber && !released && retained_bytes >= bound;
}

void StreamState::copy_line_ahead() {
  if (events.empty() || events.front().first > line_ahead_to) return;  // its start was dropped
  // Room for what is kept and a read's worth more (and the line feed a whole take adds),
  // so the take's buffer is not moved once more at the end.
  if (line_ahead.capacity() < retained_bytes + BULK_CHUNK_MAX + 1) line_ahead.reserve(2 * retained_bytes + BULK_CHUNK_MAX + 1);
  const uint64_t from = line_ahead_to - events.front().first;
  if (from > events.size()) return;
  for (auto it = events.begin() + static_cast<ptrdiff_t>(from); it != events.end() && it->first == line_ahead_to; ++it) {
    it->second.each_part([&](std::string_view part) { line_ahead.append(part); });
    ++line_ahead_to;
  }
}

std::function<void()> StreamState::subscribed() {
  ++subscriptions;
  std::string().swap(line_ahead);  // its subscriber reads it: no first line is taken
  line_ahead_to = 0;
  read.store(true, std::memory_order_relaxed);
  all_delivered(*this);  // the subscription replayed what was retained
  trim(*this);
  room.notify_all();
  if (full() || !resume) return {};
  return std::exchange(resume, nullptr);
}

void StreamState::finish(const IoError* why) {
  finished = true;
  if (why) {
    cut = true;
    peer_stopping = nethost::peer_stopping(*why);
  }
  if (subscriber && gathering)
    broker::append_stream_eof_frame(*gathering, stream_id, next_seq, peer_stopping, cut);
  else if (subscriber && !subscriber->inbox())
    (void)subscriber->write(broker::encode_stream_eof_frame(stream_id, next_seq, peer_stopping, cut));
  else if (subscriber)
    write_event(subscriber, msg::net_stream_eof_envelope(stream_id, next_seq, peer_stopping, cut));
  if (release_at_end && subscriber) {
    // Its end was the last the subscriber wanted of it.
    subscriber.reset();
    released = true;
  }
  trim(*this);  // what its reader already has goes now, not after the linger
  note_unwatched();
  room.notify_all();  // a writer waiting for room learns there will be none
}

void StreamState::push_last(broker::SharedBytes bytes, const IoError* why, Unwritten* left) {
  // A reader in this process takes both in one look anyway.
  if (subscriber && subscriber->inbox()) {
    push_data(std::move(bytes));
    finish(why);
    return;
  }
  // finish may let go of the subscriber: the one that was there gets both.
  const broker::Conn to = subscriber;
  std::string out;
  // The data's frame (its head, or its base64 and the JSON around it) and the end's, in
  // one buffer sized once.
  out.reserve(bytes.size() + bytes.size() / 3 + 256);
  gathering = &out;
  push_data(std::move(bytes));
  finish(why);
  gathering = nullptr;
  if (to && !out.empty()) {
    const std::string_view one[] = {out};
    if (!left) return (void)to->write_gathered(one);
    auto r = to->try_write_gathered(one);
    // Any other failure is the connection's end, which a waiting write meets as well.
    if (!r && r.error().kind == IoKind::WouldBlock) *left = Unwritten{to, std::move(out)};
  }
}

void StreamState::note_unwatched() {
  // An inbound stream nobody has read yet (the dispatcher may be holding it back while
  // its peer is at its cap) is still wanted.
  const bool read_before = initiated_locally || subscriptions > 0;
  if (finished && !subscriber && read_before && !unwatched_since) unwatched_since = std::chrono::steady_clock::now();
}

void PresenceLog::emit(std::string_view kind, uint64_t conn_id, const std::string& remote_id_hex) {
  msg::NetPresenceEvent ev{next_seq++, std::string(kind), conn_id, remote_id_hex};
  if (subscriber) write_event(subscriber, msg::net_presence_event_envelope(ev));
  events.push_back(std::move(ev));
  while (events.size() > PRESENCE_RETENTION) events.pop_front();
  for (const auto& [_, fn] : watchers) fn();
}

// The next attempt, its handshake and (with an accept_gate) its proof are awaited
// without a thread.
void NetHost::Impl::accept_loop() {
  endpoint::accept_async(ep, [this](std::optional<endpoint::Incoming> incoming) {
    if (!incoming) return;
    admit(std::move(*incoming));
    accept_loop();
  });
}

namespace {

// "1.2.3.4:5" and "[::1]:5" without the port.
std::string addr_of(const std::string& socket) {
  size_t colon = socket.rfind(':');
  return colon == std::string::npos ? socket : socket.substr(0, colon);
}

}  // namespace

void NetHost::Impl::admit(endpoint::Incoming incoming) {
  if (refusing.load()) {
    tasks.post([in = std::move(incoming)]() mutable {
      if (auto c = in.complete(endpoint::Clock::now())) c->close(CODE_STOPPING, kStopping);
    });
    return;
  }
  const std::string from = addr_of(incoming.remote_socket());
  {
    std::lock_guard l(handshakes->mu);
    size_t& mine = handshakes->by_addr[from];
    if (mine >= HANDSHAKES_PER_ADDR || handshakes->total >= HANDSHAKES_TOTAL) {
      if (mine == 0) handshakes->by_addr.erase(from);
      // An expired deadline ends a handshake in progress at once; one the endpoint had
      // already finished is closed. Not on this thread: completions may run on the
      // endpoint's own.
      tasks.post([in = std::move(incoming)]() mutable {
        if (auto c = in.complete(endpoint::Clock::now())) c->close(1, "busy");
      });
      return;
    }
    ++mine;
    ++handshakes->total;
  }
  auto slot = std::make_shared<HandshakeSlot>(handshakes, from);
  // The handshake and the acceptor's side of the proof get the op bound too, so a peer
  // that stalls half way does not hold a place and a connection for ever.
  const auto deadline = op_deadline();
  incoming.complete_async(
      [this, slot = std::move(slot), deadline](std::expected<endpoint::Connection, std::string> conn) mutable {
        if (!conn) return;
        tasks.post([this, slot = std::move(slot), c = std::move(*conn), deadline]() mutable {
          gate_incoming(std::move(c), std::move(slot), deadline);
        });
      },
      deadline);
}

void NetHost::Impl::gate_incoming(endpoint::Connection conn, std::shared_ptr<HandshakeSlot> slot,
                                  endpoint::Deadline deadline) {
  if (conn.alpn() == endpoint::ALPN_PAIR) {
    // Pairing comes before membership: no proof is asked of a joiner. A ceremony waits
    // on a person's code for up to its own bound, so it takes a thread of its own.
    if (pairing) tasks.spawn([this, c = std::move(conn)] { pairing(c); });
    return;
  }
  if (accept_gate) {
    accept_gate(conn, deadline, [this](std::function<void()> fn) { tasks.post(std::move(fn)); },
                [this, conn, slot](std::optional<SubnetSet> accepted) {
                  slot->release();
                  admit_gated(conn, accepted);
                });
    return;
  }
  if (!gate) {
    slot->release();
    conn.close();
    return;
  }
  tasks.spawn([this, conn = std::move(conn), slot = std::move(slot), deadline]() mutable {
    auto accepted = gate(conn, SeedProofRole::Acceptor, own_addr_json(), deadline);
    slot->release();
    admit_gated(conn, accepted);
  });
}

void NetHost::Impl::admit_gated(const endpoint::Connection& conn, const std::optional<SubnetSet>& accepted) {
  if (!accepted || conn.is_closed()) {
    endpoint::Connection(conn).close();
    return;
  }
  register_conn(conn, false);
}

// Streams are registered in the order they arrive: the next is awaited once the last
// is listed. Those the transport already holds are taken on the same task, up to a
// burst: an asynchronous accept of a stream already there costs two hand-offs between
// threads (to the endpoint's thread and back), one per message under load.
namespace {
// While a task takes a burst of a peer's new streams, their news waits for the burst's
// end (see set_arrival_pass), after the next accept is asked for.
thread_local bool t_in_burst = false;
thread_local bool t_burst_news = false;
}  // namespace

void NetHost::Impl::accept_streams(endpoint::Connection conn, std::string remote, uint64_t conn_id) {
  conn.accept_bi_async([this, conn, remote = std::move(remote), conn_id](IoResult<endpoint::Stream> stream) mutable {
    if (!stream) return;
    tasks.post([this, conn = std::move(conn), remote = std::move(remote), conn_id, s = std::move(*stream)]() mutable {
      struct Burst {
        NetHost::Impl& impl;
        explicit Burst(NetHost::Impl& i) : impl(i) { t_in_burst = true; }
        ~Burst() {
          t_in_burst = false;
          if (std::exchange(t_burst_news, false)) impl.arrived();
        }
      } burst_news(*this);
      auto take = [&](endpoint::Stream&& one) {
        if (refusing.load()) {
          // Never served: the peer learns at once that it was not taken.
          one.stop(CODE_STOPPING);
          one.reset(CODE_STOPPING);
        } else {
          register_stream(conn_id, remote, std::move(one), false);
        }
      };
      take(std::move(s));
      for (size_t burst = 1; burst < ACCEPT_BURST; ++burst) {
        // Only what is there now: an accept past its deadline gives a held stream or times out.
        auto more = conn.accept_bi(endpoint::Clock::now());
        if (!more) {
          if (more.error().kind != IoKind::TimedOut) return;  // the connection is gone
          break;
        }
        take(std::move(*more));
      }
      accept_streams(std::move(conn), std::move(remote), conn_id);
    });
  });
}

uint64_t NetHost::Impl::register_stream(uint64_t conn_id, const std::string& remote, StreamIo io,
                                        bool initiated_locally, std::shared_ptr<StreamState> state,
                                        std::weak_ptr<StreamState> pipe_peer) {
  uint64_t id = next_stream_id.fetch_add(1);
  if (!state) state = std::make_shared<StreamState>(retention);
  state->stream_id = id;
  state->initiated_locally = initiated_locally;
  auto entry = std::make_shared<StreamEntry>();
  entry->remote_id_hex = remote;
  entry->state = state;
  entry->conn_id = conn_id;
  entry->io = io;
  entry->initiated_locally = initiated_locally;
  entry->pipe_peer = std::move(pipe_peer);
  {
    std::lock_guard l(streams_mu);
    streams.emplace(id, std::move(entry));
    if (!initiated_locally) note_unread(id);
  }
  listed_now();
  // Listed before its reader starts, so it can be subscribed before its first chunk.
  if (auto* s = std::get_if<endpoint::Stream>(&io)) {
    if (initiated_locally) {
      read_chunks(*s, std::move(state));
    } else {
      // A peer's stream most often comes with its bytes (a message, and its end): taken
      // here, on this task, instead of through an asynchronous read, whose completion
      // costs two hand-offs between threads (to the endpoint's thread and back).
      auto chunk = s->read(CHUNK_MAX, endpoint::Clock::now());
      if (!chunk && chunk.error().kind == IoKind::TimedOut)
        read_chunks(*s, std::move(state));
      else
        take_chunks(*s, std::move(state), std::move(chunk));
    }
  } else
    tasks.spawn([this, io = std::move(io), state = std::move(state)]() mutable {
      pipe_reader(std::get<PipeEnd>(io), state, [this] { note_arrival(); });
    });
  return id;
}

namespace {
// What the next read of a stream asks for. Only the stream's own reading chain (one
// read at a time) moves next_seq forward, so it reads it without the lock.
size_t read_size(const StreamState& s) { return s.next_seq >= BULK_READ_AFTER ? BULK_CHUNK_MAX : CHUNK_MAX; }
}  // namespace

namespace {
// Under the state's lock: a peer's first line is coming past its first chunk, nobody
// having read the stream yet (see LONG_LINE_READ_WAIT).
bool long_line_coming(const StreamState& s) {
  return s.awaits_dispatch() && !s.line_ended && !s.finished && s.retained_bytes >= CHUNK_MAX;
}

// One of the LONG_LINE_READERS places, held by the task that reads a long line as it
// comes, for as long as that task reads, within its LONG_LINE_TURN.
class LongLineReader {
 public:
  explicit LongLineReader(std::atomic<int>& count) : count_(count) {}
  LongLineReader(const LongLineReader&) = delete;
  LongLineReader& operator=(const LongLineReader&) = delete;
  ~LongLineReader() {
    if (held_) count_.fetch_sub(1);
  }
  // Whether this task may wait for the line's next chunk: it holds a place (taking a
  // free one) and its turn is not over.
  bool take() {
    if (held_) return std::chrono::steady_clock::now() < turn_end_;
    for (int n = count_.load(); n < LONG_LINE_READERS;)
      if (count_.compare_exchange_weak(n, n + 1)) {
        turn_end_ = std::chrono::steady_clock::now() + LONG_LINE_TURN;
        return held_ = true;
      }
    return false;
  }

 private:
  std::atomic<int>& count_;
  bool held_ = false;
  std::chrono::steady_clock::time_point turn_end_;
};
}  // namespace

namespace {
// The answer to a request this node sent (a message's acknowledgement and its end) is
// handed to its reader by the thread that read it, the transport's own, instead of
// through a task: the hand-off cost a wake-up per message. Only what cannot hold that
// thread: a short chunk, or the end, of a stream opened here that has not turned bulk,
// for a subscriber (framed or raw) whose socket takes it now. Anything else goes
// through a task, which may wait on its reader. A chunk known to be the last (the
// answer with its end) is written without a look at the socket first: the write itself
// is tried without waiting, and only one the socket would not take goes to a task. An
// in-process reader (an inbox) is never written from here: its put waits while the
// inbox is over its bound.
bool answers_in_place(StreamState& s, const IoResult<std::string>& chunk, bool ended) {
  if (!s.initiated_locally || s.next_seq >= BULK_READ_AFTER) return false;
  if (chunk && chunk->size() > ANSWER_IN_PLACE_MAX) return false;
  std::lock_guard l(s.mu);
  if (!s.subscriber || s.gathering) return false;
  const bool tried_unwaited = ended && chunk && !chunk->empty() && !s.subscriber->inbox();
  return tried_unwaited || s.subscriber->writable_now();
}
}  // namespace

// One chunk at a time: the next read starts once the last chunk is stored, so chunks
// keep their order. A read error ends the stream as the peer's finish would. What the
// transport already holds is taken on the same task without waiting, up to a burst:
// each asynchronous read costs two hand-offs between threads (to the endpoint's thread
// and back), which bounded a bulk stream's rate on a loaded machine.
void NetHost::Impl::read_chunks(endpoint::Stream stream, std::shared_ptr<StreamState> state) {
  const size_t want = read_size(*state);  // before the continuation takes the state
  stream.read_async(want, [this, stream, state = std::move(state)](IoResult<std::string> chunk) mutable {
    chunk_read(std::move(stream), std::move(state), std::move(chunk));
  });
}

void NetHost::Impl::chunk_read(endpoint::Stream stream, std::shared_ptr<StreamState> state, IoResult<std::string> chunk,
                               bool ended) {
  if (answers_in_place(*state, chunk, ended))
    return take_chunks(std::move(stream), std::move(state), std::move(chunk), true, ended);
  tasks.post([this, stream = std::move(stream), state = std::move(state), chunk = std::move(chunk), ended]() mutable {
    take_chunks(std::move(stream), std::move(state), std::move(chunk), false, ended);
  });
}

void NetHost::Impl::take_chunks(endpoint::Stream stream, std::shared_ptr<StreamState> state, IoResult<std::string> chunk,
                                bool in_place, bool ended) {
  // The dispatcher hears once per burst: a message and its end wake it once.
  bool news = false;
  // A short chunk is most often a record whose end came with it: the end, when the
  // transport holds it already, goes to the subscriber in the same write.
  std::optional<IoResult<std::string>> next;
  LongLineReader waiter(long_line_readers);
  auto ends = [](const IoResult<std::string>& c) { return !c ? c.error().kind != IoKind::TimedOut : c->empty(); };
  for (size_t burst = 0;; ++burst) {
    const bool peeked = chunk && !chunk->empty() && chunk->size() < CHUNK_MAX;
    // Known to be the last: the end is there without a look.
    const bool known_end = std::exchange(ended, false);
    if (peeked) next = known_end ? IoResult<std::string>() : stream.read(read_size(*state), endpoint::Clock::now());
    std::unique_lock l(state->mu);
    const bool last = peeked && ends(*next);
    if (!chunk || chunk->empty() || last) {
      // In place, the transport's thread writes only what the subscriber takes now.
      StreamState::Unwritten left;
      if (last) {
        const IoError* why = *next ? nullptr : &next->error();
        if (chunk->capacity() > 2 * chunk->size() && chunk->capacity() > CHUNK_MAX) chunk->shrink_to_fit();
        state->push_last(broker::SharedBytes(std::move(*chunk)), why, in_place ? &left : nullptr);
        news = news || state->awaits_dispatch();
      } else {
        state->finish(chunk ? nullptr : &chunk.error());
      }
      news = news || state->awaits_dispatch();  // its first line may be all it sent
      const bool bulk = state->next_seq >= BULK_CHUNKS;
      const bool released = state->released;
      l.unlock();
      // The stream's last frames, which its reader has not taken yet: nothing of the
      // stream comes after them.
      if (left.to)
        tasks.post([left = std::move(left)] {
          const std::string_view one[] = {left.bytes};
          (void)left.to->write_gathered(one);
        });
      if (news) arrived();
      if (released) drop_if_done(*state);
      // The chunks a bulk stream freed lie spread over the threads' heaps, which the
      // allocator keeps: hand their pages back, so the daemon shrinks between transfers.
      if (bulk) ::malloc_trim(0);
      return;
    }
    // A bulk read is handed the transport's chunk itself, which may be mostly room not
    // yet filled; the retention bound counts bytes, so a kept chunk keeps only its own.
    if (chunk->capacity() > 2 * chunk->size() && chunk->capacity() > CHUNK_MAX) chunk->shrink_to_fit();
    state->push_data(std::move(*chunk));
    // Only the dispatcher waits on arrivals, and only for a peer's streams not yet read.
    news = news || state->awaits_dispatch();
    // A long first line still coming is read on here, past the burst, each next chunk
    // waited for (see LONG_LINE_READ_WAIT); its dispatcher hears once the line has ended
    // or the wait ran out.
    const bool reading_on = !in_place && long_line_coming(*state) && waiter.take();
    if (reading_on) state->copy_line_ahead();
    // A chunk read ahead (data, or nothing there yet) is the next one taken.
    const bool held = peeked && *next && !(*next)->empty();
    if (state->full()) {
      // Read on once a subscriber makes room (subscribe_stream runs the continuation).
      // The continuation holds the state weakly: the state holds the continuation.
      if (held)
        state->resume = [this, stream, weak = std::weak_ptr<StreamState>(state), ahead = std::move(*next)]() mutable {
          if (auto st = weak.lock()) take_chunks(std::move(stream), std::move(st), std::move(ahead));
        };
      else
        state->resume = [this, stream, weak = std::weak_ptr<StreamState>(state)]() mutable {
          if (auto st = weak.lock()) read_chunks(std::move(stream), std::move(st));
        };
      // The arrivals lock is only ever taken after a stream's own.
      if (news) note_arrival();
      return;
    }
    l.unlock();
    if (held) {
      chunk = std::move(*next);
      if (!in_place && (burst + 1 < READ_BURST || reading_on)) continue;
      // The burst is over with a chunk in hand: it is taken on the next turn.
      if (news) arrived();
      tasks.post([this, stream = std::move(stream), state = std::move(state), chunk = std::move(chunk)]() mutable {
        take_chunks(std::move(stream), std::move(state), std::move(chunk));
      });
      return;
    }
    if (!reading_on && (peeked || burst + 1 >= READ_BURST)) break;  // a peek that found nothing there
    // Only what is there now: a read past its deadline gives the held bytes or times out.
    const auto now = endpoint::Clock::now();
    chunk = stream.read(read_size(*state), reading_on ? now + LONG_LINE_READ_WAIT : now);
    if (!chunk && chunk.error().kind == IoKind::TimedOut) break;
  }
  if (news) arrived();
  read_chunks(std::move(stream), std::move(state));
}

void NetHost::Impl::arrived() {
  if (t_in_burst) {
    t_burst_news = true;
    return;
  }
  std::shared_ptr<const std::function<bool()>> pass;
  {
    std::lock_guard l(arrival_pass_mu);
    pass = arrival_pass;
  }
  if (!pass || !(*pass)()) note_arrival();
}

void NetHost::Impl::note_arrival() {
  {
    std::lock_guard l(arrivals_mu);
    ++arrivals;
  }
  arrivals_cv.notify_all();
}

void NetHost::Impl::pipe_reader(PipeEnd pipe, std::shared_ptr<StreamState> state,
                                const std::function<void()>& on_news) {
  for (;;) {
    // What the pipe holds, a few writes together: a write of a chunk and its record head
    // passes on as one piece instead of a full chunk and a short tail.
    IoResult<std::string> chunk = pipe.read(PIPE_READ_MAX);
    if (!chunk || chunk->empty()) break;
    std::unique_lock l(state->mu);
    const bool first = state->next_seq == 0;
    state->push_data(std::move(*chunk));
    // The arrivals lock is only ever taken after a stream's own.
    if (first || state->awaits_dispatch()) on_news();
    state->room.wait(l, [&] { return !state->full(); });
  }
  std::lock_guard l(state->mu);
  if (state->finished) return;  // a direct writer may have ended it already
  state->finish();
  if (state->awaits_dispatch()) on_news();
}

uint64_t NetHost::Impl::open_loopback_pair(uint64_t conn_id, const std::string& remote) {
  auto [near, far] = make_pipe();
  {
    std::lock_guard l(pipes_mu);
    pipes.push_back(near);
    pipes.push_back(far);
  }
  // The far end first: it is the inbound stream that local services find. Each end's
  // writes go straight into the other's state (see stream_writer), on the writer's
  // thread: a terminal's key reaches its attach server without waking the pipe's reader.
  // The pipe carries only each direction's end.
  auto near_state = std::make_shared<StreamState>(retention);
  auto far_state = std::make_shared<StreamState>(retention);
  register_stream(conn_id, remote, far, false, far_state, near_state);
  return register_stream(conn_id, remote, near, true, near_state, far_state);
}

IoResult<uint64_t> NetHost::Impl::stream_open_task(endpoint::Connection conn, uint64_t conn_id,
                                                   const std::string& remote, endpoint::Deadline deadline) {
  auto stream = conn.open_bi(deadline);
  if (!stream) {
    if (stream.error().kind == IoKind::TimedOut || endpoint::Clock::now() >= deadline)
      return io_fail(IoKind::TimedOut, bound_exceeded_text(bound()));
    return std::unexpected(std::move(stream.error()));
  }
  return register_stream(conn_id, remote, std::move(*stream), true);
}

IoResult<broker::NetHostOps::OpenSent> NetHost::Impl::open_send_task(endpoint::Connection conn, uint64_t conn_id,
                                                                    const std::string& remote, const broker::Conn& to,
                                                                    bool raw, bool release, broker::SharedBytes& bytes) {
  // Subscribed, and let go of at its end when asked, before the stream exists: its
  // answer finds both in place however soon it comes.
  auto state = std::make_shared<StreamState>(retention);
  const uint64_t id = next_stream_id.fetch_add(1);
  state->stream_id = id;
  state->initiated_locally = true;
  state->subscriber = to;
  state->subscriber_raw = raw;
  state->release_at_end = release;
  (void)state->subscribed();  // nothing retained yet, no reader waiting for room
  // Its answer is kept by the transport's thread: the room for it is made here.
  state->events.reserve(1);
  std::shared_ptr<const void> keep;
  std::string_view part;
  bytes.each_kept_part([&](std::shared_ptr<const void> k, std::string_view p) {
    keep = std::move(k);
    part = p;
  });
  const auto deadline = op_deadline();
  IoResult<> sent;
  auto stream = conn.open_bi_sending(
      part, keep, read_size(*state),
      [this, state](endpoint::Stream s, IoResult<std::string> chunk, bool ended) {
        chunk_read(std::move(s), state, std::move(chunk), ended);
      },
      sent, deadline);
  if (!stream) {
    if (stream.error().kind == IoKind::TimedOut || endpoint::Clock::now() >= deadline)
      return io_fail(IoKind::TimedOut, bound_exceeded_text(bound()));
    return std::unexpected(std::move(stream.error()));
  }
  if (!sent && sent.error().kind == IoKind::TimedOut) sent = io_fail(IoKind::TimedOut, bound_exceeded_text(bound()));
  if (sent) state->sent_finish.store(true, std::memory_order_relaxed);
  bytes = {};
  auto entry = std::make_shared<StreamEntry>();
  entry->remote_id_hex = remote;
  entry->state = state;
  entry->conn_id = conn_id;
  entry->io = *stream;
  entry->initiated_locally = true;
  {
    std::lock_guard l(streams_mu);
    // The answer may have ended the stream, and let go of it, before it was listed: then
    // it is done with and never listed.
    std::lock_guard s(state->mu);
    if (!state->done_with()) streams.emplace(id, entry);
  }
  listed_now();
  if (!sent) {
    // Nothing more will be written on it.
    (void)stream_writer(*entry, {}, {}, true, deadline);
    drop_if_done(*state);
  }
  return broker::NetHostOps::OpenSent{id, release, std::move(sent)};
}

IoResult<> NetHost::Impl::stream_writer(StreamEntry& entry, std::string_view head, std::string_view body, bool finish,
                                        endpoint::Deadline deadline, broker::SharedBytes* owned, bool unheeded) {
  auto timed_out = [&] { return io_fail(IoKind::TimedOut, bound_exceeded_text(bound())); };
  std::unique_lock lock(entry.send_mu, std::defer_lock);
  if (!lock.try_lock_until(deadline)) return timed_out();
  if (auto peer = entry.pipe_peer.lock()) return pipe_deliver(entry, *peer, head, body, finish, deadline, owned);
  auto* quic = std::get_if<endpoint::Stream>(&entry.io);
  // Bytes handed over are kept by the QUIC stream as they are, until acknowledged: a
  // long message is not copied again on its way out. Its end goes with its last part.
  if (owned && quic && !owned->empty()) {
    const size_t parts = owned->part_count();
    size_t at = 0;
    IoResult<> w;
    owned->each_kept_part([&](std::shared_ptr<const void> keep, std::string_view part) {
      if (!w) return;
      w = quic->write_kept(part, std::move(keep), finish && ++at == parts, deadline);
    });
    if (!w && w.error().kind == IoKind::TimedOut) return timed_out();
    if (!w) return w;
    if (finish) entry.state->sent_finish.store(true, std::memory_order_relaxed);
    return {};
  }
  // A transport of its own takes one piece.
  std::string joined;
  if (owned) body = owned->flat(joined);
  for (std::string_view part : {head, body}) {
    if (part.empty()) continue;
    // A QUIC stream's end goes with its last bytes: a message and its end, or an answer
    // and its end, are one datagram instead of two.
    const bool last = quic && finish && (part.data() == body.data() || body.empty());
    IoResult<> w = last ? (unheeded ? quic->write_and_finish_or_leave(part, deadline) : quic->write_and_finish(part, deadline))
                        : std::visit([&](auto& s) { return s.write(part, deadline); }, entry.io);
    if (!w) {
      if (w.error().kind == IoKind::TimedOut) return timed_out();
      return w;
    }
    if (last) {
      entry.state->sent_finish.store(true, std::memory_order_relaxed);
      return {};
    }
  }
  if (finish) {
    if (auto* s = std::get_if<endpoint::Stream>(&entry.io)) {
      auto done = s->finish();
      if (done) entry.state->sent_finish.store(true, std::memory_order_relaxed);
      return done;
    }
    std::get<PipeEnd>(entry.io).shutdown_write();
    entry.state->sent_finish.store(true, std::memory_order_relaxed);
  }
  return {};
}

// A loopback stream's write, handed to the other end's state on the writer's own
// thread: no copy into the pipe and no wake-up of the pipe's reader for each record.
// The pipe's bounds still hold: the write waits for room (a reader that has not
// subscribed yet) only until the deadline, and so does the hand-over to the reader's
// connection, which is cut if it takes nothing for that long (a stuck terminal does not
// hold this thread past the bound). Called with the entry's send lock held.
IoResult<> NetHost::Impl::pipe_deliver(StreamEntry& entry, StreamState& peer, std::string_view head,
                                       std::string_view body, bool finish, endpoint::Deadline deadline,
                                       broker::SharedBytes* owned) {
  {
    std::unique_lock l(peer.mu);
    // Offered first to whoever takes the bytes in this process (an attach server taking
    // keys), outside the state's lock: taking them may write into a session. The send
    // lock held here keeps one writer's offers in order; bytes not offered are pushed
    // under the same hold of the lock that found no offer, so an offer made meanwhile
    // cannot let later bytes overtake them.
    if (!finish && peer.inline_take) {
      auto take = peer.inline_take;
      l.unlock();
      std::string joined;
      std::string_view bytes = owned ? owned->flat(joined) : body;
      if (!owned && !head.empty()) {
        joined.reserve(head.size() + body.size());
        joined.append(head).append(body);
        bytes = joined;
      }
      if (!bytes.empty() && take(bytes)) return {};
      // What it leaves goes to the stream's reader, which offers again once it has read it.
      l.lock();
      peer.inline_take = nullptr;
    }
    if (!head.empty() || !body.empty() || (owned && !owned->empty())) {
      if (!peer.room.wait_until(l, deadline, [&] { return peer.finished || !peer.full(); }))
        return io_fail(IoKind::TimedOut, bound_exceeded_text(bound()));
      if (peer.finished) return io_fail(IoKind::BrokenPipe, "pipe's writing side is shut down");
      // Bytes that become the stream's data end any offer made while the room was waited
      // for: what is taken after them must not overtake them.
      peer.inline_take = nullptr;
      const bool first = peer.next_seq == 0;
      // In pieces no larger than the pipe's reader takes, so chunks keep their bound (a
      // shared send, SHARED_SEND_MAX); a record head goes in one piece with the start of
      // its bytes.
      const size_t total = owned ? owned->size() : head.size() + body.size();
      if (owned && total <= SHARED_SEND_MAX) {
        peer.push_data(std::move(*owned), deadline);  // kept as it is: no copy
      } else if (owned) {
        for (size_t at = 0; at < total; at += PIPE_READ_MAX) peer.push_data(owned->copy_range(at, PIPE_READ_MAX), deadline);
      } else {
        for (size_t at = 0; at < total; at += PIPE_READ_MAX) {
          const size_t end = std::min(total, at + PIPE_READ_MAX);
          std::string piece;
          piece.reserve(end - at);
          if (at < head.size()) piece.append(head.substr(at, std::min(end, head.size()) - at));
          if (end > head.size()) {
            const size_t from = std::max(at, head.size()) - head.size();
            piece.append(body.substr(from, end - head.size() - from));
          }
          peer.push_data(std::move(piece), deadline);
        }
      }
      // The dispatcher hears of each chunk of a stream it has not read yet.
      if (first || peer.awaits_dispatch()) note_arrival();  // the arrivals lock is only ever taken after a stream's own
    }
    if (finish && !peer.finished) {
      peer.finish();
      if (peer.awaits_dispatch()) note_arrival();
    }
  }
  // The pipe itself then carries only the end, so its reader thread returns.
  if (finish) {
    std::get<PipeEnd>(entry.io).shutdown_write();
    entry.state->sent_finish.store(true, std::memory_order_relaxed);
  }
  return {};
}

}  // namespace qiv::nethost
