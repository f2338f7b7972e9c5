/*
 * Speaks the client side of the broker protocol over one connection, read either directly on the
 * caller's thread or by a detached thread that feeds a channel. Requests go out through
 * send_request or, for bulk, as raw frames. Each incoming frame passes read_body and then
 * read_wire_event, which checks its sequence number and makes it an Event. The request methods
 * loop over read_wire_event until their answer comes; net_dial_send keeps early stream events in
 * handed_, which read_event serves before the wire. The sequence maps, raw-dial state and attached
 * session have no lock, so calls on one client must not overlap.
 */
#include "daemon/local/brain.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "daemon/local/codec.h"
#include "platform/base64.h"

namespace qiv::brain {

namespace {

constexpr std::string_view kReaderEnded = "brain IPC reader thread ended (conn closed)";
constexpr std::string_view kDeadline = "brain IPC read deadline elapsed";
// The text is part of the test in is_wake: an Interrupted error with another message is a real
// read failure and must reach the caller.
constexpr std::string_view kWoken = "brain IPC read woken";

bool is_wake(const IoResult<BrokerBody>& item) {
  return !item && item.error().kind == IoKind::Interrupted && item.error().message == kWoken;
}

// Through the C library's stderr: in the daemon it is the stamped log.
void print_err(std::string_view line) { (void)std::fwrite(line.data(), 1, line.size(), stderr); }

// Stale is a number below the expected one, which callers skip as already seen; Gap is one above
// it, which they turn into an InvalidData error.
enum class SeqCheck { Accept, Stale, Gap };

// Moves expected on Accept alone. With expected at 5, seq 5 is accepted and expected becomes 6,
// seq 4 is stale, and seq 7 is a gap that leaves 5 in place.
SeqCheck strict_check(uint64_t& expected, uint64_t seq) {
  if (seq < expected) return SeqCheck::Stale;
  if (seq > expected) return SeqCheck::Gap;
  expected = seq + 1;
  return SeqCheck::Accept;
}

// Reads one frame the broker wrote. The broker is this client's own (its socket's owner
// was checked at connect), so the announced length, within the frame bound, is read into
// one buffer of that size at once: reading in pieces that grow the buffer, as a server
// does against a caller's claims, cost a raw chunk two more copies of itself. A short
// frame is read whole and a raw one's head moved off its few bytes; a longer raw frame's
// head is read apart, one more read instead of moving the whole chunk.
template <class S>
IoResult<BrokerBody> read_broker_body(S& stream) {
  constexpr size_t kHead = msg::kRawFrameHeader;
  constexpr size_t kWholeUpTo = 4096;
  auto n = codec::read_length(stream);
  if (!n) return std::unexpected(n.error());
  auto raw_mark = [](char c) { return c == msg::kRawFrameMark || c == msg::kRawOutputMark; };
  BrokerBody body;
  size_t have = 0;
  // Past 4096 bytes the head is read first, because its first byte decides where the rest goes:
  // behind the head for JSON, or alone in bytes for a raw frame.
  if (*n > kWholeUpTo) {
    if (auto r = stream.read_exact(body.head.data(), kHead); !r) return std::unexpected(r.error());
    body.split = raw_mark(body.head[0]);
    have = kHead;
  }
  IoResult<> r;
  // For a raw frame of 10000 bytes this is 10000 less the head, which stays in body.head. A JSON
  // frame of that length keeps all 10000, with the head bytes already read copied back to the
  // front.
  const size_t size = body.split ? *n - kHead : *n;
  // The size asked for is returned, not the one handed to the operation: libstdc++ 12
  // may pass the grown capacity there instead.
  body.bytes.resize_and_overwrite(size, [&](char* p, size_t) {
    // copy_n returns the place after what it wrote, so the read continues there; on the short path
    // have is 0 and nothing is copied.
    if (!body.split) p = std::copy_n(body.head.data(), have, p);
    r = stream.read_exact(p, *n - have);
    // The callback cannot return an error, so r carries it out. Zero leaves the string empty after
    // a failed read instead of keeping bytes that were not written.
    return r ? size : 0;
  });
  if (!r) return std::unexpected(std::move(r.error()));
  // With have at 0 the short path was taken and the raw mark has not been looked at yet. A frame
  // shorter than a raw head stays whole, whatever its first byte is.
  if (have == 0 && body.bytes.size() >= kHead && raw_mark(body.bytes[0])) {
    std::copy_n(body.bytes.data(), kHead, body.head.data());
    body.bytes.erase(0, kHead);
    body.split = true;
  }
  return body;
}

}  // namespace

// Consumes the body: an unsplit frame gives up its buffer without a copy, while a split one is
// joined again in wire order, head first.
std::string BrokerBody::whole() && {
  if (!split) return std::move(bytes);
  std::string out;
  out.reserve(head.size() + bytes.size());
  out.append(head.data(), head.size()).append(bytes);
  return out;
}

// Wall-clock milliseconds since the Unix epoch, so the value can jump when the system time is set.
// The waits in this code count on steady_clock instead.
uint64_t now_stamp() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

void pump_ipc_reader(transport::RecvHalf recv, channel::Sender<IoResult<BrokerBody>> tx) {
  print_err("PUMP_IPC_READER: spawned\n");
  for (;;) {
    auto body = read_broker_body(recv);
    // The failed read itself is queued before the loop ends, so the client gets the cause first
    // and the closed channel afterwards.
    bool failed = !body.has_value();
    if (tx.send(std::move(body))) break;  // the client is gone
    if (failed) break;
  }
  print_err("PUMP_IPC_READER: exited\n");
}

// Leaves pumped_ empty, which is what the other methods test to choose the direct socket; reads
// then happen on the caller's thread through ahead_.
IoResult<BrainClient> BrainClient::connect(std::string_view socket_name, uint64_t stamp) {
  auto stream = transport::connect_brain(socket_name);
  if (!stream) return std::unexpected(stream.error());
  BrainClient c;
  c.direct_ = std::move(*stream);
  c.stamp_ = stamp;
  return c;
}

IoResult<BrainClient> BrainClient::connect_pumped(std::string_view socket_name, uint64_t stamp,
                                                  Duration read_deadline) {
  auto stream = transport::connect_brain(socket_name);
  if (!stream) return std::unexpected(stream.error());
  // Taken before split() consumes the stream. shut_down_reader needs the number later to end the
  // connection while the reader thread holds the receive half.
  int fd = stream->fd();
  auto [recv, send] = std::move(*stream).split();
  auto [tx, rx] = channel::make<IoResult<BrokerBody>>();
  try {
    // The thread owns its half and its sender by move and refers to nothing in the client, so the
    // client may be moved or destroyed while the detached thread is still finishing.
    std::thread([recv = std::move(recv), tx = std::move(tx)]() mutable {
      // The name is exactly 15 characters, the most Linux accepts besides the terminating null; a
      // longer one would be refused and the thread left with its inherited name.
      pthread_setname_np(pthread_self(), "pump-ipc-reader");
      pump_ipc_reader(std::move(recv), std::move(tx));
    }).detach();
  } catch (const std::system_error& e) {
    // std::thread reports a failed start by throwing; it is turned into an IoError here so that
    // callers have one way of seeing a failed connect.
    return io_fail(IoKind::Other, fmt::format("cannot start the brain IPC reader: {}", e.what()));
  }
  BrainClient c;
  c.pumped_ = std::make_unique<Pumped>(Pumped{std::move(send), std::move(rx), fd});
  c.read_deadline_ = read_deadline;
  c.stamp_ = stamp;
  return c;
}

IoResult<BrainClient> BrainClient::connect_bounded(std::string_view socket_name, uint64_t stamp,
                                                   Duration read_deadline) {
  auto c = connect(socket_name, stamp);
  // The deadline is applied by the waits that pass read_deadline_ on, not by the socket: a
  // read_event call still goes by its own argument.
  if (c) c->read_deadline_ = read_deadline;
  return c;
}

// Moving pumped_ leaves the source's pointer null, so the source's destructor does not shut down
// the connection that now belongs to the new client.
BrainClient::BrainClient(BrainClient&&) noexcept = default;

// Written out because the connection being replaced has to be shut down first, or its reader would
// stay blocked on it. The self-check keeps a client from ending its own connection. A new field
// has to be added to this list, or assignment leaves the old client's value in place.
BrainClient& BrainClient::operator=(BrainClient&& o) noexcept {
  if (this != &o) {
    shut_down_reader();
    attached_session_ = o.attached_session_;
    presence_seq_ = o.presence_seq_;
    direct_ = std::move(o.direct_);
    ahead_ = std::move(o.ahead_);
    pumped_ = std::move(o.pumped_);
    read_deadline_ = o.read_deadline_;
    stream_seqs_ = std::move(o.stream_seqs_);
    session_seqs_ = std::move(o.session_seqs_);
    stamp_ = o.stamp_;
    stamp_counter_ = o.stamp_counter_;
    next_output_seq_ = o.next_output_seq_;
    handed_ = std::move(o.handed_);
    handed_streams_ = std::move(o.handed_streams_);
    decode_output_ = o.decode_output_;
    raw_output_ = o.raw_output_;
    raw_output_seen_ = o.raw_output_seen_;
    lacks_dial_send_ = o.lacks_dial_send_;
    lacks_release_ = o.lacks_release_;
    raw_dial_ = o.raw_dial_;
    dial_sends_ = o.dial_sends_;
    widened_to_ = o.widened_to_;
  }
  return *this;
}

BrainClient::~BrainClient() { shut_down_reader(); }

// The reader holds the receive half until its pending read returns; ending the
// connection makes it return now instead of whenever the broker next writes.
void BrainClient::shut_down_reader() {
  // The shutdown comes before the reset because fd is a plain number: once the send half is
  // destroyed, it could be closed and given to something else in the process.
  if (pumped_ && pumped_->fd >= 0) ::shutdown(pumped_->fd, SHUT_RDWR);
  pumped_.reset();
}

// The connect functions set either pumped_ or direct_, so whenever pumped_ is null the socket to
// write to is in direct_.
IoResult<> BrainClient::send_request(std::string_view kind, Json payload) {
  auto env = frame::Envelope::make(kind, std::move(payload));
  if (pumped_) return codec::write_frame(pumped_->send, env);
  return codec::write_frame(*direct_, env);
}

// Reads through the read-ahead: what it holds first, then one read of what the socket
// has (waiting for it when there is nothing); a read of a whole buffer or more past what
// it holds goes straight into the caller's memory.
struct BrainClient::DirectReader {
  // Both are borrowed from the client for one frame. What a read takes in beyond that frame stays
  // in ahead, where the next frame's reader finds it.
  transport::LocalStream& stream;
  ReadAhead& ahead;
  IoResult<> read_exact(char* data, size_t len) {
    while (len > 0) {
      if (!ahead.empty()) {
        // With 10 bytes held and 100 wanted, 10 are copied here and the loop goes round for 90.
        // With 100 held and 10 wanted, from moves up by 10 and the other 90 wait.
        const size_t k = std::min(len, ahead.to - ahead.from);
        std::memcpy(data, ahead.buf.get() + ahead.from, k);
        ahead.from += k;
        data += k;
        len -= k;
        continue;
      }
      // Reached with the buffer empty, so nothing held is skipped. A shorter read goes through the
      // buffer, which lets one system call bring in a length, a head and perhaps the next frames.
      if (len >= ReadAhead::kSize) return stream.read_exact(data, len);
      // Made at the first buffered read, so a pumped client, which does not come here, has no such
      // buffer allocated by this reader.
      if (!ahead.buf) ahead.buf = std::make_unique<char[]>(ReadAhead::kSize);
      auto n = stream.read_some(ahead.buf.get(), ReadAhead::kSize);
      if (!n) return std::unexpected(n.error());
      // Zero bytes means the broker hung up. It is an error even between frames, because a caller
      // reading a frame is still owed bytes.
      if (*n == 0) return io_fail(IoKind::UnexpectedEof, "failed to fill whole buffer");
      ahead.from = 0;
      ahead.to = *n;
    }
    return {};
  }
};

IoResult<BrokerBody> BrainClient::read_direct_body(std::optional<Duration> deadline) {
  // With nothing read ahead, the socket's readiness is the next frame's arrival; once a
  // frame has begun the broker writes the rest of it at once.
  if (deadline && ahead_.empty()) {
    // Polling is skipped when bytes are held in ahead_: the next frame may be there entirely, and
    // then the socket need not become readable at all.
    pollfd p{direct_->fd(), POLLIN, 0};
    // poll takes a negative time-out as waiting for ever, so a deadline of -5 becomes 0, one
    // immediate look. One too long for an int is capped at the largest int.
    const auto ms = std::clamp<int64_t>(deadline->count(), 0, std::numeric_limits<int>::max());
    int n;
    do n = ::poll(&p, 1, static_cast<int>(ms));
    while (n < 0 && errno == EINTR);
    // Zero alone means time ran out. Readiness, a hang-up or a poll error goes on to the read,
    // whose result is what the caller sees.
    if (n == 0) return io_fail(IoKind::TimedOut, std::string(kDeadline));
  }
  DirectReader reader{*direct_, ahead_};
  return read_broker_body(reader);
}

// Goes past handed_ and the sequence checks, so an event taken this way does not advance the
// number expected next.
IoResult<frame::Envelope> BrainClient::read_envelope(std::optional<Duration> deadline) {
  auto body = read_body(deadline);
  if (!body) return std::unexpected(body.error());
  return codec::decode_body<frame::Envelope>(std::move(*body).whole());
}

IoResult<BrokerBody> BrainClient::read_body(std::optional<Duration> deadline, bool wakes) {
  if (!pumped_) return read_direct_body(deadline);
  // The deadline is fixed as a point in time once, so wake-ups skipped in the loop do not lengthen
  // the wait.
  const auto until = deadline ? std::optional(std::chrono::steady_clock::now() + *deadline) : std::nullopt;
  for (;;) {
    std::optional<IoResult<BrokerBody>> got;
    if (!until) {
      got = pumped_->rx.recv();
      if (!got) return io_fail(IoKind::UnexpectedEof, std::string(kReaderEnded));
    } else {
      auto item = pumped_->rx.recv_until(*until);
      if (auto* err = std::get_if<channel::RecvError>(&item)) {
        if (*err == channel::RecvError::TimedOut) return io_fail(IoKind::TimedOut, std::string(kDeadline));
        return io_fail(IoKind::UnexpectedEof, std::string(kReaderEnded));
      }
      got = std::move(std::get<0>(item));
    }
    // A wake-up is used up here, not kept, for callers waiting on a reply. Where wakes is set, as
    // from read_event, it comes out as an Interrupted error.
    if (!wakes && is_wake(*got)) continue;
    return std::move(*got);
  }
}

// A pumped client gives -1, since its socket is drained by the reader thread. For a direct one,
// readiness says nothing of events already held in ahead_ or handed_, so those have to be read out
// before polling.
int BrainClient::fd() const { return direct_ ? direct_->fd() : -1; }

IoResult<std::string> stream_send_frame(uint64_t stream_id, std::string_view bytes, bool finish) {
  const std::string body = msg::net_stream_send_body(stream_id, bytes, finish);
  // Checked before the length is narrowed to 32 bits, so the prefix below states the true size.
  if (body.size() > codec::MAX_FRAME_LEN) return io_fail(IoKind::InvalidData, codec::frame_too_large(body.size()));
  const auto n = static_cast<uint32_t>(body.size());
  // The length goes out as four bytes, highest first: a body of 258 bytes is announced as 0, 0, 1,
  // 2.
  std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
  frame += body;
  return frame;
}

// A direct client gives an empty sender, whose send answers InvalidInput. A pumped one gives a
// sender made from its send half, for writing apart from the client's own calls.
StreamSender BrainClient::stream_sender() {
  if (!pumped_) return {};
  return StreamSender(pumped_->send);
}

IoResult<> StreamSender::send(uint64_t stream_id, std::string_view bytes, bool finish) const {
  if (!mu_) return io_fail(IoKind::InvalidInput, "no connection to send on");
  const std::string body = msg::net_stream_send_body(stream_id, bytes, finish);
  // Taken after the body is built, to keep the lock short, and held for the whole write, so that
  // frames from senders sharing this mutex do not mix on the socket.
  std::lock_guard lock(*mu_);
  return codec::write_body(half_, body);
}

// For a direct client the returned function is empty and must be tested before it is called, since
// calling an empty std::function throws.
std::function<void()> BrainClient::waker() {
  if (!pumped_) return {};
  // The wake-up shares the reader's queue: one wait covers both.
  return [tx = pumped_->rx.side_sender()] {
    (void)tx.send(IoResult<BrokerBody>(std::unexpected(IoError{IoKind::Interrupted, std::string(kWoken)})));
  };
}

IoResult<Event> BrainClient::read_event(std::optional<Duration> deadline) {
  // Handed-back events come out first, without a wait and whatever the deadline, because they
  // arrived before anything still on the wire.
  if (!handed_.empty()) {
    Event ev = std::move(handed_.front());
    handed_.pop_front();
    return ev;
  }
  return read_wire_event(deadline, true);
}

// True means deliver, false means skip as already seen. While session_seqs_ is empty, one strict
// count serves the whole connection; the first entry switches every session to its own count,
// where jumps forward are allowed.
IoResult<bool> BrainClient::check_output(uint64_t session_id, uint64_t seq) {
  if (session_seqs_.empty()) {
    uint64_t want = next_output_seq_;
    auto c = strict_check(next_output_seq_, seq);
    if (c == SeqCheck::Stale) return false;
    if (c == SeqCheck::Gap) return io_fail(IoKind::InvalidData, fmt::format("output gap: got seq {} want {}", seq, want));
    return true;
  }
  // A session not seen before starts at its first number: seq 40 is delivered and 41 stored. A
  // jump to 45 is then delivered and stores 46, after which a late 44 is dropped.
  auto [it, fresh] = session_seqs_.try_emplace(session_id, seq);
  if (seq < it->second) return false;
  it->second = seq + 1;
  return true;
}

// Takes the next event off the wire, whatever handed_ holds. Stale events are skipped inside the
// loop, so a return is a fresh event or an error, and each further read gets the deadline anew.
IoResult<Event> BrainClient::read_wire_event(std::optional<Duration> deadline, bool wakes) {
  for (;;) {
    IoResult<frame::Envelope> env;
    {
      auto read = read_body(deadline, wakes);
      if (!read) return std::unexpected(read.error());
      // A raw frame's head is apart from its bytes: they become the event's data as read.
      const std::string_view head = read->split ? std::string_view(read->head.data(), read->head.size()) : "";
      if (auto raw = msg::read_raw_frame_body(head)) {
        // A stream without an entry starts at the number that arrives, so its first event is
        // accepted. One that was subscribed keeps the expected number set there, and a jump past
        // it is a gap.
        auto [it, fresh] = stream_seqs_.try_emplace(raw->stream_id, raw->seq);
        uint64_t want = it->second;
        auto c = strict_check(it->second, raw->seq);
        if (c == SeqCheck::Stale) continue;
        if (c == SeqCheck::Gap)
          return io_fail(IoKind::InvalidData,
                         fmt::format("stream {} gap: got seq {} want {}", raw->stream_id, raw->seq, want));
        msg::NetStreamData d{raw->stream_id, raw->seq, {}};
        return Event{std::move(d), std::move(read->bytes)};
      }
      if (auto raw = msg::read_raw_output_body(head)) {
        // Set before the sequence check, so even a stale raw frame shows that the broker sends
        // output this way.
        raw_output_seen_ = true;
        msg::OutputEvent o{raw->session_id, raw->seq, {}};
        if (auto c = check_output(o.session_id, o.seq); !c) return std::unexpected(c.error());
        else if (!*c) continue;
        if (!decode_output_) {
          // A caller that left decoding off expects base64 in the record, so raw output is encoded
          // to look the same as output that came as JSON.
          o.data_b64 = base64::encode(read->bytes);
          return Event{std::move(o), {}};
        }
        return Event{std::move(o), std::move(read->bytes)};
      }
      env = codec::decode_body<frame::Envelope>(std::move(*read).whole());
    }
    if (!env) return std::unexpected(env.error());
    if (env->kind == "output") {
      auto ev = rec::from_json<msg::OutputEvent>(env->payload);
      if (!ev) return io_fail(IoKind::InvalidData, std::move(ev.error()));
      // The sequence is checked before the base64 is decoded, so a stale event costs no decoding.
      if (auto c = check_output(ev->session_id, ev->seq); !c) return std::unexpected(c.error());
      else if (!*c) continue;
      if (!decode_output_) return Event{std::move(*ev), {}};
      auto bytes = base64::decode(ev->data_b64);
      if (!bytes) return io_fail(IoKind::InvalidData, std::move(bytes.error()));
      return Event{std::move(*ev), std::move(*bytes)};
    }
    if (env->kind == "net-stream-data") {
      auto ev = rec::from_json<msg::NetStreamData>(env->payload);
      if (!ev) return io_fail(IoKind::InvalidData, std::move(ev.error()));
      auto [it, fresh] = stream_seqs_.try_emplace(ev->stream_id, ev->seq);
      uint64_t want = it->second;
      auto c = strict_check(it->second, ev->seq);
      if (c == SeqCheck::Stale) continue;
      if (c == SeqCheck::Gap)
        return io_fail(IoKind::InvalidData,
                       fmt::format("stream {} gap: got seq {} want {}", ev->stream_id, ev->seq, want));
      auto bytes = base64::decode(ev->data_b64);
      if (!bytes) return io_fail(IoKind::InvalidData, std::move(bytes.error()));
      return Event{std::move(*ev), std::move(*bytes)};
    }
    if (env->kind == "net-presence-event") {
      auto ev = rec::from_json<msg::NetPresenceEvent>(env->payload);
      if (!ev) return io_fail(IoKind::InvalidData, std::move(ev.error()));
      // The first presence event sets the starting point: if it is 12, it is accepted and 13 is
      // wanted next. From then on a missing number is an error, as for streams.
      if (!presence_seq_) presence_seq_ = ev->seq;
      uint64_t want = *presence_seq_;
      auto c = strict_check(*presence_seq_, ev->seq);
      if (c == SeqCheck::Stale) continue;
      if (c == SeqCheck::Gap)
        return io_fail(IoKind::InvalidData, fmt::format("presence gap: got seq {} want {}", ev->seq, want));
      return Event{std::move(*ev), {}};
    }
    // The remaining kinds have no sequence check here. Some answers are then looked for as typed
    // records, others as a bare Envelope matched by its kind.
    auto ev = msg::decode_event(std::move(*env));
    if (!ev) return io_fail(IoKind::InvalidData, std::move(ev.error()));
    return Event{std::move(*ev), {}};
  }
}

// Set by spawn and the attaching subscribe calls; until then input and resize fail with NotFound
// before anything is written.
IoResult<uint64_t> BrainClient::active_session() const {
  if (!attached_session_) return io_fail(IoKind::NotFound, "no active session");
  return *attached_session_;
}

// True means the event answered this client's own question and is used up. It acts only in the
// Asked state, so a later event of the same form goes to the caller as usual.
bool BrainClient::took_raw_dial_answer(const Event& ev) {
  if (raw_dial_ != RawDial::Asked) return false;
  if (const auto* env = ev.as<frame::Envelope>(); env && env->kind == msg::kDialSendRawReady) {
    raw_dial_ = RawDial::Yes;
    return true;
  }
  // A broker without the command answers with an error, recognised by its exact text, command name
  // included. Other errors are left for the caller to report.
  if (const auto* err = ev.as<msg::ErrorEvent>();
      err && err->message == msg::unknown_command(rec::debug_quote("net-dial-send-raw"))) {
    raw_dial_ = RawDial::No;
    return true;
  }
  return false;
}

// Sends one request and reads until a record of type R that accept approves. Other events on the
// way are dropped, any unclaimed ErrorEvent ends the wait as this request's failure, and the
// deadline, if used, applies to each read and not to the whole wait.
template <class R, class Pred>
IoResult<R> BrainClient::await(std::string_view kind, Json payload, bool with_deadline, Pred accept) {
  if (auto r = send_request(kind, std::move(payload)); !r) return std::unexpected(r.error());
  for (;;) {
    // What was handed back stays for the reads after the reply.
    auto ev = read_wire_event(with_deadline ? read_deadline_ : std::nullopt);
    if (!ev) return std::unexpected(ev.error());
    if (const R* reply = ev->as<R>(); reply && accept(*reply)) return *reply;
    // The answer to an ask for raw dial-sends made ahead is this client's, not the reply's.
    if (took_raw_dial_answer(*ev)) continue;
    if (const auto* err = ev->as<msg::ErrorEvent>()) return io_fail(IoKind::Other, err->message);
  }
}

namespace {
constexpr auto any = [](const auto&) { return true; };
}  // namespace

IoResult<msg::NetStatusReply> BrainClient::net_status() {
  return await<msg::NetStatusReply>("net-status", nullptr, false, any);
}

IoResult<msg::PairJoinReply> BrainClient::pair_join(const msg::PairJoinReq& req) {
  return await<msg::PairJoinReply>("pair-join", rec::to_json(req), false, any);
}

IoResult<std::pair<msg::NetStatusReply, std::vector<msg::NetConnInfo>>> BrainClient::net_connections() {
  auto st = net_status();
  if (!st) return std::unexpected(st.error());
  // Copied out first, because the whole status, conns included, is moved into the pair next. A
  // status without conns gives an empty list, not an error.
  auto conns = st->conns.value_or(std::vector<msg::NetConnInfo>{});
  return std::pair{std::move(*st), std::move(conns)};
}

IoResult<std::vector<msg::NetStreamInfo>> BrainClient::net_streams() {
  auto r = await<msg::NetStreamsReply>("net-streams", nullptr, false, any);
  if (!r) return std::unexpected(r.error());
  return std::move(r->streams);
}

IoResult<std::vector<msg::SessionInfo>> BrainClient::sessions() {
  auto r = await<msg::SessionsReply>("sessions", nullptr, false, any);
  if (!r) return std::unexpected(r.error());
  return std::move(r->sessions);
}

IoResult<msg::Spawned> BrainClient::spawn(const msg::SpawnReq& req) {
  auto r = await<msg::Spawned>("spawn", rec::to_json(req), false, any);
  // The new session becomes the target of send_input and resize at once, with no subscribe needed;
  // a failed spawn leaves the earlier target.
  if (r) attached_session_ = r->session_id;
  return r;
}

IoResult<msg::NetDialed> BrainClient::net_dial(Json addr, std::optional<uint64_t> op_id) {
  return await<msg::NetDialed>("net-dial", rec::to_json(msg::NetDialReq{std::move(addr), op_id}), true, any);
}

IoResult<msg::NetDialed> BrainClient::net_dial_after(Json addr, std::optional<uint64_t> unanswered) {
  msg::NetDialReq req{std::move(addr), std::nullopt};
  req.unanswered = unanswered;
  return await<msg::NetDialed>("net-dial", rec::to_json(req), true, any);
}

IoResult<msg::NetDialed> BrainClient::net_dial_held(Json addr) {
  msg::NetDialReq req{std::move(addr), std::nullopt};
  req.held = true;
  return await<msg::NetDialed>("net-dial", rec::to_json(req), true, any);
}

IoResult<msg::NetDialed> BrainClient::net_dial_loopback() {
  return await<msg::NetDialed>("net-dial-loopback", nullptr, true, any);
}

IoResult<msg::NetStreamOpened> BrainClient::net_stream_open(uint64_t conn_id, std::optional<uint64_t> op_id,
                                                             bool abandon_if_dropped) {
  return await<msg::NetStreamOpened>("net-stream-open",
                                     rec::to_json(msg::NetStreamOpenReq{conn_id, op_id, abandon_if_dropped}), true, any);
}

IoResult<msg::NetDialSent> BrainClient::net_dial_send(const Json& addr, std::string_view bytes, bool held,
                                                      std::optional<uint64_t> unanswered,
                                                      std::optional<uint64_t> send_by_ms, bool release_at_end,
                                                      bool hold_sent) {
  // The broker writes the record before its answer: the peer's first reply may come
  // first. Stream events are kept for the reads after the answer.
  std::vector<Event> early;
  // A long body waits for the answer, since its base64 would cost more than the round
  // trip. A short one goes as JSON now, with the ask ahead of it on a connection that
  // sends a second time: the answer comes before this send's, and later sends go raw.
  const bool long_body = bytes.size() >= kRawDialSendFrom;
  // The first short send asks nothing, which spares a client that sends once the extra request. A
  // long body, or a second send of any size, puts the question first.
  if (raw_dial_ == RawDial::Unknown && (long_body || dial_sends_ > 0))
    if (auto r = ask_raw_dial_send(); !r) return std::unexpected(r.error());
  // Counted before the outcome is known, so a send that fails later still makes the next one ask.
  ++dial_sends_;
  // Ends when took_raw_dial_answer changes raw_dial_ to Yes or No. Stream events met meanwhile
  // belong to earlier sends or subscriptions and are kept in order.
  while (raw_dial_ == RawDial::Asked && long_body) {
    auto ev = read_wire_event(read_deadline_);
    if (!ev) return std::unexpected(ev.error());
    if (took_raw_dial_answer(*ev)) continue;
    if (ev->as<msg::NetStreamData>() || ev->as<msg::NetStreamEof>()) early.push_back(std::move(*ev));
  }
  // The answer as raw frames: read back as the same events, with nothing to decode.
  // Its address is given to the writer apart: a sender's address is not copied per message.
  msg::NetDialSendReq req{nullptr, {}, held, unanswered, send_by_ms, release_at_end, true, hold_sent};
  if (raw_dial_ == RawDial::Yes) {
    auto request = msg::dial_send_request_text(addr, req);
    if (!request) return io_fail(IoKind::InvalidData, request.error());
    // Added up before the first byte is written, so a message over the limit is refused with the
    // connection still between frames. The four length bytes are not part of it.
    const size_t body = msg::kRawFrameHeader + request->size() + bytes.size();
    if (body > codec::MAX_FRAME_LEN) return io_fail(IoKind::InvalidData, codec::frame_too_large(body));
    // The frame's head, the request and the bytes from where they are, gathered by the kernel.
    const std::string frame_head =
        msg::raw_frame_head(msg::kRawDialSendMark, request->size(), 0, request->size() + bytes.size());
    // A long frame goes out in one write, not in turns with the broker's reads.
    if (body >= kWideSendFrom && body > widened_to_) {
      // The extra 4 covers the length prefix. Since widened_to_ keeps the largest body so far, a
      // shorter one that follows changes nothing, and a longer one widens the buffer again.
      local_socket::widen_send_buffer(pumped_ ? pumped_->send.fd() : direct_->fd(), 4 + body);
      widened_to_ = body;
    }
    auto r = pumped_ ? pumped_->send.write_parts(frame_head, *request, bytes)
                     : direct_->write_parts(frame_head, *request, bytes);
    if (!r) return std::unexpected(r.error());
  } else {
    req.addr = addr;
    // Three bytes become four characters, so the JSON form is about a third larger than the bytes;
    // raw frames avoid that.
    req.data_b64 = base64::encode(bytes);
    if (auto r = send_request("net-dial-send", rec::to_json(req)); !r) return std::unexpected(r.error());
  }
  for (;;) {
    auto ev = read_wire_event(read_deadline_);
    if (!ev) return std::unexpected(ev.error());
    if (const auto* sent = ev->as<msg::NetDialSent>()) {
      // Leaves an existing entry alone. If the peer's seq 0 came before this answer, the stream
      // already expects 1, and putting back 0 would make the next event a gap.
      stream_seqs_.try_emplace(sent->stream_id, 0);
      // Pushing to the front from the last to the first keeps the order: early events A, B go in
      // as B, then A, and are read as A, B. On a failure they are dropped with the call.
      for (auto it = early.rbegin(); it != early.rend(); ++it) handed_.push_front(std::move(*it));
      return *sent;
    }
    if (took_raw_dial_answer(*ev)) continue;
    if (const auto* err = ev->as<msg::ErrorEvent>()) {
      // Remembers that this broker does not know the command at all, as distinct from a dial that
      // was tried and failed; the call still returns the error.
      if (err->message == msg::unknown_command(rec::debug_quote("net-dial-send"))) lacks_dial_send_ = true;
      return io_fail(IoKind::Other, err->message);
    }
    if (ev->as<msg::NetStreamData>() || ev->as<msg::NetStreamEof>()) early.push_back(std::move(*ev));
  }
}

IoResult<> BrainClient::ask_raw_dial_send() {
  if (raw_dial_ != RawDial::Unknown) return {};
  if (auto r = send_request("net-dial-send-raw", Json::object()); !r) return std::unexpected(r.error());
  // Set after the write succeeded, so a failed ask may be repeated. The answer is not awaited
  // here: await and net_dial_send pick it up while reading for their own.
  raw_dial_ = RawDial::Asked;
  return {};
}

// Without op_id nothing is awaited, and the empty optional means the bytes were written to the
// broker. With one, the call waits for the matching NetSent.
IoResult<std::optional<msg::NetSent>> BrainClient::net_stream_send(uint64_t stream_id, std::string_view bytes,
                                                                   std::optional<uint64_t> op_id, bool finish) {
  if (!op_id) {
    // The request's body written at once from the bytes: a stream's bulk goes this way.
    const std::string body = msg::net_stream_send_body(stream_id, bytes, finish);
    auto r = pumped_ ? codec::write_body(pumped_->send, body) : codec::write_body(*direct_, body);
    if (!r) return std::unexpected(r.error());
    return std::optional<msg::NetSent>();
  }
  msg::NetStreamSendReq req;
  req.stream_id = stream_id;
  req.data_b64 = base64::encode(bytes);
  req.op_id = op_id;
  req.finish = finish;
  // Matching on op_id passes over a NetSent for another send, which would otherwise be taken as
  // the answer to this one.
  auto r = await<msg::NetSent>("net-stream-send", rec::to_json(req), true,
                               [&](const msg::NetSent& s) { return s.op_id == *op_id; });
  if (!r) return std::unexpected(r.error());
  return std::optional<msg::NetSent>(std::move(*r));
}

// Writes the two pieces as one raw send and waits for no answer; the size check counts the raw
// head with both pieces, before anything is written.
IoResult<> BrainClient::net_stream_send_raw(uint64_t stream_id, std::string_view head, std::string_view bytes,
                                            bool finish) {
  if (msg::kRawFrameHeader + head.size() + bytes.size() > codec::MAX_FRAME_LEN)
    return io_fail(IoKind::InvalidData, codec::frame_too_large(msg::kRawFrameHeader + head.size() + bytes.size()));
  // The frame's head, then the record's head and bytes from where they are: gathered by
  // the kernel, not joined into one string first.
  const std::string frame_head =
      msg::raw_frame_head(msg::kRawSendMark, stream_id, finish ? 1 : 0, head.size() + bytes.size());
  return pumped_ ? pumped_->send.write_parts(frame_head, head, bytes) : direct_->write_parts(frame_head, head, bytes);
}

IoResult<> BrainClient::subscribe(uint64_t session_id, uint64_t from_seq, msg::AttachIntent intent,
                                  std::optional<std::string> by) {
  // Updates the count only where per-session counting is already on. Adding the first entry here
  // would turn off the strict gap check for callers that rely on next_output_seq_.
  if (!session_seqs_.empty()) session_seqs_[session_id] = from_seq;
  Json req = rec::to_json(msg::SubscribeReq{session_id, from_seq, intent, std::move(by)});
  if (raw_output_) req[std::string(msg::kRawSubscribeMember)] = true;
  return send_request("subscribe", std::move(req));
}

// Neither output count is touched here, unlike in the other subscribe calls. The flags go into the
// request when true and are left out when false.
IoResult<> BrainClient::subscribe_into_stream(uint64_t session_id, uint64_t from_seq, msg::AttachIntent intent,
                                              std::optional<std::string> by, uint64_t stream_id, bool rejoin,
                                              bool base64, bool ring) {
  attached_session_ = session_id;
  Json req = rec::to_json(msg::SubscribeReq{session_id, from_seq, intent, std::move(by)});
  req[std::string(msg::kRawSubscribeMember)] = true;
  req[std::string(msg::kIntoStreamMember)] = stream_id;
  if (rejoin) req[std::string(msg::kRejoinMember)] = true;
  if (base64) req[std::string(msg::kBase64Member)] = true;
  if (ring) req[std::string(msg::kRingMember)] = true;
  return send_request("subscribe", std::move(req));
}

IoResult<> BrainClient::subscribe_live(uint64_t session_id, std::optional<std::string> by) {
  attached_session_ = session_id;
  // The largest number is sent as the starting point. With per-session counting on, subscribe also
  // stores it as the expected number.
  auto r = subscribe(session_id, std::numeric_limits<uint64_t>::max(), msg::AttachIntent::Viewer, std::move(by));
  if (r) {
    // Has to follow subscribe: with the largest number left as expected, every live event would
    // count as stale. From 0, the first one is accepted whatever its number and sets the count.
    session_seqs_[session_id] = 0;
    next_output_seq_ = 0;
  }
  return r;
}

IoResult<> BrainClient::subscribe_from(uint64_t session_id, uint64_t from_seq, std::optional<std::string> by) {
  attached_session_ = session_id;
  next_output_seq_ = from_seq;
  auto r = subscribe(session_id, from_seq, msg::AttachIntent::Viewer, std::move(by));
  // The entry turns on per-session counting, so after this call output may jump forward without an
  // error while older numbers are still dropped.
  if (r) session_seqs_[session_id] = from_seq;
  return r;
}

// Adds no session entry itself, so on a client without any the output has to run on from from_seq
// without a gap: after 7 is asked for, 8 arriving first is an error.
IoResult<> BrainClient::subscribe_control(uint64_t session_id, uint64_t from_seq) {
  attached_session_ = session_id;
  next_output_seq_ = from_seq;
  return subscribe(session_id, from_seq, msg::AttachIntent::Control, std::nullopt);
}

IoResult<> BrainClient::subscribe_intent(uint64_t session_id, uint64_t from_seq, msg::AttachIntent intent,
                                         std::optional<std::string> by) {
  attached_session_ = session_id;
  next_output_seq_ = from_seq;
  return subscribe(session_id, from_seq, intent, std::move(by));
}

// Leaves attached_session_ and the session's count as they are, so send_input and resize still
// address the same session.
IoResult<> BrainClient::unsubscribe(uint64_t session_id) {
  return send_request("unsubscribe", rec::to_json(msg::UnsubscribeReq{session_id}));
}

// Even with ack set nothing is awaited here; a success means the request was written, and whatever
// the broker answers is met by a later read.
IoResult<> BrainClient::send_input(std::optional<uint64_t> op_id, std::string_view bytes, bool ack) {
  auto session = active_session();
  if (!session) return std::unexpected(session.error());
  return send_request("input", rec::to_json(msg::InputReq{*session, base64::encode(bytes), op_id, ack}));
}

IoResult<> BrainClient::resize(uint16_t rows, uint16_t cols) {
  auto session = active_session();
  if (!session) return std::unexpected(session.error());
  return send_request("resize", rec::to_json(msg::ResizeReq{*session, rows, cols}));
}

IoResult<> BrainClient::send_file(uint64_t stream_id, int fd, std::string_view xfer_id, uint64_t offset,
                                  uint64_t length, uint64_t op_id) {
  return request_with_fd(
      "net-stream-send-file", rec::to_json(msg::NetStreamSendFileReq{stream_id, std::string(xfer_id), offset, length, op_id}),
      fd);
}

IoResult<> BrainClient::recv_file(const msg::NetStreamRecvFileReq& req, int fd) {
  return request_with_fd("net-stream-recv-file", rec::to_json(req), fd);
}

IoResult<> BrainClient::request_with_fd(std::string_view kind, Json payload, int fd) {
  // Passing a descriptor needs the whole socket in direct_; a pumped client has split its own, so
  // the request is refused before anything is written.
  if (pumped_) return io_fail(IoKind::InvalidInput, "a pumped client cannot hand over a file");
  auto env = frame::Envelope::make(kind, std::move(payload));
  auto body = json_compact(rec::to_json(env));
  if (!body) return io_fail(IoKind::InvalidData, body.error());
  const uint32_t n = static_cast<uint32_t>(body->size());
  // The frame is put together by hand, length first with the highest byte leading, so that the
  // descriptor goes out in the same write as the request it belongs to.
  std::string wire{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
  wire += *body;
  return direct_->write_with_fd(wire, fd);
}

IoResult<> BrainClient::subscribe_stream(uint64_t stream_id, uint64_t from_seq, bool raw) {
  // Handed-back events were already counted: after 0 and 1 the stream expects 2. Putting that back
  // to 0 would make a following 2 a gap, while keeping it makes a replayed 0 and 1 stale. Any
  // other starting point, or a stream with nothing handed back, sets the count afresh.
  if (!(from_seq == 0 && handed_streams_.erase(stream_id))) stream_seqs_[stream_id] = from_seq;
  Json req = rec::to_json(msg::NetStreamSubscribeReq{stream_id, from_seq});
  if (raw) req[std::string(msg::kRawSubscribeMember)] = true;
  return send_request("net-stream-subscribe", std::move(req));
}

IoResult<> BrainClient::release_stream(uint64_t stream_id) {
  // Once the broker has shown that it lacks the command, the same error is given without a round
  // trip and before any local state of the stream is touched.
  if (lacks_release_) return io_fail(IoKind::Other, msg::unknown_command(rec::debug_quote("net-stream-release")));
  if (auto r = send_request("net-stream-release", rec::to_json(msg::NetStreamReleaseReq{stream_id})); !r)
    return std::unexpected(r.error());
  // Nothing of the stream is read after this: what was handed back of it goes too.
  std::erase_if(handed_, [&](const Event& e) {
    if (const auto* d = e.as<msg::NetStreamData>()) return d->stream_id == stream_id;
    if (const auto* f = e.as<msg::NetStreamEof>()) return f->stream_id == stream_id;
    return false;
  });
  handed_streams_.erase(stream_id);
  // The stream's last events may still arrive during this wait and are read past, so handed_ was
  // cleared first and the count is kept until the answer.
  auto answer = await_stream_answer(msg::kStreamReleased, stream_id);
  if (!answer) {
    if (answer.error().message == msg::unknown_command(rec::debug_quote("net-stream-release"))) lacks_release_ = true;
    return std::unexpected(answer.error());
  }
  // Erased after the answer, because an event read during the wait would put the entry back. A
  // failed release keeps it.
  stream_seqs_.erase(stream_id);
  return {};
}

// Lists the streams that have an expected number, set by a subscribe, a dial-send or the first
// data seen. A successful release_stream or forget_stream takes a stream off.
std::vector<uint64_t> BrainClient::streams_read() const {
  std::vector<uint64_t> out;
  for (const auto& [id, _] : stream_seqs_) out.push_back(id);
  return out;
}

// Waits for an Envelope of the given kind whose stream_id matches and returns its payload. An
// answer for another stream is passed over, but an ErrorEvent ends the wait, since it is not
// matched to a stream.
IoResult<Json> BrainClient::await_stream_answer(std::string_view kind, uint64_t stream_id) {
  for (;;) {
    auto ev = read_wire_event(read_deadline_);
    if (!ev) return std::unexpected(ev.error());
    if (auto* env = ev->as<frame::Envelope>(); env && env->kind == kind) {
      auto id = env->payload.find("stream_id");
      if (id != env->payload.end() && *id == Json(stream_id)) return std::move(env->payload);
    } else if (const auto* err = ev->as<msg::ErrorEvent>()) {
      return io_fail(IoKind::Other, err->message);
    }
    // The stream's own events that came before the answer are read past.
  }
}

// Local state stays as it is: the expected number and any handed-back events remain until
// forget_stream drops them.
IoResult<> BrainClient::abandon_stream(uint64_t stream_id) {
  if (auto r = send_request("net-stream-abandon", rec::to_json(msg::NetStreamAbandonReq{stream_id})); !r)
    return std::unexpected(r.error());
  auto answer = await_stream_answer(msg::kStreamAbandoned, stream_id);
  if (!answer) return std::unexpected(answer.error());
  return {};
}

namespace {

// A negative duration is sent as 0; converted directly, -1 would become 18446744073709551615
// milliseconds.
uint64_t ms_of(Duration d) { return uint64_t(std::max<int64_t>(d.count(), 0)); }

}  // namespace

template <class Answer>
IoResult<Answer> BrainClient::ask_stream(std::string_view req_kind, Json req, std::string_view answer_kind,
                                         uint64_t stream_id) {
  if (auto r = send_request(req_kind, std::move(req)); !r) return std::unexpected(r.error());
  auto answer = await_stream_answer(answer_kind, stream_id);
  if (!answer) return std::unexpected(answer.error());
  auto got = rec::from_json<Answer>(*answer);
  // The answer's kind is put in front of the decoder's message, since several requests share this
  // path and the message alone would not tell which failed.
  if (!got) return io_fail(IoKind::InvalidData, fmt::format("bad {}: {}", answer_kind, got.error()));
  return std::move(*got);
}

IoResult<bool> BrainClient::withdraw_stream(uint64_t stream_id, Duration waited) {
  auto got = ask_stream<msg::NetStreamWithdrawn>(
      "net-stream-withdraw", rec::to_json(msg::NetStreamWithdrawReq{stream_id, ms_of(waited)}), msg::kStreamWithdrawn,
      stream_id);
  if (!got) return std::unexpected(got.error());
  // False is an answer, not a failure: the broker replied that the stream was not withdrawn.
  // Errors come back through the IoResult.
  return got->withdrawn;
}

// The wait travels in the request. The reads here are still bounded by read_deadline_, when one is
// set, however long the wait asked for.
IoResult<msg::NetStreamProbed> BrainClient::probe_stream(uint64_t stream_id, Duration wait) {
  return ask_stream<msg::NetStreamProbed>("net-stream-probe", rec::to_json(msg::NetStreamProbeReq{stream_id, ms_of(wait)}),
                                          msg::kStreamProbed, stream_id);
}

// Purely local, with nothing sent. If an event of the stream still arrives later, read_wire_event
// starts a new count at its number instead of reporting a gap.
void BrainClient::forget_stream(uint64_t stream_id) {
  std::erase_if(handed_, [&](const Event& e) {
    if (const auto* d = e.as<msg::NetStreamData>()) return d->stream_id == stream_id;
    if (const auto* f = e.as<msg::NetStreamEof>()) return f->stream_id == stream_id;
    return false;
  });
  handed_streams_.erase(stream_id);
  stream_seqs_.erase(stream_id);
}

void BrainClient::hand_back(uint64_t stream_id, std::vector<Event> events) {
  // Inserted from the last to the first, so the events keep their order and stand ahead of those
  // already waiting in handed_.
  for (auto it = events.rbegin(); it != events.rend(); ++it) handed_.push_front(std::move(*it));
  // Marks the stream's count as already past these events, which subscribe_stream needs to know
  // when it starts from 0.
  handed_streams_.insert(stream_id);
}

// Uses a connection of its own, so the descriptor and the time limit do not touch any BrainClient.
// The returned Fd belongs to the caller; the connection closes on return.
IoResult<Fd> fetch_session_ring(std::string_view socket_name, uint64_t session_id, std::chrono::milliseconds bound) {
  auto stream = transport::connect_brain(socket_name);
  if (!stream) return std::unexpected(stream.error());
  // A bound of 2500 ms becomes 2 s and 500000 µs. The kernel applies it to each receive, not to
  // the whole exchange, and takes zero as no limit.
  const timeval wait{time_t(bound.count() / 1000), suseconds_t(bound.count() % 1000 * 1000)};
  (void)::setsockopt(stream->fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  auto [recv, send] = std::move(*stream).split();
  if (auto w = codec::write_frame(send, frame::Envelope::make("session-ring", rec::to_json(msg::SessionRingReq{session_id})));
      !w)
    return std::unexpected(w.error());
  for (;;) {
    auto env = codec::read_frame<frame::Envelope>(recv);
    if (!env) return std::unexpected(env.error());
    // A descriptor belongs to the frame it came with: any other frame's is let go.
    std::optional<Fd> fd = recv.take_passed_fd();
    // Done for every frame before its kind is looked at, so that a descriptor sent with an earlier
    // frame cannot be taken for the one belonging to the reply.
    recv.drop_passed_fds();
    if (env->kind == "error") {
      auto e = rec::from_json<msg::ErrorEvent>(env->payload);
      return io_fail(IoKind::Other, e ? e->message : std::string("session-ring refused"));
    }
    if (env->kind != msg::kSessionRingReply) continue;
    auto reply = rec::from_json<msg::SessionRingReply>(env->payload);
    // A reply counts when it decodes, names the session asked for and brought a descriptor; if one
    // of these is missing the call fails instead of reading on.
    if (!reply || reply->session_id != session_id || !fd)
      return io_fail(IoKind::InvalidData, "session-ring-reply without its ring");
    return std::move(*fd);
  }
}

IoResult<BrainClient> connect_broker_retrying(std::string_view socket_name) {
  using namespace std::chrono_literals;
  // Allows for a broker that is just starting: attempts 10 ms apart for about 300 ms, with at
  // least one made in any case. A connect that blocks can run past that limit, since the time is
  // looked at between attempts.
  auto until = std::chrono::steady_clock::now() + 300ms;
  for (;;) {
    auto c = BrainClient::connect(socket_name, now_stamp());
    // Past the limit the last attempt's own error is returned, so the caller sees why connecting
    // failed. Each attempt carries a fresh stamp.
    if (c || std::chrono::steady_clock::now() >= until) return c;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace qiv::brain
