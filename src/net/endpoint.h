// The peer endpoint: the one QUIC endpoint a daemon binds with its node key, over which
// every network service runs. The endpoint id is the node id: each side of a handshake
// presents a certificate over its Ed25519 node key and proves it holds the secret half,
// and a dialer refuses a peer whose key is not the node it dialled.
//
// An Endpoint is a shared handle: copies refer to the same endpoint, which one I/O
// thread of its own drives, however many connections and streams it carries. Every call
// is safe from any thread. Each call that waits comes in two forms: the plain one takes
// a deadline and suspends only the calling thread; its `_async` twin returns at once and
// hands the same outcome to a completion later, so a waiting call costs no thread.
// Completions run on the endpoint's I/O thread (or on a thread lent to it, see lend), one
// at a time and never inside the call that started them; each runs exactly once (with the
// closed or timed-out outcome if it comes to that). A completion must not block: it may start further `_async` calls and
// make the calls that do not wait, never a plain waiting call. Connections and streams
// are shared handles too; dropping the last handle of a connection closes it, dropping the last
// handle of a stream finishes its sending direction and stops its receiving one. The
// endpoint itself closes on close() or once no handle to it or to any of its
// connections is left.
//
// Transport: QUIC v1 (ngtcp2) with TLS 1.3 (GnuTLS), over one UDP socket per address
// family that serves dialling and accepting alike, so the address a peer is seen from
// is one it can be dialled back on. Peers are reached on their direct addresses and,
// with a relay server configured, through it (net/relay_client.h): a dial tries the relay
// after the direct addresses, the own address names the relay, and a relayed connection
// moves to a direct path when hole punching opens one (net/punch_wire.h). A dial whose
// every address answers port unreachable ends within seconds (kPortUnreachable); a
// connection that is up ignores such errors. Local-network discovery is not part of this transport.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/endpoint_addr.h"
#include "platform/io.h"
#include "proto/keys.h"

namespace qiv::endpoint {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
inline constexpr Deadline NO_DEADLINE = Deadline::max();

// Protocol identifiers: ordinary peer traffic, the pairing ceremony, the rendezvous probe.
inline constexpr std::string_view ALPN_NET = "qiv-core/net/0";
inline constexpr std::string_view ALPN_PAIR = "qiv-core/pair/0";
inline constexpr std::string_view ALPN_PAIR_MEET = "qiv-core/pair-meet/0";

// Why a dial failed whose every address answered port unreachable for a few seconds
// (long enough for a daemon restarting there to take the handshake): the addresses
// answer, but nothing listens there (the node's daemon is not running). A dial with an
// address left that has not answered waits for that one, to its deadline.
inline constexpr std::string_view kPortUnreachable = "port unreachable: nothing listens at the node's address";

struct EndpointError {
  enum class Kind : uint8_t { Bind, Connect };
  Kind kind = Kind::Bind;
  std::string text;  // the transport's own words
  // "endpoint bind failed: {}" or "connect failed: {}"
  std::string message() const;
};

// The relay servers an endpoint may use. Default is none (no public relay ships);
// Custom names relay URLs, of which the first is used; Disabled keeps relays out.
struct RelayChoice {
  enum class Kind : uint8_t { Default = 0, Custom = 1, Disabled = 2 };
  Kind kind = Kind::Default;
  std::vector<std::string> relays;  // Custom: the relay map's server URLs
};

// Local sockets: tag 0 the default (every interface, ports the system picks), tag 1
// loopback only (127.0.0.1:0 and [::1]:0), tag 2 every interface on `port`, tag 3 one
// socket on the address `addr` ("127.0.0.2:0", "[::1]:4433"; port 0: the system picks).
struct BindMode {
  uint16_t tag = 0;
  uint16_t port = 0;
  std::string addr = {};
};
inline constexpr uint16_t BIND_DEFAULT = 0;
inline constexpr uint16_t BIND_LOOPBACK = 1;
inline constexpr uint16_t BIND_PORT = 2;
inline constexpr uint16_t BIND_ADDR = 3;

// Transport settings, built once per bind: a keep-alive after 15 s without a word from
// the peer, so a quiet connection stays inside the 30 s idle limit after which the
// transport closes it. Each keep-alive's acknowledgement also restarts the peer's own
// wait, so an idle connection costs about one exchange per 15 s: at 50 peers a node
// sends some four datagrams a second, and receives as many. Whoever needs to know
// sooner whether a connection still answers probes it (Connection::probe); a peer gone
// without a word is let go within the idle limit, which is twice the keep-alive so one
// lost keep-alive does not end a live connection. A zero keep-alive sends none.
struct TransportConfig {
  std::chrono::milliseconds keep_alive{15'000};
  std::chrono::milliseconds max_idle{30'000};
  // Largest datagram payload on a path that never leaves this machine, once the
  // handshake is confirmed (never more than the path carries); 0 keeps such a path to
  // what any network path gets (1,452 bytes at most). Larger datagrams spread the
  // transport's work per packet over more bytes, but past a few kilobytes it is the
  // work per byte (encryption and copies) that bounds a transfer while raw UDP keeps
  // gaining: 4,096 bytes moves about a third more than 1,452 and stays near what the
  // kernel moves in datagrams of that size; 65,000 doubles the transfer but reaches
  // only a quarter of raw UDP at its size.
  size_t local_datagram = 4096;
};
TransportConfig transport_config();

// The completion of an asynchronous call.
template <class T>
using Then = std::function<void(T)>;

namespace detail {
struct EndpointCore;
struct ConnUser;
struct StreamUser;
struct Access;
}  // namespace detail

// One bidirectional stream. Reads and writes may run on different threads at once.
class Stream {
 public:
  Stream() = default;
  explicit operator bool() const { return s_ != nullptr; }
  // The transport's stream number (0, 4, 8 … from the dialer; 1, 5, 9 … from the acceptor);
  // not for a request's stream whose open was left to another thread (open_bi_sending).
  int64_t id() const;
  // Up to `max` bytes as soon as any are there; empty at the end of the stream.
  // ConnectionReset when the peer reset the stream or the connection is gone (the text
  // says which), TimedOut at the deadline.
  IoResult<std::string> read(size_t max, Deadline deadline = NO_DEADLINE);
  // Queues all of `bytes`, waiting while too much is unacknowledged. BrokenPipe once the
  // direction is finished or the peer stopped reading, ConnectionReset once the
  // connection is gone, TimedOut at the deadline (part of the bytes may be queued).
  IoResult<> write(std::string_view bytes, Deadline deadline = NO_DEADLINE);
  // The same, saying in `written` how much of `bytes` is queued when it returns: all of
  // it on success, part perhaps at the deadline, so a caller can go on from there.
  IoResult<> write(std::string_view bytes, Deadline deadline, size_t& written);
  // write, then finish, the end leaving with the last bytes (one datagram for a short
  // record and its end, where the two calls send two). On an error nothing is finished.
  IoResult<> write_and_finish(std::string_view bytes, Deadline deadline = NO_DEADLINE);
  // write_and_finish for a writer that does not act on the outcome (an answer: its peer
  // learns what it learns either way). When another thread holds the endpoint's lock
  // and takes work, the bytes (copied first) and the end are left to it, which queues
  // them before it lets go, and this returns at once; else as write_and_finish. An error
  // comes back only from a write made here.
  IoResult<> write_and_finish_or_leave(std::string_view bytes, Deadline deadline = NO_DEADLINE);
  // write (then finish, with `finish`) of bytes that lie in what `keep` holds and that
  // nobody changes: the stream keeps shares of `keep` until the peer acknowledged them,
  // instead of copying the bytes in. A long message costs no copy under the endpoint's
  // lock, which its I/O thread needs to send the first datagrams.
  IoResult<> write_kept(std::string_view bytes, std::shared_ptr<const void> keep, bool finish,
                        Deadline deadline = NO_DEADLINE);
  void read_async(size_t max, Then<IoResult<std::string>> done, Deadline deadline = NO_DEADLINE);
  void write_async(std::string bytes, Then<IoResult<>> done, Deadline deadline = NO_DEADLINE);
  // Ends the sending direction after everything queued; a second finish is a no-op.
  IoResult<> finish();
  // Waits until the peer has acknowledged every byte queued so far: true then (or once
  // the transport is done with the stream); false at the deadline, once the connection
  // is closed, or when the direction was reset or stopped. A closing node gives what it
  // wrote last the time to arrive before it closes its connections.
  bool wait_acknowledged(Deadline deadline);
  // Abandons the sending direction (RESET_STREAM) / asks the peer to stop (STOP_SENDING).
  void reset(uint64_t code = 0);
  void stop(uint64_t code = 0);
  // Whether the peer gave the stream up while this side had not finished sending: it
  // reset its direction, asked this side to stop (the transport then closes the stream
  // before this side's end), or the connection is gone. Bytes that arrived before stay
  // readable. Asks the transport's state only: never waits on the peer.
  bool abandoned_by_peer() const;
  // Takes back what this side wrote (all of it handed over by `written_by`) when it
  // provably never reached the peer: the peer's transport acknowledged none of it, yet
  // was heard on this connection later than a probe timeout after `written_by`, by when
  // it would have acknowledged bytes that had come (the path is dead this way only, as
  // when the peer moved behind a NAT), or none of it left this node (its kernel refused
  // every datagram to the peer from before the stream's first byte on: this node's link
  // or route is gone), or the peer's port refused it (port unreachable, nothing heard
  // from the peer since before the stream was made: its daemon is gone). The connection
  // is then closed with `code` (the
  // transport would send a reset stream's unacknowledged bytes again, and they would land
  // once the path heals), so nothing of it is sent again, and true comes back. Not
  // covered: a retransmission sent less than one trip before, still on its way, landing
  // because the path healed in that very trip. False, the stream left as it is,
  // otherwise: a byte acknowledged; a peer silent since (frozen, or cut off both ways:
  // one that holds the bytes unread in its socket acts on them once it runs); the
  // connection gone. Never waits.
  // `why`, when given, is told which of the later two it was (kWithdrawnUnsent or
  // kWithdrawnRefused), and left empty for a peer heard since.
  bool withdraw_unacknowledged(uint64_t code, Clock::time_point written_by, std::string* why = nullptr);
  static constexpr std::string_view kWithdrawnUnsent = "none of the message left this node, whose link or route is down";
  static constexpr std::string_view kWithdrawnRefused = "its port refused the message (no daemon runs there)";

 private:
  friend struct detail::Access;
  explicit Stream(std::shared_ptr<detail::StreamUser> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::StreamUser> s_;
};

// An established connection whose peer proved its node key.
class Connection {
 public:
  Connection() = default;
  explicit operator bool() const { return c_ != nullptr; }
  const identity::PublicKey& remote_key() const;
  std::string remote_id_hex() const;
  // The negotiated protocol identifier.
  const std::string& alpn() const;

  // Opening sends nothing: the peer learns of the stream with its first bytes.
  // ConnectionReset once the connection is gone, TimedOut when the peer allows no more
  // streams before the deadline.
  IoResult<Stream> open_bi(Deadline deadline = NO_DEADLINE);
  // The next stream the peer opened; ConnectionReset once the connection is gone.
  IoResult<Stream> accept_bi(Deadline deadline = NO_DEADLINE);
  void open_bi_async(Then<IoResult<Stream>> done, Deadline deadline = NO_DEADLINE);
  // A request in one call: open_bi, the stream's read_async of up to `read_max` (without
  // a deadline), then write_kept of `bytes` with the stream's end, under one take of the
  // endpoint's lock where the transport lets the stream open and the bytes queue at once
  // (a message costs the sender's thread one take instead of three, each a wait behind
  // the I/O thread's receive rounds under load). The stream, or open_bi's error, when
  // nothing was started or written; `written` is the write's outcome (on an error the
  // stream is not finished). `read_done` is given the stream, the read's outcome and
  // whether the stream's incoming end came with the bytes read (nothing more to read):
  // an answer and its end are known in one look. When another thread holds the lock and
  // takes work (see endpoint_core.h), bytes that fit a stream's send buffer (copied first
  // when nothing keeps them) are left to it with the open and the call returns at once,
  // the stream its own and `written` fine: a stream that then does not open (the
  // connection gone) has `read_done` told the error, as a request whose connection went
  // after its bytes did; one the peer allows no room for yet opens once it does, or is
  // told the timeout at the deadline.
  using ReadThen = std::function<void(Stream, IoResult<std::string>, bool ended)>;
  IoResult<Stream> open_bi_sending(std::string_view bytes, std::shared_ptr<const void> keep, size_t read_max,
                                   ReadThen read_done, IoResult<>& written, Deadline deadline = NO_DEADLINE);
  void accept_bi_async(Then<IoResult<Stream>> done, Deadline deadline = NO_DEADLINE);

  // Starts a key update: both directions move to fresh packet keys. Fails while the
  // previous update is not yet confirmed by the peer, and before the handshake is.
  IoResult<> update_keys();

  // Closes at once with an application code; unsent and unread data is abandoned.
  void close(uint64_t code = 0, std::string_view reason = {});
  bool is_closed() const;
  // Waits until the connection is closed, for whatever reason, and says why; none when
  // the deadline came first.
  std::optional<std::string> wait_closed(Deadline deadline = NO_DEADLINE) const;
  // wait_closed without a deadline, as a completion.
  void on_closed(Then<std::string> done) const;
  // Why a connection ended when the peer's next run (its key, started again) answered
  // it with a stateless reset.
  static constexpr std::string_view kResetByPeer = "reset by peer: it no longer holds this connection";

  // When the peer's last datagram on this connection was read (the handshake's last one
  // at the least): how current the connection's sign of life is.
  Clock::time_point last_heard() const;
  // Asks the peer for a sign of life at once (a keep-alive it acknowledges) and waits for
  // the next datagram from it: true once one came, false at the deadline or once the
  // connection is closed.
  bool probe(Deadline deadline);
  void probe_async(Then<bool> done, Deadline deadline);
  // Waits, not before `earliest`, until none of the connection's streams is open any more
  // (each ended both ways with its data acknowledged, or reset): true then; false at
  // `latest` or once the connection is closed.
  void on_quiet(Deadline earliest, Deadline latest, Then<bool> done) const;

  // Shared handles compare by identity.
  bool operator==(const Connection& o) const { return c_ == o.c_; }

 private:
  friend struct detail::Access;
  friend EndpointAddr remote_addr(const Connection&);
  friend bool is_relayed(const Connection&);
  friend bool moving_to_relay(const Connection&);
  friend bool direct_backed_by_relay(const Connection&);
  explicit Connection(std::shared_ptr<detail::ConnUser> c) : c_(std::move(c)) {}
  std::shared_ptr<detail::ConnUser> c_;
};

// A connection attempt from a peer, handshake under way.
class Incoming {
 public:
  // Waits for the handshake; its failure or the deadline gives the reason and drops it.
  std::expected<Connection, std::string> complete(Deadline deadline = NO_DEADLINE);
  void complete_async(Then<std::expected<Connection, std::string>> done, Deadline deadline = NO_DEADLINE);
  // The address the attempt came from.
  std::string remote_socket() const;

 private:
  friend struct detail::Access;
  explicit Incoming(std::shared_ptr<detail::ConnUser> c) : c_(std::move(c)) {}
  std::shared_ptr<detail::ConnUser> c_;
};

class Endpoint {
 public:
  Endpoint() = default;
  explicit operator bool() const { return e_ != nullptr; }
  // Closes every connection (peers are told), then the sockets; accept then gives none.
  // Every handle sees the endpoint closed. Called from anywhere but a completion, it
  // returns once the ports are free for another socket, however many handles remain.
  void close();
  // close(), each connection still open closed with `code` and `reason` (close()'s are
  // 0 and "endpoint closed").
  void close(uint64_t code, std::string_view reason);
  bool is_closed() const;
  // The bound sockets' own addresses (IPv4 first), as bound.
  std::vector<SockAddr> local_sockets() const;

 private:
  friend struct detail::Access;
  std::shared_ptr<detail::EndpointCore> e_;
};

// Binds the endpoint: `secret` is the node key, `alpns` the protocol identifiers it
// accepts, in order. Local-network discovery is not part of this transport; the flag is
// accepted for callers that set it.
std::expected<Endpoint, EndpointError> bind(const identity::SecretKey& secret, const RelayChoice& relay,
                                            bool no_local_discovery, const std::vector<std::string>& alpns, BindMode mode,
                                            const TransportConfig& transport = transport_config());

// The next connection attempt; none once the endpoint is closed or at the deadline.
//
// Address validation: while many handshakes are under way an attempt is first sent a
// Retry (it must show it owns its address by echoing a token), and past a cap further
// attempts wait for room (the dialer repeats its first flight). A datagram for a
// connection this endpoint does not hold is answered with a stateless reset, which a
// peer holding the reset token of a connection id ends that connection on; the tokens
// derive from the node key, so a restarted node ends what its former run left open.
std::optional<Incoming> accept(const Endpoint& ep, Deadline deadline = NO_DEADLINE);
void accept_async(const Endpoint& ep, Then<std::optional<Incoming>> done, Deadline deadline = NO_DEADLINE);

// Dials the node `addr.id` over `alpn` and waits for the handshake. The direct
// addresses of `addr` are tried together, the first handshake wins; an address without
// any uses what this endpoint learned of that node from its own connections. Any
// failure (no address, unreachable, protocol refused, a peer that is not that node,
// the deadline) is a Connect error.
std::expected<Connection, EndpointError> connect_alpn(const Endpoint& ep, const EndpointAddr& addr, std::string_view alpn,
                                                      Deadline deadline = NO_DEADLINE);
// The asynchronous dial answers how to call it off: its handshakes under way end at once
// (each peer told, none sent to again) and it completes with the Connect error "called
// off", unless it completed first. From any thread but a completion; once is enough.
using CallOff = std::function<void()>;
CallOff connect_alpn_async(const Endpoint& ep, const EndpointAddr& addr, std::string_view alpn,
                           Then<std::expected<Connection, EndpointError>> done, Deadline deadline = NO_DEADLINE);
// connect_alpn with "qiv-core/net/0".
std::expected<Connection, EndpointError> connect(const Endpoint& ep, const EndpointAddr& addr,
                                                 Deadline deadline = NO_DEADLINE);

// Lends the calling thread to the endpoint while it has nothing else to do: it polls the
// sockets as a blocked caller does, reads and decrypts what arrives, and runs the
// completions that made ready itself, where the I/O thread would run them and then wake
// whatever thread they hand work to. A pool's idle worker that lends itself then serves,
// with no wake-up in between, the work a peer's datagram brought. One thread lends at a
// time; a caller blocked waiting for bytes of its own takes the sockets over. Returns
// after one such round, once woken by end_lend, or at the deadline: true when it read
// or ran anything (lend again), false when it could not lend (another thread polls the
// sockets, a socket is full, the endpoint closed) or nothing came. The sockets go back to
// the I/O thread before it returns, so whatever the thread does next, however long it
// blocks, no datagram waits for it. Never from a completion.
bool lend(const Endpoint& ep, Deadline deadline = NO_DEADLINE);
// Ends the lend in progress, if any, at once.
void end_lend(const Endpoint& ep);

// What the endpoint has done so far, for tests and measurements.
struct EndpointStats {
  uint64_t connections = 0;           // held now, handshaking ones included
  uint64_t handshakes_in_flight = 0;  // accepted attempts not yet handed to the application
  uint64_t retries_sent = 0;
  uint64_t stateless_resets_sent = 0;
  uint64_t version_negotiations_sent = 0;
  uint64_t stale_connections_ended = 0;  // older connections of a node that connected anew
  uint64_t datagrams_sent = 0;
  uint64_t datagrams_received = 0;
  uint64_t lent_rounds = 0;  // rounds of a thread lent to the endpoint (lend) that ran completions
  uint64_t send_calls = 0;  // system calls that sent them
  uint64_t batches_handed_over = 0;  // bursts the sending thread sealed and sent
  uint64_t batches_drained = 0;  // bursts a caller sent once it let go of the lock, its own and others'
  uint64_t largest_datagram_sent = 0;  // payload bytes of the largest connection datagram
  // Connection datagrams a flush wrote with no stream bytes or end in them: only
  // acknowledgements, credit, a PING and the like (each one the peer reads for no data)
  uint64_t control_datagrams = 0;
  // PINGs sent so that an idle connection's controller probes for its smallest round trip
  // while nothing waits, not at the start of its next transfer
  uint64_t probe_pings = 0;
  // Those probes started while nothing waited to be sent (by the acknowledgement that
  // brought the expired sample). Either side's PING can start both sides' probes (the
  // answer to it may ask for an acknowledgement itself), so one side may probe without a
  // PING of its own.
  uint64_t idle_probes = 0;
  // The most bytes a paced connection's pacing spaced one burst's successor by: that
  // burst's and those of the flushes just before it that its window held back, not those
  // of every small flush written since the burst before
  uint64_t largest_spaced = 0;
};
EndpointStats stats(const Endpoint& ep);

identity::PublicKey own_pubkey(const Endpoint& ep);
std::string own_id_hex(const Endpoint& ep);
// The own id with the direct addresses the sockets can be reached on.
EndpointAddr own_addr(const Endpoint& ep);
// The peer's id and, while the connection is open, the address of its path; an empty
// list once it is closed.
EndpointAddr remote_addr(const Connection& conn);
// The direct addresses this endpoint has seen `id` on in its own connections (the path
// of each handshake, newest first, a few per node), as a dial by id alone would use them.
std::vector<TransportAddr> learned_addrs(const Endpoint& ep, const identity::PublicKey& id);
// The relay this endpoint keeps a connection to; none without one.
struct RelayState {
  std::string url;
  bool connected = false;
  std::string reflexive;   // this node's address as the relay sees it
  std::string last_error;  // why the last connection or attempt ended
  uint64_t sent = 0, received = 0;  // datagrams through it
  uint64_t connects = 0;            // connections to it made so far
};
std::optional<RelayState> relay_state(const Endpoint& ep);
// Calls `fn` each time the relay accepts this node (its first connection and each after
// a drop), on the relay client's thread and never under a lock of the endpoint's;
// replaces an earlier `fn`. Without a relay, nothing.
void on_relay_connected(const Endpoint& ep, std::function<void()> fn);
// Whether the connection's current path goes through the relay.
bool is_relayed(const Connection& conn);
// Whether the connection gave up a dead direct path for the relay's a moment ago (the
// last few seconds): a silence then is the move catching up, and it answers again soon
// on the relay's path, the same connection.
bool moving_to_relay(const Connection& conn);
// Whether it is on a direct path the relay backs: should that path have just died, the
// connection moves to the relay's once the path has been silent for a few seconds, and
// answers there then.
bool direct_backed_by_relay(const Connection& conn);

// The application code behind a stream's read or write error, when the peer gave one:
// the code of its RESET_STREAM, or of the CONNECTION_CLOSE that ended the connection.
std::optional<uint64_t> peer_app_code(const IoError& e);

// An address naming only that node; none unless the text is 64 hex characters of a
// valid Ed25519 key.
std::optional<EndpointAddr> endpoint_id_from_hex(std::string_view hex);

}  // namespace qiv::endpoint
