// The transport's limits and settings for every connection of an endpoint: windows,
// stream credit, send buffering, flush sizes, the floor pings and the congestion
// controller (endpoint_core.h holds the state they govern).
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>

namespace qiv::endpoint::detail {

constexpr size_t CID_LEN = 16;
// The initial receive window of one stream: a 1 MiB message's record (its body and the
// JSON around it) fits in it with room for escapes, so its last datagrams do not wait
// for a window update (with 1 MiB they did in about a third of such messages, a round
// trip each). The connection's window still bounds all streams together.
constexpr uint64_t STREAM_WINDOW = 2 << 20;
constexpr uint64_t MAX_STREAM_WINDOW = 16 << 20;  // what auto-tuning may grow it to
constexpr uint64_t CONN_WINDOW = 4 << 20;
constexpr uint64_t MAX_CONN_WINDOW = 48 << 20;
constexpr uint64_t MAX_STREAMS_BIDI = 256;  // streams the peer may have open at once
// The peer's closed streams whose credit goes back together, in one frame.
constexpr uint64_t STREAM_CREDIT_BATCH = 32;
constexpr uint64_t SEND_BUFFER = 4 << 20;   // unacknowledged bytes one writer may queue
// A writer held back by a full send buffer is woken once acknowledgements have freed
// this much of it, not at every acknowledgement: it then queues a large run at once
// instead of a few datagrams' worth per wake.
constexpr uint64_t SEND_REFILL = SEND_BUFFER / 2;
constexpr size_t CHUNK = 64 * 1024;
constexpr size_t MAX_PKTS_PER_FLUSH = 64;
// A paced path's burst fills two whole segmented sends (45 datagrams of a network
// path's 1,444 bytes each fit the 65,000 a send carries) instead of one and a short
// one: a third fewer bursts, each a pacing wake-up, per megabyte.
constexpr size_t MAX_PKTS_PER_PACED_FLUSH = 90;
// Datagrams from which a flush hands its batch to the sending thread even when it wrote
// all there was: below it the batch is a lone reply or acknowledgement, sent sooner in
// place than through a hand-off.
constexpr size_t HAND_OVER_PKTS = 2;
// A caller's flush of at most this many datagrams is sent once the caller has let go of
// the lock (a drain, see EndpointCore::drain_work); a larger one, a transfer's burst, as
// before. A drainer sends its own and at most DRAIN_ROUNDS - 1 rounds of what others
// left to it, then hands the rest to the I/O thread and the sending thread and returns
// to its own work: callers that keep writing cannot keep it sending for them.
constexpr size_t DRAIN_MAX_PKTS = 8;
constexpr int DRAIN_ROUNDS = 3;
// Connection ids each side of a connection over a network path holds of the other's:
// one per path it may still move to before the transport retires old ones.
constexpr uint64_t MIGRATION_CIDS = 8;
constexpr size_t MAX_LEARNED = 4;  // addresses kept per node
constexpr size_t MAX_LEARNED_NODES = 4096;
constexpr size_t DGRAM_MAX = 65536;
// Handshakes in flight above which an attempt must first answer a Retry, and the cap
// past which attempts wait for room.
constexpr size_t RETRY_ABOVE = 64;
constexpr size_t MAX_HANDSHAKES = 1024;
constexpr auto RETRY_TOKEN_LIFE = std::chrono::seconds(10);
constexpr uint64_t RESETS_PER_SECOND = 1000;
// An I/O thread that slept at least RENEW_AFTER hands over to a new thread (see
// EndpointCore::thread) when one of its next RENEW_ROUNDS rounds moves RENEW_BURST
// datagrams or more: a transfer's start (a receive batch is up to 64), not a lone
// exchange (a round trip moves two a round). A new thread would slow those: it is
// placed on an idle processor, whose wake-up each reply would then pay.
constexpr auto RENEW_AFTER = std::chrono::milliseconds(250);
// A sleep of the I/O thread this long that ends with nothing to read gives the receive
// slots' pages a burst touched back (udp::Socket::shed_ring).
constexpr ngtcp2_tstamp SHED_RING_AFTER = NGTCP2_SECONDS;
constexpr int RENEW_ROUNDS = 16;
constexpr uint64_t RENEW_BURST = 32;
// Or when those rounds together move RENEW_MOVED: a transfer on a busy machine runs in
// step with its peer, each round moving the dozen or thirty datagrams its window lets
// through (a round of 32 may never come), while a lone exchange's rounds, two each,
// move 32 in all.
constexpr uint64_t RENEW_MOVED = 2 * RENEW_BURST;
constexpr size_t ACK_THRESHOLD = 1;
// Datagrams of one connection a receive batch reads before it flushes that connection
// (its acknowledgement) in the middle of the batch; past the batch it is flushed anyway.
// A network path acknowledges once per read pass, within 256 datagrams (about 370 KB,
// past the window its sender's controller keeps on a fast link, so the sender is not
// left waiting on a pass still reading). Every 32 datagrams (46 KB) cost the receiver a
// send and the sender a wake-up per acknowledgement, and the window each one freed went
// out as a short burst: a transfer between two namespaces moved 10-20 % less, at 8 half.
// On a path inside the machine each acknowledgement is a system call that also runs the
// loopback delivery into the peer's socket and the peer's wake-up, and its datagrams
// are several times larger (a transfer there would pay 21 per megabyte at 46 KB): every
// 64 datagrams, or their bytes for larger ones. That bound keeps a long batch from
// stretching the round trip the sender sees (and with it its window) several times
// over: 256 KiB is opened in about a hundred microseconds.
constexpr uint64_t ACK_EVERY = 256;
constexpr uint64_t ACK_EVERY_LOCAL = 64;
constexpr uint64_t ACK_EVERY_LOCAL_BYTES = 256 << 10;
// Datagrams a caller's batch may hold for its flush to wait for the caller's answer.
constexpr uint64_t DEFER_BATCH = 4;
// How long the acknowledgement of a stream's end waits for this side's next datagram
// when a lone datagram brought it and nothing else is to be sent: a request's end is
// most often followed by its answer, and an answer's by the next request, which then
// carry it; alone it costs the peer a wake-up per exchange. Well within the 25 ms the
// transport tells the peer it may hold an acknowledgement.
constexpr ngtcp2_duration ACK_DEFER = 2 * NGTCP2_MILLISECONDS;
constexpr auto NEXT_ADDRESS_AFTER = std::chrono::milliseconds(250);
// How long a dial whose every address answered port unreachable goes on before it fails:
// a daemon starting again there (a restart) takes the handshake's next Initial.
constexpr auto REFUSED_FOR = std::chrono::milliseconds(5000);
// When a node connects anew, its older connections are asked for a sign of life (a
// keep-alive probe at once); one that sends nothing within the grace belonged to the
// node's previous run and is ended. The grace is at least this, and longer when the
// node is slow right now: four times what the new connection's handshake took, three
// probe timeouts of the old one.
constexpr ngtcp2_duration STALE_PROBE_GRACE = 3 * NGTCP2_SECONDS;
constexpr ngtcp2_duration STALE_PROBE_PING = 1 * NGTCP2_MILLISECONDS;
// A connection a relay backs asks for a sign of life this often while it is on a direct
// path (both sides), so each side hears the other about once a second on a path that
// works, idle or not, and silence means the path died.
constexpr ngtcp2_duration DIRECT_KEEP_ALIVE = 1 * NGTCP2_SECONDS;
// How long after its direct path was given up a connection counts as moving back to the
// relay's. The dialer moves at once and the accepting side follows its first datagram
// there (a round trip through the relay); a caller that found the connection silent
// meanwhile asks again within this, when it answers on the relay's path.
constexpr ngtcp2_duration MOVE_BACK_SETTLE = 2 * NGTCP2_SECONDS;
// How early another thread's timer may wake the sleeping I/O thread at the soonest. An
// acknowledgement falls due an eighth of a round trip after its packet (microseconds on
// a fast path); within this the caller's own next datagram usually carries it instead.
// It is also how long a caller whose wait is over keeps the sockets: one that waits
// again within it (a reader answering and waiting for the next reply) borrows them
// without a system call; after it the I/O thread takes them back.
constexpr ngtcp2_duration TIMER_SLACK = 200 * NGTCP2_MICROSECONDS;
// Bytes a reader may take before its read writes the window update out itself; below
// it the update goes with the connection's next datagram or timer.
constexpr uint64_t CREDIT_FLUSH = 64 * 1024;
// The least time's worth of its pacing rate a paced connection sends in one burst (as
// the kernel sizes a paced TCP burst), within MAX_PKTS_PER_PACED_FLUSH datagrams.
constexpr ngtcp2_duration PACE_BURST = NGTCP2_MILLISECONDS;
// How much of its pacing schedule a paced connection may make up when its burst went out
// late. The transport spaces the next burst from when the last one was sent, so each
// late wake-up of the sending thread (on a busy machine a tenth of a millisecond on
// average against bursts due every 150 us, milliseconds at worst) was lost for good:
// the transfer ran at a burst per wake-up, well below its pacing rate. Spacing it from
// when the burst was due instead sends the time lost right after (the congestion
// window still bounds it), within this much of the rate.
constexpr ngtcp2_duration PACE_CATCH_UP = NGTCP2_MILLISECONDS;
// An idle network connection whose controller's smallest round-trip sample expired is
// sent a PING (see endpoint_rtt_floor.h) this soon after the expiry, if it carried a
// transfer either way within FLOOR_PING_WITHIN (sent a full paced burst, or read
// BULK_READ datagrams between two flushes: the side that received a push is the one that
// serves the fetch after it). A connection that carries no transfers has no probe worth
// moving, and costs no wake-up for it.
constexpr ngtcp2_duration FLOOR_PING_LATE = NGTCP2_MILLISECONDS;
constexpr ngtcp2_duration FLOOR_PING_WITHIN = 60 * NGTCP2_SECONDS;
constexpr uint64_t BULK_READ = 32;

// The congestion controller of a connection whose path may leave this machine. Not
// the transport's default (Cubic): that one grows its window only while the window is
// below 2.89 times the best delivery rate times the smallest round trip ever measured.
// Here that smallest round trip is a lone small packet answered at once (10 to 20 us on
// a fast link), while a transfer's window waits on both ends' wake-ups and batches for
// hundreds of microseconds; the cap then stays at its floor (2.89 initial windows,
// about 42 KB), and the connection moves one such window per round trip (a third of
// what the link carries) for as long as it lives: the smallest round trip never
// expires. BBRv2 sizes its window from its bandwidth model plus the bytes that
// acknowledgements arriving in bursts show in excess of it, lets its smallest round
// trip expire after seconds, and paces by its own rate estimate. A path inside this
// machine keeps Cubic: its initial window (ten of its large datagrams) puts the floor
// past what a transfer there needs, and it is never paced.
constexpr ngtcp2_cc_algo NETWORK_CC = NGTCP2_CC_ALGO_BBR2;

// The transport's settings for a new connection. `local_payload`: what its path carries
// when it never leaves this machine (0: it may). There the transport fills the buffer
// each datagram is written into (which datagram_room keeps at 1,200 bytes until the
// handshake is confirmed) and probes no path MTU; elsewhere it starts at 1,200 bytes,
// discovers up to 1,452 and is governed by NETWORK_CC.
void init_settings(ngtcp2_settings& s, size_t local_payload);

}  // namespace qiv::endpoint::detail
