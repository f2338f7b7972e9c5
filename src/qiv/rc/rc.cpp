#include "qiv/rc/rc.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

#include "daemon/peer/attach.h"
#include "daemon/local/daemon_start.h"
#include "daemon/local/transport_names.h"
#include "platform/base64.h"
#include "proto/keys.h"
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
    std::string operator()(const outcome::Refused&) const {
      return fmt::format(
          "\r\n[attach to '{}' refused — the node holding it would not serve this attach (access rules, a controller "
          "that does not yield: try --view or --take, or the viewer cap)]\n",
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

IoResult<RcOutcome> rc_event_loop(brain::BrainClient& client, uint64_t stream_id, OpMinter& ops,
                                  channel::Receiver<RcInput>* input, wire::AttachReader& reader, const LoopIo& io,
                                  bool is_controller, MouseMode& mouse) {
  using R = IoResult<RcOutcome>;
  uint64_t next_seq = 0;
  std::optional<std::pair<uint16_t, uint16_t>> last_sent, last_remote;
  bool got_first = false, got_record = false;
  const auto start = Clock::now();
  std::string carry;
  // A detach ends our side and then waits (briefly) for the server's end: the server lets
  // go of the session before it ends its side, so the banner printed after this is true
  // (an attach made right after it finds the session free).
  auto finish = [&] {
    const bool sent = io.sender ? io.sender.send(stream_id, "", true).has_value()
                                : client.net_stream_send(stream_id, "", std::nullopt, true).has_value();
    if (!sent) return;
    const auto deadline = Clock::now() + 2s;
    while (Clock::now() < deadline) {
      auto ev = client.read_event(40ms);
      if (!ev) {
        if (classify_read_err(ev.error().kind) == ReadErrClass::Retry) continue;
        return;
      }
      if (const auto* e = ev->as<msg::NetStreamEof>(); e && e->stream_id == stream_id) return;
    }
  };
  for (;;) {
    if (is_controller && io.local_size) {
      if (auto sz = io.local_size(); sz && sz != last_sent) {
        last_sent = sz;
        if (io.sender)
          (void)attach::send_resize(io.sender, stream_id, sz->first, sz->second);
        else
          (void)attach::send_resize(client, stream_id, sz->first, sz->second);
      }
    }
    if (input) {
      for (;;) {
        auto item = input->try_recv();
        if (auto* err = std::get_if<channel::RecvError>(&item)) {
          if (*err == channel::RecvError::Closed) {
            // A viewer whose terminal ended still watches; a controller's input ending
            // is its detach.
            if (!is_controller) {
              input = nullptr;
              break;
            }
            finish();
            return R(outcome::Detached{});
          }
          break;
        }
        auto& msg = std::get<RcInput>(item);
        if (auto* b = std::get_if<InputBytes>(&msg)) {
          if (!is_controller) continue;
          if (auto s = attach::send_input(client, stream_id, b->bytes, ops.next()); !s)
            return std::unexpected(IoError{s.error().kind, fmt::format("send input: {}", s.error().message)});
        } else if (auto* f = std::get_if<InputFailed>(&msg)) {
          return std::unexpected(IoError{f->error.kind, fmt::format("send input: {}", f->error.message)});
        } else {
          finish();
          return R(outcome::Detached{});
        }
      }
    }
    auto ev = client.read_event(40ms);
    if (!ev) {
      switch (classify_read_err(ev.error().kind)) {
        case ReadErrClass::Retry:
          if (first_event_stalled(got_first,
                                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)))
            return R(outcome::Stalled{});
          continue;
        case ReadErrClass::BrokerGone:
          return R(outcome::BrokerLost{});
        case ReadErrClass::Fatal:
          return std::unexpected(IoError{ev.error().kind, fmt::format("read event: {}", ev.error().message)});
      }
    }
    got_first = true;
    if (const auto* d = ev->as<msg::NetStreamData>(); d && d->stream_id == stream_id) {
      std::optional<R> ended;
      // One output chunk, raw or decoded from its record: shown once, in seq order.
      auto show = [&](uint64_t seq, std::string_view bytes) {
        got_record = true;
        if (seq < next_seq) return true;
        next_seq = seq + 1;
        mouse.scan(carry, bytes);
        if (auto w = fd_write_all(io.out_fd, bytes.data(), bytes.size()); !w) {
          ended = std::unexpected(IoError{w.error().kind, fmt::format("write: {}", w.error().message)});
          return false;
        }
        return true;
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
        if (const auto* s = std::get_if<wire::AttachSize>(&rec)) {
          std::pair<uint16_t, uint16_t> remote{s->rows, s->cols};
          if (remote == last_remote) return true;
          last_remote = remote;
          if (auto local = io.local_size ? io.local_size() : std::nullopt; local && *local != remote)
            write_out(io.out_fd, fmt::format("\r\n[viewing {}x{} — your terminal is {}x{}]\r\n", remote.second,
                                             remote.first, local->second, local->first));
        } else if (const auto* x = std::get_if<wire::AttachExit>(&rec)) {
          ended = R(outcome::Ended{x->code});
          return false;
        } else if (const auto* dp = std::get_if<wire::AttachDisplaced>(&rec)) {
          ended = R(outcome::Displaced{dp->by});
          return false;
        }
        return true;
      };
      if (!reader.feed(ev->data, on_record, show)) {
        if (ended) return std::move(*ended);
        return std::unexpected(IoError{IoKind::InvalidData, fmt::format("attach stream: {}", reader.error())});
      }
    } else if (const auto* e = ev->as<msg::NetStreamEof>(); e && e->stream_id == stream_id) {
      if (!got_record) return R(outcome::Refused{});
      return R(outcome::Detached{});
    } else if (const auto* err = ev->as<msg::ErrorEvent>()) {
      return std::unexpected(IoError{IoKind::Other, err->message});
    }
  }
}

namespace {

// A viewer reads its events on this thread, straight from the socket: a reader thread in
// between cost every frame of output a wake-up and a hand-over, about half of a viewer's
// time during a flood. Output it takes slower than it comes waits at the broker, under
// the bounds the broker keeps for a viewer, instead of piling up in this process. A
// viewer only ever writes its final finish, so it never waits on a write while the
// broker waits on its reads. A controller keeps the reader thread: its
// input is sent without waiting for an answer, and while a paste waits for room towards
// the broker the thread goes on taking the output the broker writes meanwhile.
IoResult<brain::BrainClient> connect_for(AttachIntent intent) {
  if (intent == AttachIntent::Viewer)
    return brain::BrainClient::connect_bounded(daemon::broker_socket_name(), brain::now_stamp(), 10s);
  return brain::BrainClient::connect_pumped(daemon::broker_socket_name(), brain::now_stamp(), 10s);
}

}  // namespace

std::expected<AttachEnd, std::string> run_attach(std::string_view id, AttachIntent intent, bool brought_up) {
  using E = std::unexpected<std::string>;
  constexpr AttachEnd kRefused{true};
  const bool remote = wansend::is_remote_target(id);
  if (intent == AttachIntent::Control && !remote) {
    if (auto by = controlled_by(id)) {
      write_out(STDOUT_FILENO, fmt::format("'{}' is controlled by {}.\n", id, *by));
      write_out(STDOUT_FILENO, fmt::format("  qiv rc {} --view   to watch read-only\n", id));
      write_out(STDOUT_FILENO, fmt::format("  qiv rc {} --take   to take control (kicks {})\n", id, *by));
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
  auto client = connect_for(intent);
  if (!client) return E(fmt::format("broker connect: {}", client.error().message));
  OpMinter ops;
  IoResult<uint64_t> stream = 0;
  if (remote) {
    // Another node's session: its holder finds the endpoint's session itself.
    auto to = wansend::locate_target(id);
    if (!to) return E(fmt::format("resolve: {}", to.error()));
    auto dialed = client->net_dial(to->addr, std::nullopt);
    if (!dialed) return E(fmt::format("dial {}: {}", to->node, dialed.error().message));
    stream = attach::open_remote(*client, dialed->conn_id, 0, 0, ops.next(), intent, to->id, true);
  } else {
    auto sessions = client->sessions();
    if (!sessions) return E(fmt::format("list sessions: {}", sessions.error().message));
    std::optional<uint64_t> session;
    for (const auto& s : *sessions)
      if (s.endpoint == id) {
        session = s.session_id;
        break;
      }
    if (!session) return E(fmt::format("no live session for endpoint '{}'", id));
    auto dialed = client->net_dial_loopback();
    if (!dialed) return E(fmt::format("loopback dial: {}", dialed.error().message));
    stream = attach::open_remote(*client, dialed->conn_id, *session, 0, ops.next(), intent, std::nullopt, true);
  }
  if (!stream) return E(fmt::format("attach request: {}", stream.error().message));
  // Raw frames: the stream's bytes without base64 or JSON around them.
  if (auto s = client->subscribe_stream(*stream, 0, true); !s)
    return E(fmt::format("stream subscribe: {}", s.error().message));

  std::optional<IoResult<RcOutcome>> result;
  {
    TermGuard term;
    auto mouse = std::make_shared<MouseMode>();
    std::optional<channel::Receiver<RcInput>> rx;
    const bool controller = intent != AttachIntent::Viewer;
    LoopIo io{STDOUT_FILENO, terminal_size};
    // Keys go out until the loop ends; the input thread may outlive it, blocked in a read.
    auto attached = std::make_shared<std::atomic<bool>>(true);
    if (controller) {
      auto [tx, r] = channel::make<RcInput>();
      rx.emplace(std::move(r));
      // The input thread sends each key itself, as it reads it: a key waits for no other
      // thread to wake. The detach and the end of input still go through the channel,
      // and wake the loop's wait on the broker, so the finish follows the last key.
      io.sender = client->stream_sender();
      InputSender in{std::move(tx), client->waker(), {}};
      if (io.sender)
        in.direct = [sender = io.sender, id = *stream, attached,
                     keys = std::make_shared<OpMinter>()](std::string_view bytes) -> IoResult<> {
          if (!attached->load()) return io_fail(IoKind::BrokenPipe, "the attachment has ended");
          return attach::send_input(sender, id, bytes, keys->next());
        };
      if (auto sz = terminal_size()) (void)attach::send_resize(*client, *stream, sz->first, sz->second);
      spawn_input_pump(std::move(in), mouse);
    } else if (::isatty(STDIN_FILENO) == 1) {
      // A viewer reads its terminal only for the keys that leave, so they work and
      // nothing typed meanwhile is left over for the shell after it.
      auto [tx, r] = channel::make<RcInput>();
      rx.emplace(std::move(r));
      spawn_viewer_pump(InputSender{std::move(tx), {}});
    }
    wire::AttachReader reader;
    result = rc_event_loop(*client, *stream, ops, rx ? &*rx : nullptr, reader, io, controller, *mouse);
    attached->store(false);
    // What a viewer's terminal still holds was typed at nothing: it is not the shell's.
    if (!controller && ::isatty(STDIN_FILENO) == 1) ::tcflush(STDIN_FILENO, TCIFLUSH);
    term.restore();
  }
  if (!*result) return E(result->error().message);
  write_out(STDOUT_FILENO, banner(id, **result));
  return AttachEnd{std::holds_alternative<outcome::Refused>(**result)};
}

int rc_command(const std::string& id, bool view, bool take, bool brought_up) {
  AttachIntent intent = view ? AttachIntent::Viewer : take ? AttachIntent::Take : AttachIntent::Control;
  auto r = run_attach(id, intent, brought_up);
  if (r) return r->refused ? 1 : 0;
  write_out(STDERR_FILENO, fmt::format("RC_FAIL:{}: {}\n", id, r.error()));
  return 1;
}

}  // namespace qiv::rc
