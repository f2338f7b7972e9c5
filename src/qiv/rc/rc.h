// `qiv rc <id>`: attaches this terminal to the PTY session the broker holds for an
// endpoint. Output is written raw to standard output, keys go back as input; `--view`
// only watches, `--take` takes driving over from whoever drives the session.
//
// Even on one node the attachment travels the mesh path: the broker dials this node's
// loopback peer, a peer stream carries the attach records, and the node's own dispatcher
// serves it as it serves attaches from other nodes. An id of the form `<id>@<node>`
// attaches to a session another node holds, over a connection to that node.
//
// The terminal is in raw mode (and reports the mouse) only while attached; it is put
// back before any banner, on every way out, a terminating signal included.
#pragma once

#include <atomic>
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
#include "qiv/rc/rc_input.h"

namespace qiv::attach {
class RingView;
}  // namespace qiv::attach

namespace qiv::rc {

class SilenceWatch;

using AttachIntent = wire::AttachIntent;

inline constexpr std::chrono::seconds FIRST_EVENT_GRACE{30};

namespace outcome {
struct Ended {
  std::optional<int32_t> code;
};
struct Detached {};
struct Displaced {
  std::string by;
};
struct BrokerLost {};
struct Stalled {};
// The node holding the session ended the stream before sending anything: its access
// gate, a controller that would not yield, no such session, or the viewer cap. `cause`
// (wire::kRefused*) when the node said which, with `by` the controller's label for a
// controller that would not yield.
struct Refused {
  std::optional<std::string> cause;
  std::optional<std::string> by;
};
// The stream ended without the serving node's end: the connection to that node was lost
// (its daemon died, or the link went away and it stopped answering), the node reset the
// stream, or, `stopping`, the node said it was stopping. The session may have ended with
// it: nothing says it runs.
struct Lost {
  bool stopping = false;
  // Why, when it is known after the fact: the node holding the session is no member any
  // more (revoked or pruned here), or this node stopped serving the subnet.
  std::optional<std::string> why;
  // An attach made again found another session of the endpoint: the one shown ended.
  bool other_session = false;
};
}  // namespace outcome
using RcOutcome = std::variant<outcome::Ended, outcome::Detached, outcome::Displaced, outcome::BrokerLost,
                               outcome::Stalled, outcome::Refused, outcome::Lost>;

// The banner an outcome ends the attachment with.
std::string banner(std::string_view id, const RcOutcome& o);

enum class ReadErrClass : uint8_t { Retry, BrokerGone, Fatal };
ReadErrClass classify_read_err(IoKind kind);
bool first_event_stalled(bool got_first, std::chrono::milliseconds elapsed);

// The op ids of one attachment, from a random base below 2^63.
class OpMinter {
 public:
  OpMinter();
  uint64_t next() { return counter_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> counter_;
};

// The perch's driven_by, when its info can be read and names one.
std::optional<std::string> controlled_by(std::string_view id);

// Where the output goes, where the keys come from and what the loop knows about the
// local terminal.
struct LoopIo {
  int out_fd = 1;
  // Read for keys when the loop has a KeyReader; -1 for none.
  int in_fd = -1;
  // The local terminal's (rows, cols), when it has one.
  std::function<std::optional<std::pair<uint16_t, uint16_t>>()> local_size;
  // Gives up the keys still on their way when the detach keys find them waiting past
  // the grace (an attach to another node, whose server would otherwise take them in
  // order behind the end: BrainClient::abandon_stream); none: the detach ends in order.
  std::function<void()> abandon_keys;
  // Notices that the node holding the session has gone quiet (an attach to another
  // node); none: no watch.
  SilenceWatch* silence = nullptr;
  // The session's output ring when the attach asked for it (a viewer of this node):
  // ring records are read there.
  attach::RingView* ring = nullptr;
  // Where the loop keeps the seq of the next output chunk it would show, starting from
  // its value: an attach made again goes on from there. None: from 0.
  uint64_t* next_seq = nullptr;
  // The attach was made again from *next_seq: a first chunk after that tells the output
  // skipped; one before it, another session (which ends the attach as lost).
  bool again = false;
  // A non-blocking descriptor of this process's own on `out_fd`'s pipe or terminal, for
  // chunks written straight from the ring (ring_out.h); -1: they are copied out first.
  int ring_out_fd = -1;
};

// One thread waits on the broker connection (a direct client: `client.fd()`) and on the
// keys together, so neither a key nor its echo waits for another thread to wake: a read
// key is written to the broker's socket at once, and output is written to `out_fd` from
// the thread that read it. What the socket cannot take yet (a long paste) waits in this
// loop, which goes on taking output and reading keys meanwhile (those wait behind it, up
// to a bound, past which the terminal holds them), so the detach keys are seen while a
// program does not read: the detach then drops the keys still waiting. Keys, resizes and
// the finish leave in the order they were made. `keys` may be null (a viewer off a
// terminal watches only).
IoResult<RcOutcome> rc_event_loop(brain::BrainClient& client, uint64_t stream_id, OpMinter& ops, KeyReader* keys,
                                  wire::AttachReader& reader, const LoopIo& io, bool is_controller, MouseMode& mouse);

// How an attachment that did not break ended. `refused`: it never attached, and has said
// why on standard output (someone else drives the endpoint, the endpoint is offline, or
// the node holding the session would not serve this attach). `lost`: the node holding
// the session was lost under it (outcome::Lost), said on standard output too.
struct AttachEnd {
  bool refused = false;
  bool lost = false;
};

// The whole attachment; an error text only when setting up fails or the live attachment
// breaks. `brought_up`: the caller has just brought the session up (`qiv endpoint run`),
// so a perch still marked offline from its last run is not taken for an absent session.
std::expected<AttachEnd, std::string> run_attach(std::string_view id, AttachIntent intent, bool brought_up = false);

// The `rc` command: 0 once attached and ended; 1 for a refusal or a lost node (its lines
// on standard output), or with "RC_FAIL:{id}: {error}" on standard error.
int rc_command(const std::string& id, bool view, bool take, bool brought_up = false);

}  // namespace qiv::rc
