// Attach over a peer stream: a terminal joined to a PTY session that this node's broker
// holds. The attaching side writes AttachRecord lines on a peer stream (a request first,
// then input and resizes); this node's dispatcher classifies the stream as an attach and
// runs the server here on the stream's own thread. The server subscribes to the session
// through the broker and relays: output, size, exit and displacement back as records,
// input and resizes from the stream to the session. A local attach is the same path over
// the mesh loopback.
//
// The server reads everything through the dispatcher's client and writes every record
// through a second connection of its own, so no reply to a write is ever read by mistake.
// The broker writes the output, size and exit records onto the stream itself, in the
// form the client asked for, raw or base64 (brain::BrainClient::subscribe_into_stream),
// and the server is left the subscription, displacement, input and resizes: the exit
// follows the last output from the broker's side, so a stop cannot cut it off.
//
// Safety, beyond the bare relay:
//   - every request (the first and any later one) passes the caller's gate, which sees
//     the intent: a viewer is read-only by construction, driving may need more trust;
//   - a later request that names another session than the first ends the attach as
//     refused: one stream attaches one session, checked once;
//   - every attach is labelled with the peer node and the stream id, so two terminals of
//     one node are told apart (one can take over from the other and the loser learns it);
//   - keys go in whole and in order, or not at all from the first one the session would
//     not take (its program did not read for longer than the broker waits for room):
//     the input stops there, never skipping a piece to go on with the next, and the
//     terminal is told (wire::AttachInputStopped);
//   - a viewer the broker evicted for falling behind comes back from the first seq it
//     lacks, so it still gets every byte in order while the ring holds them; what the
//     ring no longer holds is replaced by one notice record (kViewerSkippedNotice).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "daemon/local/brain.h"
#include "net/attach_records.h"
#include "platform/io.h"
#include "platform/shm_ring.h"

namespace qiv::attach {

namespace outcome {
struct Refused {};
struct Exited {
  std::optional<int32_t> code;
};
struct Detached {};
struct Displaced {
  std::string by;
};
}  // namespace outcome
using AttachOutcome = std::variant<outcome::Refused, outcome::Exited, outcome::Detached, outcome::Displaced>;
// `Refused`, `Exited(Some(3))`, `Exited(None)`, `Detached`, `Displaced("...")`.
std::string debug(const AttachOutcome& o);

// A driving attach that lost output the broker's ring no longer holds.
struct ControllerIrrecoverablyBehind {
  uint64_t floor = 0;
  // "controller fell irrecoverably behind the live ring at seq {} (dropped frames rolled
  // out of the ring)"
  std::string display() const;
};
// The I/O error (kind Other) that carries it; recognised by is_irrecoverably_behind.
IoError behind_error(uint64_t floor);
std::optional<ControllerIrrecoverablyBehind> irrecoverably_behind(const IoError& e);

// A read error the brain client raises when a controller's output seq skips ahead.
bool is_output_gap(const IoError& e);

struct ServeHooks {
  // A cause (wire::kRefused*): do not serve this peer for this endpoint with this intent.
  std::function<std::optional<std::string_view>(std::string_view endpoint, std::string_view peer,
                                                wire::AttachIntent intent)>
      refused;
  // The endpoint's rest-state edge: false for idle (an attach ended), true for wake.
  std::function<void(std::string_view endpoint, bool wake)> rest_event;
  // The live session of an endpoint, for a request that names the endpoint instead of a
  // session (session_id 0); none when it has none.
  std::function<std::optional<uint64_t>(std::string_view endpoint)> session_of;
  // The pause between two re-subscriptions of an evicted viewer (each from the first
  // seq it lacks, so the ring replays what it missed).
  std::chrono::milliseconds resubscribe_spacing{200};
  // A controller's keys into its session in this process (peer::Context::session_input),
  // with the question whether their terminal has left (see terminal_left); none: as
  // input requests on the server's connection. False when the session did not take them
  // (no such session, or they waited for room past the broker's bound): unless their
  // terminal has left, the attach's input then stops there (wire::AttachInputStopped).
  // `room_until`: how long they may wait for room; none: the broker's own bound for one
  // piece. Keys this server types on its own thread share one bound, counted since it
  // last found its connection empty, so a run of slow pieces never keeps it from its
  // connection past the network host's bound on a write to it.
  std::function<bool(uint64_t session_id, uint64_t op_id, std::string bytes, std::function<bool()> left,
                     std::optional<std::chrono::steady_clock::time_point> room_until)>
      session_input;
  // For a stream: whether the connection of the terminal writing on it has gone
  // (broker::NetHostOps::opener_left); none, or an empty answer: never known. Gone
  // before the stream's end reached the server, the terminal has left: its keys still
  // on their way into the session are dropped. Once the end came in order, every key
  // before it goes in.
  std::function<std::function<bool()>(uint64_t stream_id)> terminal_left;
  // With session_input: the host's offer of a loopback opener's writes on the writer's
  // thread (broker::NetHostOps::offer_inline, end_inline). A driving attach takes its
  // keys that way while nothing it has not read is on the stream, so a key reaches the
  // session without waking this server's thread; anything but whole input records goes
  // the usual way, and the server offers again once it has read it.
  std::function<bool(uint64_t stream_id, uint64_t next_seq, std::function<bool(std::string_view)> take)>
      offer_inline;
  std::function<void(uint64_t stream_id)> end_inline;
  // The server failed before it ended its side of the stream (its broker connection
  // lost, an error from the broker): the host ends that side as cut
  // (broker::NetHostOps::cut_stream), so the terminal says it lost the attach instead
  // of staying on a stream nobody writes any more.
  std::function<void(uint64_t stream_id)> cut;
  // Whether the stream's terminal may read its output from the session's output ring
  // (wire::AttachRequest::ring): one of this node's own.
  bool ring_allowed = false;
};

// Whole input records only: each one's keys to `input`, in order, and true; false,
// with nothing delivered, for anything else (another record, a line not yet ended, a
// line that does not decode).
bool take_input_records(std::string_view bytes, const std::function<void(uint64_t op_id, std::string keys)>& input);

// The line that refuses an attach for `cause` (wire::AttachRefused), the last the server
// writes on the stream.
std::string attach_refused_line(std::string_view cause, std::optional<std::string> by = std::nullopt);

// The label a stream's attach carries in the broker: "{peer node}/{stream id}".
std::string attach_label(std::string_view peer_node, uint64_t stream_id);

// Serves one inbound attach stream to its end over `reader` (the dispatcher's client),
// writing through a connection of its own to `broker_socket`.
IoResult<AttachOutcome> run_attach(brain::BrainClient& reader, const std::string& broker_socket, uint64_t stream_id,
                                   const std::string& endpoint, const std::string& peer_node, uint64_t start_seq,
                                   const ServeHooks& hooks);

// ---- the attaching side's pieces ----

// Opens a stream on the connection (under `op_id`) and writes the request as its first line.
// An op id the broker has already applied is refused (AlreadyExists): its stream is not ours.
// raw: ask for output as raw records (read them with wire::AttachReader); ring: and as
// ring records where the session's output ring holds the chunk (a client holding a
// RingView of it).
// abandon_if_dropped: should `client`'s connection drop before it ends the stream (the
// terminal killed), the keys still on their way are given up, not typed (DropWatch).
IoResult<uint64_t> open_remote(brain::BrainClient& client, uint64_t conn_id, uint64_t session_id, uint64_t from_seq,
                               uint64_t op_id, wire::AttachIntent intent,
                               std::optional<std::string> endpoint = std::nullopt, bool raw = false,
                               bool abandon_if_dropped = false, bool ring = false);

// An attaching terminal's mapping of a session's output ring on this node, which turns
// ring records into the chunks' bytes.
class RingView {
 public:
  // Maps the ring of `session_id` that the broker at `socket` holds; none when it offers
  // none (an older broker) or the mapping fails: the attach then asks for no ring.
  static std::optional<RingView> map(std::string_view socket, uint64_t session_id);
  // Appends the chunk's bytes to `out` and returns true; false when the ring no longer
  // held them (the terminal fell more than the ring behind): `out` then gets
  // wire::kViewerSkippedNotice for the first chunk of such a run, nothing for the rest.
  bool take(const wire::AttachRingOutput& r, std::string& out);
  // The chunk's bytes where they lie in the mapping, when the ring holds them now in one
  // piece (none: take() copies them or tells they are gone). Written onward from there,
  // they are the session's only while held() of their position stays true.
  std::optional<std::string_view> find(const wire::AttachRingOutput& r);
  // Whether the ring's writer has overwritten no byte at `pos` or after it yet.
  bool held(uint64_t pos) const { return ring_.held(pos); }
  // What to show for bytes found in place that the writer then reached: the notice for
  // the first of a run, nothing for the rest (as take() gives).
  std::string_view lost();
  // Bytes of the session went out after the last notice: a loss after them is a new run.
  void shown() { skipping_ = false; }

  explicit RingView(ShmRingReader ring) : ring_(std::move(ring)) {}

 private:
  ShmRingReader ring_;
  bool skipping_ = false;
};
// The records a terminal sends, one line each: its keys (under `op_id`) and its size.
std::string attach_input_line(std::string_view bytes, uint64_t op_id);
std::string attach_resize_line(uint16_t rows, uint16_t cols);
IoResult<> send_input(brain::BrainClient& client, uint64_t stream_id, std::string_view bytes, uint64_t op_id);
IoResult<> send_resize(brain::BrainClient& client, uint64_t stream_id, uint16_t rows, uint16_t cols);

}  // namespace qiv::attach
