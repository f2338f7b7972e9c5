// The client side of one connection to the broker socket.
//
// A client connects once (no retry, no reconnect), says hello as "brain", writes
// requests as envelopes and reads the broker's replies and events, decoded, with
// their sequence numbers checked. Two transports:
//   Direct: the calling thread reads the stream itself; a read with a deadline gives
//           up when no frame has begun to arrive by then (the frame stays in the
//           socket for a later read), one without blocks until a frame.
//   Pumped: a reader thread ("pump-ipc-reader") feeds a queue, so a read can give up
//           at a deadline and a later read still gets the frame that came late. Its
//           thread announces itself on standard error: it is for a client whose reads
//           must not sit on the socket; a one-shot command that only needs its waits
//           bounded takes connect_bounded, and an owner that waits on the socket beside
//           other fds takes a direct client and its fd().
//
// Output seqs are checked by one of two trackers. Strict (until the first
// subscribe_live or subscribe_from is written): one expectation for every session; a
// lower seq is skipped, a higher one is the error "output gap: got seq {} want {}".
// Tolerant (from then on): one expectation per session, created by the first output
// seen; lower is skipped, a jump forward is accepted. Stream data ("stream {} gap: got
// seq {} want {}") and presence ("presence gap: got seq {} want {}") are strict, each
// created by its first item. A skipped item is read past silently.
//
// Errors are IoErrors: NotFound "no active session", InvalidData (undecodable payloads,
// bad base64, gaps), TimedOut "brain IPC read deadline elapsed", UnexpectedEof "brain
// IPC reader thread ended (conn closed)", Other carrying the broker's error message.
// No error closes the client. One thread at a time uses a client; a pumped client's
// StreamSender is the one way to write on its connection from others.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/local/frame.h"
#include "daemon/local/msg.h"
#include "daemon/local/recv_file_msg.h"
#include "daemon/local/transport.h"
#include "platform/channel.h"
#include "platform/io.h"

namespace qiv::brain {

// One event as read: the decoded record, and for "output" and "net-stream-data" the
// bytes their data_b64 carried (for "output" unless the client keeps it encoded).
struct Event {
  msg::BrokerEvent event;
  std::string data;

  template <class T>
  const T* as() const {
    return std::get_if<T>(&event);
  }
};

enum class Transport { Direct, Pumped };

using Duration = std::chrono::milliseconds;

// A frame's body as the client reads it from its broker. A raw frame's head
// (msg::kRawFrameHeader bytes) is kept apart from the bytes after it, so those bytes
// become an event's data where they were read, not moved down over the head; any
// other body is whole in `bytes`.
struct BrokerBody {
  std::array<char, msg::kRawFrameHeader> head{};
  bool split = false;  // `head` holds a raw frame's head, `bytes` what follows it
  std::string bytes;
  // The body as one text (for a split one, a copy with its head in front).
  std::string whole() &&;
};

// Stream sends (no op id) on a pumped client's connection from threads other than the
// one that reads it: a person's keys go out from the thread that read them while the
// client's owner waits in read_event, instead of waiting for that thread to wake. Each
// send writes its frame whole under a lock its copies share. While one is in use, every
// write on the connection goes through it (the client's own calls write unlocked).
class StreamSender {
 public:
  StreamSender() = default;
  IoResult<> send(uint64_t stream_id, std::string_view bytes, bool finish) const;
  explicit operator bool() const { return mu_ != nullptr; }

 private:
  friend class BrainClient;
  StreamSender(transport::SendHalf half) : half_(std::move(half)), mu_(std::make_shared<std::mutex>()) {}
  mutable transport::SendHalf half_;  // written under *mu_
  std::shared_ptr<std::mutex> mu_;
};

class BrainClient {
 public:
  static IoResult<BrainClient> connect(std::string_view socket_name, uint64_t stamp);
  static IoResult<BrainClient> connect_pumped(std::string_view socket_name, uint64_t stamp, Duration read_deadline);
  // Direct, with `read_deadline` bounding every waiting call's reads.
  static IoResult<BrainClient> connect_bounded(std::string_view socket_name, uint64_t stamp, Duration read_deadline);

  BrainClient(BrainClient&&) noexcept;
  BrainClient& operator=(BrainClient&&) noexcept;
  ~BrainClient();

  // ---- low level ----
  IoResult<> send_request(std::string_view kind, Json payload);
  IoResult<frame::Envelope> read_envelope(std::optional<Duration> deadline);
  IoResult<Event> read_event(std::optional<Duration> deadline);
  IoResult<Event> next_event() { return read_event(std::nullopt); }
  // A pumped client's wake-up: calling it (from any thread) makes a read_event waiting
  // now, or the next one, return at once with the error Interrupted "brain IPC read
  // woken", so a loop that also waits for something else (a person's keys) runs as soon
  // as that comes instead of at its read's deadline. Only read_event sees a wake-up;
  // the waiting calls read past it. Empty for a direct client.
  std::function<void()> waker();
  // A pumped client's sender for other threads; an empty one for a direct client.
  StreamSender stream_sender();
  std::optional<Duration> read_deadline() const { return read_deadline_; }
  // The bound of the waiting calls from now on. A call that ran out leaves its reply to
  // come: the client is then done with (a later call could take that reply for its own).
  void set_read_deadline(std::optional<Duration> d) { read_deadline_ = d; }
  IoResult<uint64_t> active_session() const;
  uint64_t next_output_seq() const { return next_output_seq_; }
  // From now on "output" events come with their data_b64 as the broker sent it and
  // `data` left empty, for a caller that passes the text on instead of the bytes.
  void keep_output_encoded(bool keep = true) { decode_output_ = !keep; }
  // From the next session subscribe on, ask for output as raw frames (no base64, no
  // JSON); it reads back as the same "output" events, the bytes in `data`.
  void ask_raw_output(bool raw = true) { raw_output_ = raw; }
  Transport transport() const { return pumped_ ? Transport::Pumped : Transport::Direct; }
  // A direct client's socket, for an owner that waits on it beside other fds (its
  // readiness is a frame's arrival: nothing is read ahead of the calls) and writes whole
  // frames of its own on it (stream_send_frame) while no call of the client writes; -1
  // for a pumped client.
  int fd() const;
  // Whether an event read by an earlier waiting call waits to be read: the socket's
  // readiness does not show it.
  bool has_handed() const { return !handed_.empty(); }
  uint64_t stamp() const { return stamp_; }
  // The owner's counter beside the stamp; nothing here reads it.
  uint64_t& stamp_counter() { return stamp_counter_; }

  // ---- waiting calls: one request, then events until its reply ----
  // The other events read meanwhile are gone: a stream's data among them spends its seq,
  // so even a replay of the stream reads past it. Read a stream on a client that waits on
  // nothing else.
  IoResult<msg::NetStatusReply> net_status();
  // Waits for the whole pairing join (it may take minutes).
  IoResult<msg::PairJoinReply> pair_join(const msg::PairJoinReq& req);
  // The status and the peer connections held now, oldest first, as one snapshot of the
  // host's table (no presence subscription: another client's stays where it is).
  IoResult<std::pair<msg::NetStatusReply, std::vector<msg::NetConnInfo>>> net_connections();
  IoResult<std::vector<msg::NetStreamInfo>> net_streams();
  IoResult<std::vector<msg::SessionInfo>> sessions();
  IoResult<msg::Spawned> spawn(const msg::SpawnReq& req);
  IoResult<msg::NetDialed> net_dial(Json addr, std::optional<uint64_t> op_id);
  // The newest connection the host already holds to the address's node, else a new one
  // dialled (applied_now tells which).
  // A dial after a try that went unanswered on the connection `unanswered` (see NetDialReq).
  IoResult<msg::NetDialed> net_dial_after(Json addr, std::optional<uint64_t> unanswered);
  IoResult<msg::NetDialed> net_dial_held(Json addr);
  IoResult<msg::NetDialed> net_dial_loopback();
  // `abandon_if_dropped`: see msg::NetStreamOpenReq.
  IoResult<msg::NetStreamOpened> net_stream_open(uint64_t conn_id, std::optional<uint64_t> op_id,
                                                 bool abandon_if_dropped = false);
  // One record to the address's node on a new stream, finished after it, in one request
  // (held: on the newest connection the host holds to the node, when there is one). The
  // client is subscribed to the stream: the peer's answer comes as its events (asked for
  // as raw frames, which read back as the same events), read after this returns even
  // when they came before the broker's answer. A broker that lacks the
  // request answers "unknown command kind ..."; lacks_dial_send() is then true, and the
  // caller takes the dial, open, subscribe and send requests instead.
  // `unanswered`: the connection the last try went unanswered on (see NetDialReq).
  // `send_by_ms`: the wall-clock deadline past which a dialled connection carries
  // nothing (the answer is then msg::kDialSendTooLate); see NetDialSendReq.
  // `release_at_end`: the broker is asked to let go of the stream for this client once
  // it has ended both ways (see NetDialSendReq); the answer's releases_at_end says
  // whether it will, and the caller then forgets the stream (forget_stream) instead of
  // releasing it once it is done with it.
  // `hold_sent`: the broker is asked to hold its answer back until the stream's first
  // event goes to this client, or msg::kHoldSentFor has passed (see NetDialSendReq): one
  // wake-up for both. This then returns with the stream's answer most often already read
  // ahead; a caller with work to do while the record travels does not ask.
  IoResult<msg::NetDialSent> net_dial_send(const Json& addr, std::string_view bytes, bool held,
                                           std::optional<uint64_t> unanswered = std::nullopt,
                                           std::optional<uint64_t> send_by_ms = std::nullopt,
                                           bool release_at_end = false, bool hold_sent = false);
  bool lacks_dial_send() const { return lacks_dial_send_; }
  // A dial-send's bytes go as they are, in a raw frame, to a broker that said it reads
  // one; to any other in base64 inside the JSON request. A client that does not know
  // yet asks, once, before a send of at least kRawDialSendFrom bytes (a round trip
  // costs less than the base64 of such a body, not of a short one), and waits for the
  // answer; before its second send on the connection it asks without waiting, and sends
  // that one as JSON: a sender that stays up then sends raw, with no base64 and no
  // envelope to build and parse on either side, while one that sends once never asks.
  // ask_raw_dial_send() asks without waiting, so that the answer comes while the caller
  // does other work; the next net_dial_send reads it, and no other request may go in between.
  static constexpr size_t kRawDialSendFrom = 16 * 1024;
  IoResult<> ask_raw_dial_send();
  bool sends_raw_dial_send() const { return raw_dial_ == RawDial::Yes; }
  // Without an op id: returns none at once after writing, reading nothing.
  IoResult<std::optional<msg::NetSent>> net_stream_send(uint64_t stream_id, std::string_view bytes,
                                                        std::optional<uint64_t> op_id, bool finish);

  // The same without an op id, as a raw frame of `head` then `bytes` (no base64, no
  // JSON). Only once raw_output_seen(): a broker that writes raw frames reads them.
  IoResult<> net_stream_send_raw(uint64_t stream_id, std::string_view head, std::string_view bytes, bool finish);
  // True once this client has read a raw output frame.
  bool raw_output_seen() const { return raw_output_seen_; }

  // ---- calls that write one request and read nothing ----
  IoResult<> subscribe(uint64_t session_id, uint64_t from_seq, msg::AttachIntent intent, std::optional<std::string> by);
  IoResult<> subscribe_live(uint64_t session_id, std::optional<std::string> by);
  IoResult<> subscribe_from(uint64_t session_id, uint64_t from_seq, std::optional<std::string> by);
  IoResult<> subscribe_control(uint64_t session_id, uint64_t from_seq);
  IoResult<> subscribe_intent(uint64_t session_id, uint64_t from_seq, msg::AttachIntent intent,
                              std::optional<std::string> by);
  // A subscription whose output and size changes the broker writes onto the net stream
  // itself (msg::kIntoStreamMember), as a raw client reads them; only the other events
  // come to this client. rejoin: see msg::kRejoinMember; base64: msg::kBase64Member;
  // ring: msg::kRingMember.
  IoResult<> subscribe_into_stream(uint64_t session_id, uint64_t from_seq, msg::AttachIntent intent,
                                   std::optional<std::string> by, uint64_t stream_id, bool rejoin = false,
                                   bool base64 = false, bool ring = false);
  IoResult<> unsubscribe(uint64_t session_id);
  IoResult<> send_input(std::optional<uint64_t> op_id, std::string_view bytes, bool ack);
  IoResult<> input(std::optional<uint64_t> op_id, std::string_view bytes) { return send_input(op_id, bytes, true); }
  IoResult<> input_unacked(std::optional<uint64_t> op_id, std::string_view bytes) {
    return send_input(op_id, bytes, false);
  }
  IoResult<> resize(uint16_t rows, uint16_t cols);
  // raw: ask for the data as raw frames (no base64, no JSON). Either kind reads back as
  // the same Event.
  IoResult<> subscribe_stream(uint64_t stream_id, uint64_t from_seq, bool raw = false);
  // Puts events of a stream this client read from seq 0 back in front of its next
  // reads, for the code it hands the client on to (one that read a stream's start to
  // learn what it is for hands it to the stream's service). A later subscribe_stream of
  // that stream from 0 still tells the broker, but keeps this client's place: the
  // replay it brings repeats what was handed back and is read past.
  void hand_back(uint64_t stream_id, std::vector<Event> events);
  // A waiting call: done with the stream for good (see NetStreamReleaseReq). Its events
  // read before the answer, and any handed back, are gone; nothing more of it comes to
  // this client, which may then serve another stream. Against a broker without the
  // request: its "unknown command kind ..." error, and every later call fails at once
  // the same way.
  IoResult<> release_stream(uint64_t stream_id);
  // The streams this client reads (subscribed to, or whose data it took) and has not
  // released or forgotten, in id order.
  std::vector<uint64_t> streams_read() const;
  // A waiting call: gives up this client's writes still on their way on a stream to
  // another node and tells the peer (see NetStreamAbandonReq).
  IoResult<> abandon_stream(uint64_t stream_id);
  // A waiting call: takes back what this client wrote on a stream to another node,
  // `waited` after the broker took it, when it provably never reached the peer; whether
  // it did, and why (see NetStreamWithdrawReq).
  IoResult<msg::NetStreamWithdrawn> withdraw_stream(uint64_t stream_id, Duration waited);
  // A waiting call: asks whether the node at the other end of the stream still answers,
  // waiting up to `wait` for it (see NetStreamProbeReq).
  IoResult<msg::NetStreamProbed> probe_stream(uint64_t stream_id, Duration wait);
  // Done with a stream the broker lets go of by itself (NetDialSent::releases_at_end):
  // what this client kept of it goes, and its end, should it come later, is read past.
  void forget_stream(uint64_t stream_id);
  // Hands the broker the open file `fd` to send bytes [offset, offset + length) of it
  // on the stream as raw transfer chunks of `xfer_id`; the broker answers "net-sent"
  // with `op_id` once they are on the stream, or an error event (a broker without the
  // request: "unknown command kind ..."). Direct clients only.
  IoResult<> send_file(uint64_t stream_id, int fd, std::string_view xfer_id, uint64_t offset, uint64_t length,
                       uint64_t op_id);
  // Hands the broker the open file `fd` to write the stream's transfer bytes into (see
  // daemon/local/recv_file_msg.h): its notes come as envelopes of kind
  // msg::kRecvFileNote; a broker without the request answers "unknown command kind ...".
  // Direct clients only.
  IoResult<> recv_file(const msg::NetStreamRecvFileReq& req, int fd);

 private:
  struct Pumped {
    transport::SendHalf send;
    channel::Receiver<IoResult<BrokerBody>> rx;
    int fd = -1;
  };

  BrainClient() = default;
  // One request with an open descriptor riding along.
  IoResult<> request_with_fd(std::string_view kind, Json payload, int fd);
  void shut_down_reader();
  // An output chunk's seq against the tracker: true to deliver, false to read past
  // (a replay), the gap error for a strict tracker's jump.
  IoResult<bool> check_output(uint64_t session_id, uint64_t seq);
  // The next event from the socket, past anything handed back.
  IoResult<Event> read_wire_event(std::optional<Duration> deadline, bool wakes = false);
  // The payload of the answer of `kind` naming `stream_id`, the stream's own events
  // before it read past; a broker's error event as an error.
  IoResult<Json> await_stream_answer(std::string_view kind, uint64_t stream_id);
  // A request about one stream and its answer of kind `answer_kind`, read as `Answer`.
  template <class Answer>
  IoResult<Answer> ask_stream(std::string_view req_kind, Json req, std::string_view answer_kind,
                              uint64_t stream_id);

  IoResult<BrokerBody> read_direct_body(std::optional<Duration> deadline);
  // A direct client's bytes read past the frames handed out: one read of the socket takes
  // in a short frame with its length prefix, and every frame the broker wrote together
  // (an answer and its stream's end), so each is not a wait and two reads of its own.
  struct ReadAhead {
    static constexpr size_t kSize = 16 * 1024;
    std::unique_ptr<char[]> buf;  // kSize bytes once a read needed them
    size_t from = 0, to = 0;
    bool empty() const { return from == to; }
  };
  struct DirectReader;
  // The next frame's body, from the socket or the reader thread's queue.
  IoResult<BrokerBody> read_body(std::optional<Duration> deadline, bool wakes = false);

  template <class R, class Pred>
  IoResult<R> await(std::string_view kind, Json payload, bool with_deadline, Pred accept);

  std::optional<uint64_t> attached_session_;
  std::optional<uint64_t> presence_seq_;
  std::optional<transport::LocalStream> direct_;
  ReadAhead ahead_;
  std::unique_ptr<Pumped> pumped_;
  std::optional<Duration> read_deadline_;
  std::map<uint64_t, uint64_t> stream_seqs_;
  std::map<uint64_t, uint64_t> session_seqs_;
  uint64_t stamp_ = 0;
  uint64_t stamp_counter_ = 0;
  uint64_t next_output_seq_ = 0;
  std::deque<Event> handed_;
  std::set<uint64_t> handed_streams_;
  bool decode_output_ = true;
  bool raw_output_ = false;
  bool raw_output_seen_ = false;
  bool lacks_dial_send_ = false;
  bool lacks_release_ = false;
  enum class RawDial : uint8_t { Unknown, Asked, Yes, No };
  RawDial raw_dial_ = RawDial::Unknown;
  // The longest raw dial-send frame the socket's send buffer was widened for (0: none).
  static constexpr size_t kWideSendFrom = 256 * 1024;
  size_t widened_to_ = 0;
  uint64_t dial_sends_ = 0;  // net_dial_send calls on this connection
  // Takes the answer to an ask for raw dial-sends while one is awaited; false for any
  // other event.
  bool took_raw_dial_answer(const Event& ev);
};

// The pumped reader's loop: frame bodies into the queue until a read fails (that error is
// queued first) or the receiving end is gone. Prints "PUMP_IPC_READER: spawned" and
// "PUMP_IPC_READER: exited" on standard error.
void pump_ipc_reader(transport::RecvHalf recv, channel::Sender<IoResult<std::string>> tx);

// A stream send (no op id) as a whole frame, its length prefix in front: for a direct
// client's owner that writes its socket itself without waiting (BrainClient::fd). A
// body past codec::MAX_FRAME_LEN is refused as write_body refuses it.
IoResult<std::string> stream_send_frame(uint64_t stream_id, std::string_view bytes, bool finish);

// The current time in milliseconds since the Unix epoch: the stamp callers pass.
uint64_t now_stamp();

// The descriptor of a session's output ring (msg::SessionRingReq), asked on a connection
// of its own that waits at most `bound` for the answer. An error for a broker that does
// not offer rings (its "unknown command kind" text), or no such session.
IoResult<Fd> fetch_session_ring(std::string_view socket_name, uint64_t session_id,
                                std::chrono::milliseconds bound = std::chrono::milliseconds(2000));

// Connects to the broker of the current home root, retrying every 10 ms for up to
// 300 ms while the daemon starts (a client itself never retries).
IoResult<BrainClient> connect_broker_retrying(std::string_view socket_name);

}  // namespace qiv::brain
