/*
 * Implements the send, ring and ready commands. Send and ring read the message body from standard
 * input, settle who the sender is and go through deliver(), which applies the user-message gate
 * before handing the body to the messaging layer. Ring then polls the sender's own spool until the
 * target answers or time runs out. Ready seeds a session for its own process and becomes a
 * listener on it. Results go to standard output, while refusals are reported through print_err and
 * give a nonzero exit code.
 */
#include "qiv/send.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "msg/send.h"
#include "platform/io.h"
#include "proto/identity.h"
#include "qiv/api_auth.h"
#include "qiv/listen.h"
#include "qiv/usergate.h"
#include "runtime/calling.h"
#include "store/perch.h"
#include "store/spool.h"

namespace qiv::cli {

namespace fs = std::filesystem;

namespace {

void out(std::string_view line) { (void)fd_write_all(STDOUT_FILENO, line.data(), line.size()); }

// Blocks until end of input, which is why the callers check their arguments and refuse a remote
// target before calling it.
std::string read_stdin() {
  std::string body;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    body.append(buf, static_cast<size_t>(n));
  }
  return body;
}

// A variable that is set but empty counts as absent; either one of the two is enough.
bool has_agent_session() {
  auto s = perch::process_env("ULK_SESSION_ID");
  auto a = perch::process_env("QIV_AGENT_ID");
  return (s && !s->empty()) || (a && !a->empty());
}

// A target on another node needs the network, which this build does not carry.
bool refuse_remote(std::string_view target) {
  if (target.find('@') == std::string_view::npos) return false;
  api::print_err(fmt::format("REMOTE_UNAVAILABLE:{}: delivery to another node needs the network, which this build "
                             "of qiv does not carry yet\n",
                             target));
  return true;
}

// Folds the messaging layer's outcomes into what the commands act on; by the time Failed is
// returned, the reason has been printed.
enum class Sent { Live, Spooled, Failed };

Sent deliver(std::string_view target, const std::optional<std::string>& from, std::string_view raw, bool deferred,
             bool user_msg, const fs::path& root) {
  // Without a sender the gate is told "user", but the message itself is queued or sent with an
  // empty sender.
  std::string sender = from.value_or("");
  auto gate = usergate::apply_user_msg_gate(from, sender.empty() ? "user" : sender, raw, user_msg,
                                            from && has_agent_session(), root);
  if (gate.restamped)
    api::print_err(fmt::format("USER_MSG_RESTAMPED:{}: an agent sender's message travels as a plain msg\n", target));
  // From here on the gate's body is used, not `raw`, since the gate may have restamped the
  // message.
  auto r = deferred ? msg::queue_deferred(target, sender, gate.body, root) : msg::send(target, sender, gate.body, root);
  if (!r) {
    api::print_err(fmt::format("SEND_FAIL:{}: {}\n", target, r.error().message));
    return Sent::Failed;
  }
  switch (*r) {
    case msg::DeliverOutcome::Sent: return Sent::Live;
    case msg::DeliverOutcome::Queued: return Sent::Spooled;
    case msg::DeliverOutcome::UnknownTarget:
      api::print_err(fmt::format("UNKNOWN_TARGET:{}: no such endpoint on this node\n", target));
      return Sent::Failed;
    case msg::DeliverOutcome::EmptyBody:
      api::print_err("EMPTY_BODY: the message read from stdin is empty\n");
      return Sent::Failed;
  }
  return Sent::Failed;
}

// An explicit sender wins; otherwise the endpoint is worked out from the environment, and the
// result may still be empty.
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
  // Naming the same endpoint both ways is accepted, so past this check it does not matter which of
  // the two is taken.
  if (cmd.target && cmd.reply_to && *cmd.target != *cmd.reply_to) {
    api::print_err("USAGE: send takes a TARGET or --reply-to, not two different ones\n");
    return 1;
  }
  auto target = cmd.reply_to ? cmd.reply_to : cmd.target;
  if (!target) {
    api::print_err("USAGE: send needs a TARGET (or --reply-to <sender>)\n");
    return 1;
  }
  if (refuse_remote(*target)) return 1;
  std::string body = read_stdin();
  auto from = sender_of(cmd.from, root);
  switch (deliver(*target, from, body, cmd.deferred, cmd.user_msg, root)) {
    // A reply prints REPLIED whether it went out live or was spooled; SENT and QUEUED tell the two
    // apart for a plain send.
    case Sent::Live: out(fmt::format("{}:{}\n", cmd.reply_to ? "REPLIED" : "SENT", *target)); return 0;
    case Sent::Spooled: out(fmt::format("{}:{}\n", cmd.reply_to ? "REPLIED" : "QUEUED", *target)); return 0;
    case Sent::Failed: return 1;
  }
  return 1;
}

int ring_command(const Ring& cmd) {
  const fs::path root = perch::ulkery_root();
  if (refuse_remote(cmd.target)) return 1;
  auto from = sender_of(cmd.from, root);
  // Unlike send, ring cannot go without a sender: the answer is looked for in that endpoint's
  // spool.
  if (!from || !validate_endpoint_id(*from)) {
    api::print_err("USAGE: ring needs a sender to receive the reply (--from, $ULK_SESSION_ID or $QIV_AGENT_ID)\n");
    return 1;
  }
  std::string body = read_stdin();
  // A spooled message is good enough to wait on, as the target may pick it up before the deadline.
  if (deliver(cmd.target, from, body, false, false, root) == Sent::Failed) return 1;
  // The reply is the first message from the target that lands in the sender's spool.
  const fs::path perch = perch::resolve_under(root, *from, perch::ParentHint::Infer());
  // The clock starts after delivery, so time spent reading the body or sending does not use up the
  // timeout.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(cmd.timeout);
  for (;;) {
    // A spool that cannot be read counts as no answer yet and is tried again on the next round.
    if (auto rows = spool::pending_non_deferred_at(perch)) {
      for (const auto& row : *rows) {
        // Messages from other senders stay pending for whoever reads this spool next.
        if (row.from_id != cmd.target) continue;
        out(row.body + "\n");
        // Marked after printing, so an interruption between the two leaves the reply pending
        // rather than lost.
        int64_t id = row.id;
        (void)spool::mark_delivered(perch, std::span<const int64_t>(&id, 1));
        return 0;
      }
    }
    // Checked after the look at the spool, so a timeout of 0 still polls once.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Running out of time also exits with 0; a caller tells it from a reply by this line.
  out("TIMEOUT\n");
  return 0;
}

int ready_command(const Ready& cmd) {
  // The listener anchors on its own pid: `ready` seeds itself, then claims the seed.
  auto link = api::default_seed_link();
  uint32_t self = static_cast<uint32_t>(::getpid());
  auto session = perch::process_env("ULK_SESSION_ID");
  // Without a session id one is made from the endpoint and the pid: id "a1" in process 4242 gives
  // "ready-a1-4242".
  std::string sid = session && !session->empty() ? *session : fmt::format("ready-{}-{}", cmd.id, self);
  if (link.ensure_daemon)
    if (auto r = link.ensure_daemon(); !r) {
      api::print_err(fmt::format("DAEMON_UNAVAILABLE: {}\n", r.error().message));
      return 1;
    }
  // The seed must be in place before api_listen, which is given the same pid as its parent; a
  // nonzero code becomes the exit code unchanged.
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
