#include "qiv/send/send.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <optional>

#include "daemon/local/codec.h"
#include "daemon/local/msg.h"
#include "daemon/local/transport.h"
#include "daemon/local/transport_names.h"
#include "msg/listener.h"
#include "msg/render.h"
#include "msg/send.h"
#include "platform/io.h"
#include "platform/record.h"
#include "proto/identity.h"
#include "qiv/api/api_logs.h"
#include "qiv/api/api_auth.h"
#include "qiv/api/listen.h"
#include "qiv/send/usergate.h"
#include "qiv/send/wansend.h"
#include "qiv/send/xfer_cli.h"
#include "platform/utf8.h"
#include "proto/addr.h"
#include "runtime/calling.h"
#include "store/perch.h"
#include "store/liveregistry.h"
#include "store/proc.h"

namespace qiv::cli {

namespace fs = std::filesystem;

namespace {

void out(std::string_view line) { (void)fd_write_all(STDOUT_FILENO, line.data(), line.size()); }

bool has_agent_session() {
  auto s = perch::process_env("ULK_SESSION_ID");
  auto a = perch::process_env("QIV_AGENT_ID");
  return (s && !s->empty()) || (a && !a->empty());
}

// The user-msg gate of a message this command line originates, with its one warning.
std::string gated_body(std::string_view target, const std::optional<std::string>& from, std::string_view raw,
                       bool user_msg, const fs::path& root) {
  std::string sender = from.value_or("");
  auto gate = usergate::apply_user_msg_gate(from, sender.empty() ? "user" : sender, raw, user_msg,
                                            from && has_agent_session(), root);
  if (gate.restamped)
    api::print_err(fmt::format("USER_MSG_RESTAMPED:{}: an agent sender's message travels as a plain msg\n", target));
  // Only the gate may hand an envelope on whole; any other envelope-shaped body would
  // reach the target typed and signed as its writer chose.
  bool wrapped = user_msg && !gate.restamped && gate.body != raw;
  return wrapped ? std::move(gate.body) : usergate::restamp_envelope(sender, gate.body);
}

enum class Sent { Live, Spooled, Failed };

// A message to an endpoint on another node, through the local broker's network host:
// live when the node handed it to a listener, spooled when it kept it for the target.
Sent send_remote(std::string_view target, const std::optional<std::string>& from, std::string_view raw, bool deferred,
                 bool user_msg, const fs::path& root, bool reply) {
  if (deferred) {
    api::print_err(fmt::format("SEND_FAIL:{}: --deferred holds a message on this node only; send it plainly\n", target));
    return Sent::Failed;
  }
  if (utf8::trim(raw).empty()) {
    api::print_err("EMPTY_BODY: the message read from stdin is empty\n");
    return Sent::Failed;
  }
  const std::string sender = from.value_or("user");
  auto outcome = wansend::send_message_op(target, sender, gated_body(target, from, utf8::trim(raw), user_msg, root));
  struct Printer {
    std::string_view target;
    Sent operator()(const wansend::sent::Sent& s) const { return s.queued ? Sent::Spooled : Sent::Live; }
    Sent operator()(const wansend::sent::Ambiguous& a) const {
      api::print_err(fmt::format("AMBIGUOUS:{} — {}\n", target, a.detail));
      return Sent::Failed;
    }
    bool reply = false;
    Sent operator()(const wansend::sent::NotFound&) const {
      // The sender of a plain command-line send is no endpoint: nothing can answer it.
      if (reply)
        api::print_err(fmt::format("NO_REPLY:{}: the sender is not an endpoint on any node this one knows (a plain "
                                   "command-line send?); a reply cannot reach it\n",
                                   target));
      else
        api::print_err(wansend::no_endpoint_line(target));
      return Sent::Failed;
    }
    Sent operator()(const wansend::sent::Failed& f) const {
      api::print_err(fmt::format("SEND_FAIL:{}: {}\n", target, f.error));
      return Sent::Failed;
    }
  };
  return std::visit(Printer{target, reply}, outcome);
}

// An id given on the command line names a perch and stands in every envelope it is
// part of: one that is not an endpoint id is refused, shown with its control
// characters escaped.
bool refuse_bad_id(const std::optional<std::string>& id) {
  if (!id) return false;
  auto valid = validate_endpoint_id(*id);
  if (valid) return false;
  api::print_err(fmt::format("INVALID_ID:{}: {}\n", api::shown_id(*id), valid.error().message()));
  return true;
}

// How long a sender waits for the daemon to spool its message (an insert and one sync).
// Past it the sender spools the message itself under the same id.
constexpr int kRelayWaitSecs = 5;

// Asks the running daemon to spool the message over the connection it keeps to the
// target's spool: a fresh process would otherwise open the spool and read its schema
// first, which costs more than the insert. True only on the daemon's answer that the
// message is committed and synced; no daemon, an older one, a refusal or no answer is
// false, and the caller spools it itself.
bool spool_through_daemon(std::string_view target, std::string_view sender, std::string_view body,
                          std::string_view msg_id) {
  // Text that JSON cannot carry as it is travels the direct way, byte for byte.
  if (!utf8::valid(sender) || !utf8::valid(body)) return false;
  auto conn = transport::connect_brain(daemon::broker_socket_name());
  if (!conn) return false;
  timeval wait{kRelayWaitSecs, 0};
  if (::setsockopt(conn->fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) return false;
  msg::SpoolEnqueueReq req{std::string(target), std::string(sender), std::string(body), std::string(msg_id)};
  if (!codec::write_frame(*conn, msg::envelope("spool-enqueue", req))) return false;
  for (;;) {
    auto env = codec::read_frame<frame::Envelope>(*conn);
    if (!env) return false;
    if (env->kind == "spool-enqueued") return true;
    if (env->kind == "error") return false;
  }
}

Sent deliver(std::string_view target, const std::optional<std::string>& from, std::string_view input, bool deferred,
             bool user_msg, const fs::path& root, bool reply = false) {
  // A message is text: bytes that are not UTF-8 become U+FFFD here, so a listener on this
  // node takes it live (its frame carries UTF-8 only) and a listener on another node gets
  // the same text, which the record's JSON would otherwise have made of it on the way.
  std::string fixed;
  std::string_view raw = input;
  if (!utf8::valid(input)) raw = fixed = utf8::lossy(input);
  if (wansend::is_remote_target(target)) return send_remote(target, from, raw, deferred, user_msg, root, reply);
  std::string sender = from.value_or("");
  const std::string body = gated_body(target, from, raw, user_msg, root);
  auto r = deferred ? msg::queue_deferred(target, sender, body, root) : msg::send(target, sender, body, root, spool_through_daemon);
  if (!r) {
    api::print_err(fmt::format("SEND_FAIL:{}: {}\n", target, r.error().message));
    return Sent::Failed;
  }
  switch (*r) {
    case msg::DeliverOutcome::Sent: return Sent::Live;
    case msg::DeliverOutcome::Queued: return Sent::Spooled;
    case msg::DeliverOutcome::UnknownTarget:
      // An agent that named another node's endpoint without its node learns the target
      // to send to instead.
      api::print_err(
          fmt::format("UNKNOWN_TARGET:{}: no such endpoint on this node{}\n", target, wansend::held_elsewhere(target)));
      return Sent::Failed;
    case msg::DeliverOutcome::EmptyBody:
      api::print_err("EMPTY_BODY: the message read from stdin is empty\n");
      return Sent::Failed;
  }
  return Sent::Failed;
}

std::optional<std::string> sender_of(const std::optional<std::string>& from, const fs::path& root) {
  if (from) return from;
  return self_endpoint(root);
}

}  // namespace

std::optional<std::string> self_endpoint(const fs::path& root) {
  return runtime::own_perch_id_in(root, perch::process_env);
}

int send_command(const Send& cmd) {
  const fs::path root = perch::ulkery_root();
  if (cmd.target && cmd.reply_to && *cmd.target != *cmd.reply_to) {
    api::print_err("USAGE: send takes a TARGET or --reply-to, not two different ones\n");
    return 1;
  }
  auto target = cmd.reply_to ? cmd.reply_to : cmd.target;
  if (!target) {
    api::print_err("USAGE: send needs a TARGET (or --reply-to <sender>)\n");
    return 1;
  }
  if ((!wansend::is_remote_target(*target) && refuse_bad_id(target)) || refuse_bad_id(cmd.from)) return 1;
  if (cmd.file || cmd.fetch || cmd.as) {
    if ((cmd.file && cmd.fetch) || !(cmd.file || cmd.fetch) || cmd.reply_to || cmd.deferred || cmd.user_msg) {
      api::print_err("USAGE: send <id>@<node> --file <file> [--as <path>] | --fetch <path> [--as <file>]\n");
      return 1;
    }
    if (!wansend::is_remote_target(*target)) {
      api::print_err(fmt::format("USAGE: send --file/--fetch needs a target on another node (<id>@<node>), not {}\n",
                                 *target));
      return 1;
    }
    return cmd.file ? xfercli::push_command(*target, *cmd.file, cmd.as) : xfercli::fetch_command(*target, *cmd.fetch, cmd.as);
  }
  std::string body = api::read_stdin_bytes().value_or("");
  auto from = sender_of(cmd.from, root);
  switch (deliver(*target, from, body, cmd.deferred, cmd.user_msg, root, cmd.reply_to.has_value())) {
    case Sent::Live: out(fmt::format("{}:{}\n", cmd.reply_to ? "REPLIED" : "SENT", *target)); return 0;
    case Sent::Spooled: out(fmt::format("{}:{}\n", cmd.reply_to ? "REPLIED" : "QUEUED", *target)); return 0;
    case Sent::Failed: return 1;
  }
  return 1;
}

namespace {

// While ring waits it is the sender's listener: the reply comes back over the loopback
// channel like any message for the sender. A listener of the sender's own (a `ready`)
// gets its registration back afterwards, so its messages go live again.
class StandIn {
 public:
  StandIn(std::string id, fs::path root) : id_(std::move(id)), root_(std::move(root)) {
    previous_ = liveregistry::agent_row(id_, root_);
  }
  std::expected<msg::MsgListener*, std::string> bind() {
    auto l = msg::MsgListener::bind_in(id_, root_, api::LISTEN_POLL_MS);
    if (!l) return std::unexpected(l.error());
    listener_.emplace(std::move(*l));
    return &*listener_;
  }
  ~StandIn() {
    listener_.reset();  // removes its own row only
    if (previous_ && previous_->pid != static_cast<uint32_t>(::getpid()) && proc::pid_alive(previous_->pid) &&
        !liveregistry::agent_row(id_, root_))
      (void)liveregistry::register_agent_with_pid(id_, previous_->address, previous_->pid, root_);
  }

 private:
  std::string id_;
  fs::path root_;
  std::optional<liveregistry::AgentRow> previous_;
  std::optional<msg::MsgListener> listener_;
};

}  // namespace

int ring_command(const Ring& cmd) {
  const fs::path root = perch::ulkery_root();
  if ((!wansend::is_remote_target(cmd.target) && refuse_bad_id(cmd.target)) || refuse_bad_id(cmd.from)) return 1;
  auto from = sender_of(cmd.from, root);
  if (!from || !validate_endpoint_id(*from)) {
    api::print_err("USAGE: ring needs a sender to receive the reply (--from, $ULK_SESSION_ID or $QIV_AGENT_ID)\n");
    return 1;
  }
  // The reply is a message to the sender: it needs an endpoint here to be sent to.
  if (!msg::is_ready(*from, root) && !msg::has_perch(*from, root)) {
    api::print_err(fmt::format("RING_NO_PERCH:{}: the reply comes back to the sender, which has no perch on this "
                               "node (bind it first, or run `qiv ready {} --once`)\n",
                               *from, *from));
    return 1;
  }
  std::string body = api::read_stdin_bytes().value_or("");
  // Listening before the message leaves: a reply cannot come before we are there.
  StandIn stand_in(*from, root);
  auto listener = stand_in.bind();
  if (!listener) {
    api::print_err(fmt::format("RING_LISTEN_FAIL:{}: {}\n", *from, listener.error()));
    return 1;
  }
  if (deliver(cmd.target, from, body, false, false, root) == Sent::Failed) return 1;
  const fs::path perch = perch::resolve_under(root, *from, perch::ParentHint::Infer());
  // A remote replier is shown by its endpoint id alone once its node vouches for it.
  std::string reply_from = cmd.target;
  if (wansend::is_remote_target(cmd.target))
    if (auto a = addr::parse(cmd.target)) reply_from = a->id;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(cmd.timeout);
  do {
    auto in = (*listener)->recv_poll();
    if (!in) continue;
    // A message from another node names its sender with that node ("id@node"): the
    // reply is the one whose endpoint id is the replier's.
    std::string from_id = in->frame.from;
    if (auto a = addr::parse(in->frame.from); a && a->node) from_id = a->id;
    if (in->frame.from != cmd.target && in->frame.from != reply_from && from_id != reply_from) {
      in->give_back(perch);  // someone else's message: it goes on to the sender's spool
      continue;
    }
    // A replier that gave up waiting has spooled the reply; the sender's listener takes it.
    if (in->wants_ack() && !in->sender_waiting()) continue;
    // The reply's lines are its own; any other control byte is shown, never obeyed.
    std::string line;
    for (size_t at = 0;;) {
      size_t nl = in->frame.body.find('\n', at);
      line += msg::escape_controls(std::string_view(in->frame.body).substr(at, nl - at));
      if (nl == std::string::npos) break;
      line += '\n';
      at = nl + 1;
    }
    line += "\n";
    if (!fd_write_all(STDOUT_FILENO, line.data(), line.size())) {
      in->give_back(perch);
      return 1;
    }
    (void)in->ack();
    return 0;
  } while (std::chrono::steady_clock::now() < deadline);
  out("TIMEOUT\n");
  return 0;
}

int ready_command(const Ready& cmd) {
  // The listener anchors on its own pid: `ready` seeds itself, then claims the seed.
  auto link = api::default_seed_link();
  uint32_t self = static_cast<uint32_t>(::getpid());
  auto session = perch::process_env("ULK_SESSION_ID");
  std::string sid = session && !session->empty() ? *session : fmt::format("ready-{}-{}", cmd.id, self);
  if (link.ensure_daemon)
    if (auto r = link.ensure_daemon(); !r) {
      api::print_err(fmt::format("DAEMON_UNAVAILABLE: {}\n", r.error().message));
      return 1;
    }
  if (int rc = api::api_seed(self, sid, link); rc != 0) return rc;
  api::ListenRequest req;
  req.id = cmd.id;
  req.parent_pid = self;
  req.once = cmd.once;
  req.subnet = cmd.subnet;
  req.adapter_required = false;
  return api::api_listen(req, link, perch::ulkery_root());
}

}  // namespace qiv::cli
