#include "daemon/broker/broker_live.h"

#include <system_error>
#include <thread>

#include "net/attach_records.h"
#include "platform/thread_name.h"
#include "platform/base64.h"

namespace qiv::broker {

namespace {

// Starts a detached writer thread. When no thread can be started the queue has no
// consumer: it is marked so, and the next offer finds it closed (a viewer is evicted,
// a controller counts as stale), which is how a dead writer is met anyway.
// `running` counts the writer while it runs. A controller's writer and a viewer's are
// told apart by their thread names in a profile.
template <class Q, class Fn>
void start_writer(const char* name, const std::shared_ptr<Q>& queue, const std::shared_ptr<std::atomic<size_t>>& running,
                  Fn&& body) {
  running->fetch_add(1);
  try {
    std::thread([name, running, body = std::forward<Fn>(body)]() mutable {
      name_this_thread(name);
      body();
      running->fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    running->fetch_sub(1);
    queue->consumer_done();
  }
}

template <class Q>
struct ConsumerGuard {
  std::shared_ptr<Q> queue;
  ~ConsumerGuard() { queue->consumer_done(); }
};

// The controller's writer: the backlog first (stopping as soon as a newer controller
// took over), then the queue until it is closed and drained.
void output_replay_loop(Conn conn, std::vector<RingEntry> backlog, std::shared_ptr<ControllerQueue> queue,
                        std::shared_ptr<std::atomic<uint64_t>> resume, std::shared_ptr<std::atomic<uint64_t>> epoch,
                        uint64_t mine) {
  ConsumerGuard<ControllerQueue> guard{queue};
  auto current = [&] { return epoch->load() == mine; };
  for (const RingEntry& e : backlog) {
    auto wrote = conn->write_while(current, e.frame);
    if (!wrote || !*wrote) return;
    seq_floor_advance(*resume, e.seq);
  }
  backlog.clear();
  while (auto item = queue->take()) {
    if (!conn->write(item->frame)) return;
    if (item->seq) seq_claim(*resume, *item->seq);
  }
}

void viewer_writer_loop(Conn conn, uint64_t session_id, std::vector<QueuedFrame> initial,
                        std::shared_ptr<ViewerQueue> queue, std::shared_ptr<std::atomic<bool>> evicted) {
  ConsumerGuard<ViewerQueue> guard{queue};
  for (const QueuedFrame& f : initial)
    if (!conn->write(f.frame)) return;
  initial.clear();
  while (auto f = queue->take())
    if (!conn->write(f->frame)) return;
  if (evicted->load())
    (void)conn->write(encode_frame(msg::viewer_evicted_envelope(session_id), "ViewerEvictedEvent"));
}

// ---- subscribers whose output goes onto a stream ----

// A copy of the chunk with the room for its frame head in front.
std::string chunk_buffer(std::string_view chunk) {
  std::string buffer;
  buffer.reserve(kOutputHeadroom + chunk.size());
  buffer.append(kOutputHeadroom, '\0').append(chunk);
  return buffer;
}

// The chunk a ring frame carries.
std::string_view chunk_of(const Frame& raw) { return std::string_view(*raw.wire).substr(4 + msg::kRawFrameHeader); }

// A chunk at least this long goes into a batch by reference to its ring frame (every
// stream of the session shares it); a shorter one is copied beside the record heads,
// which costs less than one more piece for the socket to gather.
constexpr size_t kShareFrom = 2048;

}  // namespace

// Writes a subscriber's records onto its stream and keeps where it stands there. Records
// gather into one write while more are queued (a writer that fell behind catches up in
// fewer, larger writes), up to what one shared send of the stream carries whole
// (NetHostOps::shared_send_max: a megabyte to a terminal of this node, a quarter of one
// onto a peer's stream); flush() sends what is gathered. The chunks
// stay in the session's frames: a batch holds them by reference, not as copies.
// While driven (SubscriberFeed), records only gather, and try_flush() sends them when
// that goes now.
class SinkWriter {
 public:
  // `sent` is told the seq of every output once it is on the stream.
  SinkWriter(StreamSink sink, Conn conn, std::function<void(uint64_t)> sent = {})
      : sink_(std::move(sink)), conn_(std::move(conn)), sent_(std::move(sent)) {
    if (auto net = sink_.net.lock()) batch_max_ = net->shared_send_max(sink_.stream_id);
  }

  // One output chunk (the chunk of its raw frame) as a raw output record; the
  // skipped-output notice before it when the subscriber lacks chunks before this one.
  // `ring_pos`: where the session's output ring holds it (kNoRingPos: it does not).
  IoResult<> output(uint64_t seq, const Frame& raw, uint64_t ring_pos = kNoRingPos) {
    if (auto lacked = std::exchange(sink_.notice_from, std::nullopt); lacked && seq > *lacked)
      if (auto r = chunk(*lacked, wire::kViewerSkippedNotice); !r) return r;
    if (auto r = chunk(seq, chunk_of(raw), &raw, ring_pos); !r) return r;
    if (sent_) seqs_.push_back(seq);
    next_ = seq + 1;
    return {};
  }
  size_t pending() const { return batch_.size(); }
  // The most one write carries.
  size_t batch_max() const { return batch_max_; }
  // `finish` ends the stream with what is gathered.
  IoResult<> flush(bool finish = false) {
    if (batch_.empty() && !finish) return {};
    auto net = sink_.net.lock();
    if (!net) return io_fail(IoKind::BrokenPipe, "the network host is gone");
    auto r = net->send_shared(sink_.stream_id, std::exchange(batch_, {}), finish);
    if (r && sent_)
      for (uint64_t s : seqs_) sent_(s);
    seqs_.clear();
    return r;
  }
  // flush() when the stream takes the batch now; false, the batch kept, otherwise.
  bool try_flush() {
    if (batch_.empty()) return true;
    auto net = sink_.net.lock();
    if (!net || !net->try_send_shared(sink_.stream_id, batch_)) return false;
    batch_ = {};
    if (sent_)
      for (uint64_t s : seqs_) sent_(s);
    seqs_.clear();
    return true;
  }
  // While set, a record that would overflow the batch joins it instead of flushing it
  // first: whoever drives a writer must not wait.
  void set_driven(bool on) { driven_ = on; }
  // Takes one queued frame: output and size onto the stream, any other event to the
  // connection after what is gathered. False once the subscriber is done for (a failed
  // stream write has been reported to the connection as the error that ends its attach).
  bool put(const QueuedFrame& f) {
    IoResult<> r;
    if (f.seq) {
      r = output(*f.seq, f.frame, f.ring_pos);
    } else if (f.size) {
      r = add(ndjson::encode_record(wire::AttachRecord{wire::AttachSize{f.size->first, f.size->second}}), {});
    } else if (f.exit) {
      // The stream ends with the exit record; the connection's attach then ends too.
      if (r = add(ndjson::encode_record(wire::AttachRecord{wire::AttachExit{f.exit->code}}), {}); r) r = flush(true);
      if (!r) {
        fail(r.error().message);
        return false;
      }
      return conn_->write(f.frame).has_value();
    } else {
      if (!flushed()) return false;
      return conn_->write(f.frame).has_value();
    }
    if (!r) fail(r.error().message);
    return r.has_value();
  }
  // flush(), reporting a failure.
  bool flushed() {
    auto r = flush();
    if (!r) fail(r.error().message);
    return r.has_value();
  }
  // The subscriber's attach ends with this error text.
  void fail(std::string_view message) { (void)conn_->write(encode_frame(msg::error_envelope(message), "ErrorEvent")); }
  // The seq after the last output taken; none before the first.
  std::optional<uint64_t> next() const { return next_; }
  // The seq of the skipped-output notice still to be written, if one is.
  std::optional<uint64_t> notice_owed() const { return sink_.notice_from; }
  const Conn& conn() const { return conn_; }

 private:
  // One output record of `bytes` in the client's form.
  IoResult<> chunk(uint64_t seq, std::string_view bytes, const Frame* owner = nullptr,
                   uint64_t ring_pos = kNoRingPos) {
    if (sink_.shm && ring_pos != kNoRingPos && !bytes.empty() &&
        sink_.shm->head() - ring_pos <= sink_.shm->capacity() / 2)
      return add(wire::ring_output_line(seq, ring_pos, bytes.size()), {});
    if (sink_.base64) return add(wire::output_line(seq, base64::encode(bytes)), {});
    return add(wire::raw_output_head(seq, bytes.size()), bytes, owner);
  }
  // `body` lies in `owner`'s bytes when there is one.
  IoResult<> add(std::string_view head, std::string_view body, const Frame* owner = nullptr) {
    if (!driven_ && !batch_.empty() && batch_.size() + head.size() + body.size() > batch_max_)
      if (auto r = flush(); !r) return r;
    batch_.append(head);
    if (owner && body.size() >= kShareFrom)
      batch_.append_shared(owner->wire, body);
    else
      batch_.append(body);
    return {};
  }

  StreamSink sink_;
  Conn conn_;
  std::function<void(uint64_t)> sent_;
  SharedBytes batch_;
  std::vector<uint64_t> seqs_;  // of the outputs in batch_, for sent_
  std::optional<uint64_t> next_;
  bool driven_ = false;
  size_t batch_max_ = kSharedSendDefault;
};

namespace {

// Takes `first` and what else the queue holds now into the writer's batch, then sends
// it. `put` takes one item; false from it ends the writer.
template <class Q, class Put>
bool put_queued(SinkWriter& w, Q& queue, const QueuedFrame& first, Put&& put) {
  if (!put(first)) return false;
  while (w.pending() > 0 && w.pending() < w.batch_max()) {
    auto more = queue.try_take();
    if (!more) break;
    if (!put(*more)) return false;
  }
  return w.flushed();
}

// The kept chunks with seq in [from, to), oldest first; empty when the session is gone.
std::vector<RingEntry> ring_between(const std::weak_ptr<Live>& weak, uint64_t from, uint64_t to) {
  std::vector<RingEntry> out;
  auto live = weak.lock();
  if (!live) return out;
  std::lock_guard lock(live->mu);
  for (const RingEntry& e : live->st.ring)
    if (e.seq >= from && e.seq < to) out.push_back(e);
  return out;
}

// Marks the feed's writer ended when it returns, before its queue learns of it: a
// driver finds `done` and writes nothing more.
struct FeedEnd {
  SubscriberFeed& feed;
  ~FeedEnd() {
    std::lock_guard lock(feed.mu);
    feed.done = true;
  }
};

// A controller's writer onto its stream: the backlog, then the queue. Chunks the full
// queue lost show as a jump in the seqs; they are written from the ring before the
// chunk after them, and when the ring no longer holds the first of them the writer
// stops and tells the connection the controller is irrecoverably behind at that seq.
// It writes holding the feed's lock, and waits on the queue without it.
void stream_controller_loop(std::shared_ptr<SubscriberFeed> feed, std::vector<RingEntry> backlog,
                            std::shared_ptr<std::atomic<uint64_t>> epoch, uint64_t mine, std::weak_ptr<Live> live) {
  ConsumerGuard<ControllerQueue> guard{feed->queue};
  FeedEnd end{*feed};
  ControllerQueue& queue = *feed->queue;
  SinkWriter& w = *feed->sink;
  auto current = [&] { return epoch->load() == mine; };
  {
    std::lock_guard lock(feed->mu);
    for (const RingEntry& e : backlog) {
      if (!current()) return;  // a newer controller took over
      if (auto r = w.output(e.seq, e.frame, e.ring_pos); !r) return w.fail(r.error().message);
    }
    if (!w.flushed()) return;
    feed->live = true;
  }
  backlog.clear();
  auto put = [&](const QueuedFrame& item) {
    if (item.seq)
      if (auto next = w.next(); next && *item.seq > *next) {
        auto missed = ring_between(live, *next, *item.seq);
        if (missed.empty() || missed.front().seq != *next) {
          if (w.flushed()) w.fail(msg::controller_behind_text(*next));
          return false;
        }
        for (const RingEntry& e : missed)
          if (auto r = w.output(e.seq, e.frame, e.ring_pos); !r) {
            w.fail(r.error().message);
            return false;
          }
      }
    return w.put(item);
  };
  while (queue.wait()) {
    std::lock_guard lock(feed->mu);
    if (!w.flushed()) return;  // what the output reader left to it
    while (auto item = queue.try_take())
      if (!put_queued(w, queue, *item, put)) return;
  }
  std::lock_guard lock(feed->mu);
  (void)w.flushed();
}

// A viewer's writer onto its stream. Evicted, it leaves where it stood on the stream
// for the connection's next subscription before it says viewer_evicted.
void stream_viewer_loop(std::shared_ptr<SubscriberFeed> feed, uint64_t session_id, uint64_t from_seq,
                        std::vector<QueuedFrame> initial, std::shared_ptr<std::atomic<bool>> evicted,
                        std::weak_ptr<Live> weak) {
  ConsumerGuard<ViewerQueue> guard{feed->queue};
  ViewerQueue& queue = *feed->queue;
  SinkWriter& w = *feed->sink;
  {
    FeedEnd end{*feed};
    {
      std::lock_guard lock(feed->mu);
      for (const QueuedFrame& f : initial)
        if (!w.put(f)) return;
      if (!w.flushed()) return;
      feed->live = true;
    }
    initial.clear();
    auto put = [&](const QueuedFrame& f) { return w.put(f); };
    while (queue.wait()) {
      std::lock_guard lock(feed->mu);
      if (!w.flushed()) return;  // what the bell left to it
      while (auto f = queue.try_take())
        if (!put_queued(w, queue, *f, put)) return;
    }
    std::lock_guard lock(feed->mu);
    if (!w.flushed()) return;
  }
  // Nobody else writes for it now.
  if (!evicted->load()) return;
  if (auto live = weak.lock()) {
    std::lock_guard lock(live->mu);
    auto& rejoin = live->st.rejoin;
    std::erase_if(rejoin, [](const auto& kv) { return kv.first.expired(); });
    // Nothing written: it still stands where it started, owing what it owed then.
    rejoin[w.conn()] = w.next() ? Rejoin{*w.next(), *w.next()} : Rejoin{from_seq, w.notice_owed()};
  }
  (void)w.conn()->write(encode_frame(msg::viewer_evicted_envelope(session_id), "ViewerEvictedEvent"));
}

// The kept entries from `from_seq` on, each as the frame of the subscriber's kind.
std::vector<RingEntry> backlog_from(const LiveState& st, uint64_t from_seq, bool raw) {
  std::vector<RingEntry> out;
  if (st.ring.empty()) return out;
  uint64_t first = st.ring.front().seq;
  size_t start = from_seq <= first ? 0 : static_cast<size_t>(std::min<uint64_t>(from_seq - first, st.ring.size()));
  out.reserve(st.ring.size() - start);
  for (size_t i = start; i < st.ring.size(); ++i) {
    const RingEntry& e = st.ring[i];
    if (raw) {
      out.push_back(e);
      continue;
    }
    const std::string_view bytes = std::string_view(*e.frame.wire).substr(4 + msg::kRawFrameHeader);
    out.push_back(RingEntry{e.seq, encode_output_frame(st.session_id, e.seq, bytes)});
  }
  return out;
}

// A size change as a viewer takes it: its event frame, and the size itself for a writer
// onto a stream.
QueuedFrame size_item(const LiveState& st, uint16_t rows, uint16_t cols) {
  return QueuedFrame{encode_frame(msg::size_envelope(st.session_id, rows, cols), "SizeEvent"), std::nullopt,
                     std::pair<uint16_t, uint16_t>{rows, cols}};
}

// Offers a frame to every viewer (the raw one to raw viewers); those that refuse are
// evicted after the pass. With several viewers their writers are woken by the session's
// bell, not by the caller (the output reader).
void offer_viewers(LiveState& st, const QueuedFrame& frame, const QueuedFrame& raw) {
  if (st.viewers.empty()) return;
  const bool bell = st.viewers.size() >= kBellViewers && st.viewer_bell.start();
  std::vector<uint64_t> refused;
  std::vector<std::shared_ptr<SubscriberFeed>> woken;
  if (bell) woken.reserve(st.viewers.size());
  for (auto& [id, v] : st.viewers) {
    const QueuedFrame& f = v.raw ? raw : frame;
    if ((bell ? v.queue->offer_quiet(f) : v.queue->offer(f)) != Offer::Accepted)
      refused.push_back(id);
    else if (bell)
      woken.push_back(v.feed);
  }
  st.viewer_bell.ring(woken);
  if (refused.empty()) return;
  for (uint64_t id : refused) {
    auto it = st.viewers.find(id);
    it->second.evicted->store(true);
    st.viewers.erase(it);  // closes its queue
  }
  publish_viewer_count(st);
}

}  // namespace

SubscriberFeed::SubscriberFeed(std::shared_ptr<BoundedQueue<QueuedFrame>> q) : queue(std::move(q)) {}

SubscriberFeed::~SubscriberFeed() = default;

namespace {

// Drives a feed's writer for the span of one call: its records only gather.
struct Driven {
  SinkWriter& w;
  explicit Driven(SinkWriter& sink) : w(sink) { w.set_driven(true); }
  ~Driven() { w.set_driven(false); }
};

}  // namespace

void SubscriberFeed::wake() { queue->wake(); }

void SubscriberFeed::drive() {
  std::unique_lock lock(mu, std::try_to_lock);
  // A writer busy writing comes back for the queue by itself.
  if (!lock.owns_lock() || !sink || !live || done) {
    if (lock.owns_lock()) lock.unlock();
    queue->wake();
    return;
  }
  Driven driven(*sink);
  // Output and sizes only, a batch at a time, for as long as the stream takes them: any
  // other frame goes to the connection, which may wait.
  for (bool taken = true; taken;) {
    taken = false;
    // A batch goes whole or not at all, so it stays within what one send takes
    // (a record's head is well within the margin).
    auto fits = [&](const QueuedFrame& q) {
      return (q.seq || q.size) &&
             (sink->pending() == 0 || sink->pending() + q.frame.wire->size() + 256 <= sink->batch_max());
    };
    for (;;) {
      auto f = queue->try_take_if(fits);
      if (!f) break;
      taken = true;
      // Only a failed write ends a put, and a driven writer does not write: not reached.
      if (!sink->put(*f)) return queue->poke();
    }
    if (!sink->try_flush()) return queue->poke();  // the writer sends the batch, waiting if it must
  }
  if (!queue->empty()) queue->wake();  // a frame for the connection
}

bool SubscriberFeed::try_output(uint64_t seq, const Frame& raw, uint64_t ring_pos) {
  std::unique_lock lock(mu, std::try_to_lock);
  if (!lock.owns_lock() || !sink || !live || done || sink->pending() > 0 || !queue->empty()) return false;
  // A jump in the seqs is the writer's to fill from the ring.
  if (auto next = sink->next(); next && *next != seq) return false;
  Driven driven(*sink);
  if (!sink->output(seq, raw, ring_pos)) return false;  // a driven writer only gathers: not reached
  if (!sink->try_flush()) queue->poke();
  return true;
}

LiveRef make_live(uint64_t session_id, std::string endpoint, uint16_t rows, uint16_t cols,
                  std::shared_ptr<const SessionContext> ctx) {
  auto live = std::make_shared<Live>();
  live->st.session_id = session_id;
  live->st.endpoint = std::move(endpoint);
  live->st.rows = rows;
  live->st.cols = cols;
  live->st.ctx = std::move(ctx);
  live->st.self = live;
  return live;
}

BroadcastResult broadcast_output(LiveState& st, std::string_view chunk) {
  return broadcast_buffer(st, chunk_buffer(chunk));
}

BroadcastResult broadcast_buffer(LiveState& st, std::string buffer) {
  uint64_t seq = st.next_seq++;
  // The chunk's raw frame is its buffer with the head written in front of it.
  const std::string head =
      msg::raw_frame_head(msg::kRawOutputMark, st.session_id, seq, buffer.size() - kOutputHeadroom);
  std::copy(head.begin(), head.end(), buffer.begin());
  Frame raw{std::make_shared<const std::string>(std::move(buffer))};
  const std::string_view chunk = chunk_of(raw);
  // The envelope only when a subscriber takes envelopes now: a raw house encodes nothing.
  bool envelopes = st.controller && !st.controller->raw;
  for (const auto& [id, v] : st.viewers) envelopes = envelopes || !v.raw;
  Frame frame = envelopes ? encode_output_frame(st.session_id, seq, chunk) : Frame{};
  // Written once into the output ring, for the viewers that read it there.
  const uint64_t ring_pos = st.shm ? st.shm->append(chunk) : kNoRingPos;
  st.ring.push_back(RingEntry{seq, raw, ring_pos});
  st.ring_bytes += raw.wire->size();
  while (st.ring.size() > st.ctx->ring_limit || (st.ring.size() > 1 && st.ring_bytes > st.ctx->ring_bytes)) {
    st.ring_bytes -= st.ring.front().frame.wire->size();
    st.ring.pop_front();
  }

  offer_viewers(st, QueuedFrame{frame, seq, std::nullopt}, QueuedFrame{raw, seq, std::nullopt, std::nullopt, ring_pos});

  BroadcastResult r;
  r.epoch = st.controller_epoch->load();
  if (st.controller) {
    Clock::time_point now = st.ctx->now();
    // A key's echo (a short chunk, or any chunk after a quiet spell) goes straight to the
    // controller when its stream takes it now: no writer wakes for it, however soon it
    // follows the last one (keys typed back to back). A flood's long chunks go to the
    // writer, which takes them in batches (as many as it finds queued) while this thread
    // goes back to reading.
    const bool quiet = now - std::exchange(st.last_output, now) >= kDirectAfterQuiet;
    const bool direct = (quiet || chunk.size() < kDirectBelow) && st.controller->feed &&
                        st.controller->feed->try_output(seq, raw, ring_pos);
    switch (direct ? Offer::Accepted
                   : st.controller->queue->offer(st.controller->raw
                                                     ? QueuedFrame{raw, seq, std::nullopt, std::nullopt, ring_pos}
                                                     : QueuedFrame{frame, seq, std::nullopt})) {
      case Offer::Accepted: st.controller->last_accepted = now; break;
      case Offer::Closed: r.controller_stale = true; break;
      case Offer::Full: r.controller_stale = now - st.controller->last_accepted >= kStaleController; break;
    }
  }
  return r;
}

void output_callback(const LiveRef& live, std::string_view chunk) {
  output_buffer_callback(live, chunk_buffer(chunk));
}

void output_buffer_callback(const LiveRef& live, std::string buffer) {
  BroadcastResult r;
  {
    std::lock_guard lock(live->mu);
    r = broadcast_buffer(live->st, std::move(buffer));
  }
  if (!r.controller_stale) return;
  std::lock_guard lock(live->mu);
  // A controller that attached since the broadcast is not the stale one.
  if (live->st.controller_epoch->load() == r.epoch) clear_controller(live->st);
}

msg::SubscribeOutcome choose_subscription(LiveState& st, const Conn& conn, uint64_t from_seq, msg::AttachIntent intent,
                                          const std::optional<std::string>& by, bool raw,
                                          const std::optional<StreamSink>& sink) {
  using Role = msg::SubscribeOutcome::Role;
  auto as_viewer = [&] {
    attach_viewer(st, conn, from_seq, raw, sink);
    publish_viewer_count(st);
    return msg::SubscribeOutcome{Role::Viewer, {}};
  };
  auto as_controller = [&](Role role) {
    attach_controller(st, conn, by, from_seq, raw, sink);
    return msg::SubscribeOutcome{role, {}};
  };

  if (intent == msg::AttachIntent::Viewer) {
    if (st.viewers.size() >= kViewerCap) return msg::SubscribeOutcome::busy(std::string(kViewerCapReached));
    return as_viewer();
  }
  if (!st.controller) return as_controller(Role::Controller);
  const std::optional<std::string>& current = st.controller->by;
  if (current == by) return as_controller(Role::Controller);
  if (!by) return as_viewer();  // the cap is for the viewer intent only
  if (!current) return as_controller(Role::Controller);
  if (intent == msg::AttachIntent::Take) {
    // Lost when the queue is full; the old controller's link closes right after.
    (void)st.controller->queue->offer(
        QueuedFrame{encode_frame(msg::displaced_envelope(st.session_id, *by), "DisplacedEvent"), std::nullopt, std::nullopt});
    return as_controller(Role::TookControl);
  }
  return msg::SubscribeOutcome::busy(*current);
}

void attach_controller(LiveState& st, const Conn& conn, std::optional<std::string> by, uint64_t from_seq, bool raw,
                       const std::optional<StreamSink>& sink) {
  raw = raw || sink;
  st.controller.reset();
  uint64_t mine = st.controller_epoch->fetch_add(1) + 1;
  auto backlog = backlog_from(st, from_seq, raw);
  auto queue = std::make_shared<ControllerQueue>(kControllerQueue, kControllerQueueBytes,
                                                 [](const QueuedFrame& q) { return q.frame.wire->size(); });
  auto feed = std::make_shared<SubscriberFeed>(queue);
  if (sink) {
    // Told under the feed's lock of every output once it is on the stream.
    feed->sink = std::make_unique<SinkWriter>(*sink, conn, [f = feed.get(), resume = st.resume](uint64_t seq) {
      if (f->live)
        seq_claim(*resume, seq);
      else
        seq_floor_advance(*resume, seq);  // the backlog
    });
    start_writer("qiv-ctl-write", queue, st.ctx->writers,
                 [feed, backlog = std::move(backlog), epoch = st.controller_epoch, mine, live = st.self]() mutable {
                   stream_controller_loop(std::move(feed), std::move(backlog), std::move(epoch), mine, std::move(live));
                 });
  } else
    start_writer("qiv-ctl-write", queue, st.ctx->writers, [conn, backlog = std::move(backlog), queue, resume = st.resume, epoch = st.controller_epoch,
                         mine]() mutable {
      output_replay_loop(std::move(conn), std::move(backlog), std::move(queue), std::move(resume), std::move(epoch),
                         mine);
    });
  ControllerLink link;
  link.queue = std::move(queue);
  if (sink) link.feed = std::move(feed);
  link.conn = conn;
  link.by = std::move(by);
  link.last_accepted = st.ctx->now();
  link.raw = raw;
  st.controller = std::move(link);
  publish_driven_by(st);
}

void attach_viewer(LiveState& st, const Conn& conn, uint64_t from_seq, bool raw, const std::optional<StreamSink>& sink) {
  raw = raw || sink;
  uint64_t id = st.next_viewer_id++;
  std::vector<QueuedFrame> initial;
  auto backlog = backlog_from(st, from_seq, raw);
  initial.reserve(backlog.size() + 1);
  initial.push_back(size_item(st, st.rows, st.cols));
  for (RingEntry& e : backlog)
    initial.push_back(QueuedFrame{std::move(e.frame), e.seq, std::nullopt, std::nullopt, e.ring_pos});
  auto queue = std::make_shared<ViewerQueue>(kViewerQueue, kViewerQueueBytes,
                                             [](const QueuedFrame& f) { return f.frame.wire->size(); });
  auto evicted = std::make_shared<std::atomic<bool>>(false);
  auto feed = std::make_shared<SubscriberFeed>(queue);
  if (sink) {
    StreamSink mine = *sink;
    if (mine.ring) mine.shm = st.shm;
    feed->sink = std::make_unique<SinkWriter>(std::move(mine), conn);
    start_writer("qiv-view-write", queue, st.ctx->writers,
                 [feed, sid = st.session_id, from_seq, initial = std::move(initial), evicted, live = st.self]() mutable {
                   stream_viewer_loop(std::move(feed), sid, from_seq, std::move(initial), std::move(evicted),
                                      std::move(live));
                 });
  } else
    start_writer("qiv-view-write", queue, st.ctx->writers, [conn, sid = st.session_id, initial = std::move(initial), queue, evicted]() mutable {
      viewer_writer_loop(std::move(conn), sid, std::move(initial), std::move(queue), std::move(evicted));
    });
  ViewerLink link;
  link.queue = std::move(queue);
  link.feed = std::move(feed);
  link.conn = conn;
  link.evicted = std::move(evicted);
  link.raw = raw;
  st.viewers.emplace(id, std::move(link));
}

void take_rejoin(LiveState& st, const Conn& conn, uint64_t& from_seq, StreamSink& sink) {
  auto it = st.rejoin.find(conn);
  if (it == st.rejoin.end()) return;
  from_seq = it->second.from;
  sink.notice_from = it->second.notice;
  st.rejoin.erase(it);
}

void drop_subscriber(LiveState& st, const Conn& conn) {
  st.rejoin.erase(conn);
  if (st.controller && st.controller->conn == conn) clear_controller(st);
  size_t before = st.viewers.size();
  std::erase_if(st.viewers, [&](const auto& kv) { return kv.second.conn == conn; });
  if (st.viewers.size() != before) publish_viewer_count(st);
}

void clear_controller(LiveState& st) {
  if (!st.controller) return;
  st.controller.reset();
  publish_driven_by(st);
}

void apply_resize(LiveState& st, uint16_t rows, uint16_t cols) {
  st.rows = rows;
  st.cols = cols;
  if (st.viewers.empty()) return;
  QueuedFrame size = size_item(st, rows, cols);
  offer_viewers(st, size, size);
}

void publish_driven_by(const LiveState& st) {
  if (st.endpoint.empty() || !st.ctx->perch.driven_by) return;
  std::optional<std::string> by;
  if (st.controller) by = st.controller->by;
  st.ctx->perch.driven_by(st.endpoint, by);
}

void publish_viewer_count(const LiveState& st) {
  if (st.endpoint.empty() || !st.ctx->perch.viewer_count) return;
  st.ctx->perch.viewer_count(st.endpoint, st.viewers.size());
}

size_t deliver_exit(LiveState& st, const Frame& exit_frame, std::optional<int32_t> code) {
  size_t reached = 0;
  const QueuedFrame last{exit_frame, std::nullopt, std::nullopt, ExitNote{code}};
  if (st.controller && st.controller->queue->offer_last(last) == Offer::Accepted) ++reached;
  for (auto& [id, v] : st.viewers)
    if (v.queue->offer_last(last) == Offer::Accepted) ++reached;
  st.controller.reset();
  st.viewers.clear();
  return reached;
}

void seq_floor_advance(std::atomic<uint64_t>& counter, uint64_t seq) {
  uint64_t want = seq + 1;
  uint64_t cur = counter.load();
  while (cur < want && !counter.compare_exchange_weak(cur, want)) {
  }
}

void seq_claim(std::atomic<uint64_t>& counter, uint64_t seq) {
  uint64_t expected = seq;
  counter.compare_exchange_strong(expected, seq + 1);
}

}  // namespace qiv::broker
