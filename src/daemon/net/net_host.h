// The network host: the broker's side of the peer mesh. It owns the node's one peer
// endpoint, the table of peer connections, the table of peer streams and the presence
// log, and serves the broker's network requests (NetHostOps).
//
// Connections: the accept loop hands every "qiv-core/pair/0" connection to the pairing
// service and puts every "qiv-core/net/0" connection through the seed-proof gate as
// acceptor; a dial connects and runs the gate as dialer. Only a connection that passed
// the gate is registered: it gets an id, a "connected" presence event, a stream
// acceptor and a close watcher.
//
// One connection per peer node: its primary, the one every caller is handed. A dial
// returns the primary while it is live (it answers a probe within PRIMARY_PROBE_WAIT,
// or MOVE_BACK_WAIT longer while the endpoint says the connection is moving from a dead
// direct path to the relay's, where a caller's word that it went unanswered is not taken
// either: the move, not a new connection, brings it back); otherwise it dials, one dial per node at a time, and every caller for that node gets
// that dial's outcome. When a second connection to a node registers (both nodes
// dialled at once, a peer that restarted, a fresh proof, a link that came back), both
// nodes keep the same one. A primary PRIMARY_SETTLED old is kept while it answers, so a
// connection found silent while the link was down keeps its streams once it answers
// again: the newcomer waits (never handed out) until the primary answers a probe, and
// replaces it when it does not within DUEL_PROBE_WAIT (or a dial finds it silent
// meanwhile); of its marks of silence only one made just now is trusted, since both nodes
// must ask alike. Between younger ones the rule decides: of two dialled by the same node
// the later, else the one dialled by the node with the lower id. A newcomer that this
// rule lets win replaces the primary at once; one that would lose waits as above. A
// newcomer given up because the primary answered takes its place when the peer closes
// the primary (the peer found it silent). The loser is closed with kSuperseded once
// its streams are done (not before RETIRE_SETTLE, so the peer's own choice and its last
// streams can catch up; at the latest after RETIRE_GRACE), naming both connections'
// addresses when the newer one came from elsewhere (key_elsewhere.h), a silent one at once; its
// streams are served until then, and a stream opened on it afterwards goes on the
// primary. Presence has one "connected" per primary and one "disconnected", with its
// id, when it closes or is replaced; connections() and conn_count() count primaries.
//
// Streams: every registered stream, opened here or by the peer, gets an id and a
// reader that numbers its chunks (at most 65,536 bytes each, from seq 0, no gaps) and
// retains the newest 4,096 (until a peer's stream has a whole first line, up to
// STREAM_FIRST_LINE_BYTES unread; and, of the data the subscriber that serves it already has,
// at most STREAM_RETENTION_BYTES per stream, STREAM_FINISHED_TAIL once it ended, and nothing
// while all streams together keep more than STREAM_RETENTION_TOTAL); a subscriber gets the retained events from the seq it asks
// for and then every new one, each as one frame on its broker connection, exactly once
// and in order. Streams stay listed after they end and after their connection closed,
// until a finished stream has had no subscriber for STREAM_LINGER (60 s): then it is
// dropped with its data, so a long-lived host does not keep every stream it ever saw.
// A stream its subscriber released (release_stream: done with it for good) goes as soon
// as it has ended both ways, without the linger; so does one whose subscriber asked for
// that ahead (release_at_end), once its end has been written to it.
//
// Incoming attempts: at most HANDSHAKES_PER_ADDR handshakes with their proofs run at
// once from one remote address and HANDSHAKES_TOTAL in all, each within the op bound;
// an attempt beyond either is dropped, so peers that stall half way cannot starve the
// others. The handshake and (with an accept_gate) the proof are awaited without a
// thread: however many peers connect, the host's threads stay its pool's.
//
// The loopback connection is the node's connection to itself: no QUIC under it, never
// announced to presence. A stream opened on it is an in-memory pipe whose far end is
// registered as an ordinary inbound stream, so local clients reach local stream
// services by the same road as peers.
//
// Every operation that waits on a peer (dial, open on a QUIC connection, send) is
// bounded by the op bound (10 s at start): past it the operation fails with the bound
// text like any per-peer error, so an unresponsive peer never holds a broker thread.
// Ids of connections and streams count from 1 and are never reused.
//
// The gate and the pairing services are the caller's (the host only runs them on the
// right connections); a host without a gate refuses every peer connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "daemon/broker/broker_net.h"
#include "net/endpoint.h"
#include "net/seed_proof.h"

namespace qiv::nethost {

inline constexpr uint64_t STREAM_RETENTION = 4'096;
// The bytes a stream retains once its last expected subscriber has them (bulk streams,
// a file transfer above all, would otherwise keep up to 4,096 full chunks). While nobody
// is subscribed the stream stops reading from its peer when it holds this much, so the
// transport's flow control holds the sender back instead of memory growing with it.
inline constexpr uint64_t STREAM_RETENTION_BYTES = uint64_t{8} << 20;
// What a stream the peer opened retains, nobody subscribed, before its first line has
// ended: the dispatcher takes that line whole to learn where the stream goes, and one
// message's record is one line as long as the largest request a client may make (16 MiB).
inline constexpr uint64_t STREAM_FIRST_LINE_BYTES = (uint64_t{16} << 20) + 65'536;
// The data its readers already have that the host keeps over all its streams: past it a
// stream keeps only its newest chunk, so many bulk streams at once do not keep 8 MiB each.
inline constexpr uint64_t STREAM_RETENTION_TOTAL = uint64_t{16} << 20;
// What an ended stream keeps of the data its reader already has, for its linger.
inline constexpr uint64_t STREAM_FINISHED_TAIL = uint64_t{256} << 10;
inline constexpr uint64_t PRESENCE_RETENTION = 4'096;
inline constexpr size_t CHUNK_MAX = 65'536;
// What one read of a bulk stream takes at most, once the stream has brought
// BULK_READ_AFTER chunks: a reader that fell behind (a late wake-up on a busy machine)
// catches up in fewer, larger chunks, each one frame and one wake-up for the
// subscriber instead of four. Message streams, mostly one short record, keep CHUNK_MAX.
inline constexpr size_t BULK_CHUNK_MAX = 256 << 10;
inline constexpr uint64_t BULK_READ_AFTER = 16;
// The most a loopback stream's reader takes from its pipe at once.
inline constexpr size_t PIPE_READ_MAX = 4 * CHUNK_MAX;
// The broker's writer assumes this bound for a stream that names none.
static_assert(broker::kSharedSendDefault == PIPE_READ_MAX);
// What a shared send (a terminal's output, gathered by reference) hands a served
// loopback stream's reader in one piece: the reader is a connection of this daemon's,
// written on the sender's own thread, so a batch of a viewer that fell behind goes as
// one frame instead of four.
inline constexpr size_t SHARED_SEND_MAX = size_t{1} << 20;
inline constexpr std::chrono::milliseconds DEFAULT_OP_BOUND{10'000};
// The application code of the reset and stop that abandon_stream sends.
inline constexpr uint64_t kAbandonedStream = 0x71;
// The application code of the reset withdraw_stream sends.
inline constexpr uint64_t kWithdrawnStream = 0x72;
// The application code of the reset cut_stream sends.
inline constexpr uint64_t kCutStream = 0x73;
// Incoming handshakes with their seed proofs in progress at once: from one remote
// address, and in all. Attempts beyond either are dropped unanswered.
inline constexpr size_t HANDSHAKES_PER_ADDR = 8;
inline constexpr size_t HANDSHAKES_TOTAL = 64;
// How long a finished stream without a subscriber stays listed with its data.
inline constexpr std::chrono::seconds STREAM_LINGER{60};
// How often at most the dispatcher's listing drops the streams that lingered out. It
// looks when the first listed stream can have lingered out, not before: in an idle
// mesh, whose feeds leave a stream or two listed at all times, the dispatcher sleeps
// for a linger at a time instead of waking every second.
inline constexpr std::chrono::milliseconds SWEEP_EVERY{1000};

inline constexpr std::string_view kSeedProofFailed = "seed-proof failed: peer is not a subnet member";

// A dial hands out the primary once the peer answers a probe on it (one round trip;
// a datagram of its own that arrives meanwhile answers too), so a caller never gets a
// connection whose peer has gone; one that does not answer within this is replaced by a
// new connection.
inline constexpr std::chrono::milliseconds PRIMARY_PROBE_WAIT{1'000};
// How much longer a primary that gave up a dead direct path for the relay's a moment ago
// has to answer a probe before it is replaced: the probe may have gone out on the dead
// path, and goes again on the relay's once both sides are there (a round trip through
// the relay after the dialer moves).
inline constexpr std::chrono::milliseconds MOVE_BACK_WAIT{2'000};
// How long a primary has to answer when a newcomer it wins against arrives.
inline constexpr std::chrono::milliseconds DUEL_PROBE_WAIT{2'000};
// A primary this old when a newcomer arrives is kept while it answers, whichever the
// rule would pick; a younger one (both nodes dialled at once) is settled by the rule.
inline constexpr std::chrono::milliseconds PRIMARY_SETTLED{5'000};
// A connection that lost to another is closed once its streams are done, no sooner
// than RETIRE_SETTLE after it lost and no later than RETIRE_GRACE.
inline constexpr std::chrono::milliseconds RETIRE_SETTLE{1'000};
inline constexpr std::chrono::milliseconds RETIRE_GRACE{10'000};
// A stopping node's word to its peers. A connection on which every stream the peer
// opened that this node took has its answer written and acknowledged is closed with
// CODE_STOPPING and kStopping: whatever the peer still waits for on it was not taken,
// and never will be. A stream that comes once the node stopped taking any is reset, and
// its sending stopped, with the same code.
inline constexpr uint64_t CODE_STOPPING = 0x5354;
inline constexpr std::string_view kStopping = "stopping";
// Whether a peer stream's read error says that: the peer stopped without taking it.
bool peer_stopping(const IoError& e);
inline constexpr std::string_view kSuperseded = "superseded: the two nodes keep another connection between them";
inline constexpr std::string_view kSilentPrimary = "silent: the peer answers on a newer connection";

using SubnetSet = std::set<std::string, std::less<>>;
using seedproof::SeedProofRole;

// The seed-proof exchange on a new "qiv-core/net/0" connection, in the given role, to
// be done by the deadline: the subnets accepted with the peer (possibly none), or
// nothing when the peer is refused. `own_addr` is this node's address as JSON (null
// when it cannot be represented). Called on host threads, several at once.
using ConnGate = std::function<std::optional<SubnetSet>(endpoint::Connection& conn, SeedProofRole role,
                                                        const Json& own_addr, endpoint::Deadline deadline)>;
// The acceptor's side of the same gate without a thread: reports what ConnGate would,
// once, through `done`, called from a task handed to `post` (the host's pool, where its
// steps run too); every wait on the peer in between is asynchronous, within the deadline.
using AcceptGate = std::function<void(endpoint::Connection conn, endpoint::Deadline deadline,
                                      std::function<void(std::function<void()>)> post,
                                      std::function<void(std::optional<SubnetSet>)> done)>;
// Serves the pairing ceremony on one accepted "qiv-core/pair/0" connection, to its end.
using PairingService = std::function<void(endpoint::Connection conn)>;
// The joiner's side of pairing, over the host's endpoint.
using PairJoiner = std::function<broker::PairJoinOutcome(const endpoint::Endpoint& ep, const std::string& subnet,
                                                         const std::string& code,
                                                         const std::optional<endpoint::EndpointAddr>& responder)>;

struct NetHostConfig {
  endpoint::RelayChoice relay;
  identity::SecretKey secret_key;
  endpoint::BindMode bind_mode;
  bool no_local_discovery = false;
  ConnGate gate;             // empty: every peer connection is refused
  AcceptGate accept_gate;    // empty: the acceptor runs `gate` on a thread of its own
  PairingService pairing;    // empty: pairing connections are closed unserved
  PairJoiner pair_joiner;    // empty: a join fails as unavailable
  endpoint::TransportConfig transport = endpoint::transport_config();
};

// "broker QUIC op exceeded the {} bound (peer unresponsive) — failing as an ordinary
// per-peer error", the bound in its compact duration form ("10s").
std::string bound_exceeded_text(std::chrono::nanoseconds bound);

class NetHost final : public broker::NetHostOps {
 public:
  // Allows the pairing clock check to ask time servers unless the bind is loopback-only,
  // binds the endpoint with "qiv-core/net/0" then "qiv-core/pair/0" and starts the
  // accept loop. The bind's error text ("endpoint bind failed: {}") on failure.
  static std::expected<std::shared_ptr<NetHost>, std::string> start(NetHostConfig config);
  // Closes the endpoint and every loopback pipe and waits for the host's threads.
  ~NetHost() override;
  NetHost(const NetHost&) = delete;
  NetHost& operator=(const NetHost&) = delete;

  std::string node_id() override;
  Json own_addr() override;
  uint64_t conn_count() override;
  std::vector<msg::NetConnInfo> connections() override;
  std::vector<uint64_t> conns_to(std::string_view node) override;
  std::optional<uint64_t> newest_conn_to(std::string_view node) override;
  std::optional<uint64_t> pump_tick_ms() override;
  std::optional<msg::NetRelayInfo> relay() override;
  std::optional<msg::NetEndpointCounts> endpoint_counts() override;
  std::optional<msg::NetKeyElsewhere> key_elsewhere() override;
  std::optional<msg::NetKeyElsewhere> peer_key_twice() override;
  // When `node` closed its connection here saying it stops (CODE_STOPPING), if it did
  // and no connection to it registered since.
  std::optional<std::chrono::steady_clock::time_point> said_stopping(std::string_view node);
  // When `node`'s next run last ended its primary here with a reset, if it did.
  std::optional<std::chrono::steady_clock::time_point> restarted(std::string_view node);
  // The peer pump's heartbeat, for the status views.
  void note_pump_tick(uint64_t unix_ms);
  // Closes a held peer connection (its close watcher then removes the row); false when
  // no such peer connection is held.
  bool close_conn(uint64_t conn_id, std::string_view reason);
  std::expected<void, std::string> check_addr(const Json& addr) override;
  IoResult<Dialed> dial(const Json& addr) override;
  void found_unanswered(uint64_t conn_id) override;
  void record_applied_dial(uint64_t op_id, uint64_t conn_id) override;
  std::optional<uint64_t> applied_dial(uint64_t op_id) override;
  std::optional<std::string> conn(uint64_t conn_id) override;
  Json conn_info(uint64_t conn_id) override;
  Dialed dial_loopback() override;
  broker::PairJoinOutcome pair_join(const std::string& subnet, const std::string& code,
                                    const std::optional<Json>& responder_addr) override;
  IoResult<uint64_t> open_stream(uint64_t conn_id) override;
  // The stream subscribed and listed as it opens, its read started and the bytes queued
  // under one take of the endpoint's lock and one of the stream table's.
  IoResult<OpenSent> open_send(uint64_t conn_id, const broker::Conn& conn, bool raw, bool release,
                               broker::SharedBytes& bytes) override;
  void record_applied_open(uint64_t op_id, uint64_t stream_id) override;
  std::optional<uint64_t> applied_open(uint64_t op_id) override;
  IoResult<> send(uint64_t stream_id, const std::string& bytes, bool finish) override;
  IoResult<> send_unless_gone(uint64_t stream_id, const std::string& bytes, const std::function<bool()>& gone,
                              size_t& taken) override;
  void begin_bulk(uint64_t stream_id, std::chrono::milliseconds bound) override;
  IoResult<> send_parts(uint64_t stream_id, std::string_view head, std::string_view body, bool finish) override;
  IoResult<> send_owned(uint64_t stream_id, std::string bytes, bool finish) override;
  IoResult<> send_shared(uint64_t stream_id, broker::SharedBytes bytes, bool finish) override;
  // Served loopback streams only: their reader is a connection of this daemon's.
  IoResult<> try_send_shared(uint64_t stream_id, broker::SharedBytes& bytes) override;
  // SHARED_SEND_MAX for a served loopback stream; the default for any other.
  size_t shared_send_max(uint64_t stream_id) override;
  bool offer_inline(uint64_t stream_id, uint64_t next_seq, std::function<bool(std::string_view)> take) override;
  void end_inline(uint64_t stream_id) override;
  std::function<bool()> opener_left(uint64_t stream_id) override;
  IoResult<> abandon_stream(uint64_t stream_id) override;
  IoResult<std::optional<std::string>> withdraw_stream(uint64_t stream_id, std::chrono::milliseconds waited) override;
  IoResult<> cut_stream(uint64_t stream_id) override;
  void probe_stream(uint64_t stream_id, std::chrono::milliseconds wait, StreamProbed done) override;
  std::vector<msg::NetStreamInfo> list_streams() override;
  IoResult<> subscribe_stream(uint64_t stream_id, const broker::Conn& conn, uint64_t from_seq) override;
  IoResult<> subscribe_stream_raw(uint64_t stream_id, const broker::Conn& conn, uint64_t from_seq) override;
  void subscribe_presence(const broker::Conn& conn, uint64_t from_seq) override;
  // Calls `fn` at every presence event (a connection made, closed or replaced), under the
  // presence lock: it must only note the news, for a loop of its own to act on. Until
  // unwatch_presence(id) has returned, after which it is never called again.
  uint64_t watch_presence(std::function<void()> fn) override;
  void unwatch_presence(uint64_t id) override;
  void unsubscribe_stream(uint64_t stream_id, const broker::Conn& conn) override;
  void release_stream(uint64_t stream_id, const broker::Conn& conn) override;
  bool release_at_end(uint64_t stream_id, const broker::Conn& conn) override;
  void keep_subscribed(std::set<uint64_t>& stream_ids, const broker::Conn& conn) override;
  void drop_presence_subscriber(const broker::Conn& conn) override;

  // Dials an address already read (the node's primary while it is live).
  IoResult<Dialed> dial_addr(const endpoint::EndpointAddr& addr);
  // Makes a new connection to the node whatever is held, so the two run the seed-proof
  // exchange (and its roster and seed hand-over) afresh; it then replaces the primary or
  // loses to it like any second connection. Joins a dial to the node already running.
  IoResult<Dialed> dial_fresh(const endpoint::EndpointAddr& addr);
  endpoint::EndpointAddr own_endpoint_addr();
  std::chrono::milliseconds op_bound() const;
  // Changes the bound for operations that start afterwards.
  void set_op_bound(std::chrono::milliseconds bound);
  // Changes how long a finished stream without a subscriber stays listed.
  void set_stream_linger(std::chrono::milliseconds linger);
  const endpoint::Endpoint& endpoint() const;
  // The stop, in two steps. From stop_taking() on, a stream a peer opens is refused
  // (reset with CODE_STOPPING) and a peer's new connection closed with it, while the
  // streams already there go on.
  void stop_taking();
  struct StopClose {
    size_t stopping = 0;  // connections closed as stopping
    size_t owing = 0;     // connections closed with an answer still owed on them
  };
  // Then waits, until `deadline` at the latest, for what is owed: every stream a peer
  // opened that it finished or that was taken for service has this side's end written
  // and acknowledged, and every other peer stream's bytes written so far are
  // acknowledged. From then on no stream is handed to a service, and the endpoint
  // closes: each connection with nothing owed on it as stopping, any other as an
  // endpoint closes. Returns once the ports are free.
  StopClose close_answered(endpoint::Deadline deadline);
  // Waits until every peer stream's bytes written so far are acknowledged by its peer,
  // at most until `deadline`: a stopping node lets the last records it wrote (a
  // session's exit to its remote terminals) arrive before it closes the endpoint.
  void wait_sends_acknowledged(endpoint::Deadline deadline);
  // Waits at most `max` (and, while any stream is listed, at most until the first can
  // have lingered out, SWEEP_EVERY at the least) for news
  // after the count `seen` (the value this returned last; 0 the first time): a chunk or
  // the end of an inbound stream nobody has read yet (once per burst of them read
  // together), a loopback stream's first chunk, or a wake_arrival_waiters. Returns the count now. Lets the dispatcher take a peer's
  // stream as it arrives and otherwise sleep.
  uint64_t wait_arrival(uint64_t seen, std::chrono::milliseconds max);
  // Ends every wait_arrival in progress (the count moves on).
  void wake_arrival_waiters();
  // What the host's own thread that just stored a peer's stream news tries before it
  // ends the waits: the waiter's work, done there and then, which saves waking the
  // waiter's thread. False (it could not run now) ends the waits as before. Called
  // with no lock of the host's held, and for a burst of a peer's new streams once, at
  // the burst's end, so that the pass may serve one of them on that thread without
  // holding up the taking of the others; none: the waits are always ended.
  void set_arrival_pass(std::function<bool()> pass);
  // The first line of a stream a peer opened, from what the host retains (without its
  // line feed; the whole data when the stream ended without one), so the dispatcher
  // learns what the stream is for without a broker subscription of its own. Counts as
  // the dispatcher's read of the stream (its service's subscription is then the one
  // that serves it). None, and nothing counted, while the line is not whole here, the
  // stream's start is no longer retained, or the stream is unknown or opened here.
  std::optional<std::string> take_first_line(uint64_t stream_id);
  // The streams peers opened that nobody has read yet, as list_streams gives them (and,
  // once the first may have lingered out, at most every SWEEP_EVERY, the drop of the
  // streams that did): what
  // the dispatcher asks for at every arrival. Streams stay listed for their linger after
  // they were read (thousands under a steady stream of messages); passing over them
  // keeps each arrival's cost to the streams still waiting.
  std::vector<msg::NetStreamInfo> list_unread_inbound();
  // The whole of an inbound stream whose first line the dispatcher took, once it has
  // ended (waited for up to `wait`): what the peer sent, as one text, counted as its
  // service's read, so a one-shot stream (a message) is served in this process without
  // a broker connection. None, and nothing counted, when the stream is unknown or opened
  // here, has been subscribed to, has not ended by then, or no longer holds its start:
  // its service then reads it over the broker. `first_line`, when given, is what
  // take_first_line gave for this stream: a stream that holds nothing past that line but
  // its line feed (a message) is given back as that text and the line feed, with no
  // second copy of a line that may be a megabyte long.
  std::optional<std::string> take_whole(uint64_t stream_id, std::chrono::milliseconds wait, std::string first_line = {});
  // The answer to a stream taken whole: `bytes` and this side's end in one write, and
  // the stream dropped once written, since nobody reads it again.
  IoResult<> answer_whole(uint64_t stream_id, std::string_view bytes);

  struct Impl;

 private:
  explicit NetHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qiv::nethost
