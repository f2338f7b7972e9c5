/*
 * Fans one session's output out to at most one controller and a set of viewers, and keeps recent
 * output in a ring so that a late subscriber can catch up. A broadcast numbers the chunk, stores
 * it and offers it to the subscribers' queues; a detached writer thread per subscriber drains its
 * queue onto the connection. The session's mutex guards LiveState, and writers share only queues,
 * connections and a few atomics. Copying the ring and registering a new queue must happen under
 * one hold of that mutex, or a chunk could be missed or sent twice.
 */
#include "daemon/broker_live.h"

#include <system_error>
#include <thread>

namespace qiv::broker {

namespace {

// Starts a detached writer thread. When no thread can be started the queue has no
// consumer: it is marked so, and the next offer finds it closed (a viewer is evicted,
// a controller counts as stale), which is how a dead writer is met anyway.
template <class Q, class Fn>
void start_writer(const std::shared_ptr<Q>& queue, Fn&& body) {
  try {
    std::thread(std::forward<Fn>(body)).detach();
  } catch (const std::system_error&) {
    queue->consumer_done();
  }
}

// Marks the queue on every way out of a writer loop, a failed write included, so that frames do
// not pile up for a thread that is gone.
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
    // The epoch is tested under the connection's write lock, so after a takeover at most the frame
    // that had already passed the test still goes out.
    auto wrote = conn->write_while(current, e.frame);
    if (!wrote || !*wrote) return;
    // A replay may begin beyond the counter's value, so written backlog lifts the counter over the
    // gap instead of stepping it.
    seq_floor_advance(*resume, e.seq);
  }
  // Drops the references to the replayed frames, which would otherwise live as long as this thread
  // waits for new output.
  backlog.clear();
  while (auto item = queue->take()) {
    if (!conn->write(item->frame)) return;
    // Live frames move the counter only from exactly their own number. If 7 is written, 8 was
    // refused by a full queue and 9 is written, the counter goes from 7 to 8 and stays there,
    // still naming the first chunk not delivered. Notices carry no number and leave it alone.
    if (item->seq) seq_claim(*resume, *item->seq);
  }
}

void viewer_writer_loop(Conn conn, uint64_t session_id, std::vector<Frame> initial, std::shared_ptr<ViewerQueue> queue,
                        std::shared_ptr<std::atomic<bool>> evicted) {
  ConsumerGuard<ViewerQueue> guard{queue};
  for (const Frame& f : initial)
    if (!conn->write(f)) return;
  initial.clear();
  while (auto f = queue->take())
    if (!conn->write(*f)) return;
  // Read only once the queue has ended: offer_viewers sets the flag before it erases the link, so
  // an evicted viewer gets this notice last, and one that was merely dropped gets none.
  if (evicted->load())
    (void)conn->write(encode_frame(msg::viewer_evicted_envelope(session_id), "ViewerEvictedEvent"));
}

// The kept entries from `from_seq` on, each as the frame of the subscriber's kind.
std::vector<RingEntry> backlog_from(const LiveState& st, uint64_t from_seq, bool raw) {
  std::vector<RingEntry> out;
  if (st.ring.empty()) return out;
  uint64_t first = st.ring.front().seq;
  // Numbers in the ring are consecutive, so an offset from the first one is an index. With 10 to
  // 14 kept, asking from 12 starts at index 2, asking from 3 yields all five, and asking from 20
  // is clamped to 5 and yields nothing.
  size_t start = from_seq <= first ? 0 : static_cast<size_t>(std::min<uint64_t>(from_seq - first, st.ring.size()));
  out.reserve(st.ring.size() - start);
  for (size_t i = start; i < st.ring.size(); ++i) {
    const RingEntry& e = st.ring[i];
    if (raw) {
      out.push_back(e);
      continue;
    }
    // The ring holds raw frames only; for an envelope subscriber the four framing bytes and the
    // raw header are cut off and the chunk is encoded again under its old number.
    const std::string_view bytes = std::string_view(*e.frame.wire).substr(4 + msg::kRawFrameHeader);
    out.push_back(RingEntry{e.seq, encode_output_frame(st.session_id, e.seq, bytes)});
  }
  return out;
}

// Offers a frame to every viewer (the raw one to raw viewers); those that refuse are
// evicted after the pass.
void offer_viewers(LiveState& st, const Frame& frame, const Frame& raw) {
  if (st.viewers.empty()) return;
  // Refusals are collected first because erasing from the map inside the loop would invalidate the
  // iterator it stands on.
  std::vector<uint64_t> refused;
  for (auto& [id, v] : st.viewers)
    if (v.queue->offer(v.raw ? raw : frame) != Offer::Accepted) refused.push_back(id);
  if (refused.empty()) return;
  for (uint64_t id : refused) {
    auto it = st.viewers.find(id);
    // Must come before the erase: closing the queue lets the writer finish, and it looks at the
    // flag then.
    it->second.evicted->store(true);
    st.viewers.erase(it);  // closes its queue
  }
  publish_viewer_count(st);
}

}  // namespace

// The context must not be null, since broadcasts and attaches read limits, clock and callbacks
// through it without a check.
LiveRef make_live(uint64_t session_id, std::string endpoint, uint16_t rows, uint16_t cols,
                  std::shared_ptr<const SessionContext> ctx) {
  auto live = std::make_shared<Live>();
  live->st.session_id = session_id;
  live->st.endpoint = std::move(endpoint);
  live->st.rows = rows;
  live->st.cols = cols;
  live->st.ctx = std::move(ctx);
  return live;
}

// Call with the session's mutex held. It only reports a stale controller and leaves the removal to
// output_callback.
BroadcastResult broadcast_output(LiveState& st, std::string_view chunk) {
  uint64_t seq = st.next_seq++;
  Frame raw{std::make_shared<const std::string>(msg::session_output_raw_frame(st.session_id, seq, chunk))};
  // The envelope only when a subscriber takes envelopes now: a raw house encodes nothing.
  bool envelopes = st.controller && !st.controller->raw;
  for (const auto& [id, v] : st.viewers) envelopes = envelopes || !v.raw;
  // The empty frame is never offered: when it is used, every subscriber present takes the raw one.
  Frame frame = envelopes ? encode_output_frame(st.session_id, seq, chunk) : Frame{};
  st.ring.push_back(RingEntry{seq, raw});
  st.ring_bytes += raw.wire->size();
  // The byte limit always leaves the newest entry, even one that is too big by itself. With a
  // limit of 100 bytes, an entry of 150 stays while it is alone and goes as soon as one of 20
  // follows, leaving 20.
  while (st.ring.size() > st.ctx->ring_limit || (st.ring.size() > 1 && st.ring_bytes > st.ctx->ring_bytes)) {
    st.ring_bytes -= st.ring.front().frame.wire->size();
    st.ring.pop_front();
  }

  offer_viewers(st, frame, raw);

  BroadcastResult r;
  // Taken under the same lock as the offer, so the caller can later tell whether the controller it
  // judges is still this one.
  r.epoch = st.controller_epoch->load();
  if (st.controller) {
    Clock::time_point now = st.ctx->now();
    switch (st.controller->queue->offer(QueuedFrame{st.controller->raw ? raw : frame, seq})) {
      case Offer::Accepted: st.controller->last_accepted = now; break;
      case Offer::Closed: r.controller_stale = true; break;
      // A full queue alone is tolerated; the controller counts as stale only when nothing was
      // accepted for kStaleController.
      case Offer::Full: r.controller_stale = now - st.controller->last_accepted >= kStaleController; break;
    }
  }
  return r;
}

void output_callback(const LiveRef& live, std::string_view chunk) {
  BroadcastResult r;
  {
    std::lock_guard lock(live->mu);
    r = broadcast_output(live->st, chunk);
  }
  if (!r.controller_stale) return;
  std::lock_guard lock(live->mu);
  // A controller that attached since the broadcast is not the stale one.
  if (live->st.controller_epoch->load() == r.epoch) clear_controller(live->st);
}

msg::SubscribeOutcome choose_subscription(LiveState& st, const Conn& conn, uint64_t from_seq, msg::AttachIntent intent,
                                          const std::optional<std::string>& by, bool raw) {
  using Role = msg::SubscribeOutcome::Role;
  // attach_viewer does not publish the count, so it is done here; attach_controller publishes its
  // own change.
  auto as_viewer = [&] {
    attach_viewer(st, conn, from_seq, raw);
    publish_viewer_count(st);
    return msg::SubscribeOutcome{Role::Viewer, {}};
  };
  auto as_controller = [&](Role role) {
    attach_controller(st, conn, by, from_seq, raw);
    return msg::SubscribeOutcome{role, {}};
  };

  if (intent == msg::AttachIntent::Viewer) {
    if (st.viewers.size() >= kViewerCap) return msg::SubscribeOutcome::busy(std::string(kViewerCapReached));
    return as_viewer();
  }
  if (!st.controller) return as_controller(Role::Controller);
  const std::optional<std::string>& current = st.controller->by;
  // Two absent names compare equal too, so an unnamed subscriber replaces an unnamed controller.
  // With "a" in control, "a" reattaches, an unnamed one becomes a viewer, and "b" is told busy
  // unless it asks to take over.
  if (current == by) return as_controller(Role::Controller);
  if (!by) return as_viewer();  // the cap is for the viewer intent only
  if (!current) return as_controller(Role::Controller);
  if (intent == msg::AttachIntent::Take) {
    // Lost when the queue is full; the old controller's link closes right after.
    (void)st.controller->queue->offer(
        QueuedFrame{encode_frame(msg::displaced_envelope(st.session_id, *by), "DisplacedEvent"), std::nullopt});
    return as_controller(Role::TookControl);
  }
  return msg::SubscribeOutcome::busy(*current);
}

void attach_controller(LiveState& st, const Conn& conn, std::optional<std::string> by, uint64_t from_seq, bool raw) {
  // Lets go of the old link before the epoch rises, so there is never more than one controller.
  st.controller.reset();
  // fetch_add returns the old value: from 4 the shared epoch becomes 5 and so does `mine`. The
  // rise stops the previous writer's replay and has to precede the start of the new writer.
  uint64_t mine = st.controller_epoch->fetch_add(1) + 1;
  auto backlog = backlog_from(st, from_seq, raw);
  auto queue = std::make_shared<ControllerQueue>(kControllerQueue, kControllerQueueBytes,
                                                 [](const QueuedFrame& q) { return q.frame.wire->size(); });
  start_writer(queue, [conn, backlog = std::move(backlog), queue, resume = st.resume, epoch = st.controller_epoch,
                       mine]() mutable {
    output_replay_loop(std::move(conn), std::move(backlog), std::move(queue), std::move(resume), std::move(epoch),
                       mine);
  });
  ControllerLink link;
  link.queue = std::move(queue);
  link.conn = conn;
  link.by = std::move(by);
  link.last_accepted = st.ctx->now();
  link.raw = raw;
  st.controller = std::move(link);
  publish_driven_by(st);
}

void attach_viewer(LiveState& st, const Conn& conn, uint64_t from_seq, bool raw) {
  uint64_t id = st.next_viewer_id++;
  std::vector<Frame> initial;
  auto backlog = backlog_from(st, from_seq, raw);
  initial.reserve(backlog.size() + 1);
  // The size goes first, so the viewer knows the dimensions before any replayed output arrives.
  initial.push_back(encode_frame(msg::size_envelope(st.session_id, st.rows, st.cols), "SizeEvent"));
  for (RingEntry& e : backlog) initial.push_back(std::move(e.frame));
  auto queue =
      std::make_shared<ViewerQueue>(kViewerQueue, kViewerQueueBytes, [](const Frame& f) { return f.wire->size(); });
  auto evicted = std::make_shared<std::atomic<bool>>(false);
  start_writer(queue, [conn, sid = st.session_id, initial = std::move(initial), queue, evicted]() mutable {
    viewer_writer_loop(std::move(conn), sid, std::move(initial), std::move(queue), std::move(evicted));
  });
  ViewerLink link;
  link.queue = std::move(queue);
  link.conn = conn;
  link.evicted = std::move(evicted);
  link.raw = raw;
  st.viewers.emplace(id, std::move(link));
}

void drop_subscriber(LiveState& st, const Conn& conn) {
  // One connection can be the controller and hold viewer links as well, so both places are
  // searched.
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

// The size is stored even with nobody watching, because attach_viewer sends it to later viewers.
// Raw viewers get the same envelope as the others, and the controller is not told.
void apply_resize(LiveState& st, uint16_t rows, uint16_t cols) {
  st.rows = rows;
  st.cols = cols;
  if (st.viewers.empty()) return;
  Frame size = encode_frame(msg::size_envelope(st.session_id, rows, cols), "SizeEvent");
  offer_viewers(st, size, size);
}

void publish_driven_by(const LiveState& st) {
  if (st.endpoint.empty() || !st.ctx->perch.driven_by) return;
  // Stays empty both without a controller and with an unnamed one, so the callback cannot tell
  // these apart.
  std::optional<std::string> by;
  if (st.controller) by = st.controller->by;
  st.ctx->perch.driven_by(st.endpoint, by);
}

void publish_viewer_count(const LiveState& st) {
  if (st.endpoint.empty() || !st.ctx->perch.viewer_count) return;
  st.ctx->perch.viewer_count(st.endpoint, st.viewers.size());
}

// Counts the queues that accepted the frame, not completed writes. The offers must come before the
// links are dropped, since dropping them closes the queues.
size_t deliver_exit(LiveState& st, const Frame& exit_frame) {
  size_t reached = 0;
  if (st.controller && st.controller->queue->offer_last(QueuedFrame{exit_frame, std::nullopt}) == Offer::Accepted)
    ++reached;
  for (auto& [id, v] : st.viewers)
    if (v.queue->offer_last(exit_frame) == Offer::Accepted) ++reached;
  st.controller.reset();
  st.viewers.clear();
  return reached;
}

// Raises the counter to seq + 1 and never lowers it: with seq 9, a counter at 5 becomes 10 and one
// at 12 stays. A failed exchange reloads `cur`, so the loop ends once another thread has gone
// further.
void seq_floor_advance(std::atomic<uint64_t>& counter, uint64_t seq) {
  uint64_t want = seq + 1;
  uint64_t cur = counter.load();
  while (cur < want && !counter.compare_exchange_weak(cur, want)) {
  }
}

// Moves the counter only if it equals seq: with seq 7, a 7 becomes 8, while 6 or 9 stays as it is.
void seq_claim(std::atomic<uint64_t>& counter, uint64_t seq) {
  uint64_t expected = seq;
  counter.compare_exchange_strong(expected, seq + 1);
}

}  // namespace qiv::broker
