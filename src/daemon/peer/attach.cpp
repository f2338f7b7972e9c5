#include "daemon/peer/attach.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <poll.h>

#include "daemon/broker/broker_input.h"
#include "platform/base64.h"
#include "platform/record.h"
#include "platform/short_turns.h"

namespace qiv::attach {

namespace {

using Clock = std::chrono::steady_clock;
// How long a controller's node has to answer when another driver asks for its session.
constexpr std::chrono::milliseconds kGoneControllerWait{2'500};
constexpr std::string_view kBehindPrefix = "controller fell irrecoverably behind the live ring at seq ";

enum class Role : uint8_t { Unknown, Controller, Viewer };

// Whether an attach's input has stopped (Server::type), shared with the writer's thread
// that may hand keys over (offer_inline). Whichever thread stops it tells the terminal at
// once, on a connection of its own: neither waits for the other, nor the notice for a key.
// Keys that found no session to go into were not refused by a program that did not read:
// the session has ended, and its end (the exit record, which may still be on its way
// behind the last output) is all the terminal is told.
struct InputStop {
  std::atomic<bool> stopped{false};
  std::atomic<uint64_t> session{0};  // the attach's session, once its request named it
  std::function<void(uint64_t session)> tell;
  void stop() {
    if (!stopped.exchange(true) && tell) tell(session.load());
  }
};

class Server {
 public:
  Server(brain::BrainClient& reader, brain::BrainClient writer, const std::string& broker_socket, uint64_t stream_id,
         std::string endpoint, std::string peer, const ServeHooks& hooks)
      : reader_(reader),
        writer_(std::move(writer)),
        stream_(stream_id),
        endpoint_(std::move(endpoint)),
        peer_(std::move(peer)),
        label_(attach_label(peer_, stream_id)),
        hooks_(hooks) {
    if (hooks_.terminal_left) {
      if (auto probe = hooks_.terminal_left(stream_id)) {
        leaving_->probe = std::move(probe);
        left_ = [leaving = leaving_] { return leaving->left(); };
      }
    }
    stop_->tell = [broker_socket, stream_id](uint64_t session) {
      auto c = brain::BrainClient::connect(broker_socket, brain::now_stamp());
      if (!c) return;
      if (auto live = c->sessions();
          live && std::ranges::none_of(*live, [&](const auto& s) { return s.session_id == session; }))
        return;
      (void)c->net_stream_send(stream_id, ndjson::encode_record(wire::AttachRecord{wire::AttachInputStopped{}}),
                               std::nullopt, false);
    };
  }

  // Whether this server has sent its side's end (a closing record, the banner).
  bool ended_side() const { return ended_side_; }

  ~Server() {
    if (offered_ && hooks_.end_inline) hooks_.end_inline(stream_);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  IoResult<AttachOutcome> run() {
    // This thread (one of the dispatcher's pool) may have typed keys with short turns:
    // it goes on to other streams with the ordinary slice.
    struct Ordinary {
      ~Ordinary() { end_short_turns(); }
    } ordinary;
    for (;;) {
      // Asked only while a bound is being counted: an attach whose keys never waited
      // pays nothing for it.
      if (waited_ != Clock::duration{} && connection_empty()) waited_ = {};
      auto ev = read();
      if (!ev) {
        rest(false);
        return std::unexpected(ev.error());
      }
      if (auto r = handle(*ev)) return std::move(*r);
    }
  }

 private:
  // Output, size changes and the exit record go onto the stream from the broker's own
  // writer; the other events come here.
  IoResult<brain::Event> read() { return reader_.next_event(); }

  // Whether nothing waits to be read on the server's connection: the network host's
  // writes to it have all gone through. A client whose socket is not its own cannot be
  // asked, and counts as empty each time (every read then starts a new bound).
  bool connection_empty() const {
    if (reader_.has_handed()) return false;
    const int fd = reader_.fd();
    if (fd < 0) return true;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  // Keys typed on this thread. Their waits for room share one bound, the broker's for a
  // single piece, counted over every piece since the connection was last found empty: a
  // run of pieces that each get room late never keeps this thread from its connection
  // for longer than one piece may, so the host's write of the keys behind them
  // (DEFAULT_OP_BOUND) does not give up and cut the connection. Past the bound a piece
  // that finds no room at once is refused, and the input stops as for one long wait.
  void type_here(uint64_t op, std::string keys) {
    const auto start = Clock::now();
    const auto left = waited_ < broker::kKeysWaitForRoom ? broker::kKeysWaitForRoom - waited_ : Clock::duration{};
    type(hooks_.session_input, *stop_, *session_, op, std::move(keys), left_, start + left);
    waited_ += Clock::now() - start;
  }

  void rest(bool wake) {
    if (hooks_.rest_event && (wake || role_ == Role::Controller)) hooks_.rest_event(endpoint_, wake);
  }

  IoResult<> write(const wire::AttachRecord& r, bool finish) {
    auto sent = writer_.net_stream_send(stream_, ndjson::encode_record(r), std::nullopt, finish);
    if (!sent) return std::unexpected(sent.error());
    ended_side_ |= finish;
    return {};
  }
  // One output chunk in the form the client asked for.
  IoResult<> write_output(uint64_t seq, std::string_view bytes, bool finish = false) {
    if (!raw_) return write(wire::AttachOutput{seq, base64::encode(bytes)}, finish);
    return send_raw(wire::raw_output_head(seq, bytes.size()), bytes, finish);
  }
  // A raw output record: as a raw send once the broker has shown it reads them (it
  // wrote raw output frames), else in an enveloped send.
  IoResult<> send_raw(std::string_view head, std::string_view bytes, bool finish) {
    IoResult<> sent;
    if (reader_.raw_output_seen()) {
      sent = writer_.net_stream_send_raw(stream_, head, bytes, finish);
    } else {
      std::string piece(head);
      piece += bytes;
      if (auto s = writer_.net_stream_send(stream_, piece, std::nullopt, finish); !s) sent = std::unexpected(s.error());
    }
    if (sent) ended_side_ |= finish;
    return sent;
  }
  // Says why, and ends this side: the client names that one cause.
  IoResult<AttachOutcome> refuse(std::string_view cause, std::optional<std::string> by = std::nullopt) {
    (void)writer_.net_stream_send(stream_, attach_refused_line(cause, std::move(by)), std::nullopt, true);
    return AttachOutcome{outcome::Refused{}};
  }

  // The result when the event ends the attach; none to go on.
  std::optional<IoResult<AttachOutcome>> handle(const brain::Event& ev) {
    using R = std::optional<IoResult<AttachOutcome>>;
    if (const auto* x = ev.as<msg::ExitEvent>()) {
      if (!subscribed_) return std::nullopt;
      // The broker's writer has ended the stream with the exit record already, right
      // behind the last output: nothing is left to write.
      rest(false);
      return R(AttachOutcome{outcome::Exited{x->code}});
    }
    if (const auto* s = ev.as<msg::SubscribedReply>()) return on_subscribed(*s);
    if (const auto* z = ev.as<msg::SizeEvent>()) {
      if (!subscribed_) return std::nullopt;
      if (auto w = write(wire::AttachSize{z->rows, z->cols}, false); !w) return R(std::unexpected(w.error()));
      return std::nullopt;
    }
    if (const auto* d = ev.as<msg::DisplacedEvent>()) {
      if (!subscribed_) return std::nullopt;
      if (auto w = write(wire::AttachDisplaced{d->by}, true); !w) return R(std::unexpected(w.error()));
      return R(AttachOutcome{outcome::Displaced{d->by}});
    }
    if (const auto* v = ev.as<msg::ViewerEvictedEvent>()) {
      if (!subscribed_ || !session_ || v->session_id != *session_) return std::nullopt;
      if (last_resubscribe_) {
        auto since = Clock::now() - *last_resubscribe_;
        if (since < hooks_.resubscribe_spacing) std::this_thread::sleep_for(hooks_.resubscribe_spacing - since);
      }
      // Back from the first chunk it lacks: the ring replays what the eviction cost it,
      // and only what the ring no longer holds is lost (with a notice in its place). The
      // broker knows where its writer left the stream, and owes the notice itself.
      if (auto s = reader_.subscribe_into_stream(*session_, request_from_, wire::AttachIntent::Viewer, label_,
                                                 stream_, true, !raw_, ring_);
          !s)
        return R(std::unexpected(s.error()));
      last_resubscribe_ = Clock::now();
      return std::nullopt;
    }
    if (const auto* d = ev.as<msg::NetStreamData>()) {
      if (d->stream_id != stream_) return std::nullopt;
      read_to_ = d->seq + 1;
      for (auto& rec : ndjson::read_record<wire::AttachRecord>(lines_, ev.data))
        if (auto r = on_record(rec)) return r;
      offer_inline(read_to_);
      return std::nullopt;
    }
    if (const auto* e = ev.as<msg::NetStreamEof>()) {
      if (e->stream_id != stream_) return std::nullopt;
      // Every key came before an end in order: those still waiting go in, the terminal's
      // connection ending from now on or not. A cut end is a terminal that left.
      if (e->cut.value_or(false)) leaving_->gone.store(true);
      else leaving_->ended.store(true);
      // The end before the broker's answer (a pipe, a quick detach): it waits for the
      // role, so the keys written behind the request go in first, and an attach the
      // answer refuses (a controller that does not yield) ends as refused, not detached.
      if (subscribed_ && role_ == Role::Unknown) {
        peer_ended_ = true;
        return std::nullopt;
      }
      return R(detach());
    }
    if (const auto* e = ev.as<msg::ErrorEvent>()) {
      IoError err{IoKind::Other, e->message};
      // The broker's writer gave up on a controller's lost output: the banner ends the stream.
      if (role_ == Role::Controller)
        if (auto behind = irrecoverably_behind(err))
          (void)write_output(behind->floor, wire::kOutputTruncatedNotice, true);
      rest(false);
      return R(std::unexpected(std::move(err)));
    }
    return std::nullopt;
  }

  // A driver's keys from the next chunk on (`next_seq`) go into the session on the
  // writer's thread, while nothing is left unread before them: every earlier record has
  // been handled here (none waits for the role, no line is half read).
  void offer_inline(uint64_t next_seq) {
    if (role_ != Role::Controller || intent_ == wire::AttachIntent::Viewer || !session_ || !pending_.empty() ||
        !lines_.pending.empty() || lines_.discarding || !hooks_.session_input || !hooks_.offer_inline)
      return;
    // Once the input has stopped the keys are dropped there too, without a turn through
    // this server.
    auto take = [session = *session_, input = hooks_.session_input, left = left_, stop = stop_](std::string_view bytes) {
      return take_input_records(bytes,
                                [&](uint64_t op, std::string keys) {
                                  type(input, *stop, session, op, std::move(keys), left, std::nullopt);
                                });
    };
    if (hooks_.offer_inline(stream_, next_seq, std::move(take))) offered_ = true;
  }

  // Keys into the session, whole and in order, or none from the first the session did
  // not take: a piece that waited for room past the broker's bound is not typed, and no
  // key after it is either, so the program never reads input with a hole in it. Keys of
  // a terminal that has left are dropped as ever and stop nothing.
  // `room_until`: the bound on this piece's wait for room (none: the broker's own).
  static void type(const decltype(ServeHooks::session_input)& input, InputStop& stop, uint64_t session,
                   uint64_t op, std::string keys, const std::function<bool()>& left,
                   std::optional<Clock::time_point> room_until) {
    // A thread that types a person's keys (this server's, or the terminal's connection
    // thread handing them over inline) takes its processor at once when woken.
    (void)prefer_short_turns();
    if (stop.stopped.load()) return;
    if (input(session, op, std::move(keys), left, room_until)) return;
    if (left && left()) return;
    stop.stop();
  }

  // The peer ended its side: the session lets go of this attach before the terminal
  // hears the end, so an attach made right after the detach banner finds the session
  // free. The broker applies one connection's requests in order, so the finish goes on
  // the connection the unsubscribe went on (a send without an op id has no reply).
  IoResult<AttachOutcome> detach() {
    rest(false);
    if (session_) (void)reader_.unsubscribe(*session_);
    (void)reader_.net_stream_send(stream_, "", std::nullopt, true);
    return AttachOutcome{outcome::Detached{}};
  }

  std::optional<IoResult<AttachOutcome>> on_subscribed(const msg::SubscribedReply& s) {
    using Role_ = msg::SubscribeOutcome::Role;
    using R = std::optional<IoResult<AttachOutcome>>;
    switch (s.outcome.role) {
      case Role_::Viewer:
        role_ = Role::Viewer;
        pending_.clear();
        break;
      case Role_::BusyControlled:
        if (!s.outcome.by.empty() && session_ && (s.outcome.by == gone_by_ || controller_gone(s.outcome.by))) {
          // Asked once more as a plain driver first: the session may have taken another
          // controller while the gone one was probed, and that one is not to be displaced.
          const bool again = s.outcome.by == gone_by_;
          gone_by_ = s.outcome.by;
          if (auto r = reader_.subscribe_into_stream(*session_, request_from_,
                                                     again ? wire::AttachIntent::Take : wire::AttachIntent::Control,
                                                     label_, stream_, false, !raw_, ring_);
              !r)
            return R(std::unexpected(r.error()));
          return std::nullopt;
        }
        return R(refuse(wire::kRefusedControlled, s.outcome.by.empty() ? std::nullopt : std::optional(s.outcome.by)));
      case Role_::Controller:
      case Role_::TookControl:
        role_ = Role::Controller;
        rest(true);
        // The same way as the keys after them: on two ways, a later key could overtake.
        for (auto& [op, bytes] : pending_) {
          if (hooks_.session_input && session_)
            type_here(op, std::move(bytes));
          else if (auto w = reader_.input(op, bytes); !w)
            return R(std::unexpected(w.error()));
        }
        pending_.clear();
        // The keys from here on go in on the terminal's thread at once, not only once a
        // chunk of them was read here: a paste that starts now would otherwise be typed
        // here piece by piece for as long as its chunks come faster than they go in.
        if (!peer_ended_) offer_inline(read_to_);
        break;
    }
    if (peer_ended_) return R(detach());
    return std::nullopt;
  }

  // Whether the attach that drives the session (its label `by`, attach_label) is gone:
  // the connection it came on no longer answers here. A node whose daemon was killed
  // sends nothing more, and an idle session sends it nothing that would find out: the
  // connection stays up until its idle limit, 30 s in which no other terminal could
  // drive. So a driver asking is the moment to ask the controller's node for a sign of
  // life; one that answers within kGoneControllerWait (the host waits longer on a
  // connection that may be moving to the relay's path) keeps the session, however slow
  // or briefly cut it was before. Asked once per attach.
  bool controller_gone(std::string_view by) {
    if (std::exchange(probed_, true)) return false;
    const size_t slash = by.rfind('/');
    uint64_t stream = 0;
    if (slash == std::string_view::npos ||
        std::from_chars(by.data() + slash + 1, by.data() + by.size(), stream).ptr != by.data() + by.size())
      return false;
    auto probed = writer_.probe_stream(stream, kGoneControllerWait);
    // A stream or connection the host no longer holds is gone too; any other failure
    // (a broker without the probe) says nothing.
    if (!probed) {
      const std::string& why = probed.error().message;
      return why == fmt::format(fmt::runtime(msg::kNoSuchStream), stream) ||
             why == fmt::format(fmt::runtime(msg::kStreamConnectionGone), stream);
    }
    return !probed->answered;
  }

  std::optional<IoResult<AttachOutcome>> on_record(const wire::AttachRecord& rec) {
    using R = std::optional<IoResult<AttachOutcome>>;
    if (const auto* q = std::get_if<wire::AttachRequest>(&rec)) {
      uint64_t wanted = q->session_id;
      if (wanted == 0) {
        // By endpoint: only the endpoint this stream was admitted for.
        std::optional<uint64_t> found;
        if (q->endpoint && *q->endpoint == endpoint_ && hooks_.session_of) found = hooks_.session_of(endpoint_);
        if (!found) return R(refuse(wire::kRefusedNoSession));
        wanted = *found;
      }
      // One stream attaches one session: a request for another is refused, not re-checked.
      if (first_session_ && *first_session_ != wanted) return R(refuse(wire::kRefusedOtherSession));
      if (hooks_.refused)
        if (auto why = hooks_.refused(endpoint_, peer_, q->intent)) return R(refuse(*why));
      first_session_ = wanted;
      intent_ = q->intent;
      session_ = wanted;
      stop_->session.store(wanted);
      request_from_ = q->from_seq;
      // The output goes onto the stream from the broker's own writer, in the form the
      // client reads, with nothing to relay here: the exit record then follows the last
      // output on the broker's side, so a daemon's stop cannot cut it off behind a hop
      // back through this server's connections.
      raw_ = q->raw;
      // A viewer of this node that maps the session's output ring reads its chunks there;
      // a driver's stay on the stream.
      ring_ = raw_ && q->ring && hooks_.ring_allowed && q->intent == wire::AttachIntent::Viewer;
      reader_.ask_raw_output(raw_);
      IoResult<> s =
          reader_.subscribe_into_stream(wanted, q->from_seq, q->intent, label_, stream_, false, !raw_, ring_);
      if (!s) return R(std::unexpected(s.error()));
      subscribed_ = true;
      return std::nullopt;
    }
    if (const auto* in = std::get_if<wire::AttachInput>(&rec)) {
      if (!subscribed_ || intent_ == wire::AttachIntent::Viewer) return std::nullopt;
      auto bytes = base64::decode(in->data_b64);
      if (!bytes) return R(io_fail(IoKind::InvalidData, bytes.error()));
      switch (role_) {
        case Role::Unknown:
          pending_.emplace_back(in->op_id, std::move(*bytes));
          break;
        case Role::Controller:
          // Straight into the session when the broker is in this process: the key skips
          // the hop through the connection and the thread that reads it. Every key of the
          // attach goes this way (those held for the role too), so they stay in order.
          // Resizes and the detach still go on the connection; a key is in before the
          // next of them is written, so none overtakes a key typed before it.
          if (hooks_.session_input && session_) {
            type_here(in->op_id, std::move(*bytes));
          } else if (auto w = reader_.input_unacked(in->op_id, *bytes); !w) {
            return R(std::unexpected(w.error()));
          }
          break;
        case Role::Viewer:
          break;
      }
      return std::nullopt;
    }
    if (const auto* rz = std::get_if<wire::AttachResize>(&rec)) {
      if (subscribed_ && intent_ != wire::AttachIntent::Viewer) (void)reader_.resize(rz->rows, rz->cols);
      return std::nullopt;
    }
    return std::nullopt;
  }

  brain::BrainClient& reader_;
  brain::BrainClient writer_;
  uint64_t stream_;
  std::string endpoint_;
  std::string peer_;
  std::string label_;
  const ServeHooks& hooks_;
  ndjson::RecvBuffer lines_;
  bool subscribed_ = false;
  bool peer_ended_ = false;  // the peer's end came before the broker's answer
  wire::AttachIntent intent_ = wire::AttachIntent::Viewer;
  Role role_ = Role::Unknown;
  std::optional<uint64_t> session_;
  std::optional<uint64_t> first_session_;
  std::optional<Clock::time_point> last_resubscribe_;
  uint64_t request_from_ = 0;  // the from seq of the last request
  bool raw_ = false;  // the client reads raw output records
  bool ring_ = false;  // and maps the session's output ring
  std::vector<std::pair<uint64_t, std::string>> pending_;
  bool offered_ = false;  // an offer of the keys on the writer's thread was made
  bool probed_ = false;   // controller_gone asked the controller's node
  std::string gone_by_;   // the controller it found gone
  bool ended_side_ = false;  // see ended_side
  uint64_t read_to_ = 0;  // the seq after the stream's last chunk read here
  Clock::duration waited_{};  // in type_here since the connection was last found empty
  // Whether the terminal has left: its keys still on their way are then dropped. It has
  // left when its connection went before its end reached this server in order (a
  // detach that gave up on keys a program was not reading); once the end came first,
  // every key before it is the program's.
  struct Leaving {
    std::function<bool()> probe;
    std::atomic<bool> ended{false};
    std::atomic<bool> gone{false};
    bool left() {
      if (gone.load()) return true;
      if (ended.load() || !probe()) return false;
      gone.store(true);
      return true;
    }
  };
  std::shared_ptr<Leaving> leaving_ = std::make_shared<Leaving>();
  std::function<bool()> left_;
  // The input's stop (type), told to the terminal by whichever thread stops it.
  std::shared_ptr<InputStop> stop_ = std::make_shared<InputStop>();
};

}  // namespace

bool take_input_records(std::string_view bytes, const std::function<void(uint64_t op_id, std::string keys)>& input) {
  std::vector<std::pair<uint64_t, std::string>> keys;
  while (!bytes.empty()) {
    const size_t lf = bytes.find('\n');
    if (lf == std::string_view::npos) return false;
    auto rec = ndjson::decode_line<wire::AttachRecord>(bytes.substr(0, lf));
    if (!rec) return false;
    const auto* in = std::get_if<wire::AttachInput>(&*rec);
    if (!in) return false;
    auto decoded = base64::decode(in->data_b64);
    if (!decoded) return false;
    keys.emplace_back(in->op_id, std::move(*decoded));
    bytes.remove_prefix(lf + 1);
  }
  if (keys.empty()) return false;
  for (auto& [op, k] : keys) input(op, std::move(k));
  return true;
}

std::string debug(const AttachOutcome& o) {
  struct V {
    std::string operator()(const outcome::Refused&) const { return "Refused"; }
    std::string operator()(const outcome::Exited& e) const {
      return e.code ? fmt::format("Exited(Some({}))", *e.code) : std::string("Exited(None)");
    }
    std::string operator()(const outcome::Detached&) const { return "Detached"; }
    std::string operator()(const outcome::Displaced& d) const { return "Displaced(" + rec::debug_quote(d.by) + ")"; }
  };
  return std::visit(V{}, o);
}

std::string ControllerIrrecoverablyBehind::display() const { return msg::controller_behind_text(floor); }

IoError behind_error(uint64_t floor) {
  return IoError{IoKind::Other, ControllerIrrecoverablyBehind{floor}.display()};
}

std::optional<ControllerIrrecoverablyBehind> irrecoverably_behind(const IoError& e) {
  if (e.kind != IoKind::Other || !e.message.starts_with(kBehindPrefix)) return std::nullopt;
  uint64_t v = 0;
  size_t i = kBehindPrefix.size();
  if (i >= e.message.size() || e.message[i] < '0' || e.message[i] > '9') return std::nullopt;
  for (; i < e.message.size() && e.message[i] >= '0' && e.message[i] <= '9'; ++i) v = v * 10 + uint64_t(e.message[i] - '0');
  return ControllerIrrecoverablyBehind{v};
}

bool is_output_gap(const IoError& e) {
  return e.kind == IoKind::InvalidData && e.message.find("output gap") != std::string::npos;
}

std::string attach_refused_line(std::string_view cause, std::optional<std::string> by) {
  return ndjson::encode_record(wire::AttachRecord{wire::AttachRefused{std::string(cause), std::move(by)}});
}

std::string attach_label(std::string_view peer_node, uint64_t stream_id) {
  return fmt::format("{}/{}", peer_node, stream_id);
}

IoResult<AttachOutcome> run_attach(brain::BrainClient& reader, const std::string& broker_socket, uint64_t stream_id,
                                   const std::string& endpoint, const std::string& peer_node, uint64_t start_seq,
                                   const ServeHooks& hooks) {
  if (auto s = reader.subscribe_stream(stream_id, start_seq); !s) return std::unexpected(s.error());
  reader.keep_output_encoded();
  auto writer = brain::BrainClient::connect(broker_socket, brain::now_stamp());
  if (!writer) {
    if (hooks.cut) hooks.cut(stream_id);
    return std::unexpected(writer.error());
  }
  Server server(reader, std::move(*writer), broker_socket, stream_id, endpoint, peer_node, hooks);
  auto r = server.run();
  if (!r && !server.ended_side() && hooks.cut) hooks.cut(stream_id);
  return r;
}

IoResult<uint64_t> open_remote(brain::BrainClient& client, uint64_t conn_id, uint64_t session_id, uint64_t from_seq,
                               uint64_t op_id, wire::AttachIntent intent, std::optional<std::string> endpoint,
                               bool raw, bool abandon_if_dropped, bool ring) {
  auto opened = client.net_stream_open(conn_id, op_id, abandon_if_dropped);
  if (!opened) return std::unexpected(opened.error());
  // The broker answers an op id it has seen with the stream that op opened then, which
  // may be another attachment's: writing a request there, or reading it from seq 0,
  // would join someone else's stream. An attach opens once, so only a fresh open is ours.
  if (!opened->applied_now)
    return io_fail(IoKind::AlreadyExists,
                   fmt::format("op id {} already opened stream {}: an attach needs a fresh op id", op_id,
                               opened->stream_id));
  auto line = ndjson::encode_record(
      wire::AttachRecord{wire::AttachRequest{session_id, from_seq, intent, std::move(endpoint), raw, ring}});
  if (auto s = client.net_stream_send(opened->stream_id, line, std::nullopt, false); !s)
    return std::unexpected(s.error());
  return opened->stream_id;
}

std::optional<RingView> RingView::map(std::string_view socket, uint64_t session_id) {
  auto fd = brain::fetch_session_ring(socket, session_id);
  if (!fd) return std::nullopt;
  auto ring = ShmRingReader::open(std::move(*fd));
  if (!ring) return std::nullopt;
  return RingView(std::move(*ring));
}

bool RingView::take(const wire::AttachRingOutput& r, std::string& out) {
  if (ring_.copy(r.pos, r.length, out)) {
    skipping_ = false;
    return true;
  }
  out.append(lost());
  return false;
}

std::optional<std::string_view> RingView::find(const wire::AttachRingOutput& r) {
  auto at = ring_.find(r.pos, r.length);
  if (at) skipping_ = false;
  return at;
}

std::string_view RingView::lost() { return std::exchange(skipping_, true) ? std::string_view() : wire::kViewerSkippedNotice; }

std::string attach_input_line(std::string_view bytes, uint64_t op_id) {
  return ndjson::encode_record(wire::AttachRecord{wire::AttachInput{base64::encode(bytes), op_id}});
}
std::string attach_resize_line(uint16_t rows, uint16_t cols) {
  return ndjson::encode_record(wire::AttachRecord{wire::AttachResize{rows, cols}});
}

IoResult<> send_input(brain::BrainClient& client, uint64_t stream_id, std::string_view bytes, uint64_t op_id) {
  auto s = client.net_stream_send(stream_id, attach_input_line(bytes, op_id), std::nullopt, false);
  if (!s) return std::unexpected(s.error());
  return {};
}

IoResult<> send_resize(brain::BrainClient& client, uint64_t stream_id, uint16_t rows, uint16_t cols) {
  auto s = client.net_stream_send(stream_id, attach_resize_line(rows, cols), std::nullopt, false);
  if (!s) return std::unexpected(s.error());
  return {};
}

}  // namespace qiv::attach
