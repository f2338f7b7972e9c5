// What the broker needs of the daemon's network host, so that the network requests of
// local clients can be served once a host is attached at bind time.
//
// The broker only holds the host and forwards to it; every peer operation blocks the
// requesting connection's thread while the host runs it under its own bound. Ids of
// connections and streams are the host's. The host writes stream and presence events
// to a subscriber through its ConnWriter, one whole frame per write.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/broker/broker_conn.h"
#include "daemon/local/msg.h"
#include "daemon/broker/shared_bytes.h"
#include "platform/io.h"
#include "platform/json.h"

namespace qiv::broker {

// How a pairing join ended, as the host reports it.
struct PairJoinOutcome {
  enum class Kind : uint8_t { Joined, NoSeedHolder, WrongCode, RateLimited, UnknownSubnet, ClockSkew, Other };
  Kind kind = Kind::Other;
  // Joined: the ceremony's success text; NoSeedHolder and Other: their text;
  // UnknownSubnet: the subnet's name.
  std::string text;
  // RateLimited: the wait the responder asked for; none means it is busy with another
  // ceremony.
  std::optional<uint64_t> retry_after_secs;
  // Joined: the node id of the member that hosted the ceremony.
  std::string host;
};

// The "pair-joined" reply of an outcome.
msg::PairJoinReply pair_join_reply(const PairJoinOutcome& outcome);

// What one shared send carries at most unless its stream takes more whole
// (NetHostOps::shared_send_max): as much as a loopback stream's reader takes at once.
inline constexpr size_t kSharedSendDefault = size_t{256} << 10;

class NetHostOps {
 public:
  virtual ~NetHostOps() = default;

  struct Dialed {
    uint64_t conn_id = 0;
    std::string remote_id_hex;
    bool dialled_now = true;  // false: a connection already held was handed out
  };

  virtual std::string node_id() = 0;
  virtual Json own_addr() = 0;  // null when it cannot be turned into JSON
  virtual uint64_t conn_count() = 0;
  // The peer connections held now, by id (the loopback connection left out).
  virtual std::vector<msg::NetConnInfo> connections() { return {}; }
  // The ids of the peer connections held now to one node: what connections() lists of
  // it, without asking each connection's path (which takes the endpoint's lock, once
  // per connection of every node, on every send on a held connection).
  virtual std::vector<uint64_t> conns_to(std::string_view node) {
    std::vector<uint64_t> out;
    for (const auto& c : connections())
      if (c.remote_id_hex == node) out.push_back(c.conn_id);
    return out;
  }
  // The newest of conns_to(node) (the largest id), without a list made for it: asked on
  // every send on a held connection.
  virtual std::optional<uint64_t> newest_conn_to(std::string_view node) {
    std::optional<uint64_t> newest;
    for (uint64_t id : conns_to(node))
      if (!newest || id > *newest) newest = id;
    return newest;
  }
  // When the peer pump last ticked (Unix ms), if it has.
  virtual std::optional<uint64_t> pump_tick_ms() { return std::nullopt; }
  // The relay the endpoint keeps a connection to; none without one.
  virtual std::optional<msg::NetRelayInfo> relay() { return std::nullopt; }
  // What the endpoint has done so far; none from a host that does not tell.
  virtual std::optional<msg::NetEndpointCounts> endpoint_counts() { return std::nullopt; }
  // The latest word that another daemon proves this node's key (see NetKeyElsewhere).
  virtual std::optional<msg::NetKeyElsewhere> key_elsewhere() { return std::nullopt; }
  // The latest peer seen proving one key from two places at once (see KeyTwice).
  virtual std::optional<msg::NetKeyElsewhere> peer_key_twice() { return std::nullopt; }
  // Reads a peer endpoint address record; the decoder's message when it is not one.
  virtual std::expected<void, std::string> check_addr(const Json& addr) = 0;
  // A connection to the node the address names; a host may hand out one it holds.
  virtual IoResult<Dialed> dial(const Json& addr) = 0;
  // A caller's try on the connection went unanswered: a dial that follows does not wait
  // on it again (until the peer is heard on it), and one waiting on its answer takes over.
  virtual void found_unanswered(uint64_t conn_id) { (void)conn_id; }
  virtual void record_applied_dial(uint64_t op_id, uint64_t conn_id) = 0;
  virtual std::optional<uint64_t> applied_dial(uint64_t op_id) = 0;
  // The peer's id while the connection is held.
  virtual std::optional<std::string> conn(uint64_t conn_id) = 0;
  virtual Json conn_info(uint64_t conn_id) = 0;  // null when no address is known
  virtual Dialed dial_loopback() = 0;
  virtual PairJoinOutcome pair_join(const std::string& subnet, const std::string& code,
                                    const std::optional<Json>& responder_addr) = 0;
  virtual IoResult<uint64_t> open_stream(uint64_t conn_id) = 0;
  // What open_send did once a stream was opened.
  struct OpenSent {
    uint64_t stream_id = 0;
    bool releases = false;  // the host lets go of the stream at its end (release_at_end)
    IoResult<> sent;        // the write of the bytes and the stream's end
  };
  // A request on a connection in one call: open_stream, then `conn` subscribed to the
  // stream from seq 0 (raw frames with `raw`), release_at_end when `release`, and
  // send_shared of `bytes` with the stream's end, in that order, so the peer's answer
  // cannot pass the subscription or end the stream first. An error when no stream was
  // opened or it could not be subscribed (then nothing was written, `bytes` are still
  // the caller's, and the stream, if any, is finished); else the stream, which took
  // the bytes. A failed write finishes the stream too. A host may do it all at once:
  // one take of each of its locks instead of one per step.
  virtual IoResult<OpenSent> open_send(uint64_t conn_id, const Conn& conn, bool raw, bool release, SharedBytes& bytes) {
    auto stream = open_stream(conn_id);
    if (!stream) return std::unexpected(std::move(stream.error()));
    if (auto r = raw ? subscribe_stream_raw(*stream, conn, 0) : subscribe_stream(*stream, conn, 0); !r) {
      (void)send(*stream, "", true);
      return std::unexpected(std::move(r.error()));
    }
    OpenSent out{*stream, release && release_at_end(*stream, conn), {}};
    out.sent = send_shared(*stream, std::move(bytes), true);
    if (!out.sent) (void)send(*stream, "", true);  // nothing more will be written on it
    return out;
  }
  virtual void record_applied_open(uint64_t op_id, uint64_t stream_id) = 0;
  virtual std::optional<uint64_t> applied_open(uint64_t op_id) = 0;
  virtual IoResult<> send(uint64_t stream_id, const std::string& bytes, bool finish) = 0;
  // send of `bytes` without the stream's end that stops waiting for the peer's room once
  // `gone` says so (asked every kGoneAsk while it waits): Interrupted then. `taken` is
  // how much of `bytes` the stream has (all of it on success), so the rest can be sent
  // later or never. A host or stream that cannot tell sends as send() does.
  static constexpr std::chrono::milliseconds kGoneAsk{50};
  virtual IoResult<> send_unless_gone(uint64_t stream_id, const std::string& bytes, const std::function<bool()>& gone,
                                      size_t& taken) {
    (void)gone;
    taken = 0;
    auto sent = send(stream_id, bytes, false);
    if (sent) taken = bytes.size();
    return sent;
  }
  // Called before a file's bytes are sent on a stream: the first time for the stream it
  // waits, at most `bound`, until the peer has acknowledged what was written on it so
  // far, so the file's first bytes leave a connection with nothing in flight. The
  // transport's congestion controller then takes them for a restart from idle; sent while
  // a record was still in flight after a quiet spell of over 5 s, they started BBRv2's
  // round-trip probe, 200 ms at a window of a few datagrams. A host that cannot tell
  // does not wait.
  virtual void begin_bulk(uint64_t stream_id, std::chrono::milliseconds bound) {
    (void)stream_id;
    (void)bound;
  }
  // The same for `head` followed by `body`, without joining them first where the host
  // can help it (a record head and the output chunk it announces).
  virtual IoResult<> send_parts(uint64_t stream_id, std::string_view head, std::string_view body, bool finish) {
    std::string joined;
    joined.reserve(head.size() + body.size());
    joined.append(head).append(body);
    return send(stream_id, joined, finish);
  }
  // The same for bytes the host may keep as they are (a loopback stream retains what it
  // hands over) instead of copying them.
  virtual IoResult<> send_owned(uint64_t stream_id, std::string bytes, bool finish) {
    return send(stream_id, bytes, finish);
  }
  // The same for bytes whose parts the host may keep by reference (a loopback stream
  // retains them and writes them gathered), so nothing is copied on the way.
  virtual IoResult<> send_shared(uint64_t stream_id, SharedBytes bytes, bool finish) {
    return send_owned(stream_id, bytes.copy_range(0, bytes.size()), finish);
  }
  // As send_shared without finishing, only when the bytes reach the stream's reader now
  // without waiting on anyone (no other send of the stream under way, room for them all
  // at once): WouldBlock otherwise, and for any stream or host that cannot tell. The
  // bytes are taken only when they went; on any failure the caller still has them.
  virtual IoResult<> try_send_shared(uint64_t stream_id, SharedBytes& bytes) {
    (void)stream_id;
    (void)bytes;
    return io_fail(IoKind::WouldBlock, "this host never sends without waiting");
  }
  // The most one shared send hands the stream's reader whole, so a writer that fell
  // behind gathers up to this much into one send: one write, one wake-up of the reader.
  // A stream whose sends are each bounded in time (a peer's) keeps the default.
  virtual size_t shared_send_max(uint64_t stream_id) {
    (void)stream_id;
    return kSharedSendDefault;
  }
  // Offers what the opener of a loopback stream writes from now on to `take`, on the
  // writer's own thread, before any of it becomes the stream's data: an attach server in
  // this process takes a terminal's keys that way without waiting for its own thread to
  // wake. `stream_id` is the served end's. Only when the stream's next chunk would be
  // `next_seq` (nothing its reader has not read is on the way, so nothing taken can
  // overtake it) and its opener has not ended it. `take` answers false for bytes it
  // leaves: they go the usual way and the offer ends. False when nothing was offered.
  virtual bool offer_inline(uint64_t stream_id, uint64_t next_seq, std::function<bool(std::string_view)> take) {
    (void)stream_id;
    (void)next_seq;
    (void)take;
    return false;
  }
  // Ends an offer (offer_inline); waits for a `take` under way on another thread.
  virtual void end_inline(uint64_t stream_id) { (void)stream_id; }
  // For a served stream (`stream_id` the served end's): whether its opener has left,
  // asked as often as the caller likes (it stays true once true). On the loopback: the
  // connection that reads the opener's end has hung up or gone; from another node: the
  // peer abandoned the stream (abandon_stream) or the connection is gone. The bytes its
  // opener wrote before may still be on their way: they were written by a terminal that
  // has left. None for a stream opened here.
  virtual std::function<bool()> opener_left(uint64_t stream_id) {
    (void)stream_id;
    return {};
  }
  // A stream opened here whose writer gave up on what it still had on the way (a
  // terminal that detached behind keys its program was not taking): this side's
  // direction is abandoned (what is not yet sent goes) and the peer is asked to stop
  // its own, so it learns at once that the writer left, even when every byte and the
  // end had reached it already. NotFound for a stream the host does not hold,
  // InvalidInput for one that crosses no network.
  virtual IoResult<> abandon_stream(uint64_t stream_id) {
    (void)stream_id;
    return io_fail(IoKind::InvalidInput, "this host abandons no stream");
  }
  // A stream opened here whose writer gave up waiting for the peer's answer, `waited`
  // after its last write: when what was written provably never reached the peer (see
  // msg::NetStreamWithdrawReq), it is taken back (its connection, dead that way, is
  // closed, so none of it reaches the peer later) and why comes back; none, the stream left
  // alone, when the peer may hold some of it (a loopback stream's bytes are with this
  // node's reader already). NotFound for a stream the host does not hold.
  virtual IoResult<std::optional<std::string>> withdraw_stream(uint64_t stream_id, std::chrono::milliseconds waited) {
    (void)stream_id;
    (void)waited;
    return io_fail(IoKind::InvalidInput, "this host withdraws no stream");
  }
  // A stream served here whose server failed before it ended its side (its broker
  // connection lost, say): this side's direction ends without an end, so the opener
  // reads it as cut (msg::NetStreamEof::cut) instead of waiting on a stream nobody
  // writes any more. A QUIC stream is reset; a loopback one ends cut at the opener's
  // end. Nothing once this side's end was sent. NotFound for a stream the host does
  // not hold.
  virtual IoResult<> cut_stream(uint64_t stream_id) {
    (void)stream_id;
    return io_fail(IoKind::InvalidInput, "this host cuts no stream");
  }
  // Asks the node at the other end of a stream for a sign of life on the stream's own
  // connection and calls `done` (on a thread of the host's, never inside this call's
  // locks) once it answered or `wait` passed: the answer and how long the node has been
  // silent then (a connection that may be moving to the relay's path is given
  // MOVE_BACK_WAIT more). A loopback stream answers at once. NotFound for a stream the host does
  // not hold, ConnectionReset once its connection is gone.
  using StreamProbed = std::function<void(IoResult<msg::NetStreamProbed>)>;
  virtual void probe_stream(uint64_t stream_id, std::chrono::milliseconds wait, StreamProbed done) {
    (void)stream_id;
    (void)wait;
    done(io_fail(IoKind::InvalidInput, "this host probes no stream"));
  }
  virtual std::vector<msg::NetStreamInfo> list_streams() = 0;
  // "no such stream {}" for a stream the host does not hold.
  virtual IoResult<> subscribe_stream(uint64_t stream_id, const Conn& conn, uint64_t from_seq) = 0;
  // The same, the data written as raw frames (msg::net_stream_raw_frame); a host that
  // has no such frames writes envelopes, which a raw subscriber reads as well.
  virtual IoResult<> subscribe_stream_raw(uint64_t stream_id, const Conn& conn, uint64_t from_seq) {
    return subscribe_stream(stream_id, conn, from_seq);
  }
  virtual void subscribe_presence(const Conn& conn, uint64_t from_seq) = 0;
  // Calls `fn` at every presence event (a connection made, closed or replaced) until
  // unwatch_presence(id) has returned; `fn` must only note the news. 0: this host tells
  // none, and the caller looks for itself.
  virtual uint64_t watch_presence(std::function<void()> fn) {
    (void)fn;
    return 0;
  }
  virtual void unwatch_presence(uint64_t id) { (void)id; }
  virtual void unsubscribe_stream(uint64_t stream_id, const Conn& conn) = 0;
  // The subscriber is done with the stream for good: unsubscribed, and the stream goes
  // once both directions have ended instead of lingering for a reader that comes back.
  virtual void release_stream(uint64_t stream_id, const Conn& conn) { unsubscribe_stream(stream_id, conn); }
  // The same, done by the host once the stream has ended both ways, its end the last
  // event of it written to `conn` (its subscriber). False when the host cannot: the
  // subscriber then releases the stream itself.
  virtual bool release_at_end(uint64_t stream_id, const Conn& conn) {
    (void)stream_id;
    (void)conn;
    return false;
  }
  // Erases from `stream_ids` every stream whose subscriber `conn` no longer is (let go
  // of at its end, released, or dropped): what is left is what an unsubscribe of `conn`
  // would still find. A host that cannot tell keeps them all.
  virtual void keep_subscribed(std::set<uint64_t>& stream_ids, const Conn& conn) {
    (void)stream_ids;
    (void)conn;
  }
  virtual void drop_presence_subscriber(const Conn& conn) = 0;
};

// The newest connection `net` holds to the node `addr` names (its "id"), and that
// node's id in `node`; none when it holds none or `addr` names no node.
std::optional<uint64_t> newest_held_id(NetHostOps& net, const Json& addr, const std::string** node = nullptr);

inline constexpr std::string_view kDialRestarted =
    "net-dial op already applied but its connection is no longer held (broker restarted); retry with a fresh op_id";
inline constexpr std::string_view kOpenRestarted =
    "stream-open op already applied but its stream is no longer held (broker restarted); retry with a fresh op_id";
inline constexpr std::string_view kDialedMissing = "dialed connection missing from the conn table";

}  // namespace qiv::broker
