// The network host's shared state: the connection and stream tables, the presence log
// and the per-stream event logs, with the tasks that fill them. Private to the host's
// own files.
//
// Locks, one per table, nested only as: streams then one StreamState (listing);
// a StreamState or the presence log then a subscriber's writer; loopback then conns;
// roles then conns, roles then presence. conns and presence are never held together.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <optional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "daemon/net/key_elsewhere.h"
#include "daemon/net/net_host.h"
#include "daemon/net/net_pipe.h"
#include "daemon/net/net_tasks.h"
#include "platform/fifo.h"

namespace qiv::nethost {

// A stream's transport: a QUIC stream (both directions on one handle) or one end of a
// loopback pipe.
using StreamIo = std::variant<endpoint::Stream, PipeEnd>;

// Chunks a stream's reader takes in one go from what the transport already holds
// before it lets the other streams' tasks run.
inline constexpr size_t READ_BURST = 64;
// Streams a connection's acceptor takes in one go from those the transport holds.
inline constexpr size_t ACCEPT_BURST = 64;
// The largest chunk of a stream opened here that the transport's thread hands to the
// stream's reader itself (see read_chunks).
inline constexpr size_t ANSWER_IN_PLACE_MAX = 16 << 10;
// A peer's first line that is still coming past its first chunk (a long message's
// record): its reader waits this long for the next bytes on its own task, and so reads
// the datagrams that bring them itself (a blocked reader borrows the endpoint's
// sockets), instead of ending its task at each dry read and being handed the next
// chunk through an asynchronous read, two hand-offs between threads each. Past the wait
// (a peer that paused) it reads on asynchronously as any stream does. At most
// LONG_LINE_READERS tasks read so at once, so the other streams keep the pool's rest,
// each for LONG_LINE_TURN at most before its stream reads on as any other (a line that
// trickles in does not keep a worker for itself).
inline constexpr std::chrono::microseconds LONG_LINE_READ_WAIT{2'000};
inline constexpr int LONG_LINE_READERS = 1;
inline constexpr std::chrono::milliseconds LONG_LINE_TURN{50};
// A stream that brought at least this many chunks was a bulk one: its end is worth
// giving freed memory back to the system.
inline constexpr uint64_t BULK_CHUNKS = 128;

// The retained bytes whose reader already has them, summed over a host's streams: what
// the host keeps only so that a reader coming back can replay it.
struct RetentionBudget {
  std::atomic<uint64_t> delivered{0};
};

struct StreamState {
  StreamState() = default;
  explicit StreamState(std::shared_ptr<RetentionBudget> b) : budget(std::move(b)) {}
  ~StreamState();
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;

  std::mutex mu;
  uint64_t stream_id = 0;
  std::atomic<bool> bulk_begun{false};  // see NetHostOps::begin_bulk
  // (seq, chunk), oldest first; a chunk a local writer handed over keeps the parts it
  // shares with other streams by reference.
  Fifo<std::pair<uint64_t, broker::SharedBytes>> events;
  uint64_t next_seq = 0;
  broker::Conn subscriber;
  bool subscriber_raw = false;  // the subscriber reads data as raw frames
  bool finished = false;
  // Who reads the stream to its end: a stream opened here is read by its one
  // subscriber; one the peer opened is read first by the dispatcher (its first line),
  // then by the service it goes to. Retained data beyond the byte bound is dropped only
  // once that reader has it.
  bool initiated_locally = false;
  uint64_t subscriptions = 0;
  // Set with the first subscription (or first-line take): read without the lock by
  // list_unread_inbound, which passes over the many streams already read.
  std::atomic<bool> read{false};
  uint64_t retained_bytes = 0;
  // A line feed came in the data: the stream's first line is whole.
  bool line_ended = false;
  // The bytes of the events below line_ahead_to (from seq 0, all before the line's
  // end), copied out by the task that reads a long first line as it comes while it
  // waits for the next chunk: the first-line take then copies only the rest, not the
  // megabyte after its last chunk. Dropped once the stream is subscribed to.
  std::string line_ahead;
  uint64_t line_ahead_to = 0;
  // Under mu, while the first line has not ended: line_ahead brought up to next_seq.
  void copy_line_ahead();
  // Events below this seq reached the reader that serves the stream; their bytes.
  uint64_t delivered_to = 0;
  uint64_t delivered_bytes = 0;
  std::shared_ptr<RetentionBudget> budget;  // none: no host-wide total (a lone state)
  // The reader's continuation while it waits for room (QUIC streams), and the pipe
  // reader's wake-up.
  std::function<void()> resume;
  std::condition_variable room;
  // Since when the finished stream has had no subscriber; the host drops it (and its
  // retained data) once that lasted STREAM_LINGER.
  std::optional<std::chrono::steady_clock::time_point> unwatched_since;
  // Its subscriber let go of it for good (release_stream): nobody comes back for its
  // data, so it goes as soon as both directions have ended, without the linger.
  bool released = false;
  // Its subscriber asked to be let go of once the stream's end reached it (release_at_end).
  bool release_at_end = false;
  // This side finished writing (set by the writer, which does not hold mu).
  std::atomic<bool> sent_finish{false};
  // The incoming direction ended because the peer stopped without taking the stream
  // (see peer_stopping), or was cut otherwise (a reset, the connection lost): not a
  // request to serve.
  bool peer_stopping = false;
  bool cut = false;

  // Under mu: nothing more will come or go on it and nobody reads it again.
  bool done_with() const { return released && finished && !subscriber && sent_finish.load(std::memory_order_relaxed); }

  // An inbound stream nobody has read yet: the dispatcher hears of each chunk and its end.
  bool awaits_dispatch() const { return !initiated_locally && !read.load(std::memory_order_relaxed); }

  // Under mu: stamps unwatched_since when the stream is finished, was read (or opened
  // here) and has no subscriber.
  void note_unwatched();

  // Under mu: numbers and retains the chunk, and hands it to the subscriber (with a
  // deadline: one that cannot take it by then loses its connection, see
  // ConnWriter::write_parts_until).
  void push_data(broker::SharedBytes bytes,
                 std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  void push_data(std::string bytes, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
    push_data(broker::SharedBytes(std::move(bytes)), deadline);
  }
  // Under mu: push_data, only when the subscriber's connection takes the bytes now
  // (ConnWriter::try_write_gathered) or there is no subscriber to hand them to; false,
  // with nothing numbered, kept or written, otherwise (and for a reader in this process,
  // whose inbox may wait).
  bool try_push_data(broker::SharedBytes& bytes);
  // Under mu: the rest of push_data once the bytes are handed over: numbers and keeps them.
  void keep_data(broker::SharedBytes bytes);
  // Under mu: whether the reader must wait before it reads more (nobody subscribed and
  // the byte bound reached).
  bool full() const;
  // Under mu: a new subscriber is attached; drops what may go and hands back the
  // reader's continuation when there is room again.
  std::function<void()> subscribed();
  // Under mu: marks the incoming direction ended and tells the subscriber; `why` the read
  // error that ended it, none for the peer's own end.
  void finish(const IoError* why = nullptr);
  // Under mu: push_data of the stream's last chunk, then finish, the chunk's frame and
  // the end's reaching the subscriber in one write: a reader waiting for the one (an
  // answer) and then the other is woken once, and the host makes one system call.
  // With `left`, the write is made only if the subscriber's connection takes it now
  // (ConnWriter::try_write_gathered); what it did not take is handed back there, with
  // the connection, for a thread that may wait on the reader to write.
  struct Unwritten {
    broker::Conn to;
    std::string bytes;
  };
  void push_last(broker::SharedBytes bytes, const IoError* why = nullptr, Unwritten* left = nullptr);

  // While set (under mu), what would be written to the subscriber is gathered here
  // instead, for one write.
  std::string* gathering = nullptr;
  // Under mu: what the other end of a loopback pair writes is offered here first (see
  // NetHostOps::offer_inline).
  std::function<bool(std::string_view)> inline_take;
};

struct StreamEntry {
  std::string remote_id_hex;
  std::shared_ptr<StreamState> state;
  uint64_t conn_id = 0;
  std::timed_mutex send_mu;  // one send at a time, waited for within the bound
  StreamIo io;
  bool initiated_locally = false;
  // For either end of a loopback pair: the other end, which its writes go straight
  // into (see stream_writer).
  std::weak_ptr<StreamState> pipe_peer;
};

// A connection's place among those to its node: the one handed out, a newcomer waiting
// for the primary to answer a probe, or one on its way out.
enum class ConnRole : uint8_t { Primary, Standby, Retiring };

struct ConnEntry {
  std::string remote_id_hex;
  std::optional<endpoint::Connection> connection;  // none: the loopback connection
  bool outbound = false;  // dialled by this node
  ConnRole role = ConnRole::Primary;
  // When a probe of it last went unanswered: until the peer is heard again, a dial takes
  // it as silent without waiting on another probe.
  std::optional<endpoint::Clock::time_point> unanswered;
  // Where the peer was when it registered (empty: unknown), told to the peer on the
  // connection it replaces (see key_elsewhere.h).
  std::string from;
  endpoint::Clock::time_point since;  // when it registered
  bool closing = false;                 // retired and its close begun: past taking back
};

// A dial in flight to one node; every caller for that node waits for its outcome, or
// for a primary connection to the node that registered since it began (the node dialled
// this one meanwhile: a restarted node does, while the dial may still be trying the
// address its former run left behind).
struct DialAttempt {
  std::vector<endpoint::TransportAddr> addrs;  // where it dials
  std::optional<IoResult<broker::NetHostOps::Dialed>> outcome;
  uint64_t first_new_conn = 0;  // connection ids from this on registered after it began
};

// The connections to one remote node (0: none).
struct PeerSlot {
  uint64_t primary = 0;
  uint64_t standby = 0;
  // The newcomer last given up because the primary answered, while it is retiring: the
  // peer may have found the primary silent and kept this one, and then closes the
  // primary; this one takes its place then.
  uint64_t spare = 0;
  std::shared_ptr<DialAttempt> dial;
  bool idle() const { return primary == 0 && standby == 0 && !dial; }
};

// What a change of roles leaves to do once the locks are let go.
struct RoleChanges {
  std::vector<std::pair<std::string_view, uint64_t>> presence;  // kind, conn id, in order
  // Closed once their streams are done, each with its close reason and, when a newer
  // one its node dialled from elsewhere replaced it, the two addresses.
  struct Retired {
    endpoint::Connection conn;
    uint64_t id = 0;
    uint64_t kept_id = 0;  // the one that took its place (0: none named)
    bool theirs = false;   // dialled by the peer
    std::string why;
    std::optional<Superseded> moved;
    bool spare = false;  // given up because the primary answered (PeerSlot::spare)
  };
  std::vector<Retired> retire;
  std::vector<endpoint::Connection> close_now;                  // silent: closed at once
  std::optional<std::pair<endpoint::Connection, uint64_t>> probe;  // the primary to ask, its id
};

struct PresenceLog {
  std::mutex mu;
  std::deque<msg::NetPresenceEvent> events;
  uint64_t next_seq = 0;
  broker::Conn subscriber;
  // Told of every event, under mu: each only notes that something changed.
  std::map<uint64_t, std::function<void()>> watchers;
  uint64_t next_watch = 1;

  // Under mu: numbers, retains and hands over one event.
  void emit(std::string_view kind, uint64_t conn_id, const std::string& remote_id_hex);
};

using Dialed = broker::NetHostOps::Dialed;

// Writes one event frame; a failed write skips the event for this subscriber only.
void write_event(const broker::Conn& to, const frame::Envelope& env);
// Writes one chunk of stream data in the form the subscriber asked for.
void write_data(const broker::Conn& to, bool raw, uint64_t stream_id, uint64_t seq, const broker::SharedBytes& bytes,
                std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Handshakes and proofs in progress, per remote address and in all. Shared with the
// slots, which may be dropped after the host (a completion the endpoint ran last).
struct Handshakes {
  std::mutex mu;
  std::map<std::string, size_t> by_addr;
  size_t total = 0;
};

// One admitted attempt's place under the caps, given back once its proof has an
// outcome (release), or at the latest when the last task or completion of its handshake
// and proof lets go of it.
class HandshakeSlot {
 public:
  HandshakeSlot(std::shared_ptr<Handshakes> counts, std::string from) : counts_(std::move(counts)), from_(std::move(from)) {}
  HandshakeSlot(const HandshakeSlot&) = delete;
  HandshakeSlot& operator=(const HandshakeSlot&) = delete;
  ~HandshakeSlot() { release(); }
  // Gives the place back, once. Called before the attempt's connection is closed or
  // registered: a peer that saw its attempt end and tries again finds the place free.
  void release() {
    std::lock_guard l(counts_->mu);
    if (std::exchange(released_, true)) return;
    --counts_->total;
    if (--counts_->by_addr[from_] == 0) counts_->by_addr.erase(from_);
  }

 private:
  std::shared_ptr<Handshakes> counts_;
  std::string from_;
  bool released_ = false;  // under counts_->mu
};

// What the first run of an op made (a connection, a stream), for a repeat of it to
// answer with. A repeat follows its first run closely: the newest kAppliedKept ops are
// kept; one older than those answers as after a restart (asked for a fresh op id).
struct AppliedOps {
  static constexpr size_t kAppliedKept = 4096;
  std::mutex mu;
  std::map<uint64_t, uint64_t> made;
  std::deque<uint64_t> order;  // oldest first

  void record(uint64_t op, uint64_t id) {
    std::lock_guard l(mu);
    auto [it, fresh] = made.insert_or_assign(op, id);
    if (!fresh) return;
    order.push_back(op);
    for (; order.size() > kAppliedKept; order.pop_front()) made.erase(order.front());
  }
  std::optional<uint64_t> find(uint64_t op) {
    std::lock_guard l(mu);
    auto it = made.find(op);
    if (it == made.end()) return std::nullopt;
    return it->second;
  }
};

struct NetHost::Impl {
  ConnGate gate;
  AcceptGate accept_gate;
  PairingService pairing;
  PairJoiner pair_joiner;
  endpoint::Endpoint ep;
  identity::PublicKey own_key;
  std::string own_hex;

  PresenceLog presence;
  std::shared_ptr<RetentionBudget> retention = std::make_shared<RetentionBudget>();
  std::atomic<uint64_t> next_conn_id{1};
  // Taken around every change of a node's primary, so its presence events go out in the
  // order the changes were made.
  std::mutex roles_mu;
  std::mutex conns_mu;
  std::map<uint64_t, ConnEntry> conns;
  std::map<std::string, PeerSlot, std::less<>> peers;  // under conns_mu
  std::condition_variable conns_cv;  // a role changed or a dial ended

  std::atomic<uint64_t> next_stream_id{1};
  // Tasks reading a long first line as it comes (see LONG_LINE_READ_WAIT).
  std::atomic<int> long_line_readers{0};
  std::mutex streams_mu;
  std::map<uint64_t, std::shared_ptr<StreamEntry>> streams;
  // The inbound streams not yet seen read, under streams_mu, in id order: list_unread_inbound
  // walks these, not every stream still lingering, and drops the ones read since. Seldom
  // more than a few at once, so a vector: no node made and freed per stream.
  std::vector<uint64_t> unread_inbound;
  // Under streams_mu: lists / forgets one of them.
  void note_unread(uint64_t id) {
    if (unread_inbound.empty() || unread_inbound.back() < id) return unread_inbound.push_back(id);
    unread_inbound.insert(std::lower_bound(unread_inbound.begin(), unread_inbound.end(), id), id);
  }
  void forget_unread(uint64_t id) {
    auto it = std::lower_bound(unread_inbound.begin(), unread_inbound.end(), id);
    if (it != unread_inbound.end() && *it == id) unread_inbound.erase(it);
  }

  AppliedOps applied_dials;  // op id -> the connection its dial made
  AppliedOps applied_opens;  // op id -> the stream its open made
  std::mutex loopback_mu;
  std::optional<uint64_t> loopback_conn;
  std::atomic<uint64_t> pump_tick_ms{0};  // 0: no tick yet
  // When list_unread_inbound last dropped the streams that lingered out (steady ms).
  std::atomic<int64_t> last_sweep_ms{0};
  // When the first listed stream can have lingered out (steady ms): as the last drop
  // found the streams, brought forward by each stream registered since.
  std::atomic<int64_t> sweep_due_ms{0};
  // sweep_due_ms brought forward to `ms`, never put back.
  void sweep_by(int64_t ms) {
    int64_t due = sweep_due_ms.load(std::memory_order_relaxed);
    while (ms < due && !sweep_due_ms.compare_exchange_weak(due, ms, std::memory_order_relaxed)) {
    }
  }
  // A stream was listed: it lingers out a linger after it ends, at the earliest.
  void listed_now() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    sweep_by(std::chrono::duration_cast<std::chrono::milliseconds>(now).count() +
             static_cast<int64_t>(linger_ms.load(std::memory_order_relaxed)));
  }
  std::atomic<uint64_t> linger_ms{static_cast<uint64_t>(std::chrono::milliseconds(STREAM_LINGER).count())};
  std::atomic<uint64_t> op_bound_ms{static_cast<uint64_t>(DEFAULT_OP_BOUND.count())};

  std::shared_ptr<Handshakes> handshakes = std::make_shared<Handshakes>();

  // The stop: peers' new streams and connections are refused; then no stream is handed
  // to a service any more (checked under the stream's lock, so a scan that takes each
  // stream's lock after setting it sees every stream handed out before).
  std::atomic<bool> refusing{false};
  std::atomic<bool> sealed{false};

  std::mutex pipes_mu;
  std::vector<PipeEnd> pipes;  // closed when the host ends, so their readers return

  // Counts streams that got their first chunk, so a waiter learns of one at once.
  std::mutex arrivals_mu;
  std::condition_variable arrivals_cv;
  uint64_t arrivals = 0;
  void note_arrival();
  // The arrival pass (see NetHost::set_arrival_pass), else note_arrival. Only where no
  // stream's lock is held.
  void arrived();
  std::mutex arrival_pass_mu;
  std::shared_ptr<const std::function<bool()>> arrival_pass;

  Tasks tasks;
  // Under conns_mu: the nodes whose primary here they closed saying they stop, and when;
  // a node leaves it when a connection to it registers again.
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> said_stopping;
  // Under conns_mu: the nodes whose next run ended their primary here with a reset (they
  // started again), and when.
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> restarted;
  // What peers said of another daemon proving this node's key, and the peers seen
  // proving theirs from two places.
  KeyElsewhere key_elsewhere;
  KeyTwice key_twice;

  endpoint::Deadline op_deadline() const;
  std::chrono::milliseconds bound() const;
  Json own_addr_json() const;

  // Tasks.
  void accept_loop();
  void admit(endpoint::Incoming incoming);
  void gate_incoming(endpoint::Connection conn, std::shared_ptr<HandshakeSlot> slot, endpoint::Deadline deadline);
  void admit_gated(const endpoint::Connection& conn, const std::optional<SubnetSet>& accepted);
  // The node's primary while it is live, else the outcome of the one dial to the node.
  IoResult<Dialed> dial_peer(const endpoint::EndpointAddr& addr, bool fresh, endpoint::Deadline deadline);
  IoResult<Dialed> dial_task(const endpoint::EndpointAddr& addr, const DialAttempt& attempt, endpoint::Deadline deadline);
  // Registers a gated connection and gives it its role among those to its node.
  Dialed register_conn(const endpoint::Connection& conn, bool outbound);
  // A retired connection given up for one of its node's from elsewhere, to be asked
  // whether it still answers before it closes.
  struct PendingSighting {
    std::string node;
    Superseded moved;
    KeyTwice::Pair conns;
  };
  // Closes retired connection `id` unless it took a primary's place again meanwhile.
  void close_retired(uint64_t id, endpoint::Connection c, const std::string& why,
                     const std::optional<PendingSighting>& sighting);
  // After a dial's registration: the node's primary once the new connection's role is
  // settled (by the deadline at the latest).
  Dialed settle_dialled(const Dialed& made, endpoint::Deadline deadline);
  // A caller found the primary `conn_id` silent (its try there went unanswered): marked
  // as a failed probe, and a connection waiting on its answer takes over.
  void found_silent(uint64_t conn_id);
  // The primary `incumbent` answered a probe (or did not): it or the standby stays.
  void settle_duel(const std::string& remote, uint64_t incumbent, bool answered);
  // Under roles_mu: carries out what a change of roles left to do.
  void apply(RoleChanges& ch, const std::string& remote);
  void watch_close(endpoint::Connection conn, std::string remote, uint64_t conn_id);
  // `why`: the connection's close text (the peer's own reason, when it closed it).
  void forget_conn(const std::string& remote, uint64_t conn_id, const std::string& why = {});
  void accept_streams(endpoint::Connection conn, std::string remote, uint64_t conn_id);
  // Drops the stream `state` stands for when nobody reads it again and it has ended both
  // ways. A stream busy this moment is not waited for: the sweep takes it later.
  void drop_if_done(const StreamState& state);
  uint64_t register_stream(uint64_t conn_id, const std::string& remote, StreamIo io, bool initiated_locally,
                           std::shared_ptr<StreamState> state = nullptr, std::weak_ptr<StreamState> pipe_peer = {});
  void read_chunks(endpoint::Stream stream, std::shared_ptr<StreamState> state);
  // read_chunks' completion: the chunk taken on the transport's thread when it answers
  // in place, else on a task. `ended`: the stream's end came with it.
  void chunk_read(endpoint::Stream stream, std::shared_ptr<StreamState> state, IoResult<std::string> chunk,
                  bool ended = false);
  // Stores `chunk` and whatever else the transport holds already (up to a burst), on the
  // calling task, then reads on asynchronously.
  // `in_place`: on the transport's thread (see read_chunks), which takes one chunk
  // (and the end, when it came with it) and leaves the rest to a task.
  // `ended`: the stream's end is known to have come with `chunk` (no look for it).
  void take_chunks(endpoint::Stream stream, std::shared_ptr<StreamState> state, IoResult<std::string> chunk,
                   bool in_place = false, bool ended = false);
  static void pipe_reader(PipeEnd pipe, std::shared_ptr<StreamState> state, const std::function<void()>& on_news);
  uint64_t open_loopback_pair(uint64_t conn_id, const std::string& remote);
  // NetHost::open_send on a QUIC connection, its bytes in one part at most.
  IoResult<broker::NetHostOps::OpenSent> open_send_task(endpoint::Connection conn, uint64_t conn_id,
                                                        const std::string& remote, const broker::Conn& to, bool raw,
                                                        bool release, broker::SharedBytes& bytes);
  IoResult<uint64_t> stream_open_task(endpoint::Connection conn, uint64_t conn_id, const std::string& remote,
                                      endpoint::Deadline deadline);
  // One write of `head` then `body` (either may be empty), as one piece for the reader.
  // With `owned` (head and body empty), the write is those bytes, which a loopback
  // hand-over may keep (and the parts they share) instead of a copy. `unheeded`: the
  // caller does not act on the outcome of a QUIC stream's last write, which may then be
  // left to the endpoint's busy lock holder (Stream::write_and_finish_or_leave).
  IoResult<> stream_writer(StreamEntry& entry, std::string_view head, std::string_view body, bool finish,
                           endpoint::Deadline deadline, broker::SharedBytes* owned = nullptr, bool unheeded = false);
  IoResult<> pipe_deliver(StreamEntry& entry, StreamState& peer, std::string_view head, std::string_view body,
                          bool finish, endpoint::Deadline deadline, broker::SharedBytes* owned);
};

// The stream the host holds under that id; null for none.
std::shared_ptr<StreamEntry> find_stream(NetHost::Impl& impl, uint64_t stream_id);
// "no such stream {id}" (NotFound).
IoError no_such_stream(uint64_t stream_id);

}  // namespace qiv::nethost
