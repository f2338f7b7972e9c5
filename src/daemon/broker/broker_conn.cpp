#include "daemon/broker/broker_conn.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "daemon/broker/stream_inbox.h"
#include "daemon/local/codec.h"
#include "platform/base64.h"
#include "platform/json.h"
#include "platform/json_append.h"
#include "platform/record.h"

namespace qiv::broker {

namespace {

// The envelope's compact body, byte for byte json_compact(rec::to_json(env)), appended
// to `out` with the payload (a 1 MiB base64 chunk, say) written straight into it: no
// copy of the payload's tree, no text of its own to copy again.
bool append_envelope_body(std::string& out, const frame::Envelope& env) {
  out += "{\"protocol_version\":";
  out += std::to_string(env.protocol_version);
  out += ",\"kind\":";
  if (!json_append_compact(out, Json(env.kind))) return false;
  out += ",\"payload\":";
  if (!json_append_compact(out, env.payload)) return false;
  out += '}';
  return true;
}

[[noreturn]] void broken(std::string_view what) {
  std::fprintf(stderr, "%.*s serializes\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

// Fills in the big-endian length prefix of the frame built behind four placeholder
// bytes at `start`: the bytes after them, to the end of `out`.
void put_length(std::string& out, size_t start) {
  const size_t n = out.size() - start - 4;
  out[start] = static_cast<char>(n >> 24);
  out[start + 1] = static_cast<char>(n >> 16);
  out[start + 2] = static_cast<char>(n >> 8);
  out[start + 3] = static_cast<char>(n);
}

// The frame built behind four placeholder bytes, its length filled in.
Frame finish_frame(std::string wire, std::string_view what) {
  if (wire.size() - 4 > codec::MAX_FRAME_LEN) broken(what);
  put_length(wire, 0);
  return Frame{std::make_shared<const std::string>(std::move(wire))};
}

}  // namespace

Frame encode_frame(const frame::Envelope& env, std::string_view what) {
  // Header and body in one buffer: the header is filled in once the body's length is known.
  std::string wire(4, '\0');
  if (!append_envelope_body(wire, env)) broken(what);
  return finish_frame(std::move(wire), what);
}

namespace {

// The frame of an event whose payload is two numbers and the data's base64, written
// from the raw bytes: base64 needs no JSON escaping, so the text between the quotes is
// the encoding itself.
Frame encode_data_frame(std::string_view kind, std::string_view id_name, uint64_t id, uint64_t seq,
                        std::string_view bytes, std::string_view what) {
  std::string wire(4, '\0');
  wire.reserve(4 + 112 + base64::encoded_size(bytes.size()));
  wire += "{\"protocol_version\":";
  wire += std::to_string(frame::PROTOCOL_VERSION);
  wire += ",\"kind\":\"";
  wire += kind;
  wire += "\",\"payload\":{\"";
  wire += id_name;
  wire += "\":";
  wire += std::to_string(id);
  wire += ",\"seq\":";
  wire += std::to_string(seq);
  wire += ",\"data_b64\":\"";
  base64::encode_append(wire, bytes);
  wire += "\"}}";
  return finish_frame(std::move(wire), what);
}

}  // namespace

Frame encode_output_frame(uint64_t session_id, uint64_t seq, std::string_view bytes) {
  return encode_data_frame("output", "session_id", session_id, seq, bytes, "OutputEvent");
}

Frame encode_stream_data_frame(uint64_t stream_id, uint64_t seq, std::string_view bytes) {
  return encode_data_frame("net-stream-data", "stream_id", stream_id, seq, bytes, "NetStreamData");
}

namespace {
// Appends `v` in decimal.
void append_u64(std::string& out, uint64_t v) {
  char buf[20];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // twenty digits hold any uint64_t
  out.append(buf, end);
}

// Room for a small frame's fixed text and its numbers: no growth while it is written.
constexpr size_t kSmallFrameRoom = 160;

// A small frame's start: its length prefix (filled in by end_small_frame), the envelope
// and the payload's two numbered fields. `kind` and the names need no JSON escaping.
// Where it starts in `out`.
size_t begin_small_frame(std::string& out, std::string_view kind, std::string_view first, uint64_t a,
                         std::string_view second, uint64_t b) {
  const size_t start = out.size();
  out.reserve(start + kSmallFrameRoom);
  out.append(4, '\0');
  out += "{\"protocol_version\":";
  append_u64(out, frame::PROTOCOL_VERSION);
  out += ",\"kind\":\"";
  out += kind;
  out += "\",\"payload\":{\"";
  out += first;
  out += "\":";
  append_u64(out, a);
  out += ",\"";
  out += second;
  out += "\":";
  append_u64(out, b);
  return start;
}

// Closes the envelope begun at `start` and fills in its length prefix.
void end_small_frame(std::string& out, size_t start) {
  out += "}}";
  put_length(out, start);
}
}  // namespace

void append_stream_eof_frame(std::string& out, uint64_t stream_id, uint64_t next_seq, bool peer_stopping,
                             bool cut) {
  const size_t start = begin_small_frame(out, "net-stream-eof", "stream_id", stream_id, "next_seq", next_seq);
  if (peer_stopping) out += ",\"peer_stopping\":true";
  if (cut) out += ",\"cut\":true";
  end_small_frame(out, start);
}

Frame encode_stream_eof_frame(uint64_t stream_id, uint64_t next_seq, bool peer_stopping, bool cut) {
  std::string wire;
  append_stream_eof_frame(wire, stream_id, next_seq, peer_stopping, cut);
  return Frame{std::make_shared<const std::string>(std::move(wire))};
}

void append_dial_sent_frame(std::string& out, uint64_t conn_id, uint64_t stream_id, bool dialed_now,
                            bool releases_at_end) {
  const size_t start = begin_small_frame(out, "net-dial-sent", "conn_id", conn_id, "stream_id", stream_id);
  out += dialed_now ? ",\"dialed_now\":true" : ",\"dialed_now\":false";
  if (releases_at_end) out += ",\"releases_at_end\":true";
  end_small_frame(out, start);
}

Frame encode_dial_sent_frame(uint64_t conn_id, uint64_t stream_id, bool dialed_now, bool releases_at_end) {
  std::string wire;
  append_dial_sent_frame(wire, conn_id, stream_id, dialed_now, releases_at_end);
  return Frame{std::make_shared<const std::string>(std::move(wire))};
}

ConnWriter::ConnWriter(std::shared_ptr<StreamInbox> inbox) : inbox_(std::move(inbox)) {}

ConnWriter::~ConnWriter() = default;

namespace {
auto not_for_inbox() { return io_fail(IoKind::InvalidInput, "an in-process reader takes stream data and events only"); }
}  // namespace

std::span<const std::string_view> ConnWriter::with_held(std::span<const std::string_view> parts) {
  writes_.fetch_add(1, std::memory_order_release);
  if (held_.empty()) return parts;
  gathered_.clear();
  gathered_.push_back(held_);
  gathered_.insert(gathered_.end(), parts.begin(), parts.end());
  return gathered_;
}

// Whatever became of the write, what was held went with it: a write that failed left the
// connection broken, and its reader reads nothing more of it.
void ConnWriter::sent_held() {
  held_.clear();
  held_until_.reset();
}

IoResult<> ConnWriter::write(const Frame& frame) {
  if (inbox_) return not_for_inbox();
  std::lock_guard lock(mu_);
  const std::string_view one[] = {*frame.wire};
  auto r = half_.write_gathered(with_held(one));
  sent_held();
  return r;
}

IoResult<> ConnWriter::write_with_fd(const Frame& frame, int fd) {
  if (inbox_) return not_for_inbox();
  std::lock_guard lock(mu_);
  // Frames held back go first, each whole, so the descriptor stays with its own frame.
  if (!held_.empty())
    if (auto r = half_.write_gathered(with_held({})); !r) return r;
  sent_held();
  return half_.write_with_fd(*frame.wire, fd);
}

IoResult<> ConnWriter::write_parts(std::string_view head, std::string_view rest) {
  if (inbox_) return not_for_inbox();
  std::lock_guard lock(mu_);
  const std::string_view two[] = {head, rest};
  auto r = half_.write_gathered(with_held(two));
  sent_held();
  return r;
}

IoResult<> ConnWriter::write_parts_until(std::chrono::steady_clock::time_point deadline, std::string_view head,
                                         std::string_view rest) {
  if (inbox_) return not_for_inbox();
  std::lock_guard lock(mu_);
  const std::string_view two[] = {head, rest};
  auto r = half_.write_gathered(with_held(two), deadline);
  sent_held();
  if (!r && r.error().kind == IoKind::TimedOut && half_.fd() >= 0) ::shutdown(half_.fd(), SHUT_RDWR);
  return r;
}

IoResult<> ConnWriter::write_gathered(std::span<const std::string_view> parts,
                                      std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (inbox_) return not_for_inbox();
  std::lock_guard lock(mu_);
  auto r = half_.write_gathered(with_held(parts), deadline);
  sent_held();
  if (deadline && !r && r.error().kind == IoKind::TimedOut && half_.fd() >= 0) ::shutdown(half_.fd(), SHUT_RDWR);
  return r;
}

uint64_t ConnWriter::writes() const { return writes_.load(std::memory_order_acquire); }

IoResult<> ConnWriter::hold(std::string_view wire, uint64_t since, std::chrono::steady_clock::time_point until) {
  if (inbox_) return not_for_inbox();
  std::lock_guard lock(mu_);
  if (writes_ != since) {
    const std::string_view one[] = {wire};
    auto r = half_.write_gathered(with_held(one));
    sent_held();
    return r;
  }
  held_ += wire;
  if (!held_until_) held_until_ = until;
  return {};
}

std::optional<std::chrono::steady_clock::time_point> ConnWriter::held_until() const {
  std::lock_guard lock(mu_);
  return held_until_;
}

IoResult<> ConnWriter::release_held() {
  if (inbox_) return {};
  std::lock_guard lock(mu_);
  if (held_.empty()) return {};
  const std::string_view one[] = {held_};
  auto r = half_.write_gathered(one);
  sent_held();
  return r;
}

namespace {

// Frames up to this size go into a Unix stream socket whole or not at all: the kernel
// puts a send of up to 32 KiB (and half the send buffer) in one buffer of its own, which
// it either finds room for or refuses. Larger ones may go in part, so their writer asks
// for the room first (room_for).
constexpr size_t kWholeOrNothing = 16 << 10;

// Whether `bytes` more go into the socket's send buffer now without the writer waiting.
// A Unix stream's writer waits only once what its reader has not taken yet (counted with
// the kernel's own overhead, as SIOCOUTQ gives it) reaches the buffer's size; the margin
// covers that overhead for the bytes about to go.
// `buffer` is the buffer's size once learnt (0 before): it changes only by this
// connection's own widen_send_buffer, so a writer trying every batch asks the kernel once.
bool room_for(int fd, size_t bytes, std::atomic<size_t>& buffer) {
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return false;
  size_t size = buffer.load(std::memory_order_relaxed);
  if (size == 0) {
    int got = 0;
    socklen_t len = sizeof got;
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &got, &len) != 0 || got <= 0) return false;
    size = size_t(got);
    // Only over the "not learnt" mark: a widening that reset it after this read stays
    // to be learnt again.
    size_t unknown = 0;
    buffer.compare_exchange_strong(unknown, size, std::memory_order_relaxed);
  }
  const size_t margin = bytes / 8 + 4096;
  return size_t(queued) + bytes + margin <= size;
}

}  // namespace

IoResult<> ConnWriter::try_write_gathered(std::span<const std::string_view> parts) {
  auto would_block = [] { return io_fail(IoKind::WouldBlock, "the connection takes nothing now"); };
  if (inbox_) return would_block();
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock() || half_.fd() < 0) return would_block();
  size_t total = held_.size();
  for (std::string_view p : parts) total += p.size();
  // Should the kernel still take only part of it, the wait for the rest is bounded, and
  // a frame cut by it ends the connection as any write past its deadline does.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  IoResult<> r;
  if (total <= kWholeOrNothing) {
    // The send itself tells whether there is room (an answer's frame, written by a
    // thread that must not wait: no look at the socket before it).
    r = half_.write_gathered_now(with_held(parts), deadline);
    if (!r && r.error().kind == IoKind::WouldBlock) {
      writes_.fetch_sub(1, std::memory_order_release);  // nothing went: what is held stays for the next write
      return r;
    }
  } else {
    if (!room_for(half_.fd(), total, send_buffer_)) return would_block();
    r = half_.write_gathered(with_held(parts), deadline);
  }
  sent_held();
  if (!r && r.error().kind == IoKind::TimedOut) ::shutdown(half_.fd(), SHUT_RDWR);
  return r;
}

IoResult<> ConnWriter::write(const frame::Envelope& env) {
  if (inbox_) return inbox_->put_event(env);
  return write(encode_frame(env, "Envelope"));
}

IoResult<bool> ConnWriter::write_while(const std::function<bool()>& still, const Frame& frame) {
  if (inbox_) return std::unexpected(not_for_inbox().error());
  std::lock_guard lock(mu_);
  if (!still()) return false;
  const std::string_view one[] = {*frame.wire};
  auto r = half_.write_gathered(with_held(one));
  sent_held();
  if (!r) return std::unexpected(r.error());
  return true;
}

void ConnWriter::stop_reading() {
  if (inbox_) inbox_->close();
  if (half_.fd() >= 0) ::shutdown(half_.fd(), SHUT_RD);
}

bool ConnWriter::writable_now() const {
  if (half_.fd() < 0) return false;
  pollfd p{half_.fd(), POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLOUT | POLLERR | POLLHUP)) == POLLOUT;
}

bool ConnWriter::hung_up() const {
  if (half_.fd() < 0) return false;
  pollfd p{half_.fd(), 0, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

void ConnWriter::widen_send_buffer() {
  // Not under mu_: a write waiting on the reader holds it.
  local_socket::widen_send_buffer(half_.fd(), kBulkSendBuffer);
  // What the kernel granted (it decides), learnt here: a writer that read the old size
  // meanwhile cannot put it back (room_for stores only over "not learnt").
  int got = 0;
  socklen_t len = sizeof got;
  const bool known = ::getsockopt(half_.fd(), SOL_SOCKET, SO_SNDBUF, &got, &len) == 0 && got > 0;
  send_buffer_.store(known ? size_t(got) : 0, std::memory_order_relaxed);
}

void ConnWriter::shut_down() {
  if (inbox_) inbox_->close();
  if (half_.fd() >= 0) ::shutdown(half_.fd(), SHUT_RDWR);
}

}  // namespace qiv::broker
