// The endpoint's machinery, shared by its public calls (endpoint.cpp, binding and
// dialling in endpoint_dial.cpp) and its I/O loop (endpoint_loop.cpp, with the
// transport's callbacks and the making of connections in endpoint_callbacks.cpp, waking
// in endpoint_wake.cpp, connection state in endpoint_conn.cpp, sending in
// endpoint_send.cpp, receiving in endpoint_recv.cpp and work left to the lock's holder
// in endpoint_leave.cpp).
//
// One I/O thread per endpoint waits on an epoll set (its eventfd, a timerfd and the UDP
// sockets) and on the transport's timers, and feeds ngtcp2. Every ngtcp2 and GnuTLS
// call happens under the endpoint's one mutex, so the library never sees two threads; a
// caller's own call (a write, a read that frees room) writes what it made sendable
// itself, without a hand-off; a call whose work needs nothing back (a request's open, an
// answer, a stream's last handle) leaves it to a busy holder instead of waiting for the
// lock (see EndpointCore::left). Only the sending thread (endpoint_tx.h) and a thread
// draining what it flushed (a caller or a lent thread: see drain_work) work
// outside the mutex: they seal and send batches already written, with cipher handles of
// their own; and the thread that reads the sockets makes a round's first read before it
// takes the mutex (rx_mu). Only connections on a path
// inside this machine hand batches over; a paced one sends each burst in place (see
// flush), a caller's short flush once the caller has let go of the mutex.
//
// A blocked caller borrows the sockets while it waits: it turns them off in the I/O
// thread's epoll set, polls them itself, reads and answers what arrives, and keeps them
// a moment after (a reader that answers and waits again takes them as they are); then
// the I/O thread takes them back. The reply a caller waits for wakes that caller alone,
// not the I/O thread as well; the I/O thread keeps the timers and the asynchronous
// calls. One caller polls the sockets at a time; one waiting for bytes of its own takes
// them from one that only waits for something new (an accept, the close). An idle thread
// lent to the endpoint (endpoint::lend, endpoint_lend.cpp) polls them as such a yielding
// caller does and, for its round, is the I/O thread: it also runs the completions what it
// read made ready (one thread at a time runs completions), then gives the sockets back.
//
// Waiting: each thing a call can wait for (bytes on a stream, room to write, a new
// stream, the handshake, the close) has its own list of wakers. A waker is either a
// blocked caller's condition variable, notified in place, or an asynchronous call's
// continuation, queued to run on the I/O thread outside the lock. Both forms of a call
// run the same attempt: under the lock it either finishes or names what to wait for.
// Timers: connections sit in one ordered map by their next expiry, asynchronous
// deadlines in another, so a quiet connection costs nothing per loop.
#pragma once

#include <gnutls/gnutls.h>
#include <poll.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "net/endpoint.h"
#include "net/endpoint_rbuf.h"
#include "net/endpoint_rtt_floor.h"
#include "net/endpoint_seal.h"
#include "net/endpoint_settings.h"
#include "net/endpoint_tls.h"
#include "net/endpoint_tx.h"
#include "net/endpoint_udp.h"
#include "platform/adaptive_mutex.h"
#include "platform/fifo.h"

namespace qiv::relay {
class Client;
}

namespace qiv::endpoint::detail {

// An up connection whose peer's port answers unreachable, with nothing heard from the
// peer, for this long is ended (EndpointCore::port_unreachable): long enough for several
// of the retransmissions that draw those answers, far short of the bounds its callers
// wait for an answer (10 s) and of the idle limit. A mark older than kUpRefusedWithin
// (the idle limit) is taken as a new first one.
inline constexpr std::chrono::milliseconds kUpRefusedFor{2'000};
inline constexpr std::chrono::milliseconds kUpRefusedWithin{30'000};

// The transport's clock: nanoseconds of the steady clock.
ngtcp2_tstamp ts_of(Clock::time_point t);
ngtcp2_tstamp now_ts();

struct Waker {
  std::condition_variable* cv = nullptr;  // a blocked caller waiting on its variable
  int efd = -1;                           // or one polling the sockets itself: its eventfd
  std::function<void()> fn;               // an asynchronous call's next attempt
  // The same attempt without taking the lock, for the thread that runs the completions,
  // which holds it already: one take of the lock less per completion.
  std::function<void()> locked;
  std::atomic<bool> fired{false};
  bool signalled = false;  // its eventfd was written: the waiter reads it back
};

// The calling thread's own eventfd, made on first use and closed with the thread.
int caller_eventfd();
// The calling thread's eventfd if it has made one, else -1.
int own_eventfd();
using WakerPtr = std::shared_ptr<Waker>;
using WakeList = std::vector<WakerPtr>;

// What an attempt waits for when it cannot finish yet: the lists whose events may let
// it, and a time to try again at regardless.
struct Wait {
  std::vector<WakeList*> on;
  Deadline at = NO_DEADLINE;
};
template <class R>
using Step = std::variant<R, Wait>;

struct ConnCore;
struct ConnUser;
struct StreamCore;
struct EndpointCore;
struct PunchState;

// Work left to the holder of the endpoint's lock (see EndpointCore::leave): a node inside
// the object whose work it is (a stream's end, an answer, an open), so leaving it costs
// no allocation of its own; a held batch flush still leaves a node made for it. The
// object keeps itself alive through the node until `drop` ran. A node is left once at a
// time.
struct LeftWork {
  LeftWork* next = nullptr;
  void (*run)(LeftWork&) = nullptr;   // under the lock, on the holder's thread
  void (*drop)(LeftWork&) = nullptr;  // once the holder let go of the lock: what the work held
                                      // goes, the node maybe with it
};

// A stream's end as its last handle leaves it (~StreamUser): the handle's parts, held
// by the stream itself until the holder let go of the lock.
struct StreamEnd : LeftWork {
  std::shared_ptr<ConnUser> conn;
  std::shared_ptr<StreamCore> core;
};

// Bytes a stream has queued to send, held until acknowledged: a blocking write's own
// copy, or a share of the string an asynchronous write was handed (which then costs no
// copy), kept alive by `keep`.
struct SendChunk {
  std::shared_ptr<const void> keep;
  const uint8_t* bytes = nullptr;
  size_t len = 0;
  const uint8_t* data() const { return bytes; }
  size_t size() const { return len; }
};

struct StreamCore {
  int64_t id = -1;
  ConnCore* conn = nullptr;
  // Receiving direction.
  RecvBuffer rbuf;
  bool rfin = false;      // every byte has arrived
  bool rreset = false;    // the peer abandoned its direction
  uint64_t rreset_code = 0;
  bool rstopped = false;  // we stopped reading: arrivals are dropped
  // Sending direction. Chunks stay put until acknowledged: the transport keeps
  // pointers into them for retransmission.
  Fifo<SendChunk> chunks;
  uint64_t chunks_base = 0;  // stream offset of chunks.front()
  // The chunk holding the next byte to send and its stream offset, so a packet's data is
  // found without walking the unacknowledged chunks before it.
  size_t send_at = 0;
  uint64_t send_at_off = 0;
  uint64_t queued = 0;       // bytes the writer handed over
  uint64_t sent = 0;         // bytes handed to the transport
  uint64_t acked = 0;
  bool fin_req = false;
  bool fin_sent = false;
  bool wstopped = false;  // reset by us, or the peer asked us to stop
  bool reset_here = false;  // wstopped by this side's own reset
  bool blocked = false;   // flow control
  bool in_send_q = false;
  bool closed = false;  // the transport is done with the stream
  Clock::time_point made = Clock::now();  // before its first byte was written
  WakeList readers, writers;
  StreamEnd end;  // its last handle's end, when left to the lock's holder

  size_t unread() const { return rbuf.unread; }
  bool has_pending_send() const { return !wstopped && !closed && (sent < queued || (fin_req && !fin_sent)); }
};

enum class ConnState { Handshaking, Established, Closed };

// A datagram the socket would not take yet.
struct Stalled {
  std::vector<uint8_t> data;
  SockAddr to, local;
  uint8_t ecn = 0;
};

struct ConnCore {
  EndpointCore* ep = nullptr;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  bool server = false;
  ConnState state = ConnState::Handshaking;
  std::string close_text;
  std::optional<identity::PublicKey> expected;  // a dialer's node
  identity::PublicKey remote_key{};
  bool have_key = false;
  bool handshake_done = false;  // stays true once the connection has been closed since
  bool counted = false;         // among the endpoint's handshakes in flight
  // When a handshake's address first answered port unreachable (steady clock), or, once
  // up, the peer's port since the last packet heard from it; zero while it has not.
  Clock::time_point refused_at{};
  Clock::time_point refused_last{};  // once up: the latest such refusal
  std::string alpn_offered;     // a dialer's protocol
  std::string alpn;
  std::string tls_fail;
  udp::Socket* sock = nullptr;
  SockAddr local;
  SockAddr remote;
  // Made for a path inside this machine: the transport does not shape datagrams to a
  // network's size, and the flush bounds each one by `path_payload` instead, what the
  // current path carries (recomputed when the peer's address changes; 0 once the path
  // leaves the machine, which then gets the 1,200 bytes every QUIC path carries).
  bool machine_local = false;
  size_t path_payload = 0;
  // A relayed dialer moving to a direct path: the local address of that path (its
  // datagrams are read on it) and since when; none while it is not moving.
  std::optional<SockAddr> direct_local;
  ngtcp2_tstamp direct_since = 0;
  // A dialer that began on a direct path and moves to the relay's: the local address of
  // that path (the one the relay's datagrams are read on). The transport moves a
  // connection only to a local address other than the current one.
  std::optional<SockAddr> relay_local;
  // A connection over a network path of an endpoint with a relay (either side, begun on
  // the relay or dialled to a direct address): while it is on a direct path that path is
  // watched, and given up for the relay's when it goes silent. `on_relay`: its current
  // path is the relay's (kept with `remote`, so a datagram's read asks nothing of the
  // relay). `direct_heard`: the last datagram read on the direct path, or when it moved
  // there. `dead_told`: when the node was last told over the relay that the path died
  // (0: not since it moved there).
  bool relay_backed = false;
  bool on_relay = false;
  ngtcp2_tstamp direct_heard = 0;
  ngtcp2_tstamp dead_told = 0;
  // When its direct path was last given up for the relay's (0: not since it moved to a
  // direct path): for a while after, a silence is the move catching up (moving_to_relay).
  ngtcp2_tstamp gave_up_direct = 0;
  // An accepted connection: its last relay path named its local address by the socket's
  // wildcard form rather than the address the datagrams came to. After it follows the
  // dialer to a direct path the transport checks the path it left for a few seconds
  // (a check the dialer never answers), and takes no move back to that very path while
  // it does: a move back to the relay is therefore read on the other form of the same
  // address, a path the transport follows at once.
  bool relay_wildcard = false;
  ngtcp2_tstamp wrote_unheard = 0;  // stream bytes queued on the direct path, unanswered since
  std::map<int64_t, std::shared_ptr<StreamCore>> streams;
  // Streams of the peer's that closed and whose credit has not gone back yet (see
  // cb_stream_close).
  uint64_t unreturned_streams = 0;
  std::deque<std::shared_ptr<StreamCore>> accept_q;
  std::deque<std::shared_ptr<StreamCore>> send_q;
  std::vector<std::shared_ptr<StreamCore>> blocked;
  std::vector<std::string> cids;
  std::vector<std::string> reset_tokens;  // the peer's, for the ids we send to
  std::deque<Stalled> stalled;
  seal::ConnKeys tx_keys;  // 1-RTT sending keys, for sealing a batch off this thread
  seal::ConnKeys rx_keys;  // 1-RTT receiving keys, for opening with the processor's own AES-GCM
  ngtcp2_tstamp last_rx = 0;      // when the peer's last datagram was read
  ngtcp2_tstamp probe_since = 0;  // asked for a sign of life since then; 0 when not
  ngtcp2_duration probe_grace = 0;
  ngtcp2_tstamp ping_since = 0;  // a caller's probe (Connection::probe) is waiting since then
  ngtcp2_tstamp created = 0;
  // A paced connection with more to send: when its next burst was due by its pacing
  // rate (0: none is, it wrote all it had). See paced().
  ngtcp2_tstamp pace_due = 0;
  // Bytes its flushes wrote since its pacing was last updated (what the transport spaces
  // the next burst by), and of those the bytes up to a flush that wrote all it had: no
  // burst's (see paced()).
  uint64_t unspaced = 0;
  uint64_t settled = 0;
  // A network path's controller and when it next probes for its smallest round trip, as
  // followed from its samples (see endpoint_rtt_floor.h): the last sample seen (a change
  // is a new one), when the connection last carried a transfer (FLOOR_PING_WITHIN), and
  // when the PING that lets it probe while idle went (0: none waits for its answer).
  RttFloor rtt_floor;
  ngtcp2_duration rtt_seen = 0;
  ngtcp2_tstamp bulk_at = 0;
  ngtcp2_tstamp floor_ping_since = 0;
  uint64_t credit_unflushed = 0;  // window given back by reads since the last flush
  uint64_t rx_unflushed = 0;      // datagrams read since the last flush
  uint64_t rx_bytes_unflushed = 0;  // and their bytes
  // Streams' ends that came in what was read since the last flush; and until when the
  // acknowledgement of them waits (see ACK_DEFER; 0: it does not).
  uint64_t fins_heard = 0;
  ngtcp2_tstamp ack_defer_at = 0;
  // Timers and the I/O thread's work list.
  std::multimap<ngtcp2_tstamp, ConnCore*>::iterator timer;
  bool timed = false;
  bool dirty = false;
  bool drain_due = false;      // among the running drain's connections to flush
  bool close_flushed = false;  // the close's own flush has run
  std::weak_ptr<ConnCore> self;  // set while the endpoint holds it (among `conns`)
  WakeList accepters, openers, handshake, closing;
  WakeList heard;  // a datagram was read
  WakeList quiet;  // the last open stream closed
};

struct EndpointCore : std::enable_shared_from_this<EndpointCore> {
  // Every caller's call and the I/O thread take it for a few microseconds at a time, so
  // one that finds it held spins rather than sleeps (see platform/adaptive_mutex.h).
  AdaptiveMutex mu;
  identity::PublicKey pub;
  std::vector<std::string> alpns;
  TransportConfig cfg;
  std::optional<endpoint_tls::Credentials> cred;
  std::array<uint8_t, 32> reset_secret{};  // from the node key: the same across restarts
  std::array<uint8_t, 32> retry_secret{};  // this run's own
  std::vector<std::unique_ptr<udp::Socket>> socks;
  Fd wake_fd;
  Fd io_poll;  // the I/O thread's epoll set: wake_fd, timer_fd and the sockets
  // Each socket's events in io_poll as the holder of `mu` last asked for them
  // (sock_want), and as set (sock_set, under poll_mu). A thread sets them after it let go
  // of `mu` (apply_sock_events): an epoll_ctl at every borrowing, made under the lock,
  // held each other thread up behind it. Until then the I/O thread may wake for datagrams
  // a borrower reads, or sleep while they wait for the thread that sets its watch back,
  // a few microseconds.
  std::unique_ptr<std::atomic<uint32_t>[]> sock_want;
  std::mutex poll_mu;
  std::vector<uint32_t> sock_set;
  std::vector<uint8_t> sock_full;     // a socket refused a datagram: wait for room on it
  bool watching = true;               // the I/O thread watches the sockets for arrivals
  bool lent = false;                  // a caller has the sockets: the I/O thread leaves them
  bool lender_polling = false;        // and is polling them right now
  WakerPtr lender;                    // the polling caller's waker
  bool lender_yields = false;         // it waits for something new, not bytes of its own
  uint64_t lend_turn = 0;             // counts borrowings: a caller's own ended when it moved on
  ngtcp2_tstamp lent_until = UINT64_MAX;  // a caller back in its application holds them till then
  WakerPtr idle_lender;  // a thread lent while idle (see lend): woken by end_lend and the close
  bool lend_ended = false;  // end_lend came while none was lent: the next lend returns at once
  // Completions are running (drain_ready), on the I/O thread or a lent one: they run one
  // at a time, so the other leaves them to it.
  bool draining = false;
  std::condition_variable drained;  // notified when a drain ends
  bool refused = false;               // a socket refused a datagram since the loop last looked
  // Another thread asks the sleeping I/O thread for an earlier wake through a timer, not
  // a signal: it can move the time again (a timer the same caller then makes moot, such
  // as an acknowledgement its next write carries, costs no wake at all).
  Fd timer_fd;
  ngtcp2_tstamp armed = UINT64_MAX;
  ngtcp2_tstamp work_due = UINT64_MAX;  // when a caller's deferred flush of `work` must run
  // The I/O thread. A burst after a long sleep (RENEW_AFTER) hands the loop to a new
  // thread once that round is done: a thread that slept that long is placed by what the
  // scheduler remembers of it, nearly nothing by then, and a transfer that followed a
  // quiet spell found its I/O threads sharing processors with other busy threads; a new
  // thread is placed on an idle one. The one handing over moves its own handle to
  // `retired`, for the new one to join. Both are swapped only under `mu` and only while
  // not stopping.
  std::thread thread;
  std::thread retired;
  // The endpoint whose loop runs on this thread, set by the I/O thread as it starts.
  // Not a thread id kept in the core: once the loop's thread ends, the C library gives
  // its id to the next thread it starts, which would then pass for the loop (skipping
  // the join in close, detaching a thread already joined in the destructor).
  static inline thread_local const EndpointCore* loop_here = nullptr;
  bool stopping = false;
  bool closed = false;
  std::vector<std::shared_ptr<ConnCore>> conns;
  bool reap_due = false;  // a connection closed since the last reap
  // Looked up by the bytes of an arriving datagram's id, without a string made of them.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
  };
  template <class V>
  using ByKey = std::unordered_map<std::string, V, KeyHash, std::equal_to<>>;
  ByKey<std::shared_ptr<ConnCore>> by_cid;
  ByKey<std::weak_ptr<ConnCore>> by_token;
  std::deque<std::shared_ptr<ConnCore>> incoming;
  size_t handshaking = 0;
  WakeList incoming_waiters;
  std::map<std::array<uint8_t, 32>, std::vector<SockAddr>> learned;
  // The relay this endpoint keeps a connection to (set once at bind, or none): a node it
  // reaches through it is a peer on a proxy address of this machine (net/relay_client.h).
  std::shared_ptr<relay::Client> relay;
  // Whether `a` is the relay's stand-in for a node rather than a path of its own.
  bool relayed(const SockAddr& a) const;
  // With a relay: opening direct paths for relayed connections (endpoint_punch.cpp).
  std::shared_ptr<PunchState> punch;
  std::map<std::array<uint8_t, 32>, ngtcp2_tstamp> probe_rounds;  // node -> its last round of probes
  std::multimap<ngtcp2_tstamp, ConnCore*> timers;
  std::multimap<Deadline, WakerPtr> deadlines;
  std::vector<std::shared_ptr<ConnCore>> work;  // connections to flush this round
  std::vector<std::function<void()>> ready;     // continuations to run outside the lock
  // A fired asynchronous attempt, run under the lock before the completions, and what
  // keeps its call alive until it has run (its waker, which may be part of the call).
  struct Attempt {
    std::function<void()> run;
    WakerPtr keep;
  };
  std::vector<Attempt> attempts;
  bool any_ready() const { return !ready.empty() || !attempts.empty(); }
  // Work left to the holder of `mu` (flat combining, endpoint_leave.cpp). A thread whose
  // short work needs no answer from the transport (a stream's open with its request, an
  // answer and its end, a stream's last handle) and that finds the lock held by a thread
  // that looks for such work (`taking`) leaves it to that thread instead of sleeping until
  // the lock is free: the holder runs it before it lets go, and a flush it makes leaves
  // with the holder's own. Whoever takes the lock runs what was left first (run_left), in
  // the order it was left, so no call overtakes work its own thread left before it. What
  // ran is let go of only once the lock is (`ran`): it may hold a stream's or a
  // connection's last handle.
  // Work this thread ran for others, let go of (each node's drop) when it goes.
  class Ran {
   public:
    Ran() = default;
    Ran(const Ran&) = delete;
    Ran& operator=(const Ran&) = delete;
    ~Ran() { clear(); }
    void add(LeftWork& work) {
      work.next = head_;
      head_ = &work;
    }
    bool empty() const { return head_ == nullptr; }
    void clear();

   private:
    LeftWork* head_ = nullptr;
  };
  // What was left, newest first: pushed without a lock, taken whole by the holder.
  std::atomic<LeftWork*> left_q{nullptr};
  std::atomic<bool> taking{false};  // the holder of `mu` runs what is left before it lets go
  bool running_left = false;        // under `mu`: work of another thread runs
  // Under `mu`: runs what was left until none is; true when it ran any.
  bool run_left(Ran& ran);
  // Under `mu`: from now on the holder runs what is left before it lets go; it runs what
  // is left now.
  void start_taking(Ran& ran);
  // Under `mu`, by a taker about to let go of it or to wait: runs what is left until none
  // is and nothing more can be left to it; true when it ran any.
  bool stop_taking(Ran& ran);
  // Leaves `work` to the holder of `mu` when that holder takes work (true: it runs, and
  // is dropped, on whichever thread, maybe before this returns); false, with `work`
  // untouched, when it does not: the caller takes the lock itself.
  bool leave(LeftWork& work);
  // On the I/O thread, outside the lock: lets go of what `ran` ran for others, keeping the
  // endpoint for its loop when that was its last handle.
  void let_go_on_loop(Ran& ran, std::unique_lock<std::mutex>& lk);
  // Runs `work` under `mu` on this thread, or leaves the holder (see leave) the node
  // `left()` gives, whose run does the same work (called only then, once).
  template <class F, class N>
  void run_or_leave(F&& work, N&& left);
  // The same with `work` moved into a node of its own on the heap: only a contended
  // call makes one.
  template <class F>
  void run_or_leave(F&& work);
  ngtcp2_tstamp sleep_until = 0;                // when the I/O thread next wakes by itself
  bool sleeping = false;
  bool batching = false;  // a blocked caller is reading for the I/O thread
  // Reading the sockets: the thread that holds rx_mu reads them, each socket's receive
  // buffer and `in` being its own until it lets go. It takes rx_mu before `mu` and makes
  // its first read of a round before it takes `mu` too (PreRead), so the system call is
  // not made under the lock every other thread waits on; a holder of `mu` only tries it.
  std::mutex rx_mu;
  struct PreRead {
    std::unique_lock<std::mutex> rx;
    size_t sock = SIZE_MAX;  // the socket read, its messages in `in`
    size_t msgs = 0;
  };
  // Outside `mu`: socket i is readable; takes rx_mu (unless held already) and reads it.
  void pre_read(PreRead& r, size_t i);
  // Under `mu`: reads and takes in what socket i holds, starting with what `r` read of
  // it; reads only while rx_mu is this thread's (taken by `r`, else tried here).
  // `errors`: the socket polled with an error, which is taken first.
  void receive_all(size_t i, PreRead& r, bool errors);
  // A handshake this endpoint began towards `to` drew a port unreachable: nothing listens
  // there (the node's daemon is not running). It is marked so, and its dial told: a dial
  // every address of which was refused ends REFUSED_FOR later (a restart there is back by
  // then) instead of at its deadline.
  void port_unreachable(const SockAddr& to);
  // Send staging: single datagrams are written into txbuf, a flush's into a batch of
  // the sending thread's.
  std::vector<uint8_t> txbuf = std::vector<uint8_t>(DGRAM_MAX);
  tx::Sender tx;
  // Connections whose flush found every batch queued: flushed again once one is back.
  std::vector<std::shared_ptr<ConnCore>> tx_waiting;
  // A caller's flush sends its batch once the caller has let go of `mu`, not under it:
  // the lock is then not held across the system call and the kernel's delivery behind
  // it, which with many callers writing at once made them queue for the lock, a sleep
  // and a wake-up each. That caller, the drainer, also sends what others submit
  // meanwhile, and flushes the connections they wrote to (`drain_work`) in its next
  // round: their bytes go in its next batch, several streams' in one datagram, and they
  // go back to their work without flushing or waiting. `may_defer`: the calling thread
  // runs an attempt of block_on, which drains after it (drain_out) when the attempt
  // started a drain (`drains_here`).
  std::vector<std::shared_ptr<ConnCore>> drain_work;
  static inline thread_local const EndpointCore* may_defer = nullptr;
  static inline thread_local const EndpointCore* drains_here = nullptr;
  bool loop_drains = false;  // under `mu`: the running drain is a lent round's
  // A thread inside a BatchScope (platform/batch_scope.h) holds the flush its writes
  // would make until the scope closes: several answers written back to back then leave
  // in one flush of their connection instead of one each, which the peer reads as one
  // datagram. This thread's held connections, every endpoint's, flushed at the close; a
  // wait (block_on) flushes its endpoint's first, since what it waits for may depend on
  // them.
  struct Held {
    std::shared_ptr<EndpointCore> ep;
    std::shared_ptr<ConnCore> c;
  };
  static inline thread_local std::vector<Held> held_here;
  // Under `mu`: holds c's flush when a scope is open on this thread (true), else false.
  bool hold(ConnCore& c);
  // Under `mu`: flushes this thread's held connections of this endpoint; true when any.
  // A drain it starts is the caller's to run (drains_here).
  bool flush_held();
  static void flush_held_all();
  // This thread's held entries of `ep`, taken out of held_here.
  static std::vector<std::shared_ptr<ConnCore>> take_held(const EndpointCore* ep);
  // Flushes each connection still open while the endpoint is not stopping.
  void flush_each(const std::vector<std::shared_ptr<ConnCore>>& conns);
  // touched's flush of c on a caller's thread: left to a running drain, else now.
  void flush_touched(ConnCore& c);
  // The drainer, outside `mu`: sends the drain's batches, then under `mu` flushes the
  // connections left for it, until a round finds nothing more.
  void drain_out();
  std::vector<udp::InPkt> in;  // the datagrams read last, rx_mu's
  // Stateless reset budget.
  uint64_t reset_budget = RESETS_PER_SECOND;
  ngtcp2_tstamp reset_refill = 0;
  EndpointStats st;

  ~EndpointCore();

  bool on_io_thread() const { return loop_here == this; }
  void wake();
  // Makes the epoll set and timer once the sockets and wake_fd are open; false with
  // errno set.
  bool open_polls();
  // The I/O thread watches the sockets (`on`) or leaves them to a borrowing caller.
  void watch_sockets(bool on);
  void update_sock_events();
  // Sets the events last asked for in io_poll; with `mu` held or not (it is never taken
  // after poll_mu).
  void apply_sock_events();
  // From a thread other than the I/O thread: moves timer_fd earlier when the sleeping I/O
  // thread would miss a connection timer, a deferred flush or the end of a caller's hold;
  // never later (an early wake is cheaper than a system call per round trip).
  void sync_timer();
  void disarm_timer();
  std::shared_ptr<EndpointCore> self_keep;  // the last handle, dropped by a completion
  std::once_flag joined;

  // Every connection gets `code` and `reason` (0 and "endpoint closed" unless the
  // closer names others).
  void close(uint64_t code = 0, std::string_view reason = "endpoint closed");
  void begin_close(uint64_t code = 0, std::string_view reason = "endpoint closed");
  void end_close(std::unique_lock<std::mutex>& lk);
  // Every I/O thread's body: joins the thread it took over from, then runs the loop.
  static void io_main(EndpointCore* core);
  // The loop; false when it handed over to a new thread instead of closing.
  bool run();
  // With `mu` held: starts the next I/O thread, which takes over once `mu` is free.
  bool hand_over();
  void drain_ready(std::unique_lock<std::mutex>& lk);
  // An idle thread's turn at the sockets (endpoint::lend): polls them until `until`, a
  // datagram or end_lend, reads what came and runs the completions it made ready as the
  // I/O thread would, then gives the sockets back. True when it read or ran anything.
  bool lend(Deadline until);
  void end_lend();

  // Waking.
  void fire(WakeList& list);
  // A fired waker's attempt, to run with the completions.
  void queue_attempt(const WakerPtr& k);
  void fire_all(ConnCore& c);
  void add_waker(const Wait& w, const WakerPtr& k);

  // Runs `attempt` until it finishes, blocking the calling thread. While it waits the
  // thread polls the sockets too and reads what arrives itself: the bytes a reader
  // waits for reach it without a hand-off from the I/O thread. A caller that waits for
  // something new to arrive (a connection, a stream, the close: perhaps for long) lends
  // `Lend::Yield`: it polls the sockets only until a caller waiting for bytes of its own
  // blocks, which takes them over; else it would read every other thread's bytes and
  // hand each over with a wake.
  enum class Lend { Own, Yield };
  template <class R, class A>
  R block_on(Deadline d, A&& attempt, Lend lend = Lend::Own);
  // What a thread that polls for itself waits on: its eventfd first, then (when it reads
  // them) the sockets, in order.
  struct Polled {
    std::array<pollfd, 4> fds{};
    size_t n = 0;
  };
  Polled polled(int efd, bool with_sockets) const;
  // ppoll on `p` until one is ready or `until`: ppoll's result.
  static int poll_until(Polled& p, Deadline until);
  // One wait of a blocked caller: until k fires, `until`, or (while it borrows them) a
  // socket is readable.
  // Work left to it while it reads the sockets runs on it, then lands in `ran`.
  void caller_wait(std::unique_lock<std::mutex>& lk, const WakerPtr& k, Deadline until, Lend lend,
                   Ran& ran);
  // Runs `attempt` now and again after each wake until it finishes, then `done` with its
  // result on the I/O thread. `attempt` runs under the lock and is given whether the
  // deadline has passed.
  template <class R, class A>
  void start(Deadline d, A attempt, std::function<void(R)> done);
  // start with `mu` held, from an attempt of another call: that call's one take of the
  // lock starts this one too. Only for an attempt that cannot finish at once.
  template <class R, class A>
  void start_locked(Deadline d, A attempt, std::function<void(R)> done);

  // Connections.
  void handle_packet(udp::Socket& sock, const udp::InPkt& pkt);
  void accept_initial(udp::Socket& sock, const udp::InPkt& pkt, const ngtcp2_version_cid& vc);
  std::shared_ptr<ConnCore> new_server_conn(udp::Socket& sock, const udp::InPkt& pkt, const ngtcp2_pkt_hd& hd,
                                            const ngtcp2_cid* odcid);
  std::expected<std::shared_ptr<ConnCore>, std::string> new_client_conn(const SockAddr& to, const identity::PublicKey& id,
                                                                      std::string_view alpn);
  void send_stateless_reset(udp::Socket& sock, const udp::InPkt& pkt, const ngtcp2_version_cid& vc);
  void send_version_negotiation(udp::Socket& sock, const udp::InPkt& pkt, const ngtcp2_version_cid& vc);
  void send_raw(udp::Socket& sock, const uint8_t* data, size_t len, const udp::InPkt& to);
  void handle_timers();
  void fire_deadlines();
  // Writes what the transport lets go now; true when it stopped at the burst limit with
  // more to write.
  bool flush(ConnCore& c);
  // Flushes the connections the round touched; true when one has more.
  bool flush_work();
  // flush_work by a thread about to let go of `mu` (a lent round, a borrower's read):
  // its short sends start or join a drain instead of making their system call under the
  // lock, and send_deferred sends them once it is let go of. The I/O thread sends in
  // place: a drain of its own would put the sends of others' batches, which join a
  // drain, on the busiest thread, and its next sleep is reckoned from its round.
  bool flush_work_out();
  // Outside `mu`: sends the drain this thread's flush started, if any.
  void send_deferred();
  // Sends the batch a flush wrote, handing it to the sending thread when the flush has
  // more to write after it.
  bool send_out(ConnCore& c, tx::Batch* b, bool hand_over);
  // The buffer a datagram of c is written into: what its path carries.
  size_t datagram_room(ConnCore& c);
  // What a path to `remote` carries when it never leaves this machine, at most the
  // configured local datagram; 0 when it may leave it (or the configuration asks no
  // more than a network path gets).
  size_t local_payload(const SockAddr& remote) const;
  void retry_stalled(ConnCore& c);
  // After a caller changed c: write what that made sendable and keep its timer right.
  void touched(ConnCore& c);
  // touched's flush on a caller's thread.
  void flush_now(ConnCore& c);
  void rearm(ConnCore& c);
  void on_error(ConnCore& c, int rv);
  void send_close(ConnCore& c, const ngtcp2_connection_close_error& ccerr);
  void close_app(ConnCore& c, uint64_t code, std::string_view reason, std::string text);
  void finish(ConnCore& c, std::string text);
  void reap();
  void add_cid(ConnCore* c, const uint8_t* data, size_t len);
  void remove_cid(const uint8_t* data, size_t len);
  void add_token(ConnCore* c, const uint8_t* token);
  void on_established(ConnCore& c);
  void probe_stale(ConnCore& c, ngtcp2_duration grace);
  // A caller's probe: the keep-alive due at once, so the peer acknowledges it.
  void ping(ConnCore& c);
  // A datagram was read: a probe waiting for one is answered and keep-alive is as before.
  void heard_from(ConnCore& c);
  // c's controller's sample expired while c was idle: the PING that lets it probe now
  // (see endpoint_rtt_floor.h).
  void ping_for_floor(ConnCore& c, ngtcp2_tstamp now);
  // The keep-alive of c while no probe waits: shorter on a punched direct path.
  ngtcp2_duration idle_keep_alive(const ConnCore& c) const;
  // A new c, its path known: whether a relay backs it and whether it is on it.
  void mark_relay_backed(ConnCore& c);
  // c's path changed to `remote`: whether it is the relay's now, and its keep-alive.
  void path_moved(ConnCore& c, ngtcp2_tstamp now);
  // Ends c if it was probed and stayed silent past the grace; true when it did.
  bool end_if_stale(ConnCore& c, ngtcp2_tstamp now);
  void leave_handshake(ConnCore& c);
  void queue_send(ConnCore& c, const std::shared_ptr<StreamCore>& s);
  void consumed(ConnCore& c, StreamCore& s, size_t n);
  udp::Socket* socket_for(int family);
  std::shared_ptr<ConnCore> owned(ConnCore* c);
};

struct ConnUser {
  std::shared_ptr<EndpointCore> ep;
  std::shared_ptr<ConnCore> core;
  ~ConnUser();
};

struct StreamUser {
  std::shared_ptr<ConnUser> conn;
  std::shared_ptr<StreamCore> core;
  ~StreamUser();
};

// The public handles' own parts, for the endpoint's files.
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

// The endpoint's lock as a call takes it: what other threads left to the holder runs
// first (see EndpointCore::left), and what that let go of is dropped once the lock is.
class Settled {
 public:
  explicit Settled(EndpointCore& ep);
  ~Settled();
  Settled(const Settled&) = delete;
  Settled& operator=(const Settled&) = delete;

 private:
  EndpointCore::Ran ran_;  // first: let go of after the lock
  std::unique_lock<std::mutex> lk_;
};

// The relay of a bind whose choice names one (Custom with a URL); an error for a URL
// that is not a relay's. Proxies are made on the endpoint's first socket's address.
std::expected<void, std::string> start_relay(EndpointCore& core, const identity::SecretKey& key, const RelayChoice& choice);
void stop_relay(EndpointCore& core);
const std::string& relay_url(const EndpointCore& core);
std::optional<RelayState> relay_status(const EndpointCore& core);
void relay_on_connected(EndpointCore& core, std::function<void()> fn);
// Where a dial to `addr` goes through the relay: none without one.
std::optional<SockAddr> relay_target(EndpointCore& core, const EndpointAddr& addr);

// Direct paths through NAT for relayed connections (net/punch_wire.h), all under `mu`.
// Starts the work for the endpoint's relay.
void punch_start(EndpointCore& core);
// Takes a datagram that is hole punching's (a punch, the relay's answer to a probe) and
// says so; false for anything else.
bool punch_take(EndpointCore& core, udp::Socket& sock, const udp::InPkt& pkt);
// Does what is due (probes, candidates, punches, moving connections); when next due.
ngtcp2_tstamp punch_tick(EndpointCore& core, ngtcp2_tstamp now);
// A caller probes c: when c is on a punched direct path, that path must answer soon or
// is given up at once (a caller that finds the connection silent replaces it, and with
// it every stream open on it; moved to the relay in time, the connection answers).
void punch_probed(EndpointCore& core, ConnCore& c);
// A caller queued stream bytes on c: likewise, the direct path must answer soon (a
// sender waits a second or so for the peer's answer before it replaces the connection).
void punch_wrote(EndpointCore& core, ConnCore& c);

template <class R, class A>
R EndpointCore::block_on(Deadline d, A&& attempt, Lend lend) {
  Ran ran;  // before the lock: let go of after it
  std::unique_lock<std::mutex> lk(mu);
  std::condition_variable cv;
  for (;;) {
    bool expired = d != NO_DEADLINE && Clock::now() >= d;
    // While it holds the lock, others' work is left to it rather than waiting for the
    // lock; their flushes then leave with its own, sent by this thread once it lets go.
    start_taking(ran);
    may_defer = this;
    Step<R> s = attempt(expired);
    if (std::holds_alternative<R>(s) || drains_here == this) stop_taking(ran);
    may_defer = nullptr;
    if (drains_here == this) {
      // What the attempt flushed leaves now, outside the lock; a wait comes only after.
      drains_here = nullptr;
      lk.unlock();
      drain_out();
      if (auto* r = std::get_if<R>(&s)) return std::move(*r);
      lk.lock();
      continue;
    }
    if (auto* r = std::get_if<R>(&s)) return std::move(*r);
    // About to wait: what this thread held for its batch goes first.
    if (!held_here.empty() && flush_held()) {
      stop_taking(ran);
      if (drains_here == this) {
        drains_here = nullptr;
        lk.unlock();
        drain_out();
        lk.lock();
      }
      continue;
    }
    stop_taking(ran);
    if (!ran.empty()) {
      // Others' work that ran may hold a connection's last handle: let go of before a
      // wait that may be long, then look again.
      lk.unlock();
      ran.clear();
      lk.lock();
      continue;
    }
    auto& w = std::get<Wait>(s);
    auto k = std::make_shared<Waker>();
    Deadline until = std::min(d, w.at);
    const int efd = stopping || on_io_thread() ? -1 : caller_eventfd();
    if (efd >= 0) {
      k->efd = efd;
      for (WakeList* l : w.on) l->push_back(k);
      caller_wait(lk, k, until, lend, ran);
      k->fired = true;
      continue;
    }
    k->cv = &cv;
    for (WakeList* l : w.on) l->push_back(k);
    if (until == NO_DEADLINE) {
      cv.wait(lk, [&] { return k->fired.load(); });
    } else {
      cv.wait_until(lk, until, [&] { return k->fired.load(); });
    }
    k->fired = true;
  }
}

template <class F, class N>
void EndpointCore::run_or_leave(F&& work, N&& left) {
  Ran ran;
  std::unique_lock<std::mutex> lk(mu, std::try_to_lock);
  LeftWork* node = nullptr;
  if (!lk.owns_lock()) {
    if (taking.load()) {
      node = &left();
      if (leave(*node)) return;
    }
    lk.lock();
  }
  start_taking(ran);
  may_defer = this;
  if (node) {
    // Made for a holder that stopped taking meanwhile: run here, dropped after the lock.
    node->run(*node);
    ran.add(*node);
  } else {
    work();
  }
  stop_taking(ran);
  may_defer = nullptr;
  if (drains_here == this) {
    drains_here = nullptr;
    lk.unlock();
    drain_out();
  }
}

template <class F>
void EndpointCore::run_or_leave(F&& work) {
  struct Node : LeftWork {
    std::decay_t<F> f;
    explicit Node(F&& w) : f(std::forward<F>(w)) {
      run = [](LeftWork& n) { static_cast<Node&>(n).f(); };
      drop = [](LeftWork& n) { delete &static_cast<Node&>(n); };
    }
  };
  run_or_leave(work, [&]() -> LeftWork& { return *new Node(std::forward<F>(work)); });
}

template <class R, class A>
void EndpointCore::start(Deadline d, A attempt, std::function<void(R)> done) {
  Ran ran;
  std::unique_lock<std::mutex> lk(mu);
  run_left(ran);
  start_locked<R>(d, std::move(attempt), std::move(done));
  // Once the loop is gone the caller runs what it finished.
  if (closed && any_ready() && !on_io_thread()) drain_ready(lk);
}

// An asynchronous call: the call and the waker of a wait on one list with no deadline
// (most waits: a read for its answer) are one allocation: the waker is part of the call,
// and the lists and a fired attempt hold the call through it. Once it fired it is on no
// list, so the call's next such wait uses it again. Other waits get a waker of their own.
// Made before the lock is taken where the caller can (see open_bi_sending), run under it.
template <class R, class A>
struct AsyncOp : std::enable_shared_from_this<AsyncOp<R, A>> {
  AsyncOp(std::shared_ptr<EndpointCore> e, Deadline dl, A a, std::function<void(R)> fn)
      : ep(std::move(e)), deadline(dl), attempt(std::move(a)), done(std::move(fn)) {}
  std::shared_ptr<EndpointCore> ep;
  Deadline deadline;
  A attempt;
  std::function<void(R)> done;
  Waker own;

  // One try under the lock; a finished one queues its completion, an unfinished one
  // registers a waker whose continuation tries again.
  static void run(AsyncOp& op) {
    EndpointCore& ep = *op.ep;
    bool expired = op.deadline != NO_DEADLINE && Clock::now() >= op.deadline;
    Step<R> s = op.attempt(expired);
    if (auto* r = std::get_if<R>(&s)) {
      ep.ready.push_back([done = std::move(op.done), r = std::move(*r)]() mutable { done(std::move(r)); });
      if (!ep.on_io_thread()) ep.wake();
      return;
    }
    auto& w = std::get<Wait>(s);
    Deadline until = std::min(op.deadline, w.at);
    WakerPtr k;
    if (w.on.size() == 1 && until == NO_DEADLINE) {
      // Held only through the list it waits on, then the fired attempt's `keep`.
      op.own.fired = false;
      op.own.locked = [p = &op]() { run(*p); };
      k = WakerPtr(op.shared_from_this(), &op.own);
    } else {
      k = std::make_shared<Waker>();
      auto self = op.shared_from_this();
      k->fn = [self]() {
        Settled lk(*self->ep);
        run(*self);
      };
      k->locked = [self]() { run(*self); };
    }
    for (WakeList* l : w.on) l->push_back(k);
    if (until != NO_DEADLINE) {
      ep.deadlines.emplace(until, k);
      if (!ep.on_io_thread()) ep.wake();
    }
  }
};

template <class R, class A>
void EndpointCore::start_locked(Deadline d, A attempt, std::function<void(R)> done) {
  auto op = std::make_shared<AsyncOp<R, A>>(shared_from_this(), d, std::move(attempt), std::move(done));
  AsyncOp<R, A>::run(*op);
}

}  // namespace qiv::endpoint::detail
