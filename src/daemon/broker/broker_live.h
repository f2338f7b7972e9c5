// Live output of a hosted session: numbered chunks, the replay ring, and the
// subscribers (one controller, viewers) each fed through a bounded queue of its own.
//
// Every output chunk gets the next seq (from 0, no gaps) and is kept in a ring of the
// newest `ring_limit` chunks (and at most `ring_bytes` of their frames); a subscriber
// starting at seq s first receives the kept chunks with seq >= s, then live output. Offers to subscriber queues never wait, so
// a slow subscriber never holds up the session:
//   - a viewer whose queue (4096 frames or 32 MiB) refuses a frame is evicted, and learns
//     it by a "viewer_evicted" event after the frames still queued for it;
//   - a controller whose queue (4096 frames or 32 MiB) is full loses frames (it sees the gap in
//     the seqs) and is dropped once nothing was accepted for 5 seconds, or at once
//     when its writer has ended.
// Everything in LiveState is guarded by its session lock (Live::mu). Under that lock
// queues are offered to, and a controller's output that its stream takes at once is
// written (SubscriberFeed::try_output); every write that may wait happens on the writer
// threads. With several viewers the offers to them wake nobody: the session's bell, on
// a thread of its own, writes for their writers what goes at once and wakes them for the
// rest, so the output reader spends its time reading.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/broker/bell.h"
#include "daemon/broker/bounded_queue.h"
#include "daemon/broker/broker_conn.h"
#include "daemon/broker/broker_net.h"
#include "daemon/local/msg.h"
#include "platform/shm_ring.h"

namespace qiv::broker {

using Clock = std::chrono::steady_clock;

inline constexpr size_t kRingLimit = 4096;
// The ring's frames in bytes: chunks run up to 64 KiB, so a count alone could keep a
// quarter of a gigabyte per session. The newest chunk always stays. Raw frames are the
// chunk and 17 bytes, so this is about as many bytes of output.
inline constexpr size_t kRingBytes = size_t{48} << 20;
// Subscriber queues are bounded by frames and by the bytes of those frames: with chunks
// of up to 64 KiB a count alone let a stalled controller hold a third of a gigabyte,
// and with small chunks (a flood read as fast as it comes) a viewer's 256 frames were
// a few hundred KiB, so a viewer a moment behind was evicted. Both byte bounds stay
// under the ring's, so what a subscriber had queued when it fell behind is normally
// still in the ring for its replay.
inline constexpr size_t kControllerQueue = 4096;
inline constexpr size_t kControllerQueueBytes = size_t{32} << 20;
inline constexpr size_t kViewerQueue = 4096;
inline constexpr size_t kViewerQueueBytes = size_t{32} << 20;
inline constexpr size_t kViewerCap = 32;
// From this many viewers on, the session's bell wakes their writers (see daemon/broker/bell.h),
// during a flood one by one and each about once in two lingers: a viewer sees output at
// most about that much later.
inline constexpr size_t kBellViewers = 2;
inline constexpr std::chrono::microseconds kViewerWakeLinger{2000};
inline constexpr std::chrono::seconds kStaleController{5};
// Output is written to the controller by the output reader itself, when its stream
// takes it at once (SubscriberFeed::try_output), if the chunk is shorter than this or
// comes this long after the previous one: a key's echo, typed however soon after the
// last key, but not the chunks of a flood (a PTY read of a flood is a few KiB), which go
// in batches by the writer (the reader writing each itself slowed its reads).
inline constexpr size_t kDirectBelow = 512;
inline constexpr std::chrono::microseconds kDirectAfterQuiet{200};
inline constexpr uint64_t kLiveOnly = UINT64_MAX;  // from_seq asking for live output only
// A session's output ring in shared memory (platform/shm_ring.h), made when a viewer of
// this node first asks for it: every chunk from then on is written into it once, and a
// viewer that mapped it gets records of where its chunks lie instead of their bytes.
// A chunk goes that way while it lies within the newest half of the ring, so the viewer
// has the other half's worth of output before the ring overwrites what it was told of.
inline constexpr size_t kOutputRingBytes = size_t{32} << 20;

inline constexpr std::string_view kViewerCapReached = "viewer cap reached";

// What a session tells its endpoint's perch (info.json). The daemon wires these to
// the perch info setters; an empty function publishes nothing. Failures are the
// setter's own business: the broker never looks at them.
struct PerchSink {
  std::function<void(const std::string& endpoint, const std::optional<std::string>& by)> driven_by;
  std::function<void(const std::string& endpoint, uint64_t count)> viewer_count;
  std::function<void(const std::string& endpoint, bool on)> input_backpressure;
};

// What every session of one broker shares.
struct SessionContext {
  size_t ring_limit = kRingLimit;
  size_t ring_bytes = kRingBytes;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  PerchSink perch;
  // Subscriber writers still running, of every session: the broker's stop waits for
  // them, so the exit each one was handed is written before the connections close.
  std::shared_ptr<std::atomic<size_t>> writers = std::make_shared<std::atomic<size_t>>(0);
};

// The end of the session as a writer onto a stream writes it: the exit record.
struct ExitNote {
  std::optional<int32_t> code;
};

struct QueuedFrame {
  Frame frame;
  std::optional<uint64_t> seq;                         // set for output frames
  std::optional<std::pair<uint16_t, uint16_t>> size;  // (rows, cols), set for size frames
  std::optional<ExitNote> exit;                        // set for the exit frame
  uint64_t ring_pos = kNoRingPos;                      // an output chunk's place in the output ring
};

using ControllerQueue = BoundedQueue<QueuedFrame>;
using ViewerQueue = BoundedQueue<QueuedFrame>;

class SinkWriter;  // a subscriber's writer onto its stream (broker_live.cpp)

// How one subscriber's queued frames reach it. Its writer thread waits on the queue and
// writes them. For a subscriber whose output goes onto a stream (StreamSink), a thread
// that has output for it (the session's output reader, for its controller; the bell,
// for its viewers) writes that output itself when the writer is idle and the stream
// takes it now without waiting (NetHostOps::try_send_shared): no wake-up of the writer,
// no hop. Whatever does not go at once is left to the writer, which may wait, so a
// stuck terminal holds up its own writer only, never the session or its other viewers.
struct SubscriberFeed {
  std::shared_ptr<BoundedQueue<QueuedFrame>> queue;
  std::mutex mu;                     // held by whoever writes to the subscriber
  std::unique_ptr<SinkWriter> sink;  // under mu; none: the writer alone writes
  bool live = false;                 // under mu: the writer is past its backlog
  bool done = false;                 // under mu: the writer has ended; nobody writes again

  explicit SubscriberFeed(std::shared_ptr<BoundedQueue<QueuedFrame>> q);
  ~SubscriberFeed();
  // The bell's calls. drive() writes the output and size changes at the queue's head
  // while they go now, and wakes the writer for whatever is left; wake() only wakes it.
  // Neither waits.
  void drive();
  void wake();
  // The output reader's call for a controller, under the session lock: writes the chunk
  // at once when nothing is queued or being written ahead of it and its seq follows the
  // last one written. True when the chunk is taken (written, or left to the writer);
  // false: offer it to the queue as usual.
  bool try_output(uint64_t seq, const Frame& raw, uint64_t ring_pos = kNoRingPos);
};

// A subscriber whose output the broker writes onto a net stream itself, as the attach
// records of a raw client (see msg::kIntoStreamMember): its writer puts each output
// chunk and size change straight onto the stream, so the bytes pass no other thread or
// socket on their way to the terminal; its connection gets only the other events. The
// writer keeps the bookkeeping a relay would: a controller's chunks lost while its queue
// was full are replayed from the ring (msg::controller_behind_text once the ring no
// longer holds them); an evicted viewer leaves where it stood (LiveState::rejoin) for its
// next subscription; `notice_from` puts the skipped-output notice where such a viewer's
// lost chunks would have been, when the first chunk it gets is a later one.
// With `base64` the output records take the form a client reads that asked for base64
// records (msg::kBase64Member); everything else is the same, the exit record included.
struct StreamSink {
  std::weak_ptr<NetHostOps> net;  // a writer does not keep the host up
  uint64_t stream_id = 0;
  std::optional<uint64_t> notice_from;
  bool base64 = false;
  // The client maps the session's output ring: chunks it holds go as ring records
  // (wire::ring_output_line). `shm` is the session's ring, once it has one.
  bool ring = false;
  std::shared_ptr<const ShmRingWriter> shm;
};

// Where an evicted viewer that wrote onto a stream stood: the first seq it lacked, and
// the seq of a skipped-output notice still owed to it.
struct Rejoin {
  uint64_t from = 0;
  std::optional<uint64_t> notice;
};

// Dropping a link closes its queue: the writer writes what is queued, then ends.
struct ControllerLink {
  std::shared_ptr<ControllerQueue> queue;
  std::shared_ptr<SubscriberFeed> feed;
  Conn conn;
  std::optional<std::string> by;
  Clock::time_point last_accepted;
  bool raw = false;  // output as raw frames

  ControllerLink() = default;
  ControllerLink(ControllerLink&&) = default;
  ControllerLink& operator=(ControllerLink&&) = default;
  ~ControllerLink() {
    if (queue) queue->close();
  }
};

struct ViewerLink {
  std::shared_ptr<ViewerQueue> queue;
  std::shared_ptr<SubscriberFeed> feed;
  Conn conn;
  std::shared_ptr<std::atomic<bool>> evicted;
  bool raw = false;  // output as raw frames

  ViewerLink() = default;
  ViewerLink(ViewerLink&&) = default;
  ViewerLink& operator=(ViewerLink&&) = default;
  ~ViewerLink() {
    if (queue) queue->close();
  }
};

// One kept chunk, as its raw frame (msg::session_output_raw_frame: the bytes with a
// 17-byte head). Live output is offered to each subscriber in its own kind, one frame per
// chunk and kind shared by all of them; a backlog for an envelope subscriber is encoded
// from the kept frames.
struct RingEntry {
  uint64_t seq = 0;
  Frame frame;
  uint64_t ring_pos = kNoRingPos;  // where the output ring holds the chunk
};

struct Live;

struct LiveState {
  uint64_t session_id = 0;
  std::string endpoint;  // empty: no perch is ever touched
  uint16_t rows = 0;
  uint16_t cols = 0;
  std::shared_ptr<const SessionContext> ctx;

  std::optional<ControllerLink> controller;
  Clock::time_point last_output{};  // when the output reader last offered a chunk
  std::deque<RingEntry> ring;
  size_t ring_bytes = 0;  // of the ring's frames
  uint64_t next_seq = 0;
  std::shared_ptr<std::atomic<uint64_t>> controller_epoch = std::make_shared<std::atomic<uint64_t>>(0);
  // The seq just after the last output a controller wrote without a gap.
  std::shared_ptr<std::atomic<uint64_t>> resume = std::make_shared<std::atomic<uint64_t>>(0);
  std::map<uint64_t, ViewerLink> viewers;
  uint64_t next_viewer_id = 0;
  // The Live this state is in, for writers that come back to it (set by make_live).
  std::weak_ptr<Live> self;
  // Evicted stream viewers by connection, until the connection subscribes again with
  // msg::kRejoinMember or drops its subscriptions.
  std::map<std::weak_ptr<ConnWriter>, Rejoin, std::owner_less<>> rejoin;
  // Wakes the viewers' writers once there are several (started with the first such
  // offer), or writes for them.
  Bell<SubscriberFeed> viewer_bell{kViewerWakeLinger};
  // The output ring, once a viewer asked for it (kOutputRingBytes).
  std::shared_ptr<ShmRingWriter> shm;
};

// A session's live state behind its session lock, shared by the session's entry, its
// output reader and its exit watcher.
struct Live {
  std::mutex mu;
  LiveState st;
};
using LiveRef = std::shared_ptr<Live>;

LiveRef make_live(uint64_t session_id, std::string endpoint, uint16_t rows, uint16_t cols,
                  std::shared_ptr<const SessionContext> ctx);

// The output reader's callback: numbers the chunk, keeps it, offers it to every
// subscriber, and drops a stale controller afterwards.
void output_callback(const LiveRef& live, std::string_view chunk);
// The room a chunk's buffer keeps in front of the chunk for its raw frame head.
inline constexpr size_t kOutputHeadroom = 4 + msg::kRawFrameHeader;
// The same for a chunk that is `buffer` from kOutputHeadroom on (term::BufferCallback):
// the buffer becomes the chunk's kept frame, so the chunk is not copied.
void output_buffer_callback(const LiveRef& live, std::string buffer);

struct BroadcastResult {
  bool controller_stale = false;
  uint64_t epoch = 0;  // the controller epoch the decision was made under
};
// Under the session lock.
BroadcastResult broadcast_output(LiveState& st, std::string_view chunk);
// `buffer` holds the chunk from kOutputHeadroom on.
BroadcastResult broadcast_buffer(LiveState& st, std::string buffer);

// ---- subscribing (all under the session lock) ----

// raw: the subscriber takes its output as raw frames; sink: the broker writes its
// output onto that stream instead (raw is then implied).
msg::SubscribeOutcome choose_subscription(LiveState& st, const Conn& conn, uint64_t from_seq, msg::AttachIntent intent,
                                          const std::optional<std::string>& by, bool raw = false,
                                          const std::optional<StreamSink>& sink = std::nullopt);
void attach_controller(LiveState& st, const Conn& conn, std::optional<std::string> by, uint64_t from_seq,
                       bool raw = false, const std::optional<StreamSink>& sink = std::nullopt);
void attach_viewer(LiveState& st, const Conn& conn, uint64_t from_seq, bool raw = false,
                   const std::optional<StreamSink>& sink = std::nullopt);
// A stream subscription asking to rejoin (msg::kRejoinMember) takes up where the
// connection's evicted viewer stood: the from seq and the sink's notice.
void take_rejoin(LiveState& st, const Conn& conn, uint64_t& from_seq, StreamSink& sink);
// Removes the connection's controller role and every viewer entry it holds.
void drop_subscriber(LiveState& st, const Conn& conn);
// Takes the controller out; republishes driven_by when there was one.
void clear_controller(LiveState& st);
// Stores the new size and offers a "size" event to every viewer (evicting refusers).
void apply_resize(LiveState& st, uint16_t rows, uint16_t cols);

void publish_driven_by(const LiveState& st);
void publish_viewer_count(const LiveState& st);

// The end of the session: offers the "exit" frame to the controller and every viewer
// as the last frame of their queues (after everything already queued), then lets go
// of every subscriber. Returns how many subscribers it reached. A subscriber whose
// output goes onto a stream has its writer put the exit record (with `code`) there and
// finish the stream, right behind the last output, before the frame goes to its
// connection: the terminal learns of the end without another hop through the broker.
size_t deliver_exit(LiveState& st, const Frame& exit_frame, std::optional<int32_t> code = std::nullopt);

// ---- the resume counter ----

// Raises the counter to at least seq + 1.
void seq_floor_advance(std::atomic<uint64_t>& counter, uint64_t seq);
// Sets the counter to seq + 1 only when it holds seq.
void seq_claim(std::atomic<uint64_t>& counter, uint64_t seq);

}  // namespace qiv::broker
