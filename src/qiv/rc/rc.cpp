#include "qiv/rc/rc.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "daemon/peer/attach.h"
#include "daemon/local/daemon_start.h"
#include "daemon/local/transport_names.h"
#include "platform/base64.h"
#include "platform/short_turns.h"
#include "proto/keys.h"
#include "qiv/endpoint/rows.h"
#include "qiv/rc/ring_out.h"
#include "qiv/rc/silence_watch.h"
#include "qiv/send/wansend.h"
#include "store/info.h"
#include "store/perch.h"

namespace qiv::rc {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void write_out(int fd, std::string_view s) { (void)fd_write_all(fd, s.data(), s.size()); }

// ---- the terminal ----

constexpr std::string_view kMouseOn = "\x1b[?1000h\x1b[?1002h\x1b[?1006h";
constexpr std::string_view kMouseOff = "\x1b[?1006l\x1b[?1002l\x1b[?1000l";

// What a signal handler needs to put the terminal back: plain data, set before the
// handlers are installed.
struct SavedTerm {
  struct termios attrs{};
  volatile sig_atomic_t raw = 0;
  volatile sig_atomic_t mouse = 0;
};
SavedTerm g_term;

void restore_now() {
  if (g_term.mouse) {
    (void)!::write(STDOUT_FILENO, kMouseOff.data(), kMouseOff.size());
    g_term.mouse = 0;
  }
  if (g_term.raw) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &g_term.attrs);
    g_term.raw = 0;
  }
}

constexpr int kTermSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};

// Puts the terminal back, then dies of the signal as it would have.
extern "C" void on_term_signal(int sig) {
  restore_now();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Raw mode and mouse capture while alive; the terminal as it was once dropped.
class TermGuard {
 public:
  TermGuard() {
    if (::tcgetattr(STDIN_FILENO, &g_term.attrs) == 0) {
      struct termios raw = g_term.attrs;
      ::cfmakeraw(&raw);
      for (size_t i = 0; i < std::size(kTermSignals); ++i) old_[i] = ::signal(kTermSignals[i], on_term_signal);
      installed_ = true;
      if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) g_term.raw = 1;
    }
    if (::isatty(STDIN_FILENO) == 1) {
      g_term.mouse = 1;
      write_out(STDOUT_FILENO, kMouseOn);
    }
  }
  ~TermGuard() { restore(); }
  void restore() {
    restore_now();
    if (installed_) {
      for (size_t i = 0; i < std::size(kTermSignals); ++i) ::signal(kTermSignals[i], old_[i]);
      installed_ = false;
    }
  }
  bool raw_enabled() const { return g_term.raw != 0; }
  TermGuard(const TermGuard&) = delete;
  TermGuard& operator=(const TermGuard&) = delete;

 private:
  sighandler_t old_[std::size(kTermSignals)]{};
  bool installed_ = false;
};

std::optional<std::pair<uint16_t, uint16_t>> terminal_size() {
  struct winsize ws{};
  for (int fd : {STDOUT_FILENO, STDIN_FILENO})
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0)
      return std::pair<uint16_t, uint16_t>{ws.ws_row, ws.ws_col};
  return std::nullopt;
}

std::string opt_code(const std::optional<int32_t>& c) { return c ? fmt::format("Some({})", *c) : "None"; }

}  // namespace

std::string banner(std::string_view id, const RcOutcome& o) {
  struct V {
    std::string_view id;
    std::string operator()(const outcome::Ended& e) const {
      return fmt::format("\r\n[session '{}' ended ({})]\n", id, opt_code(e.code));
    }
    std::string operator()(const outcome::Detached&) const {
      return fmt::format("\r\n[detached — '{}' still running]\n", id);
    }
    std::string operator()(const outcome::Displaced& d) const {
      return fmt::format("\r\n[displaced — '{}' was taken over by {}]\n", id, d.by);
    }
    std::string operator()(const outcome::BrokerLost&) const {
      return fmt::format(
          "\r\n[daemon connection dropped — the broker may have restarted (e.g. `qiv daemon stop`); the session '{}' "
          "is unaffected, re-run `qiv endpoint run`/attach to reconnect]\n",
          id);
    }
    std::string operator()(const outcome::Stalled&) const {
      return fmt::format(
          "\r\n[no output from '{}' — the session may be dead or wedged. Detached. Try `qiv endpoint list` for its "
          "state, or `qiv endpoint run` to restart it]\n",
          id);
    }
    // The cause the serving node gave; a node of an older build gives none, so every
    // cause is named. Driving a session of another node needs that node's whitelist,
    // which --take does not pass.
    std::string operator()(const outcome::Refused& r) const {
      const std::string_view bare = id.substr(0, id.find('@'));
      const std::string_view cause = r.cause ? std::string_view(*r.cause) : std::string_view();
      if (cause == wire::kRefusedNotAllowed)
        return fmt::format(
            "\r\n[attach to '{}' refused — driving a session of another node needs `qiv endpoint access allow {} "
            "<this node's id>` run there; --view needs none]\n",
            id, bare);
      if (cause == wire::kRefusedBlocked)
        return fmt::format(
            "\r\n[attach to '{}' refused — the access rules of the node holding it refuse this node everything "
            "of '{}', watching included]\n",
            id, bare);
      if (cause == wire::kRefusedControlled)
        return fmt::format("\r\n[attach to '{}' refused — it is driven by {}, who did not yield: try --view to "
                           "watch, or --take to take it over]\n",
                           id, r.by ? rows::controller_display(*r.by) : std::string("another terminal"));
      if (cause == wire::kRefusedNoSession)
        return fmt::format("\r\n[attach to '{}' refused — the node holding it has no live session for '{}'. Try "
                           "`qiv endpoint list` for its state]\n",
                           id, bare);
      return fmt::format(
          "\r\n[attach to '{}' refused — the node holding it would not serve this attach (access rules: driving a "
          "session of another node needs `qiv endpoint access allow {} <this node's id>` run there, --view needs "
          "none; a controller that does not yield: try --view or --take; or the viewer cap)]\n",
          id, bare);
    }
    // Nothing came to say the session ended, and nothing says it runs: a node killed
    // outright takes its sessions with it.
    std::string operator()(const outcome::Lost& l) const {
      if (l.why)
        return fmt::format("\r\n[lost '{}' — {}, which ended the attach; this node reaches nothing of it now (the "
                           "session itself may still run there)]\n",
                           id, *l.why);
      if (l.stopping)
        return fmt::format(
            "\r\n[lost '{}' — the node holding it stopped its daemon before the session's end reached here; the "
            "session may have ended with it. Try `qiv endpoint list` for its state once the node is back]\n",
            id);
      return fmt::format(
          "\r\n[lost '{}' — the attach was cut before the node holding it ended it (its daemon died, the network to "
          "it went down, or it reset the attach); the session may have ended with it. Try `qiv endpoint list` for its "
          "state, then attach again]\n",
          id);
    }
  };
  return std::visit(V{id}, o);
}

ReadErrClass classify_read_err(IoKind kind) {
  switch (kind) {
    case IoKind::WouldBlock:
    case IoKind::TimedOut:
    case IoKind::Interrupted:  // woken for the person's keys
      return ReadErrClass::Retry;
    case IoKind::ConnectionReset:
    case IoKind::BrokenPipe:
    case IoKind::UnexpectedEof:
      return ReadErrClass::BrokerGone;
    default:
      return ReadErrClass::Fatal;
  }
}

bool first_event_stalled(bool got_first, std::chrono::milliseconds elapsed) {
  return !got_first && elapsed >= FIRST_EVENT_GRACE;
}

OpMinter::OpMinter() {
  auto secret = identity::generate_secret();
  const auto& b = identity::secret_bytes(secret);
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[size_t(i)];
  counter_.store(v >> 1);
}

std::optional<std::string> controlled_by(std::string_view id) {
  auto info = info::read_info(perch::resolve_perch_path(id, perch::ParentHint::Infer()));
  if (!info) return std::nullopt;
  return info->driven_by;
}

namespace {

// Frames for the broker that its socket has not taken yet. They are written without
// waiting, so a paste that waits for room never stops the loop taking output. Where each
// frame ends is kept, so a detach can drop the frames the socket has not begun to take.
class Outbox {
 public:
  bool empty() const { return at_ == bytes_.size(); }
  // Bytes not taken yet, of frames waiting and of the one partly taken.
  size_t pending() const { return bytes_.size() - at_; }
  IoResult<> add(uint64_t stream_id, std::string_view record, bool finish = false) {
    auto frame = brain::stream_send_frame(stream_id, record, finish);
    if (!frame) return std::unexpected(frame.error());
    if (empty()) clear();
    bytes_ += *frame;
    ends_.push_back(bytes_.size());
    return {};
  }
  // Writes what the socket takes now.
  IoResult<> flush(int fd) {
    while (!empty()) {
      ssize_t n = ::send(fd, bytes_.data() + at_, bytes_.size() - at_, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        at_ += size_t(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return compact(), IoResult<>{};
      return std::unexpected(io_error_from_errno(n < 0 ? errno : EPIPE));
    }
    clear();
    return {};
  }
  // Drops the frames the socket has not begun to take; a frame partly taken stays whole.
  // True when any was dropped.
  bool drop_unbegun() {
    size_t keep = at_;
    if (at_ > begun_at())
      for (size_t e : ends_)
        if (e > at_) {
          keep = e;
          break;
        }
    while (!ends_.empty() && ends_.back() > keep) ends_.pop_back();
    const bool dropped = keep < bytes_.size();
    bytes_.resize(keep);
    return dropped;
  }

 private:
  void clear() {
    bytes_.clear();
    ends_.clear();
    at_ = 0;
  }
  // Where the frame the socket takes next begins.
  size_t begun_at() const {
    size_t start = 0;
    for (size_t e : ends_) {
      if (e > at_) break;
      start = e;
    }
    return start;
  }
  // Lets go of the frames taken, once they are most of the buffer: keys that keep coming
  // while the socket takes little do not keep every frame ever sent.
  void compact() {
    if (at_ < (size_t{64} << 10) || at_ < bytes_.size() / 2) return;
    const size_t start = begun_at();
    bytes_.erase(0, start);
    at_ -= start;
    while (!ends_.empty() && ends_.front() <= start) ends_.pop_front();
    for (size_t& e : ends_) e -= start;
  }

  std::string bytes_;
  std::deque<size_t> ends_;  // where each frame not yet wholly taken ends in bytes_
  size_t at_ = 0;
};

// What the outbox holds at most before the terminal is read no more: keys read while
// the broker takes none (a program not reading its input) wait here, so the detach keys
// behind them are still seen; past this the rest waits in the terminal.
constexpr size_t kOutboxHold = size_t{8} << 20;
// How long a detach lets waiting keys go before the rest is dropped.
constexpr auto kDetachGrace = 300ms;
// How long a detach whose end went out in order waits for the server's end before the
// keys still on their way to another node are given up (LoopIo::abandon_keys): long
// enough for keys a program takes to arrive over a slow path.
constexpr auto kAbandonAfter = 1s;

// What the terminal is told when the node holding the session types no more of its keys
// (wire::AttachInputStopped).
constexpr std::string_view kInputStoppedNotice =
    "\r\n[input stopped — the program did not take it for several seconds, so nothing more typed here goes in: "
    "detach (Ctrl-B d) and attach again to type]\r\n";

// The most events read in one turn before the keys are looked at again: a flood of
// output does not keep a key waiting.
constexpr int kEventsPerTurn = 64;
constexpr auto kTurn = 40ms;
// What a pipe taking the output (`qiv rc … | less`, a viewer's log) is widened to hold:
// output comes in batches of a few hundred KiB, and a 64 KiB pipe made each one a wait
// on the pipe's reader for every 64 KiB of it, a wake-up on both sides each time.
constexpr size_t kOutputPipe = size_t{1} << 20;

IoError send_error(const IoError& e) { return IoError{e.kind, fmt::format("send input: {}", e.message)}; }

int poll_ms(Clock::duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return int(std::clamp<int64_t>(ms, 0, kTurn.count()));
}

}  // namespace

IoResult<RcOutcome> rc_event_loop(brain::BrainClient& client, uint64_t stream_id, OpMinter& ops, KeyReader* keys,
                                  wire::AttachReader& reader, const LoopIo& io, bool is_controller, MouseMode& mouse) {
  using R = IoResult<RcOutcome>;
  const int sock = client.fd();
  if (sock < 0) return std::unexpected(IoError{IoKind::InvalidInput, "the attach loop needs a direct client"});
  // This thread carries every key out and every echo in: woken, it must not wait for a
  // busy processor's long turn to end.
  if (is_controller) (void)prefer_short_turns();
  uint64_t from_zero = 0;
  uint64_t& next_seq = io.next_seq ? *io.next_seq : from_zero;
  // An attach made again asked for the output from next_seq on: its first chunk says
  // whether that is what came (LoopIo::again).
  bool first_chunk_due = io.again;
  const uint64_t asked_from = next_seq;
  std::optional<std::pair<uint16_t, uint16_t>> last_sent, last_remote;
  bool got_first = false, got_record = false;
  const auto start = Clock::now();
  std::string carry;
  std::vector<OutPart> shown;  // one event's chunks, for one write
  std::vector<std::string_view> views;
  // One event's chunks copied out of the output ring, into buffers kept from event to event.
  std::deque<std::string> copied;
  size_t copies = 0;
  // Whether `shown` holds chunks read in place in the ring, and how many bytes it holds.
  bool in_ring = false;
  size_t shown_bytes = 0;
  Outbox outbox;
  bool leaving = false;  // detaching: events are read for how the attach ended
  // One event from the broker; an outcome when it ends the attachment.
  auto on_event = [&](const brain::Event& ev) -> std::optional<R> {
    if (const auto* d = ev.as<msg::NetStreamData>(); d && d->stream_id == stream_id) {
      if (io.silence) io.silence->heard();
      std::optional<R> ended;
      // The chunks of one event go to the terminal in one write where they lie in the
      // event's own bytes (a writer that fell behind sends several in one event); one
      // that does not (decoded, or joined across events) goes after those before it.
      shown.clear();
      copies = 0;
      in_ring = false;
      shown_bytes = 0;
      auto write_shown = [&] {
        shown_bytes = 0;
        if (shown.empty()) return true;
        IoResult<> w;
        // The program's input modes matter only to the keys read here: a viewer off a
        // terminal reads none, and its flood is not searched for them. Ring bytes are
        // searched as written, before the check after their write (ring_out.h).
        auto scan = [&](std::string_view b) { mouse.scan(carry, b); };
        if (std::exchange(in_ring, false)) {
          w = write_from_ring(io.ring_out_fd, shown, *io.ring, keys ? scan : std::function<void(std::string_view)>());
        } else {
          views.clear();
          for (const OutPart& p : shown) {
            if (keys) scan(p.bytes);
            views.push_back(p.bytes);
          }
          w = fd_write_parts(io.out_fd, views);
        }
        shown.clear();
        if (!w) ended = std::unexpected(IoError{w.error().kind, fmt::format("write: {}", w.error().message)});
        return w.has_value();
      };
      const std::string_view data(ev.data);
      // One output chunk, raw or decoded from its record: shown once, in seq order.
      // `stable`: the bytes stay until the event's chunks are written (a ring copy).
      // `ring_pos`: where the bytes lie in the ring, read there in place.
      auto show = [&](uint64_t seq, std::string_view bytes, bool stable = false, uint64_t ring_pos = kNoRingPos) {
        got_record = true;
        if (!leaving && std::exchange(first_chunk_due, false) && seq != asked_from) {
          // Older than asked: the output of another session, one the endpoint began after
          // the one shown ended. Nothing of it would show, and keys would go to it.
          if (seq < asked_from) {
            ended = R(outcome::Lost{.other_session = true});
            return false;
          }
          // Newer: the holder no longer kept the output from there.
          shown.push_back(OutPart{wire::kViewerSkippedNotice});
        }
        if (seq < next_seq) return true;
        next_seq = seq + 1;
        if (leaving) return true;  // the user has left: nothing more is shown
        shown.push_back(OutPart{bytes, ring_pos});
        in_ring = in_ring || ring_pos != kNoRingPos;
        shown_bytes += bytes.size();
        const bool kept =
            stable || (bytes.data() >= data.data() && bytes.data() + bytes.size() <= data.data() + data.size());
        // One write carries at most what the pipe holds: the less a write of chunks read in
        // place may wait, the less the ring's writer can overtake it.
        return (kept && shown_bytes < kOutputPipe) || write_shown();
      };
      auto on_record = [&](wire::AttachRecord&& rec) {
        got_record = true;
        if (const auto* o = std::get_if<wire::AttachOutput>(&rec)) {
          auto bytes = base64::decode(o->data_b64);
          if (!bytes) {
            ended = std::unexpected(IoError{IoKind::InvalidData, fmt::format("decode output: {}", bytes.error())});
            return false;
          }
          return show(o->seq, *bytes);
        }
        if (const auto* g = std::get_if<wire::AttachRingOutput>(&rec)) {
          if (!io.ring || g->seq < next_seq) return true;
          // Written onward straight from the mapping where it lies in one piece and the
          // output can take it without waiting (write_from_ring); copied otherwise.
          if (auto at = io.ring_out_fd >= 0 ? io.ring->find(*g) : std::nullopt)
            return show(g->seq, *at, true, g->pos);
          if (copies == copied.size()) copied.emplace_back();
          std::string& bytes = copied[copies++];
          bytes.clear();
          // A chunk the ring no longer held: the notice in its place (once for a run).
          if (!io.ring->take(*g, bytes) && bytes.empty()) {
            next_seq = g->seq + 1;
            return true;
          }
          return show(g->seq, bytes, true);
        }
        if (const auto* s = std::get_if<wire::AttachSize>(&rec)) {
          std::pair<uint16_t, uint16_t> remote{s->rows, s->cols};
          if (remote == last_remote) return true;
          last_remote = remote;
          if (auto local = io.local_size ? io.local_size() : std::nullopt; local && *local != remote && write_shown())
            write_out(io.out_fd, fmt::format("\r\n[viewing {}x{} — your terminal is {}x{}]\r\n", remote.second,
                                             remote.first, local->second, local->first));
        } else if (const auto* x = std::get_if<wire::AttachExit>(&rec)) {
          ended = R(outcome::Ended{x->code});
          return false;
        } else if (const auto* dp = std::get_if<wire::AttachDisplaced>(&rec)) {
          ended = R(outcome::Displaced{dp->by});
          return false;
        } else if (auto* no = std::get_if<wire::AttachRefused>(&rec)) {
          ended = R(outcome::Refused{std::move(no->cause), std::move(no->by)});
          return false;
        } else if (std::holds_alternative<wire::AttachInputStopped>(rec)) {
          if (!leaving && write_shown()) write_out(io.out_fd, kInputStoppedNotice);
        }
        return true;
      };
      const bool fed = reader.feed(ev.data, on_record, show);
      // What came before an exit or a failure is shown first.
      (void)write_shown();
      if (!fed || ended) {
        if (ended) return std::move(*ended);
        return R(std::unexpected(IoError{IoKind::InvalidData, fmt::format("attach stream: {}", reader.error())}));
      }
    } else if (const auto* e = ev.as<msg::NetStreamEof>(); e && e->stream_id == stream_id) {
      // Cut, not ended: the serving node never said the attach was over.
      if (e->cut.value_or(false)) return R(outcome::Lost{e->peer_stopping.value_or(false)});
      if (!got_record) return R(outcome::Refused{});
      return R(outcome::Detached{});
    } else if (const auto* err = ev.as<msg::ErrorEvent>()) {
      return R(std::unexpected(IoError{IoKind::Other, err->message}));
    }
    return std::nullopt;
  };
  // A detach ends our side and then waits (briefly) for the server's end: the server lets
  // go of the session before it ends its side, so the banner printed after this is true
  // (an attach made right after it finds the session free). What still waits in the
  // outbox goes first, for kDetachGrace. Keys still waiting then are keys the program is
  // not reading: those the socket has not begun to take are dropped, and once the finish
  // is out (or a grace more has passed) the detach is done without the server's end,
  // which comes only behind the keys the broker already holds for that program.
  // `detach_keys`: the user left (not the input's end), so keys still on their way to
  // another node are given up there too (io.abandon_keys) once they are found stuck, or
  // the server's end has not come kAbandonAfter after ours.
  auto finish = [&](bool detach_keys) -> std::optional<R> {
    const std::optional<R> none;
    // What the server sends from now on is not shown; a refusal, an exit or a
    // displacement it sent is the outcome: the attach was not a detach.
    leaving = true;
    const auto start = Clock::now();
    const auto deadline = start + 2s;
    bool finishing = false, stuck = false, abandoned = false;
    auto abandon = [&] {
      if (detach_keys && io.abandon_keys && !std::exchange(abandoned, true)) io.abandon_keys();
    };
    while (Clock::now() < deadline) {
      if (finishing && Clock::now() - start >= kAbandonAfter) abandon();
      if (!finishing && (outbox.empty() || Clock::now() - start >= kDetachGrace)) {
        if (!outbox.empty()) {
          stuck = true;
          (void)outbox.drop_unbegun();
        }
        if (!outbox.add(stream_id, "", true)) return none;
        finishing = true;
      }
      if (!outbox.flush(sock)) return abandon(), none;
      if (stuck && (outbox.empty() || Clock::now() - start >= 2 * kDetachGrace)) return abandon(), none;
      if (!client.has_handed()) {
        pollfd p{sock, short(POLLIN | (outbox.empty() ? 0 : POLLOUT)), 0};
        int n = ::poll(&p, 1, int(kTurn.count()));
        if (n < 0 && errno != EINTR) return none;
        if (n <= 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      }
      auto ev = client.read_event(0ms);
      if (!ev) {
        if (classify_read_err(ev.error().kind) == ReadErrClass::Retry) continue;
        return none;
      }
      if (const auto* e = ev->as<msg::NetStreamEof>(); e && e->stream_id == stream_id) return none;
      if (ev->as<msg::NetStreamData>())
        if (auto ended = on_event(*ev)) return ended;
    }
    return none;
  };
  bool input_open = keys != nullptr && io.in_fd >= 0;
  // Events read ahead by the calls before this loop wait above the socket.
  bool readable = client.has_handed();
  std::optional<Clock::time_point> esc_due;
  for (;;) {
    if (is_controller && io.local_size) {
      if (auto sz = io.local_size(); sz && sz != last_sent) {
        last_sent = sz;
        if (auto a = outbox.add(stream_id, attach::attach_resize_line(sz->first, sz->second)); !a)
          return std::unexpected(send_error(a.error()));
      }
    }
    if (auto w = outbox.flush(sock); !w) return std::unexpected(send_error(w.error()));
    if (readable || client.has_handed()) {
      readable = false;
      for (int i = 0; i < kEventsPerTurn; ++i) {
        auto ev = client.read_event(0ms);
        if (!ev) {
          const auto kind = classify_read_err(ev.error().kind);
          if (kind == ReadErrClass::Retry) break;
          if (kind == ReadErrClass::BrokerGone) return R(outcome::BrokerLost{});
          return std::unexpected(IoError{ev.error().kind, fmt::format("read event: {}", ev.error().message)});
        }
        got_first = true;
        if (auto ended = on_event(*ev)) return std::move(*ended);
        // The turn's last event may leave more behind it.
        if (i + 1 == kEventsPerTurn) readable = true;
      }
    }
    if (first_event_stalled(got_first,
                            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)))
      return R(outcome::Stalled{});
    // While frames wait for the socket the terminal is still read, so the detach keys
    // behind a paste are seen; the keys read meanwhile wait behind those frames, and past
    // kOutboxHold the rest waits in the terminal.
    const bool read_keys = input_open && outbox.pending() < kOutboxHold;
    pollfd fds[3] = {{sock, short(POLLIN | (outbox.empty() ? 0 : POLLOUT)), 0},
                     {read_keys ? io.in_fd : -1, POLLIN, 0},
                     {io.silence ? io.silence->fd() : -1, POLLIN, 0}};
    // A controller looks at its terminal's size every turn; a viewer that has heard from
    // the broker has nothing to look at but its fds, and sleeps until one of them wakes it.
    const int idle = !is_controller && got_first ? -1 : int(kTurn.count());
    const int wait = readable ? 0 : esc_due ? poll_ms(*esc_due - Clock::now()) : idle;
    int n = ::poll(fds, 3, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error_from_errno(errno));
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) readable = true;
    if (fds[2].revents & POLLIN)
      for (const auto& notice : io.silence->take()) write_out(io.out_fd, notice);
    std::optional<PumpAction> act;
    if (read_keys && fds[1].revents != 0) {
      char buf[1024];
      ssize_t got = ::read(io.in_fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        // A viewer whose terminal ended still watches; a controller's input ending is its
        // detach.
        input_open = false;
        esc_due.reset();
        if (!is_controller) continue;
        if (auto ended = finish(false)) return std::move(*ended);
        return R(outcome::Detached{});
      }
      act = keys->feed(std::string_view(buf, size_t(got)));
      esc_due = keys->pending() ? std::optional(Clock::now() + kEscWait) : std::nullopt;
    } else if (esc_due && Clock::now() >= *esc_due) {
      esc_due.reset();
      act = keys->flush();
    }
    if (!act) continue;
    if (is_controller && !act->bytes.empty()) {
      if (auto a = outbox.add(stream_id, attach::attach_input_line(act->bytes, ops.next())); !a)
        return std::unexpected(send_error(a.error()));
      if (auto w = outbox.flush(sock); !w) return std::unexpected(send_error(w.error()));
    }
    if (act->detach) {
      if (auto ended = finish(true)) return std::move(*ended);
      return R(outcome::Detached{});
    }
  }
}

namespace {

// Why an attach to another node's session was cut, when membership says: that node was
// revoked or pruned, or this node no longer serves the subnet. The daemon ends the
// connection once the roster change is saved, but a revoke heard from a third node may
// reach this process's read a moment later: looked for a little while.
std::optional<std::string> lost_membership(std::string_view target, std::string_view node) {
  for (int i = 0; i < 10; ++i) {
    if (auto why = wansend::no_longer_served(target)) return why;
    if (auto why = wansend::membership_gone(node)) return why;
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

// An attach cut while its node answers is made again this many times, each refused one
// after a pause; one that ran this long counts as a fresh start.
constexpr int kAttachAgainTries = 3;
constexpr auto kAttachAgainPause = 1s;
constexpr auto kAttachAgainFor = 10s;
constexpr std::chrono::milliseconds kHeardLately{5'000};

// Whether this node holds a connection to `node` on which it was heard within kHeardLately.
bool heard_lately(brain::BrainClient& client, std::string_view node) {
  auto held = client.net_connections();
  if (!held) return false;
  return std::ranges::any_of(held->second, [&](const msg::NetConnInfo& c) {
    return c.remote_id_hex == node && c.heard_ms && *c.heard_ms <= uint64_t(kHeardLately.count());
  });
}

// Attaches again to the session `to` names, on the connection a dial gets now, from the
// output chunk `from`: the new stream's id, subscribed.
IoResult<uint64_t> attach_again(brain::BrainClient& client, const wansend::Resolved& to, OpMinter& ops,
                                bool controller, uint64_t from) {
  auto dialed = client.net_dial(to.addr, std::nullopt);
  if (!dialed) return std::unexpected(dialed.error());
  auto stream = attach::open_remote(client, dialed->conn_id, 0, from, ops.next(),
                                    controller ? AttachIntent::Control : AttachIntent::Viewer, to.id, true, true);
  if (!stream) return stream;
  if (auto s = client.subscribe_stream(*stream, 0, true); !s) return std::unexpected(s.error());
  return stream;
}

// What the terminal is told when a cut attach is made again.
std::string attaching_again_notice(std::string_view node) {
  return fmt::format("\r\n[cut from {} — attaching again]\r\n", node);
}

// Who drives the session, and how to watch it or take it over instead.
void say_controlled(std::string_view id, std::string_view by) {
  write_out(STDOUT_FILENO, fmt::format("'{}' is controlled by {}.\n", id, by));
  write_out(STDOUT_FILENO, fmt::format("  qiv rc {} --view   to watch read-only\n", id));
  write_out(STDOUT_FILENO, fmt::format("  qiv rc {} --take   to take control (kicks {})\n", id, by));
}

}  // namespace

std::expected<AttachEnd, std::string> run_attach(std::string_view id, AttachIntent intent, bool brought_up) {
  using E = std::unexpected<std::string>;
  constexpr AttachEnd kRefused{true};
  const bool remote = wansend::is_remote_target(id);
  if (intent == AttachIntent::Control && !remote) {
    if (auto by = controlled_by(id)) {
      say_controlled(id, *by);
      return kRefused;
    }
  }
  if (auto info = info::read_info(perch::resolve_perch_path(id, perch::ParentHint::Infer()));
      !remote && !brought_up && info && info->status && *info->status == "offline") {
    write_out(STDOUT_FILENO, fmt::format("Endpoint '{}' is offline — nothing to attach to.\n", id));
    write_out(STDOUT_FILENO, fmt::format("  qiv endpoint run --adapter <adapter> --id {}   to start it\n", id));
    return kRefused;
  }
  if (auto up = daemon::ensure_daemon(); !up) return E(fmt::format("daemon start: {}", up.error().message));
  // A direct client: the attach loop waits on its socket itself (rc_event_loop).
  auto client = brain::BrainClient::connect_bounded(daemon::broker_socket_name(), brain::now_stamp(), 10s);
  if (!client) return E(fmt::format("broker connect: {}", client.error().message));
  OpMinter ops;
  IoResult<uint64_t> stream = 0;
  std::string node_named;  // the node holding a remote session, as notices name it
  std::string node_id;
  // A viewer of this node reads the output from the session's output ring, when the broker
  // offers one: no copy of it passes through the sockets. A driver does not ask: a ring
  // holds 32 MiB for its session's life, which every attached shell would then keep.
  std::optional<attach::RingView> ring;
  std::optional<wansend::Resolved> holder;
  if (remote) {
    // Another node's session: its holder finds the endpoint's session itself.
    auto to = wansend::locate_target(id);
    if (!to) return E(fmt::format("resolve: {}", to.error()));
    holder = *to;
    node_named = wansend::node_shown(*to);
    node_id = to->node;
    auto dialed = client->net_dial(to->addr, std::nullopt);
    if (!dialed) return E(fmt::format("dial {}: {}", to->node, dialed.error().message));
    // Killed mid-paste, the terminal leaves its keys to go nowhere, as a detach does.
    stream = attach::open_remote(*client, dialed->conn_id, 0, 0, ops.next(), intent, to->id, true, true);
  } else {
    auto sessions = client->sessions();
    if (!sessions) return E(fmt::format("list sessions: {}", sessions.error().message));
    auto found = std::ranges::find_if(*sessions, [&](const auto& s) { return s.endpoint == id; });
    if (found == sessions->end()) return E(fmt::format("no live session for endpoint '{}'", id));
    const uint64_t session = found->session_id;
    // A session without a perch (or whose perch is not written yet) names its controller
    // only here: a second terminal is told who drives, not refused as if remote.
    if (intent == AttachIntent::Control && found->controller_by) {
      say_controlled(id, rows::controller_display(*found->controller_by));
      return kRefused;
    }
    auto dialed = client->net_dial_loopback();
    if (!dialed) return E(fmt::format("loopback dial: {}", dialed.error().message));
    if (intent == AttachIntent::Viewer) ring = attach::RingView::map(daemon::broker_socket_name(), session);
    stream = attach::open_remote(*client, dialed->conn_id, session, 0, ops.next(), intent, std::nullopt, true, false,
                                 ring.has_value());
  }
  if (!stream) return E(fmt::format("attach request: {}", stream.error().message));
  // Raw frames: the stream's bytes without base64 or JSON around them.
  if (auto s = client->subscribe_stream(*stream, 0, true); !s)
    return E(fmt::format("stream subscribe: {}", s.error().message));

  std::optional<IoResult<RcOutcome>> result;
  {
    TermGuard term;
    auto mouse = std::make_shared<MouseMode>();
    const bool controller = intent != AttachIntent::Viewer;
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    LoopIo io{STDOUT_FILENO, -1, terminal_size};
    // Chunks read in place go out through a descriptor of the viewer's own.
    Fd ring_out;
    if (ring) {
      io.ring = &*ring;
      ring_out = open_own_nonblocking(STDOUT_FILENO);
      io.ring_out_fd = ring_out.get();
    }
    (void)fd_widen_pipe(STDOUT_FILENO, kOutputPipe);
    std::optional<SilenceWatch> silence;
    auto watch = [&](uint64_t s) {
      // On a connection of its own: this one may wait behind the very keys it gives up.
      io.abandon_keys = [s] {
        if (auto other = brain::BrainClient::connect_bounded(daemon::broker_socket_name(), brain::now_stamp(), 2s))
          (void)other->abandon_stream(s);
      };
      const bool told = silence && silence->told();
      silence.reset();
      silence.emplace(daemon::broker_socket_name(), s, node_named, told);
      io.silence = &*silence;
    };
    if (remote) watch(*stream);
    uint64_t next_seq = 0;
    io.next_seq = &next_seq;
    std::optional<KeyReader> keys;
    if (controller) {
      keys.emplace(KeyReader::Role::Controller, terminal, mouse);
      io.in_fd = STDIN_FILENO;
      if (auto sz = terminal_size()) (void)attach::send_resize(*client, *stream, sz->first, sz->second);
    } else if (terminal) {
      // A viewer reads its terminal only for the keys that leave, so they work and
      // nothing typed meanwhile is left over for the shell after it.
      keys.emplace(KeyReader::Role::Viewer, true, mouse);
      io.in_fd = STDIN_FILENO;
    }
    wire::AttachReader reader;
    result = rc_event_loop(*client, *stream, ops, keys ? &*keys : nullptr, reader, io, controller, *mouse);
    // Cut while the node still answers: the connection under the attach gave way to a
    // newer one (a short loss of the link makes both nodes dial anew), and the session
    // runs on. Attached again there, from the output already shown. A node that answers
    // without the session (its daemon restarted) or with another controller refuses,
    // and the cut is told as before.
    bool made_again = false;
    bool cut_told = false;  // this cut's line was written
    for (int tries = 0; remote && tries < kAttachAgainTries; ++tries) {
      const auto* lost = *result ? std::get_if<outcome::Lost>(&**result) : nullptr;
      if (!lost || lost->stopping || lost->other_session || !heard_lately(*client, node_id)) break;
      // Told once for a cut, before the dial and any pause, during which nothing typed
      // goes anywhere yet.
      if (!std::exchange(cut_told, true)) write_out(io.out_fd, attaching_again_notice(node_named));
      made_again = true;
      auto again = attach_again(*client, *holder, ops, controller, next_seq);
      if (!again) break;
      // From the new attach on: a dial that took long is no time the attach ran.
      const auto cut_at = Clock::now();
      watch(*again);
      wire::AttachReader fresh;
      io.again = true;
      auto next = rc_event_loop(*client, *again, ops, keys ? &*keys : nullptr, fresh, io, controller, *mouse);
      if (const auto* no = next ? std::get_if<outcome::Refused>(&*next) : nullptr) {
        // Driven still by the attach that was cut, whose end may not have reached the
        // node yet: asked again after a pause. Any other refusal is final.
        if (no->cause != wire::kRefusedControlled) break;
        std::this_thread::sleep_for(kAttachAgainPause);
        continue;
      }
      result = std::move(next);
      cut_told = false;  // a later cut is told again
      if (Clock::now() - cut_at > kAttachAgainFor) tries = -1;  // it ran: a later cut gets its tries again
    }
    // What a viewer's terminal still holds was typed at nothing: it is not the shell's;
    // nor what a driver typed while its attach was being made again in vain.
    const bool lost_again = made_again && *result && std::holds_alternative<outcome::Lost>(**result);
    if ((!controller || lost_again) && ::isatty(STDIN_FILENO) == 1) ::tcflush(STDIN_FILENO, TCIFLUSH);
    term.restore();
  }
  if (!*result) return E(result->error().message);
  if (auto* lost = std::get_if<outcome::Lost>(&**result); lost && remote) lost->why = lost_membership(id, node_id);
  write_out(STDOUT_FILENO, banner(id, **result));
  return AttachEnd{std::holds_alternative<outcome::Refused>(**result), std::holds_alternative<outcome::Lost>(**result)};
}

int rc_command(const std::string& id, bool view, bool take, bool brought_up) {
  AttachIntent intent = view ? AttachIntent::Viewer : take ? AttachIntent::Take : AttachIntent::Control;
  auto r = run_attach(id, intent, brought_up);
  if (r) return r->refused || r->lost ? 1 : 0;
  write_out(STDERR_FILENO, fmt::format("RC_FAIL:{}: {}\n", id, r.error()));
  return 1;
}

}  // namespace qiv::rc
